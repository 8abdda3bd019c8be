"""quillmere.Tokenizer's vocabulary and decoding: the vocabulary exactly as the native loader
reads it, each method's rules and errors on small definitions, decode(encode(...)) on the
shared corpora, and the definition read once, lazily."""

import array
import json
import os
import pathlib
import pickle
import re
import subprocess
import sys
import threading

import pytest

import quillmere._vocabulary.vocabulary as vocabulary_module
from quillmere import Tokenizer
from quillmere._vocabulary.byte_level import STAND_INS

from conftest import CORPORA, FIXTURES, require_shared

MARK = "\u2581"
WHITESPACE = re.compile("[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def words_of(text):
    return [word for word in WHITESPACE.split(text) if word]


def model(model_type, vocab, **fields):
    return {"model": {"type": model_type, "vocab": vocab, **fields}}


@pytest.fixture
def tokenizer(write_definition):
    """A Tokenizer of a definition given as an object or as ready JSON text."""
    return lambda definition: Tokenizer(write_definition(definition))


# --- the vocabulary as the loader reads it ---------------------------------------------------

DEEP = 100_000  # Python's json gives up far earlier; the native reader skips any depth
# Texts whose code points and UTF-8 bytes sort alike, and unlike their lengths.
SCRIPTS = ["", "\0", "a", "ab", "b", "\x7f", "\x80", "\u00e9", "\u07ff", "\u0800", "\ud7ff", "\ue000",
           "\uffff", "\U00010000", "\U0010ffff", "z" * 300, "\u2581", "\u2581a"]


# (definition, model type, token -> id, id -> token, vocab_size)
VOCABULARY_CASES = {
    "ids by position": (
        json.dumps(model("BPE", {"a": 0, "b": 1, "ab": 2}, merges=["a b"])),
        "BPE", {"a": 0, "b": 1, "ab": 2, "c": None}, {0: "a", 2: "ab", 3: None}, 3,
    ),
    "a repeated key keeps its last id and its first place": (
        '{"model": {"type": "WordPiece", "vocab": {"a": 0, "b": 5, "a": 7, "c": 7}}}',
        "WordPiece", {"a": 7, "b": 5, "c": 7}, {0: None, 5: "b", 7: "a"}, 2,
    ),
    "a shared id names the entry that comes first": (
        json.dumps(model("Unigram", {"y": 3, "x": 3, "<unk>": 0})),
        "Unigram", {"x": 3, "y": 3}, {3: "y", 0: "<unk>"}, 2,
    ),
    "escaped keys are the same text": (
        '{"model": {"type": "BPE", "vocab": {"\\u00e9": 1, "\u00e9": 2, "\\ud83d\\ude00": 3}}}',
        "BPE", {"\u00e9": 2, "\U0001F600": 3}, {1: None, 2: "\u00e9", 3: "\U0001F600"}, 2,
    ),
    "texts of every length and plane": (
        json.dumps(model("BPE", {t: i for i, t in enumerate(SCRIPTS)})),
        "BPE", {**{t: i for i, t in enumerate(SCRIPTS)}, "\uffff\uffff": None, "a\0": None},
        {i: t for i, t in enumerate(SCRIPTS)}, len(SCRIPTS),
    ),
    "the array form of the records": (
        '[["WordPiece", {"un": 4, "##do": 9}, null, null, "@@"]]',
        "WordPiece", {"un": 4, "##do": 9}, {4: "un", 9: "##do"}, 2,
    ),
    "skipped keys, deeply nested, hold no vocabulary": (
        '{"junk": ' + "[" * DEEP + "]" * DEEP + ', "model": {"vocab": {"a": 1}, "x": {"vocab": {"b": 2}},'
        ' "type": "BPE", "n": 1e999999}, "vocab": {"c": 3}}',
        "BPE", {"a": 1, "b": None, "c": None}, {1: "a", 2: None}, 1,
    ),
    "sparse ids up to the largest": (
        json.dumps(model("BPE", {"a": 4294967295, "b": 0, "c": 2**31})),
        "BPE", {"a": 4294967295, "b": 0, "c": 2**31}, {4294967295: "a", 2**31: "c", 1: None}, 3,
    ),
    "empty vocabulary": (json.dumps(model("BPE", {})), "BPE", {"a": None}, {0: None}, 0),
}


@pytest.mark.parametrize(
    "definition, model_type, ids, tokens, size", VOCABULARY_CASES.values(), ids=VOCABULARY_CASES.keys()
)
def test_vocabulary_is_the_loaders(tokenizer, definition, model_type, ids, tokens, size):
    tok = tokenizer(definition)
    assert tok.model_type == model_type and tok.vocab_size == size
    assert {token: tok.token_to_id(token) for token in ids} == ids
    assert {id: tok.id_to_token(id) for id in tokens} == tokens


def test_every_encoded_id_is_in_the_vocabulary(tokenizer):
    tok = tokenizer('{"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "a": 3, "##b": 1, "a": 2}}}')
    assert tok.encode("ab a z") == [2, 1, 2, 0]
    assert tok.tokens("ab a z") == ["a", "##b", "a", "[UNK]"]


@pytest.mark.parametrize(
    "call, argument, error",
    [
        ("token_to_id", b"a", "token must be a str, not bytes"),
        ("token_to_id", None, "token must be a str, not NoneType"),
        ("id_to_token", "0", "an id must be an int, not str"),
        ("id_to_token", 1.0, "an id must be an int, not float"),
    ],
)
def test_lookups_refuse_other_types(tokenizer, call, argument, error):
    tok = tokenizer(model("BPE", {"a": 0}))
    with pytest.raises(TypeError, match=re.escape(error)):
        getattr(tok, call)(argument)


def test_lookups_take_any_int(tokenizer):
    numpy = pytest.importorskip("numpy", reason="numpy is part of the test extra")
    tok = tokenizer(model("BPE", {"a": 0, "b": 1}))
    assert tok.id_to_token(numpy.uint32(1)) == "b" and tok.id_to_token(True) == "b"
    assert tok.id_to_token(-1) is None and tok.id_to_token(2**64) is None


@pytest.mark.parametrize(
    "text", ["ab a", "", "a zz", "ab\udc80", b"ab", None],
)
def test_tokens_are_the_texts_of_encode_with_its_errors(tokenizer, text):
    tok = tokenizer(model("WordPiece", {"a": 0, "b": 1, "##b": 2}))
    try:
        expected = ("result", [tok.id_to_token(id) for id in tok.encode(text)])
    except Exception as error:  # noqa: BLE001 - the very exception is compared
        expected = (type(error), error.args)
    try:
        got = ("result", tok.tokens(text))
    except Exception as error:  # noqa: BLE001
        got = (type(error), error.args)
    assert got == expected


# --- decoding --------------------------------------------------------------------------------

WORDPIECE = {"[UNK]": 0, "un": 1, "##aff": 2, "##able": 3, "do": 4, "##": 5, "@@x": 6, "x": 7}
MARKED = {MARK: 0, MARK + "hello": 1, MARK + "wor": 2, "ld": 3, "!": 4, "a" + MARK + "b": 5}
UNMARKED = {"hello": 0, "wor": 1, "ld": 2, MARK: 3, **{f"t{i}": 10 + i for i in range(9)}}

# (model type, vocabulary, further model fields, ids, decoded text)
DECODE_CASES = {
    "WordPiece: continuations join, words are spaced": (
        "WordPiece", WORDPIECE, {}, [1, 2, 3, 4, 0, 4], "unaffable do [UNK] do"),
    "WordPiece: a first piece stands as it is": ("WordPiece", WORDPIECE, {}, [2, 1], "##aff un"),
    "WordPiece: the bare prefix joins as nothing": ("WordPiece", WORDPIECE, {}, [4, 5, 5], "do"),
    "WordPiece: a null prefix is ##": ("WordPiece", WORDPIECE, {"continuing_subword_prefix": None}, [1, 2], "unaff"),
    "WordPiece: another prefix": ("WordPiece", WORDPIECE, {"continuing_subword_prefix": "@@"}, [7, 6, 2], "xx ##aff"),
    "WordPiece: an empty prefix joins every piece": (
        "WordPiece", WORDPIECE, {"continuing_subword_prefix": ""}, [1, 2, 4], "un##affdo"),
    "BPE: texts as they stand": ("BPE", UNMARKED, {}, [0, 1, 2, 3, 0], f"helloworld{MARK}hello"),
    "BPE, marked: markers are spaces, a leading one dropped": (
        "BPE", MARKED, {}, [1, 2, 3, 4, 1], "hello world! hello"),
    "BPE, marked: a marker inside a token": ("BPE", MARKED, {}, [3, 5, 3], "lda bld"),
    "BPE, marked: only one leading space goes": ("BPE", MARKED, {}, [0, 1], " hello"),
    "Unigram, marked": ("Unigram", MARKED, {}, [2, 3, 0, 4], "world !"),
    "Unigram, unmarked": ("Unigram", UNMARKED, {}, [3, 0, 3], f"{MARK}hello{MARK}"),
    "no ids": ("BPE", MARKED, {}, [], ""),
}


@pytest.mark.parametrize("model_type, vocab, fields, ids, text", DECODE_CASES.values(), ids=DECODE_CASES.keys())
def test_decode_rules(tokenizer, model_type, vocab, fields, ids, text):
    tok = tokenizer(model(model_type, vocab, **fields))
    assert tok.decode(ids) == text


def test_decode_takes_any_iterable_of_ints(tokenizer):
    numpy = pytest.importorskip("numpy", reason="numpy is part of the test extra")
    tok = tokenizer(model("BPE", UNMARKED))
    for ids in [(0, 2), iter([0, 2]), array.array("I", [0, 2]), numpy.array([0, 2], dtype=numpy.uint32)]:
        assert tok.decode(ids) == "hellold"
    sparse = tokenizer(model("BPE", {"a": 2**32 - 1, "b": 7}))
    assert sparse.decode(numpy.array([7, 2**32 - 1], dtype=numpy.uint64)) == "ba"


@pytest.mark.parametrize(
    "ids, error",
    [
        ([0, 300, 0], (ValueError, "id 300 is not in the vocabulary")),
        ([0, -1], (ValueError, "id -1 is not in the vocabulary")),
        ([0, 2**70], (ValueError, f"id {2**70} is not in the vocabulary")),
        ([0, "1"], (TypeError, "an id must be an int, not str")),
        ([1.0], (TypeError, "an id must be an int, not float")),
    ],
)
def test_decode_refuses_ids_outside_the_vocabulary(tokenizer, ids, error):
    tok = tokenizer(model("BPE", byte_level()))
    for call in [tok.decode, tok.decode_bytes]:
        with pytest.raises(error[0], match=re.escape(error[1])):
            call(ids)
    sparse = tokenizer(model("BPE", {"a": 2**32 - 1, "b": 0}))
    with pytest.raises(error[0], match=re.escape(error[1])):
        sparse.decode(ids)


# --- bytes -----------------------------------------------------------------------------------


def byte_level(**extra):
    vocab = {stand_in: byte for byte, stand_in in enumerate(STAND_INS)}
    vocab.update({"\u0120hello": 256, "\u00c2\u00a3": 257, **extra})
    return vocab


def test_stand_ins_are_the_well_known_ones():
    assert len(set(STAND_INS)) == 256 and all(c.isprintable() and not c.isspace() for c in STAND_INS)
    assert STAND_INS[ord("a")] == "a" and STAND_INS[0xFF] == "\u00ff" and STAND_INS[0xA1] == "\u00a1"
    # The space and the line feed as such vocabularies show them; the soft hyphen comes last.
    assert (STAND_INS[0x20], STAND_INS[0x0A], STAND_INS[0x00]) == ("\u0120", "\u010a", "\u0100")
    assert (STAND_INS[0x7F], STAND_INS[0xA0], STAND_INS[0xAD]) == ("\u0121", "\u0142", "\u0143")


def test_decode_bytes_of_a_byte_level_vocabulary(tokenizer):
    tok = tokenizer(model("BPE", byte_level(), merges=[]))
    assert tok.decode_bytes([256, 0x20, 257, 10, 0xAD]) == b" hello \xc2\xa3\n\xad"
    assert tok.decode_bytes(range(256)) == bytes(range(256))
    assert tok.decode([256, 257]) == "\u0120hello\u00c2\u00a3"  # decode leaves the texts as they are
    assert tok.decode_bytes([]) == b""


@pytest.mark.parametrize(
    "model_type, vocab",
    [
        ("BPE", {**byte_level(), "a b": 300}),  # a token with a character that is no stand-in
        ("BPE", {k: v for k, v in byte_level().items() if v != 0x20}),  # a byte without a token
        ("Unigram", byte_level()),
        ("WordPiece", byte_level()),
    ],
    ids=["a token outside the stand-ins", "a stand-in missing", "Unigram", "WordPiece"],
)
def test_decode_bytes_refuses_other_vocabularies(tokenizer, write_definition, model_type, vocab):
    path = write_definition(model(model_type, vocab))
    with pytest.raises(ValueError, match=f"the {model_type} vocabulary of `{re.escape(path)}` is not one"):
        Tokenizer(path).decode_bytes([256])


# --- on the shared definitions and corpora ---------------------------------------------------


@pytest.fixture(scope="module")
def corpus_lines():
    return [
        line
        for name in ["en-mail.txt", "multilingual.txt"]
        for line in require_shared(CORPORA / name).read_text(encoding="utf-8").split("\n")
    ]


def unknown_id(tok):
    names = ["<unk>", "[UNK]"] if tok.model_type == "Unigram" else ["[UNK]", "<unk>"]
    return next((tok.token_to_id(name) for name in names if tok.token_to_id(name) is not None), None)


def test_wordpiece_decodes_every_covered_line():
    tok = Tokenizer(require_shared(FIXTURES / "wordpiece-30k.json"))
    unknown = unknown_id(tok)
    lines = require_shared(CORPORA / "en-mail.txt").read_text(encoding="utf-8").split("\n")
    lines += require_shared(CORPORA / "multilingual.txt").read_text(encoding="utf-8").split("\n")
    compared = 0
    for line in lines + [line.lower() for line in lines]:
        words = words_of(line)
        if any(word.startswith("##") for word in words):
            continue  # such a word's first piece begins with the prefix: it joins the word before
        ids = tok.encode(line)
        if unknown not in ids:
            assert tok.decode(ids) == " ".join(words), line
            compared += 1
    assert compared > 50_000


@pytest.mark.parametrize("definition", ["bpe-32k.json", "bpe-152k.json", "unigram-16k.json"])
def test_bpe_and_unigram_decode_every_word(corpus_lines, definition):
    tok = Tokenizer(require_shared(FIXTURES / definition))
    unknown = unknown_id(tok)
    words = {word for line in corpus_lines for word in words_of(line)}
    compared = 0
    for word in words:
        try:
            ids = tok.encode(word)
        except RuntimeError:
            continue
        if unknown not in ids:
            assert tok.decode(ids) == word
            compared += 1
    assert compared > len(words) // 2


def test_byte_level_fixture_decodes_to_bytes():
    tok = Tokenizer(require_shared(FIXTURES / "bpe-152k.json"))
    assert tok.model_type == "BPE" and tok.vocab_size == 151_643
    text = "naïve £5 café"  # characters that are stand-ins of single bytes encode as they are
    assert tok.decode(tok.encode(text)) == text.replace(" ", "")
    assert tok.decode_bytes(tok.encode(text)) == "naïve£5café".encode("latin-1")
    assert tok.decode_bytes([tok.token_to_id("\u0120the"), tok.token_to_id("\u010a")]) == b" the\n"


def test_word_start_fixture_decodes_markers_as_spaces():
    tok = Tokenizer(require_shared(FIXTURES / "bpe-32k.json"))
    ids = [tok.token_to_id(MARK + word) for word in ["good", "morning", "world"]]
    assert tok.decode(ids) == "good morning world"
    with pytest.raises(ValueError, match="is not one"):
        tok.decode_bytes(ids)


# --- read once, lazily -----------------------------------------------------------------------


@pytest.fixture
def listings(monkeypatch):
    """Counts the native vocabulary listings made from now on."""
    made = []
    real = vocabulary_module.vocabulary_listing

    def counting(content):
        made.append(len(content))
        return real(content)

    monkeypatch.setattr(vocabulary_module, "vocabulary_listing", counting)
    return made


def test_vocabulary_is_read_once_on_first_use(write_definition, listings):
    tok = Tokenizer(write_definition(model("WordPiece", WORDPIECE)))
    assert tok.encode("unaff do") == [1, 2, 4] and tok.encode_batch(["do"]) == [[4]]
    assert listings == []
    threads = [threading.Thread(target=tok.decode, args=([1, 2],)) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert tok.vocab_size == 8 and tok.token_to_id("do") == 4 and tok.tokens("do") == ["do"]
    assert len(listings) == 1


def test_vocabulary_of_a_changed_file_is_refused(write_definition):
    path = write_definition(model("WordPiece", WORDPIECE))
    tok = Tokenizer(path)
    copy = pickle.loads(pickle.dumps(tok))
    pathlib.Path(path).write_text(json.dumps(model("WordPiece", {"do": 0})))
    with pytest.raises(RuntimeError, match=f"vocabulary of `{re.escape(path)}`.*changed since it was loaded"):
        tok.vocab_size
    os.remove(path)
    with pytest.raises(RuntimeError, match="can no longer be read"):
        tok.decode([1])
    assert copy.decode([1, 2]) == "unaff" and copy.vocab_size == 8  # the copy reads its own bytes


MEMORY_LIMITS = r"""
import json, resource, sys
from quillmere import Tokenizer

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

tok = Tokenizer(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes, extra, size = [], 256 << 10, None
while size is None and extra < 16 << 30:
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, hard))
    try:
        size = tok.vocab_size
    except MemoryError:
        pass
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    outcomes.append("MemoryError" if size is None else "read")
    extra = extra * 5 // 4
print(json.dumps([outcomes, size, tok.decode(tok.encode(sys.argv[2]))]))
"""


def test_exhausted_memory_while_reading_the_vocabulary_raises_memory_error(tmp_path):
    """Under address-space limits from tight to generous, the first use either reads the
    vocabulary or raises MemoryError, and a failed attempt leaves nothing half-read behind."""
    if not pathlib.Path("/proc/self/status").exists():
        pytest.skip("needs /proc/self/status to know the address space in use")
    path = tmp_path / "definition.json"
    vocab = {f"w{i:05d}": i for i in range(60_000)}
    path.write_text(json.dumps(model("WordPiece", vocab)), encoding="utf-8")
    done = subprocess.run([sys.executable, "-P", "-c", MEMORY_LIMITS, str(path), "w00007 w59999"],
                          capture_output=True, text=True, timeout=240, cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr[-3000:]
    outcomes, size, decoded = json.loads(done.stdout)
    assert outcomes[-1] == "read" and outcomes.count("MemoryError") == len(outcomes) - 1 >= 5
    assert size == 60_000 and decoded == "w00007 w59999"
