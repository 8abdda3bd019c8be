"""quillmere.Tokenizer: paths, native errors passed through unchanged, encode_batch in this
process and on its pool of worker processes."""

import copyreg
import gc
import json
import multiprocessing
import os
import pathlib
import pickle
import signal
import tempfile
import time
from concurrent.futures.process import BrokenProcessPool

import pytest

import quillmere
from _quillmere import PyTokenizer
from quillmere import Tokenizer

from conftest import CORPORA, FIXTURES, require_shared

# No unknown token: a word outside the vocabulary fails.
STRICT = {"model": {"type": "WordPiece", "vocab": {"a": 0, "b": 1, "##b": 2, "c": 3}}}
NOT_COVERED = "word `{}` contains out-of-vocabulary subwords and no UNK token is specified"


def outcome(call, *args):
    """What a call gives: its result, or its exception's type, arguments and message."""
    try:
        return ("result", call(*args))
    except Exception as error:  # noqa: BLE001 - every exception is compared
        return (type(error), error.args, str(error))


def raised(call, *args):
    with pytest.raises(Exception) as info:
        call(*args)
    return info.value


def batch_texts(count, failing=()):
    """`count` texts of varied length; those at the indexes in `failing` cannot be encoded."""
    texts = [" ".join(["a", "bb", "ab", "c"][: 1 + i % 4] * (1 + i % 7)) for i in range(count)]
    for index in failing:
        texts[index] = f"a b x{index}"
    return texts


@pytest.fixture
def strict_path(write_definition):
    return write_definition(STRICT)


def test_package_exports():
    assert quillmere.__all__[0] == "Tokenizer"
    assert set(quillmere.__all__) <= set(dir(quillmere))
    assert isinstance(quillmere.__version__, str) and quillmere.__version__[0].isdigit()


class PlainPathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("as_given", [str, pathlib.Path, PlainPathLike])
def test_path_as_str_or_path_like(strict_path, as_given):
    tok = Tokenizer(as_given(strict_path))
    assert tok.path == strict_path and type(tok.path) is str
    assert tok.encode("ab c") == [0, 2, 3]
    assert strict_path in repr(tok)


@pytest.mark.parametrize(
    "content",
    [
        b'{"model": {"type": "WordPiece", "vocab": {"\xe9": 0}}}',
        b"{",
        b'{"model": {"type": "bpe", "vocab": {}}}',
        b'{"model": {"type": "Unigram", "vocab": {"a": 0}, "vocab_scores": [["x", -2]]}}',
    ],
)
def test_load_errors_are_the_native_ones(write_definition, content):
    path = write_definition(content)
    assert outcome(Tokenizer, path) == outcome(PyTokenizer, path)
    assert outcome(Tokenizer, pathlib.Path(path)) == outcome(PyTokenizer, path)


