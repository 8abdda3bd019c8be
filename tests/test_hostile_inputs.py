"""Hostile definitions and texts: each gives its documented result or exception, never a crash,
hang or internal error, and the interpreter goes on working normally afterwards."""

import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

import _quillmere
from _quillmere import PyTokenizer

PARSE = "parse tokenizers.json"
NOT_UTF8 = "vocab file is not valid UTF-8"

SMILE = "\U0001F600"
WHITESPACE = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
LOOKALIKES = "\x00\x1c\x1d\x1e\x1f\u180e\u200b\ufeff"  # word characters, not separators


@pytest.fixture(autouse=True)
def interpreter_still_works(make_tokenizer):
    yield
    tok = make_tokenizer({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "a": 1, "##b": 2}}})
    assert tok.encode("ab a zz") == [1, 2, 1, 0]


def model(body, top=""):
    """A definition text whose "model" object holds `body` (raw JSON members)."""
    return '{%s"model": {%s}}' % (top, body)


WORDPIECE_BODY = '"type": "WordPiece", "vocab": {"[UNK]": 0, "a": 1, "##a": 2}'


def outcome(path):
    """None when the definition loads (and then encodes), else the ValueError's message."""
    try:
        tok = PyTokenizer(path)
    except ValueError as error:
        assert len(error.args) == 1
        return str(error)
    assert tok.encode(" ") == []
    return None


PRELUDE = """
import json, resource, sys, time
from _quillmere import PyTokenizer

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
"""


def run_python(code, *args, timeout):
    """Runs `code` in a fresh interpreter that imports the same module; returns its JSON output."""
    module_dir = os.path.dirname(_quillmere.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    result = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code), *args],
        capture_output=True, text=True, timeout=timeout, env=env,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stderr == ""
    return json.loads(result.stdout)


# --- nesting -----------------------------------------------------------------------------

