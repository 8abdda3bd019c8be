"""Constructing and encoding hundreds of times, through every success and failure path, does
not grow the process: nothing native is leaked, and no reference to an argument or a result is
kept. Every call allocates enough (large files, texts, messages or arguments) that leaking it
would add tens of megabytes.

Run as a script (`python tests/test_leaks.py DIR`), it runs every path a few times, for a
memory checker (tests/valgrind-leaks.sh)."""

import gc
import json
import os
import sys
import tempfile

import pytest

from _quillmere import PyTokenizer
from quillmere._native import NativeTokenizer

PAGE = os.sysconf("SC_PAGE_SIZE")
TOLERANCE = 4 << 20  # resident growth allowed after the warm-up

VOCAB = [f"w{i}" for i in range(3000)]
IDS = {t: 100_000 + i for i, t in enumerate(VOCAB)}  # ids beyond the small ints Python shares
MODELS = {
    "WordPiece": {"type": "WordPiece", "vocab": IDS},
    "Unigram": {"type": "Unigram", "vocab": IDS, "vocab_scores": [[t, -float(i % 7)] for i, t in enumerate(VOCAB)]},
    # Every token merged from its characters, plus rules that never apply.
    "BPE": {"type": "BPE", "vocab": IDS | {c: 200_000 + i for i, c in enumerate("w0123456789")},
            "merges": [f"{t[:-1]} {t[-1]}" for t in VOCAB] + [f"x{i} y" for i in range(3000)]},
}
TEXT = " ".join(VOCAB[i * 7 % 3000] for i in range(10_000))  # 10,000 ids
FAILING_WORD = "\u00e9" * 5000  # in no vocabulary
# The text of a 5,000-entry "vocab" object, left open.
OPEN_VOCAB = json.dumps({f"v{i}": i for i in range(5000)})[:-1]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def raises(exception, call, match=None):
    def action():
        with pytest.raises(exception, match=match):
            call()
    return action


