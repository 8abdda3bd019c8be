"""quillmere.Tokenizer: paths, native errors passed through unchanged, encode_batch and
encode_batch_flat on native threads against per-call encode."""

import array
import json
import pathlib
import random
import sys
import threading

import pytest

import quillmere
from _quillmere import PyTokenizer
from quillmere import Tokenizer
from quillmere._worker_count import usable_cpus

from conftest import CORPORA, FIXTURES, require_shared

# No unknown token: a word outside the vocabulary fails.
STRICT = {"model": {"type": "WordPiece", "vocab": {"a": 0, "b": 1, "##b": 2, "c": 3}}}
NOT_COVERED = "word `{}` contains out-of-vocabulary subwords and no UNK token is specified"
WORKER_COUNTS = sorted({1, 2, usable_cpus()})


def outcome(call, *args):
    """What a call gives: its result, or its exception's type, arguments and message."""
    try:
        return ("result", call(*args))
    except Exception as error:  # noqa: BLE001 - every exception is compared
        return (type(error), error.args, str(error))


def raised(call, *args, **kwargs):
    with pytest.raises(Exception) as info:
        call(*args, **kwargs)
    return info.value


def batch_texts(count, failing=()):
    """`count` texts of varied length; those at the indexes in `failing` cannot be encoded."""
    texts = [" ".join(["a", "bb", "ab", "c"][: 1 + i % 4] * (1 + i % 7)) for i in range(count)]
    for index in failing:
        texts[index] = f"a b x{index}"
    return texts