DEEP = 1_000_000
NESTINGS = {
    "arrays": "[" * DEEP + "]" * DEEP,
    "objects": '{"k":' * DEEP + "0" + "}" * DEEP,
    "mixed": '[{"k":' * (DEEP // 2) + '"\\ud800"' + "}]" * (DEEP // 2),
}


# Where the nesting stands: the definition around it, and the outcome (None: it loads).
NESTING_PLACES = {
    "skipped model key": (lambda n: model(WORDPIECE_BODY + ', "extra": ' + n), None),
    "skipped top-level key": (lambda n: model(WORDPIECE_BODY, top='"extra": %s, ' % n), None),
    "inside a skipped array": (lambda n: model(WORDPIECE_BODY + ', "extra": [1, %s, {}]' % n), None),
    "vocab": (lambda n: model('"type": "WordPiece", "vocab": ' + n), PARSE),
    "merge item": (lambda n: model('"type": "BPE", "vocab": {}, "merges": [%s]' % n), PARSE),
    "score item": (lambda n: model('"type": "Unigram", "vocab": {}, "vocab_scores": [%s]' % n), PARSE),
    "prefix": (lambda n: model(WORDPIECE_BODY + ', "continuing_subword_prefix": ' + n), PARSE),
    "whole document": (lambda n: n, PARSE),
    "unclosed in a skipped key": (lambda n: model(WORDPIECE_BODY + ', "extra": ' + n[: len(n) // 2]), PARSE),
}


@pytest.mark.parametrize("nesting", NESTINGS)
@pytest.mark.parametrize("place", NESTING_PLACES)
def test_million_deep_nesting(write_definition, nesting, place):
    definition, expected = NESTING_PLACES[place]
    assert outcome(write_definition(definition(NESTINGS[nesting]))) == expected


# --- numbers -----------------------------------------------------------------------------

DIGITS = "7" * 100_000
UNIGRAM_BODY = '"type": "Unigram", "vocab": {"a": 0, "<unk>": 1}, "vocab_scores": [["a", %s]]'


@pytest.mark.parametrize(
    "text, message",
    [
        pytest.param(model('"type": "WordPiece", "vocab": {"a": %s}' % DIGITS), PARSE, id="id"),
        pytest.param(model('"type": "WordPiece", "vocab": {"a": 0%s}' % DIGITS), PARSE, id="id-leading-zero"),
        pytest.param(model('"type": "WordPiece", "vocab": {"a": 1.%s}' % DIGITS), PARSE, id="id-fraction"),
        pytest.param(model(UNIGRAM_BODY % DIGITS), PARSE, id="score"),
        pytest.param(model(UNIGRAM_BODY % ("-" + DIGITS)), PARSE, id="negative-score"),
        pytest.param(model(UNIGRAM_BODY % (DIGITS + ".5")), PARSE, id="score-with-fraction"),
        pytest.param(model(UNIGRAM_BODY % ("1e" + DIGITS)), PARSE, id="score-exponent"),
        pytest.param(model(UNIGRAM_BODY % ("1." + "0" * 100_000)), None, id="score-long-fraction"),
        pytest.param(model(UNIGRAM_BODY % ("-0." + DIGITS)), None, id="score-long-mantissa"),
        pytest.param(model(WORDPIECE_BODY + ', "extra": ' + DIGITS), None, id="skipped"),
        pytest.param(model(WORDPIECE_BODY + ', "extra": [-%s.%se-%s]' % (DIGITS, DIGITS, DIGITS)), None,
                     id="skipped-everything-long"),
        pytest.param(model(WORDPIECE_BODY + ', "extra": 0' + DIGITS), PARSE, id="skipped-leading-zero"),
    ],
)
def test_hundred_thousand_digit_numbers(write_definition, text, message):
    assert outcome(write_definition(text)) == message


# --- escapes and control characters ------------------------------------------------------

# Where a string is read, and what a definition gives when the string holds the valid
# escape of `d` there (None: it loads).
LOCATIONS = {
    "vocab key": ('"type": "WordPiece", "vocab": {"aESC": 0}', lambda d: None),
    "type": ('"type": "WordPieceESC", "vocab": {}', lambda d: f"unsupported model type: WordPiece{d}"),
    "joined merge": ('"type": "BPE", "vocab": {}, "merges": ["a ESC"]', lambda d: None),
    "pair merge": ('"type": "BPE", "vocab": {}, "merges": [["ESC", "b"]]', lambda d: None),
    "score token": (
        '"type": "Unigram", "vocab": {"a": 0}, "vocab_scores": [["ESC", -1]]',
        lambda d: f"unigram score token `{d}` missing from vocab table",
    ),
    "prefix": ('"type": "WordPiece", "vocab": {}, "continuing_subword_prefix": "ESC"', lambda d: None),
    "skipped key name": ('"type": "WordPiece", "vocab": {}, "xESC": [1]', lambda d: None),
    "top-level key name": ('"type": "WordPiece", "vocab": {}}, "ESC": {"x": 1', lambda d: None),
}
VALID_ESCAPES = {"\\ud83d\\ude00": SMILE, "\\u0000": "\0", "\\n": "\n", '\\"': '"', "\\/": "/", "\\uFFFF": "\uffff"}
BAD_ESCAPES = ["\\x41", "\\u12", "\\uZZZZ", "\\u00G0", "\\U0001F600", "\\'", "\\ ", "\\\n", "\\ud800", "\\udbff",
               "\\udc00", "\\udfff", "\\ud800\\u0041", "\\ud800\\ud800", "\\udc00\\ud800", "\\ud800x"]
LONE_SURROGATES = [e for e in BAD_ESCAPES if e.startswith("\\ud")]


@pytest.mark.parametrize("location", LOCATIONS)
def test_escapes_where_strings_are_read(write_definition, location):
    template, valid_outcome = LOCATIONS[location]
    for escape, decoded in VALID_ESCAPES.items():
        assert outcome(write_definition(model(template.replace("ESC", escape)))) == valid_outcome(decoded), escape
    for escape in BAD_ESCAPES:
        assert outcome(write_definition(model(template.replace("ESC", escape)))) == PARSE, escape


@pytest.mark.parametrize(
    "template", ['"extra": "ESC"', '"extra": [{"kESC": ["ESC"]}]', '"extra": {"ESC": null}'],
)
def test_escapes_inside_skipped_values(write_definition, template):
    for escape in BAD_ESCAPES:
        expected = None if escape in LONE_SURROGATES else PARSE
        text = model(WORDPIECE_BODY + ", " + template.replace("ESC", escape))
        assert outcome(write_definition(text)) == expected, escape


@pytest.mark.parametrize(
    "template, with_delete",  # DEL (U+007F) is no control character in JSON
    [
        pytest.param('"type": "WordPiece", "vocab": {"aCTL": 0}', None, id="vocab key"),
        pytest.param('"type": "WordPieceCTL", "vocab": {}', "unsupported model type: WordPiece\x7f", id="type"),
        pytest.param(WORDPIECE_BODY + ', "extra": ["CTL"]', None, id="skipped value"),
        pytest.param(WORDPIECE_BODY + ', "xCTL": 0', None, id="skipped key name"),
    ],
)
def test_raw_control_characters_in_strings(write_definition, template, with_delete):
    for code in range(0x20):
        assert outcome(write_definition(model(template.replace("CTL", chr(code))))) == PARSE, code
    assert outcome(write_definition(model(template.replace("CTL", "\x7f")))) == with_delete


# --- random and truncated files ----------------------------------------------------------

SOUP = ['{', '}', '[', ']', ':', ',', '"model"', '"type"', '"vocab"', '"merges"', '"vocab_scores"',
        '"continuing_subword_prefix"', '"BPE"', '"WordPiece"', '"Unigram"', '"a"', '"a b"', '"\\ud800"',
        '"\\u00e9"', '0', '-1.5', '4294967296', '1e400', 'null', 'true', ' ', '"', '\\', 'é', SMILE]
LOAD_MESSAGES = ("failed to read file", NOT_UTF8, PARSE, "unsupported model type: ", "unigram score token `")


@pytest.mark.parametrize("seed", range(3))
def test_random_bytes(write_definition, seed):
    rng = random.Random(seed)
    assert outcome(write_definition(rng.randbytes(1 << 20))) == NOT_UTF8
    ranges = [(0x20, 0x7F), (0xA0, 0xD800), (0xE000, 0x110000)]
    text = "".join(chr(rng.randrange(*rng.choice(ranges))) for _ in range(100_000))
    assert outcome(write_definition(text)) == PARSE
    for _ in range(300):
        soup = "".join(rng.choice(SOUP) for _ in range(rng.randrange(1, 40)))
        for text in (soup, model(soup), model('"type": "BPE", "vocab": {"a": 0}, ' + soup)):
            message = outcome(write_definition(text))
            assert message is None or message.startswith(LOAD_MESSAGES), (text, message)


TRUNCATED = [
    model('"type": "BPE", "vocab": {"a": 0, "\\u00e9": 1, "a\u00e9": 4294967295, "%s": 3}, '
          '"merges": ["a \u00e9", ["\\ud83d\\ude00", "x"]], "extra": [true, false, null, -1.5e-3, {"k": []}]' % SMILE),
    model('"type": "Unigram", "vocab": {"<unk>": 0, "\u4e2d": 1}, "vocab_scores": [["\u4e2d", -1.25], ["<unk>", 1E+2]], '
          '"continuing_subword_prefix": null', top='"version": "1.0", '),
    model('"continuing_subword_prefix": "\u2581", "type": "WordPiece", "vocab": {"[UNK]": 0, "\\"\\\\\\n": 1}'),
    '[["WordPiece", {"a": 0, "\u00e9\u00e9": 1}, null, [], "##"]]',
]


@pytest.mark.parametrize("text", TRUNCATED, ids=["BPE", "Unigram", "WordPiece", "array-form"])
def test_definition_truncated_at_every_byte(tmp_path, text):
    data = text.encode()
    path = tmp_path / "truncated.json"
    path.write_bytes(data)
    assert outcome(str(path)) is None
    for cut in range(len(data)):
        path.write_bytes(data[:cut])
        try:
            data[:cut].decode()
            expected = PARSE
        except UnicodeDecodeError:  # the cut splits a multi-byte character
            expected = NOT_UTF8
        assert outcome(str(path)) == expected, data[:cut]


def test_files_that_are_not_regular(write_definition, tmp_path):
    assert outcome("/dev/null") == PARSE
    assert outcome("/proc/self/status") == PARSE
    # A pipe announces no size; this one carries a definition of some 300 KB.
    vocab = {f"w{i}": i for i in range(30_000)}
    definition = write_definition({"model": {"type": "WordPiece", "vocab": vocab}})
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', definition, str(fifo)])
    try:
        assert outcome(str(fifo)) is None
        assert writer.wait(timeout=30) == 0
    finally:
        writer.kill()


# --- a large definition and exhausted memory ---------------------------------------------

@pytest.fixture(scope="module")
def large_definition(tmp_path_factory):
    """About 100 MB: 100,000 tokens t0 to t1869f, each merged from its characters; a million
    merges in all; a million scores (read, then dropped for BPE); and a skipped value holding
    the rest."""
    tokens = [f"t{i:x}" for i in range(100_000)]
    characters = ["t", *"0123456789abcdef"]
    path = tmp_path_factory.mktemp("large") / "large.json"
    with open(path, "w", encoding="utf-8") as out:
        out.write('{"model": {"type": "BPE", "vocab": {')
        out.write(", ".join(f'"{t}": {i}' for i, t in enumerate(tokens + characters)))
        out.write('}, "merges": [')
        out.write(", ".join(f'"{t[:-1]} {t[-1]}"' for t in tokens))
        out.write("".join(f', ["u{i:x}", "v w"]' for i in range(900_000)))
        out.write('], "vocab_scores": [')
        out.write(", ".join(f'["{tokens[i % 100_000]}", -{i}.5]' for i in range(1_000_000)))
        out.write('], "padding": [')
        chunk = ", ".join(['{"k\\u00e9": [1.5e3, "\\ud800 \\" x", null, true]}'] * 1000)
        while out.tell() < 100_000_000:
            out.write(chunk + ", ")
        out.write("0]}}")
    return str(path)


@pytest.mark.slow
def test_hundred_megabyte_definition_loads(large_definition):
    assert os.path.getsize(large_definition) >= 100_000_000
    tok = PyTokenizer(large_definition)
    assert tok.encode("t0 t1 tff t1869f") == [0, 1, 255, 99_999]


@pytest.mark.slow
def test_exhausted_memory_raises_memory_error(large_definition):
    # Loading under address-space limits from tight to generous: every attempt either loads
    # or raises MemoryError, and the process goes on normally once the limit is lifted.
    outcomes = run_python(
        """
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        outcomes, extra, tok = [], 4 << 20, None
        while tok is None and extra < 16 << 30:
            resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, hard))
            try:
                tok = PyTokenizer(sys.argv[1])
            except MemoryError:
                pass
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            outcomes.append("MemoryError" if tok is None else "loaded")
            extra = extra * 5 // 4
        assert tok.encode("t0 t1") == [0, 1]
        print(json.dumps(outcomes))
        """,
        large_definition,
        timeout=240,
    )
    assert outcomes[-1] == "loaded"
    assert outcomes.count("MemoryError") == len(outcomes) - 1 >= 3


def test_endless_file_raises_memory_error():
    assert run_python(
        """
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (256 << 20), hard))
        try:
            PyTokenizer("/dev/zero")
        except MemoryError:
            print(json.dumps("MemoryError"))
        """,
        timeout=60,
    ) == "MemoryError"


# --- long words --------------------------------------------------------------------------

UNIT = "\u00e9" + SMILE + "a"  # 7 bytes, three characters
REPEATS = 3_333_334  # a word of ten million characters


@pytest.mark.slow
@pytest.mark.parametrize(
    "definition, ids, message",
    [
        pytest.param({"model": {"type": "WordPiece", "vocab": {UNIT: 5, "##" + UNIT: 6, "\u00e9": 7}}},
                     [5, 6], None, id="WordPiece"),
        pytest.param({"model": {"type": "Unigram", "vocab": {"\u00e9": 0, SMILE: 1, "a": 2, UNIT: 3},
                                "vocab_scores": [["\u00e9", -1], [SMILE, -1], ["a", -1], [UNIT, -1.5]]}},
                     [3, 3], None, id="Unigram"),
        pytest.param({"model": {"type": "BPE", "vocab": {"\u00e9": 0, SMILE: 1, "a": 2, "\u00e9" + SMILE: 3, UNIT: 4},
                                "merges": ["\u00e9 " + SMILE, ["\u00e9" + SMILE, "a"]]}},
                     [4, 4], None, id="BPE"),
        pytest.param({"model": {"type": "WordPiece", "vocab": {UNIT: 5}}}, None,
                     "word `{}` contains out-of-vocabulary subwords and no UNK token is specified", id="WordPiece-fails"),
        pytest.param({"model": {"type": "Unigram", "vocab": {"\u00e9" + SMILE: 0}}}, None,
                     "unigram tokenization failed for `{}`", id="Unigram-fails"),
        pytest.param({"model": {"type": "BPE", "vocab": {"\u00e9": 0, SMILE: 1, "a": 2}, "merges": ["\u00e9 " + SMILE]}},
                     None, "merged token not in vocab: \u00e9" + SMILE, id="BPE-fails"),
    ],
)
def test_ten_million_character_word(write_definition, definition, ids, message):
    # In a fresh interpreter, so that a runaway encode ends with a timeout, not a stuck suite.
    result = run_python(
        """
        path, unit, repeats, ids, message = json.loads(sys.argv[1])
        tok = PyTokenizer(path)
        word = unit * repeats
        start = time.perf_counter()
        try:
            got = tok.encode(word)
            seconds = time.perf_counter() - start
            same = ids is not None and got == ids[:1] + ids[1:] * (repeats - 1)
        except RuntimeError as error:
            seconds = time.perf_counter() - start
            same = message is not None and str(error) == message.replace("{}", word)
        print(json.dumps({"seconds": seconds, "same": same}))
        """,
        json.dumps([write_definition(definition), UNIT, REPEATS, ids, message]),
        timeout=120,
    )
    assert result["same"]
    assert result["seconds"] < 10


@pytest.mark.slow
@pytest.mark.parametrize(
    "kind, pieces, ids",
    # Unigram without "a": a text position reached by "a" would start a walk down the whole
    # long entry again, a cost of word length times entry length that its search has by design.
    [("WordPiece", {"a": 3, "b": 4}, [2]), ("Unigram", {"b": 4}, [2]), ("BPE", {"a": 3, "b": 4}, [3, 4] * (DEEP // 2))],
)
def test_million_byte_vocabulary_entries(make_tokenizer, kind, pieces, ids):
    # Entries a million bytes long make a trie a million levels deep.
    tok = make_tokenizer({"model": {"type": kind, "vocab": {"a" * DEEP: 1, "ab" * (DEEP // 2): 2, **pieces}}})
    assert tok.encode("ab" * (DEEP // 2)) == ids


# --- whitespace and NUL ------------------------------------------------------------------

SEPARATED = [
    {"model": {"type": "WordPiece", "vocab": {"a": 0, "\0": 1, "##\0": 2, "##a": 3}}},
    {"model": {"type": "Unigram", "vocab": {"a": 0, "\0": 1}, "vocab_scores": [["a", -1], ["\0", -1]]}},
    {"model": {"type": "BPE", "vocab": {"a": 0, "\0": 1, "a\0": 2}, "merges": ["a \0"]}},
]


@pytest.mark.parametrize("definition", SEPARATED, ids=["WordPiece", "Unigram", "BPE"])
def test_whitespace_and_nul_characters(make_tokenizer, definition):
    tok = make_tokenizer(definition)
    assert tok.encode(WHITESPACE * 1000) == []
    assert tok.encode("a".join(WHITESPACE * 2)) == [0] * (2 * len(WHITESPACE) - 1)
    for ch in WHITESPACE:
        assert tok.encode(f"{ch}a{ch}{ch}\0{ch}") == [0, 1], hex(ord(ch))
    joined = {"WordPiece": [0, 2, 3], "Unigram": [0, 1, 0], "BPE": [2, 0]}[definition["model"]["type"]]
    assert tok.encode("a\0a") == joined
    assert tok.encode("\0" * 1_000_000 + " a")[-1] == 0


@pytest.mark.parametrize(
    "definition, message",
    [
        ({"model": {"type": "WordPiece", "vocab": {"a": 0}}},
         "word `{}` contains out-of-vocabulary subwords and no UNK token is specified"),
        ({"model": {"type": "Unigram", "vocab": {"a": 0}}}, "unigram tokenization failed for `{}`"),
        ({"model": {"type": "BPE", "vocab": {"a": 0}}}, "merged token not in vocab: {}"),
    ],
    ids=["WordPiece", "Unigram", "BPE"],
)
def test_lookalike_characters_stay_inside_words(make_tokenizer, definition, message):
    tok = make_tokenizer(definition)
    for ch in LOOKALIKES:
        word = f"a{ch}a"
        with pytest.raises(RuntimeError) as error:
            tok.encode(f"a {word} a")
        named = ch if definition["model"]["type"] == "BPE" else word
        assert str(error.value) == message.format(named), hex(ord(ch))