@pytest.mark.parametrize("path", ["missing.json", "folder", "a\0b", "\udc80.json", 17, None, b"x.json"])
def test_bad_paths_give_the_native_errors(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    native = outcome(PyTokenizer, path)
    assert native[0] != "result"
    assert outcome(Tokenizer, path) == native


@pytest.mark.parametrize("text", ["a b", "", "a zz", "ab\udc80", b"ab", 3, None])
def test_encode_is_the_native_encode(strict_path, text):
    assert outcome(Tokenizer(strict_path).encode, text) == outcome(PyTokenizer(strict_path).encode, text)


def test_encode_batch_in_this_process(strict_path):
    tok = Tokenizer(strict_path)
    texts = batch_texts(30)
    expected = [PyTokenizer(strict_path).encode(text) for text in texts]
    assert tok.encode_batch(texts) == expected
    assert tok.encode_batch(iter(texts), workers=1) == expected
    assert tok.encode_batch([]) == [] and tok.encode_batch((), workers=3) == []
    assert multiprocessing.active_children() == []


@pytest.mark.parametrize("workers", [None, 1])
@pytest.mark.parametrize(
    "texts, index, native_error",
    [
        (["a", "b", "a zz b", "zz"], 2, RuntimeError(NOT_COVERED.format("zz"))),
        (["a", b"b"], 1, TypeError("argument 'text': 'bytes' object cannot be converted to 'PyString'")),
        (["\udc80"], 0, UnicodeEncodeError("utf-8", "\udc80", 0, 1, "surrogates not allowed")),
    ],
)
def test_batch_failure_is_the_native_error_with_a_note(strict_path, workers, texts, index, native_error):
    error = raised(Tokenizer(strict_path).encode_batch, texts, workers)
    assert type(error) is type(native_error)
    assert error.args == native_error.args and str(error) == str(native_error)
    assert error.__notes__ == [f"text {index} of the batch"]


@pytest.mark.parametrize(
    "workers, error_type", [(0, ValueError), (-2, ValueError), (True, TypeError), (2.0, TypeError), ("2", TypeError)]
)
def test_worker_count_is_checked_before_anything_starts(strict_path, workers, error_type):
    with pytest.raises(error_type, match="workers"):
        Tokenizer(strict_path).encode_batch(["a"], workers)
    assert multiprocessing.active_children() == []


# --- the process pool ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def pooled(tmp_path_factory):
    """A tokenizer whose two-worker pool the tests share, and its definition's path."""
    path = tmp_path_factory.mktemp("pool") / "strict.json"
    path.write_text(json.dumps(STRICT), encoding="utf-8")
    tok = Tokenizer(path)
    yield tok, str(path)
    tok.close()


def worker_pids():
    return {process.pid for process in multiprocessing.active_children()}


def test_pool_gives_the_in_process_results_and_is_reused(pooled):
    tok, path = pooled
    for count in [1, 2, 7, 8, 9, 101]:  # fewer texts than chunks, exact and uneven chunks
        texts = batch_texts(count)
        assert tok.encode_batch(texts, workers=2) == tok.encode_batch(texts), count
    pids = worker_pids()
    assert len(pids) <= 2
    tok.encode_batch(batch_texts(50), workers=2)
    assert pids <= worker_pids() and len(worker_pids()) <= 2  # the same pool
    assert "pool of 2 workers" in repr(tok)


@pytest.mark.parametrize("failing", [[0], [3], [40], [99], [12, 13, 70], [98, 5]])
def test_pool_failure_names_the_first_failing_text(pooled, failing):
    tok, _ = pooled
    texts = batch_texts(100, failing)
    error = raised(tok.encode_batch, texts, 2)
    in_process = raised(tok.encode_batch, texts)
    first = min(failing)
    assert type(error) is RuntimeError and error.args == (NOT_COVERED.format(f"x{first}"),)
    assert error.__notes__ == in_process.__notes__ == [f"text {first} of the batch"]
    assert tok.encode_batch(["a b"], workers=2) == [[0, 1]]  # the pool goes on working


def test_pool_errors_keep_their_native_type(pooled):
    tok, _ = pooled
    for bad, native_type in [(b"a", TypeError), ("a\udc80", UnicodeEncodeError), (None, TypeError)]:
        texts = batch_texts(20)
        texts[11] = bad
        error = raised(tok.encode_batch, texts, 2)
        in_process = raised(tok.encode_batch, texts)
        assert type(error) is type(in_process) is native_type
        assert error.args == in_process.args and str(error) == str(in_process)
        assert error.__notes__ == ["text 11 of the batch"]


def test_pool_errors_keep_their_message_where_exception_pickling_loses_it(write_definition, monkeypatch):
    # Some libraries change how exceptions pickle, process-wide; a UnicodeEncodeError rebuilt
    # without its constructor has an empty message. Workers started now inherit the change.
    lossy = lambda error: (UnicodeEncodeError.__new__, (UnicodeEncodeError, *error.args))  # noqa: E731
    monkeypatch.setitem(copyreg.dispatch_table, UnicodeEncodeError, lossy)
    assert str(pickle.loads(pickle.dumps(UnicodeEncodeError("utf-8", "\udc80", 0, 1, "no")))) == ""
    with Tokenizer(write_definition(STRICT)) as tok:
        texts = batch_texts(20)
        texts[13] = "ab \udc80"
        error = raised(tok.encode_batch, texts, 2)
        in_process = raised(tok.encode_batch, texts)
    assert type(error) is UnicodeEncodeError and str(error) == str(in_process) != ""
    assert error.__notes__ == ["text 13 of the batch"]


def test_workers_build_the_tokenizer_once_from_the_pickled_copy(write_definition, tmp_path, monkeypatch):
    if multiprocessing.get_start_method() != "fork":
        pytest.skip("counts constructions through a wrapper that forked workers inherit")
    import quillmere._tokenizer

    log = tmp_path / "constructions.log"
    real_build = quillmere._tokenizer.build_from_bytes

    def counting_build(content):
        with open(log, "a") as file:
            file.write(f"{os.getpid()}\n")
        return real_build(content)

    monkeypatch.setattr(quillmere._tokenizer, "build_from_bytes", counting_build)
    path = write_definition(STRICT)
    with Tokenizer(path) as tok:
        first = tok.encode_batch(batch_texts(200), workers=2)
        os.remove(path)  # the workers hold their own copy
        assert tok.encode_batch(batch_texts(200), workers=2) == first
        builders = log.read_text().split()
        assert sorted(set(builders)) == sorted(builders) and len(builders) <= 2
        assert str(os.getpid()) not in builders


def test_close_and_with_block_end_the_workers(write_definition):
    path = write_definition(STRICT)
    before = worker_pids()
    with Tokenizer(path) as tok:
        tok.encode_batch(batch_texts(20), workers=2)
        assert worker_pids() - before
    assert worker_pids() == before
    assert tok.encode_batch(["a"]) == [[0]]  # still usable; a later pool starts afresh
    assert tok.encode_batch(["a"], workers=2) == [[0]]
    tok.close()
    tok.close()
    assert worker_pids() == before


def test_collecting_the_tokenizer_ends_the_workers(write_definition):
    before = worker_pids()
    tok = Tokenizer(write_definition(STRICT))
    tok.encode_batch(batch_texts(20), workers=2)
    assert worker_pids() - before
    del tok
    gc.collect()
    deadline = time.monotonic() + 30
    while worker_pids() != before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert worker_pids() == before


def batch_in_child(tok, results):
    """Runs in a child process: a batch on workers, the tokenizer left open. The child leads a
    process group of its own, so that a child that hangs is ended with its workers."""
    os.setpgid(0, 0)
    results.put(tok.encode_batch(batch_texts(30), workers=2))


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_child_process_batches_on_a_pool_of_its_own_and_ends(pooled, method):
    tok, _ = pooled
    expected = tok.encode_batch(batch_texts(30), workers=2)  # the pool is running when the child starts
    pids = worker_pids()
    context = multiprocessing.get_context(method)
    results = context.SimpleQueue()
    child = context.Process(target=batch_in_child, args=(tok, results))
    child.start()
    child.join(30)
    if child.exitcode is None:
        os.killpg(child.pid, signal.SIGKILL)
    assert child.exitcode == 0  # its own pool was shut down as it ended
    assert results.get() == expected
    assert tok.encode_batch(batch_texts(30), workers=2) == expected
    assert pids <= worker_pids() and len(worker_pids()) <= 2  # the parent's pool is untouched


def test_another_worker_count_replaces_the_pool(write_definition):
    before = worker_pids()
    with Tokenizer(write_definition(STRICT)) as tok:
        tok.encode_batch(batch_texts(40), workers=3)
        three = worker_pids() - before
        assert tok.encode_batch(batch_texts(40), workers=2) == tok.encode_batch(batch_texts(40))
        two = worker_pids() - before
        assert len(two) <= 2 and not two & three
    assert worker_pids() == before


def test_changed_file_starts_no_pool(write_definition):
    path = write_definition(STRICT)
    tok = Tokenizer(path)
    pathlib.Path(path).write_text('{"model": {"type": "WordPiece", "vocab": {"a": 0}}}')
    before = worker_pids()
    with pytest.raises(pickle.PicklingError, match="changed since it was loaded"):
        tok.encode_batch(["a"], workers=2)
    assert worker_pids() == before and "pool of" not in repr(tok)
    assert tok.encode_batch(["a b"]) == [[0, 1]]  # this process keeps what it loaded


def test_workers_that_cannot_start_leave_no_pool(write_definition, tmp_path, monkeypatch):
    if multiprocessing.get_start_method() != "fork":
        pytest.skip("breaks the workers through a setting that forked workers inherit")
    tok = Tokenizer(write_definition(STRICT))
    before = worker_pids()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "missing"))  # unpickling needs a temporary file
    with pytest.raises(BrokenProcessPool):
        tok.encode_batch(batch_texts(20), workers=2)
    monkeypatch.undo()
    assert worker_pids() == before and "pool of" not in repr(tok)
    assert tok.encode_batch(batch_texts(20), workers=2) == tok.encode_batch(batch_texts(20))
    tok.close()