def flat_lists(tok, texts, workers=None):
    """encode_batch_flat's arrays as lists of ids, one per text."""
    ids, offsets = tok.encode_batch_flat(texts, workers)
    assert offsets[0] == 0 and offsets[-1] == len(ids)
    return [ids[offsets[i] : offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


@pytest.fixture
def strict_path(write_definition):
    return write_definition(STRICT)


@pytest.fixture
def numpy():
    return pytest.importorskip("numpy", reason="numpy is part of the test extra")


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


# --- batches ---------------------------------------------------------------------------------


@pytest.mark.parametrize("workers", [None, *WORKER_COUNTS])
def test_batches_are_per_call_encode(strict_path, numpy, workers):
    tok = Tokenizer(strict_path)
    for count in [0, 1, 2, 7, 300, 5000]:
        texts = batch_texts(count)
        expected = [tok.encode(text) for text in texts]
        assert tok.encode_batch(texts, workers) == expected, count
        assert flat_lists(tok, texts, workers) == expected, count
    texts = batch_texts(40)
    expected = [tok.encode(text) for text in texts]
    for given in [tuple(texts), iter(texts), (text for text in texts)]:
        assert tok.encode_batch(given, workers) == expected
    assert flat_lists(tok, iter(texts), workers) == expected


def test_flat_arrays_are_typed_views(strict_path, numpy):
    ids, offsets = Tokenizer(strict_path).encode_batch_flat(["a b", "", "ab c"])
    assert ids.dtype == numpy.uint32 and offsets.dtype == numpy.uint64
    assert ids.tolist() == [0, 1, 0, 2, 3] and offsets.tolist() == [0, 2, 2, 5]
    assert not ids.flags.owndata and not offsets.flags.owndata  # over the native buffers
    assert not ids.flags.writeable and not offsets.flags.writeable
    ids, offsets = Tokenizer(strict_path).encode_batch_flat([])
    assert ids.shape == (0,) and offsets.tolist() == [0]


@pytest.mark.parametrize("failing", [[0], [1], [2499], [4999], [12, 13, 4000], [4998, 5], list(range(100, 5000, 7))])
@pytest.mark.parametrize("workers", WORKER_COUNTS)
def test_first_failing_text_raises_with_its_note(strict_path, numpy, failing, workers):
    tok = Tokenizer(strict_path)
    texts = batch_texts(5000, failing)
    first = min(failing)
    for call in [tok.encode_batch, tok.encode_batch_flat]:
        error = raised(call, texts, workers)
        assert type(error) is RuntimeError and error.args == (NOT_COVERED.format(f"x{first}"),)
        assert error.__notes__ == [f"text {first} of the batch"]


# (what the bad text is, its index, the failing word's index or None, the exception expected)
STOP_CASES = {
    "bytes": (b"ab", 17, None, TypeError("argument 'text': 'bytes' object cannot be converted to 'PyString'")),
    "None, first": (None, 0, None, TypeError("argument 'text': 'NoneType' object cannot be converted to 'PyString'")),
    "lone surrogate, last": ("ab \udc80", 2999, None, UnicodeEncodeError("utf-8", "ab \udc80", 3, 4, "surrogates not allowed")),
    "after a failing text": (3, 900, 899, RuntimeError(NOT_COVERED.format("x899"))),
    "before a failing text": (3, 900, 901, TypeError("argument 'text': 'int' object cannot be converted to 'PyString'")),
}


@pytest.mark.parametrize("bad, index, failing, expected", STOP_CASES.values(), ids=STOP_CASES.keys())
@pytest.mark.parametrize("workers", WORKER_COUNTS)
def test_a_text_that_is_no_str_raises_the_native_error(strict_path, numpy, bad, index, failing, expected, workers):
    tok = Tokenizer(strict_path)
    texts = batch_texts(3000, [] if failing is None else [failing])
    texts[index] = bad
    note = [f"text {min(index, failing if failing is not None else index)} of the batch"]
    for call in [tok.encode_batch, tok.encode_batch_flat]:
        error = raised(call, texts, workers)
        assert type(error) is type(expected) and error.args == expected.args and str(error) == str(expected)
        assert error.__notes__ == note


@pytest.mark.parametrize("texts", ["a b", b"a b", bytearray(b"a b"), memoryview(b"a b"), ""])
def test_a_single_text_is_refused(strict_path, numpy, texts):
    tok = Tokenizer(strict_path)
    for call in [tok.encode_batch, tok.encode_batch_flat]:
        with pytest.raises(TypeError, match=r"not a single \w+: to encode one text, pass \[text\]"):
            call(texts)


@pytest.mark.parametrize(
    "workers, exception", [(0, ValueError), (-2, ValueError), (True, TypeError), ("2", TypeError), (2.0, TypeError)]
)
def test_a_worker_count_that_is_no_positive_int_is_refused(tmp_path, numpy, workers, exception):
    path = tmp_path / "strict.json"
    path.write_text(json.dumps(STRICT), encoding="utf-8")
    (tmp_path / "in.txt").write_text("a b\n", encoding="utf-8")
    tokenizer = Tokenizer(path)
    for call in [tokenizer.encode_batch, tokenizer.encode_batch_flat]:
        with pytest.raises(exception, match="workers must be"):
            call(["a"], workers=workers)
    with pytest.raises(exception, match="workers must be"):
        quillmere.encode_files(tokenizer, [tmp_path / "in.txt"], tmp_path / "out", workers=workers)
    assert not (tmp_path / "out").exists()


def test_flat_batch_without_numpy_names_the_extra(strict_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)  # import numpy now fails
    tok = Tokenizer(strict_path)
    with pytest.raises(ImportError, match=r"encode_batch_flat needs numpy: .*pip install 'quillmere\[numpy\]'"):
        tok.encode_batch_flat(["a"])
    assert tok.encode_batch(["a b"]) == [[0, 1]]


def test_random_texts_with_failing_words_match_per_call_encode(strict_path, numpy):
    tok = Tokenizer(strict_path)
    rng = random.Random(20240611)
    words = ["a", "b", "ab", "abb", "c", "cab", "z", "bz", "\u00e9", ""]
    for _ in range(30):
        texts = [" ".join(rng.choices(words, k=rng.randrange(0, 12))) for _ in range(rng.randrange(1, 400))]
        outcomes = [outcome(tok.encode, text) for text in texts]
        failed = [i for i, (kind, *_) in enumerate(outcomes) if kind != "result"]
        for workers in WORKER_COUNTS:
            if not failed:
                expected = [ids for _, ids in outcomes]
                assert tok.encode_batch(texts, workers) == expected == flat_lists(tok, texts, workers)
                continue
            for call in [tok.encode_batch, tok.encode_batch_flat]:
                error = raised(call, texts, workers)
                assert (type(error), error.args, str(error)) == outcomes[failed[0]]
                assert error.__notes__ == [f"text {failed[0]} of the batch"]


def test_threads_share_one_tokenizer(strict_path, numpy):
    tok = Tokenizer(strict_path)
    texts = batch_texts(3000)
    expected = [tok.encode(text) for text in texts]
    results = []

    def run():
        results.append(tok.encode_batch(texts, 2) == expected == flat_lists(tok, texts, 2))

    threads = [threading.Thread(target=run) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [True] * 6


def test_close_and_with_block_leave_the_tokenizer_usable(strict_path):
    with Tokenizer(strict_path) as tok:
        assert tok.encode_batch(["a"], workers=2) == [[0]]
    tok.close()
    assert tok.encode_batch(["a b"], workers=2) == [[0, 1]]


# --- the shared definitions and corpora ------------------------------------------------------


def flat_bytes(results):
    """The ids of every result one after the other, and where each result ends, as the bytes
    of uint32 and uint64 arrays: what encode_batch_flat gives for them."""
    ids = [array.array("I", result) for result in results]
    offsets = array.array("Q", [0])
    for piece in ids:
        offsets.append(offsets[-1] + len(piece))
    return b"".join(piece.tobytes() for piece in ids), offsets.tobytes()


@pytest.mark.parametrize("definition", ["bpe-32k.json", "bpe-152k.json", "wordpiece-30k.json", "unigram-16k.json"])
def test_batches_of_the_shared_corpora_match_per_call_encode(numpy, definition):
    tok = Tokenizer(require_shared(FIXTURES / definition))
    for corpus in ["en-mail.txt", "multilingual.txt"]:
        lines = require_shared(CORPORA / corpus).read_text(encoding="utf-8").split("\n")
        outcomes = [outcome(tok.encode, line) for line in lines]
        encodable = [line for line, (kind, *_) in zip(lines, outcomes) if kind == "result"]
        expected = flat_bytes(ids for kind, ids, *_ in outcomes if kind == "result")
        first_failure = next((i for i, (kind, *_) in enumerate(outcomes) if kind != "result"), None)
        for workers in WORKER_COUNTS:
            assert flat_bytes(tok.encode_batch(encodable, workers)) == expected, (corpus, workers)
            ids, offsets = tok.encode_batch_flat(encodable, workers)
            assert (ids.tobytes(), offsets.tobytes()) == expected, (corpus, workers)
            if first_failure is not None:
                for call in [tok.encode_batch, tok.encode_batch_flat]:
                    error = raised(call, lines, workers)
                    assert (type(error), error.args, str(error)) == outcomes[first_failure]
                    assert error.__notes__ == [f"text {first_failure} of the batch"]
