"""Pickling a quillmere.Tokenizer: a self-contained copy of the definition, read when pickling
and refused when the file changed; unpickled from memory, with no file written, in this process
and under fork, spawn and forkserver."""

import io
import json
import multiprocessing
import os
import pathlib
import pickle
import random
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from quillmere import Tokenizer

from conftest import CORPORA, FIXTURES, require_shared

WORDPIECE = {"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "a": 1, "b": 2, "##b": 3}}}
# Same length as WORDPIECE's file, other ids.
RENUMBERED = {"model": {"type": "WordPiece", "vocab": {"[UNK]": 3, "a": 2, "b": 1, "##b": 0}}}
TEXTS = ["a b ab", "abb c", ""]
IDS = [[1, 2, 1, 3], [1, 3, 3, 0], []]


def test_round_trip_keeps_path_ids_and_content(write_definition):
    path = write_definition(WORDPIECE)
    tok = Tokenizer(path)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        blob = pickle.dumps(tok, protocol=protocol)
        copy = pickle.loads(blob)
        assert type(copy) is Tokenizer and copy.path == path
        assert copy.encode_batch(TEXTS) == IDS
        assert "unpickled" in repr(copy)
        assert pickle.dumps(copy, protocol=protocol) == blob  # the copy keeps the same content


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda p: p.write_text(json.dumps(WORDPIECE) + "\n"), r"size \d+ -> \d+ bytes"),
        (lambda p: os.utime(p, ns=(p.stat().st_atime_ns, p.stat().st_mtime_ns + 1)), "modification time"),
        (lambda p: p.unlink(), "can no longer be read"),
        (lambda p: (p.unlink(), p.mkdir()), "can no longer be read|changed since"),
    ],
    ids=["grown", "touched", "deleted", "now a directory"],
)
def test_pickling_refuses_a_changed_file(write_definition, change, expected):
    path = write_definition(WORDPIECE)
    tok = Tokenizer(path)
    copy = pickle.loads(pickle.dumps(tok))
    change(pathlib.Path(path))
    with pytest.raises(pickle.PicklingError, match=expected) as info:
        pickle.dumps(tok)
    assert f"`{path}`" in str(info.value)
    assert tok.encode("a b") == [1, 2]  # what was loaded is still there
    assert pickle.loads(pickle.dumps(copy)).encode_batch(TEXTS) == IDS  # the copy keeps the old content


def test_same_size_rewrite_with_a_new_time_is_refused(write_definition):
    path = pathlib.Path(write_definition(WORDPIECE))
    tok = Tokenizer(path)
    loaded_time = path.stat().st_mtime_ns
    path.write_text(json.dumps(RENUMBERED))
    os.utime(path, ns=(loaded_time, loaded_time + 1_000_000))
    with pytest.raises(pickle.PicklingError, match="modification time"):
        pickle.dumps(tok)


def test_relative_path_reads_the_same_file_after_a_change_of_directory(tmp_path, monkeypatch):
    (tmp_path / "definition.json").write_text(json.dumps(WORDPIECE))
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "definition.json").write_text(json.dumps(RENUMBERED))
    monkeypatch.chdir(tmp_path)
    tok = Tokenizer("definition.json")
    monkeypatch.chdir(tmp_path / "elsewhere")
    copy = pickle.loads(pickle.dumps(tok))
    assert copy.path == "definition.json" and copy.encode_batch(TEXTS) == IDS


@pytest.fixture
def private_tmpdir(tmp_path, monkeypatch):
    """An empty folder that every temporary file of this process would go to."""
    private = tmp_path / "private"
    private.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(private))
    monkeypatch.setenv("TMPDIR", str(private))
    return private


def test_unpickling_writes_no_file(write_definition, private_tmpdir, monkeypatch):
    blob = pickle.dumps(Tokenizer(write_definition(WORDPIECE)))

    def no_file(*args, **kwargs):
        raise AssertionError(f"a file was opened while unpickling: {args}")

    for module, name in [(os, "open"), (tempfile, "mkstemp"), (tempfile, "NamedTemporaryFile"), (io, "open")]:
        monkeypatch.setattr(module, name, no_file)
    copy = pickle.loads(blob)
    monkeypatch.undo()
    assert copy.encode_batch(TEXTS) == IDS and copy.decode([1, 3]) == "ab"
    assert list(private_tmpdir.iterdir()) == []