def test_broken_pool_is_replaced(write_definition):
    with Tokenizer(write_definition(STRICT)) as tok:
        before = worker_pids()
        tok.encode_batch(batch_texts(20), workers=2)
        victims = worker_pids() - before
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        with pytest.raises(BrokenProcessPool):
            for _ in range(100):  # until the pool notices
                tok.encode_batch(batch_texts(20), workers=2)
                time.sleep(0.05)
        assert "pool of" not in repr(tok)
        assert tok.encode_batch(batch_texts(20), workers=2) == tok.encode_batch(batch_texts(20))
        assert not (worker_pids() & victims)


def test_real_definition_on_the_pool_matches_encode():
    definition = require_shared(FIXTURES / "wordpiece-30k.json")
    corpus = require_shared(CORPORA / "multilingual.txt")
    lines = corpus.read_text(encoding="utf-8").splitlines()[:2000]
    with Tokenizer(definition) as tok:
        assert tok.encode_batch(lines, workers=2) == [tok.encode(line) for line in lines]


@pytest.mark.parametrize("workers, exception", [(0, ValueError), (-2, ValueError),
                                                (True, TypeError), ("2", TypeError), (2.0, TypeError)])
def test_a_worker_count_that_is_no_positive_int_is_refused(tmp_path, workers, exception):
    path = tmp_path / "strict.json"
    path.write_text(json.dumps(STRICT), encoding="utf-8")
    (tmp_path / "in.txt").write_text("a b\n", encoding="utf-8")
    tokenizer = Tokenizer(path)
    with pytest.raises(exception, match="workers must be"):
        tokenizer.encode_batch(["a"], workers=workers)
    with pytest.raises(exception, match="workers must be"):
        quillmere.encode_files(tokenizer, [tmp_path / "in.txt"], tmp_path / "out", workers=workers)
    assert not (tmp_path / "out").exists()