def scenarios(directory):
    """Name -> (action, calls): each action takes one path through the module once."""
    def write(name, content):
        path = os.path.join(directory, name)
        with open(path, "wb") as out:
            out.write(content if isinstance(content, bytes) else json.dumps(content).encode())
        return path

    paths = {kind: write(f"{kind}.json", {"model": body}) for kind, body in MODELS.items()}
    tok = {kind: PyTokenizer(path) for kind, path in paths.items()}
    unigram_missing = dict(MODELS["Unigram"], vocab_scores=MODELS["Unigram"]["vocab_scores"] + [["zz", 0]])
    load_failures = {
        "failed to read file": "x" * 100_000,
        "vocab file is not valid UTF-8": write("latin1.json", b'{"model": {"vocab": %s, "\xe9": 0}}}' % OPEN_VOCAB.encode()),
        "parse tokenizers.json": write("parse.json", b'{"model": {"type": "BPE", "vocab": %s, "z": 1.5}}}' % OPEN_VOCAB.encode()),
        "unsupported model type": write("type.json", b'{"model": {"vocab": %s}, "type": "bpe"}}' % OPEN_VOCAB.encode()),
        "unigram score token": write("score.json", {"model": unigram_missing}),
    }
    encode_failures = {
        "WordPiece word": ("WordPiece", "out-of-vocabulary subwords"),
        "Unigram word": ("Unigram", "unigram tokenization failed"),
        "BPE merged token": ("BPE", "merged token not in vocab"),
    }

    table = {}
    for kind in MODELS:
        # One encode, so that the instance also has its cache of recent words to drop.
        table[f"construct {kind}"] = (lambda kind=kind: PyTokenizer(paths[kind]).encode("w1 w2"), 150)
        table[f"encode {kind}"] = (lambda kind=kind: tok[kind].encode(TEXT), 200)
        # A new str each call, whose UTF-8 form the interpreter makes and caches in it.
        table[f"encode {kind}, new non-ASCII text"] = (
            lambda kind=kind: tok[kind].encode(text=" ".join(["w1"] * 10_000) + " \u3000 w2"), 300)
    for message, path in load_failures.items():
        table[f"load: {message}"] = (raises(ValueError, lambda path=path: PyTokenizer(path), message), 300)
    for name, (kind, message) in encode_failures.items():
        table[f"encode: {name}"] = (
            raises(RuntimeError, lambda kind=kind: tok[kind].encode(TEXT + " " + FAILING_WORD), message), 200)
    table["encode: BPE unknown token"] = (
        raises(RuntimeError, lambda: tok["BPE"].encode(TEXT + " \u00e9"), "unknown token"), 200)

    wordpiece = tok["WordPiece"]
    big = 100_000  # the size of each argument below, which a kept reference would keep alive
    table.update({
        "encode: lone surrogate": (raises(UnicodeEncodeError, lambda: wordpiece.encode("\u00e9" * big + "\udc80")), 300),
        "construct: lone surrogate": (raises(UnicodeEncodeError, lambda: PyTokenizer("\u00e9" * big + "\udc80")), 300),
        "encode: not a str": (raises(TypeError, lambda: wordpiece.encode(b"x" * big)), 300),
        "construct: not a str": (raises(TypeError, lambda: PyTokenizer(bytearray(big))), 300),
        "encode: other receiver": (raises(TypeError, lambda: PyTokenizer.encode([0] * (big // 8), "w1")), 300),
        "encode: missing argument": (raises(TypeError, lambda: wordpiece.encode()), 3000),
        "encode: too many arguments": (raises(TypeError, lambda: wordpiece.encode("w1", "x" * big)), 300),
        "encode: repeated argument": (raises(TypeError, lambda: wordpiece.encode("w1", text="x" * big)), 300),
        "construct: unexpected keyword": (raises(TypeError, lambda: PyTokenizer(paths["BPE"], **{"k" * big: 1})), 300),
    })
    table.update(native_scenarios(paths))
    return table


def native_scenarios(paths):
    """The package's native module: construction from a path and from bytes, and every bulk
    call on several threads, through results, failures, stops and refusals."""
    native = {kind: NativeTokenizer(path) for kind, path in paths.items()}
    lines = [TEXT[i * 997 % 50_000:][:400] for i in range(500)]  # 500 texts of ~400 bytes
    buffer = "\n".join(lines).encode()
    failing = lines + [TEXT[:300] + " " + FAILING_WORD]
    with open(paths["BPE"], "rb") as file:
        definition = file.read()
    table = {}
    for kind in MODELS:
        table[f"native: construct {kind}"] = (lambda kind=kind: NativeTokenizer(paths[kind]).encode_lines(b"w1 w2", 2), 150)
        table[f"native: lines {kind}"] = (lambda kind=kind: native[kind].encode_lines(buffer, 4).ids, 100)
        table[f"native: texts {kind}"] = (lambda kind=kind: native[kind].encode_texts(lines, 4).offsets, 100)
        table[f"native: lists {kind}"] = (lambda kind=kind: native[kind].encode_texts_to_lists(lines, 4), 100)
    bpe = native["BPE"]
    table.update({
        "native: construct from bytes": (lambda: NativeTokenizer.from_bytes(bytearray(definition)), 50),
        "native: load failure from bytes": (raises(ValueError, lambda: NativeTokenizer.from_bytes(b"{" * 100_000)), 300),
        "native: encode, lock released": (lambda: bpe.encode(TEXT * 2), 200),
        "native: failures": (lambda: bpe.encode_texts(failing, 3).failures, 100),
        "native: lines stop at invalid UTF-8": (lambda: bpe.encode_lines(buffer + b"\n\xff" + buffer, 3).stop, 100),
        "native: texts stop at a lone surrogate": (lambda: bpe.encode_texts(lines + ["\udc80" * 100_000], 3).stop, 100),
        "native: texts stop at a non-str": (lambda: bpe.encode_texts_to_lists(lines + [b"x" * 100_000], 3)[2], 100),
        "native: texts refused": (raises(TypeError, lambda: bpe.encode_texts("w1" * 100_000, 2)), 300),
        "native: threads refused": (raises(ValueError, lambda: bpe.encode_lines(buffer, 0)), 300),
    })
    return table


def scenario_names():
    with tempfile.TemporaryDirectory() as directory:
        return list(scenarios(directory))


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    return scenarios(str(tmp_path_factory.mktemp("leaks")))


@pytest.mark.parametrize("name", scenario_names())
def test_no_growth(table, name):
    action, calls = table[name]
    for _ in range(calls // 5):  # warm-up: allocator pools and caches reach their steady size
        action()
    gc.collect()
    before = resident_bytes()
    for _ in range(calls):
        action()
    gc.collect()
    assert resident_bytes() - before < TOLERANCE


if __name__ == "__main__":
    for name, (action, _) in scenarios(sys.argv[1]).items():
        for _ in range(3):
            action()
        print("ran", name)