@pytest.mark.parametrize(
    "old, new, message",
    [
        (b'"WordPiece"', b'"WordPieck"', "unsupported model type: WordPieck"),
        (b'"vocab": {', b'"vocab": [', "parse tokenizers.json"),
        (b'"[UNK]"', b'"[UN\xff]"', "vocab file is not valid UTF-8"),
    ],
)
def test_unpickling_failures_are_the_native_ones_and_leave_no_file(write_definition, private_tmpdir, old, new, message):
    blob = pickle.dumps(Tokenizer(write_definition(WORDPIECE)))
    broken = blob.replace(old, new)
    assert len(broken) == len(blob) and broken != blob
    with pytest.raises(ValueError) as info:
        pickle.loads(broken)
    assert info.type is ValueError and info.value.args == (message,)
    assert list(private_tmpdir.iterdir()) == []


UNPICKLE_FOREVER = """
import pickle, sys
blob = sys.stdin.buffer.read()
pickle.loads(blob)
print("ready", flush=True)
while True:
    pickle.loads(blob)
"""


def test_a_process_killed_while_unpickling_leaves_nothing_behind(tmp_path):
    """Killed at random moments of unpickling a large definition, again and again: nothing is
    left in its temporary folder, since nothing was ever written there."""
    definition = FIXTURES / "bpe-152k.json"
    if definition.exists():
        tok = Tokenizer(definition)
    else:  # a definition of some megabytes, so that building it takes a while
        vocab = {f"t{i:07d}": i for i in range(300_000)}
        path = tmp_path / "large.json"
        path.write_text(json.dumps({"model": {"type": "WordPiece", "vocab": vocab}}))
        tok = Tokenizer(path)
    blob = pickle.dumps(tok)
    private = tmp_path / "private"
    private.mkdir()
    environment = {**os.environ, "TMPDIR": str(private)}
    rng = random.Random(7)
    for _ in range(6):
        child = subprocess.Popen(
            [sys.executable, "-c", UNPICKLE_FOREVER],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment, cwd=tmp_path,
        )
        child.stdin.write(blob)
        child.stdin.close()
        assert child.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0, 0.2))
        child.send_signal(signal.SIGKILL)
        child.wait(30)
        child.stdout.close()
        assert child.returncode == -signal.SIGKILL
        assert list(private.iterdir()) == []


# --- across processes ------------------------------------------------------------------------


@pytest.fixture(scope="module", params=["fork", "spawn", "forkserver"])
def child(request):
    """A one-process pool started with the given method, shared by this module's tests."""
    with multiprocessing.get_context(request.param).Pool(1) as pool:
        yield pool


def encode_in_child(tok, texts):
    """Runs in the child: what the received tokenizer gives, and the tokenizer itself pickled back."""
    return os.getpid(), tok.path, tok.encode_batch(texts), tok


def load_in_child(blob, texts):
    return pickle.loads(blob).encode_batch(texts)


def test_child_process_gets_a_working_copy(write_definition, child):
    path = write_definition(WORDPIECE)
    pid, child_path, ids, back = child.apply(encode_in_child, (Tokenizer(path), TEXTS))
    assert pid != os.getpid() and child_path == path and ids == IDS
    assert back.path == path and back.encode_batch(TEXTS) == IDS


def test_copies_travel_after_the_file_is_deleted(write_definition, child):
    path = write_definition(WORDPIECE)
    tok = Tokenizer(path)
    blob = pickle.dumps(tok)
    copy = pickle.loads(blob)
    os.remove(path)
    assert child.apply(load_in_child, (blob, TEXTS)) == IDS
    _, _, ids, back = child.apply(encode_in_child, (copy, TEXTS))
    assert ids == IDS
    _, _, ids_again, _ = child.apply(encode_in_child, (back, TEXTS))  # pickled by the child, again
    assert ids_again == IDS
    with pytest.raises(pickle.PicklingError, match="can no longer be read"):
        child.apply(encode_in_child, (tok, TEXTS))


def test_a_changed_file_is_refused_and_a_new_load_sends_the_new_content(write_definition, child):
    path = write_definition(WORDPIECE)
    tok = Tokenizer(path)
    pathlib.Path(path).write_text(json.dumps(RENUMBERED) + " ")
    with pytest.raises(pickle.PicklingError, match="changed since it was loaded"):
        child.apply(encode_in_child, (tok, TEXTS))
    _, _, ids, _ = child.apply(encode_in_child, (Tokenizer(path), ["a b ab"]))
    assert ids == [[2, 1, 2, 0]]


def test_real_definition_travels_exactly():
    definition = require_shared(FIXTURES / "bpe-32k.json")
    lines = require_shared(CORPORA / "en-mail.txt").read_text(encoding="utf-8").splitlines()[:300]
    tok = Tokenizer(definition)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        _, _, ids, _ = pool.apply(encode_in_child, (tok, lines))
    assert ids == [tok.encode(line) for line in lines]
