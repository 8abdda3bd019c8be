"""Encoding a text: whitespace splitting, unknown-token resolution, failures, shared corpora."""

import time

import pytest

from conftest import CORPORA, FIXTURES, require_shared

WHITESPACE = [chr(c) for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000]]
# Characters that some other notions of whitespace include, and neighbours of the real ones.
WORD_CHARACTERS = [chr(c) for c in [0x1C, 0x1D, 0x1E, 0x1F, 0x84, 0xA1, 0x180E, 0x200B, 0x200C,
                                    0x2027, 0x202A, 0x2030, 0x205E, 0x2060, 0x3001, 0xFEFF]]


@pytest.fixture
def wordpiece(tokenizer_of):
    return tokenizer_of("WordPiece", ["[UNK]", "a", "b", "##b"])


def test_the_whitespace_set_has_25_characters():
    assert len(WHITESPACE) == 25


@pytest.mark.parametrize("space", WHITESPACE, ids=lambda ch: f"U+{ord(ch):04X}")
def test_whitespace_separates_words(wordpiece, space):
    assert wordpiece.encode(f"a{space}b") == [1, 2]
    assert wordpiece.encode(space * 3) == []


@pytest.mark.parametrize("char", WORD_CHARACTERS, ids=lambda ch: f"U+{ord(ch):04X}")
def test_other_characters_belong_to_the_word(tokenizer_of, char):
    tok = tokenizer_of("WordPiece", ["a", f"##{char}b", char])
    assert tok.encode(f"a{char}b") == [0, 1]
    assert tok.encode(f"{char} {char}") == [2, 2]


@pytest.mark.parametrize("model_type", ["WordPiece", "Unigram", "BPE"])
@pytest.mark.parametrize("text", ["", " ", "\t\n\r\v\f \u3000\u00a0\u2028\u0085 "])
def test_text_without_words_gives_no_ids(tokenizer_of, model_type, text):
    # No unknown token: nothing is looked up at all.
    assert tokenizer_of(model_type, ["x"]).encode(text) == []


def test_leading_trailing_and_repeated_whitespace_change_nothing(wordpiece):
    assert wordpiece.encode("  ab \t\nb  ") == wordpiece.encode("ab b") == [1, 3, 2]


@pytest.mark.parametrize(
    "model_type, message",
    [
        ("WordPiece", "word `abc` contains out-of-vocabulary subwords and no UNK token is specified"),
        ("Unigram", "unigram tokenization failed for `abc`"),
    ],
)
def test_failing_third_word_returns_nothing(tokenizer_of, model_type, message):
    tok = tokenizer_of(model_type, ["a", "b", "##b"])
    with pytest.raises(RuntimeError) as failure:
        tok.encode("a b abc a")
    assert str(failure.value) == message
    # Every other text encodes normally with the same instance.
    assert len(tok.encode("a b ab a")) >= 4


@pytest.mark.parametrize(
    "model_type, tokens, expected_unk",
    [
        ("WordPiece", ["a", "<unk>", "[UNK]"], "[UNK]"),
        ("WordPiece", ["a", "[UNK]", "<unk>"], "[UNK]"),
        ("WordPiece", ["a", "<unk>"], "<unk>"),
        ("Unigram", ["a", "<unk>", "[UNK]"], "<unk>"),
        ("Unigram", ["a", "[UNK]", "<unk>"], "<unk>"),
        ("Unigram", ["a", "[UNK]"], "[UNK]"),
    ],
)
def test_unknown_token_order_depends_on_the_type(tokenizer_of, model_type, tokens, expected_unk):
    # "x" is covered by no entry; for Unigram a single-byte word takes one unknown step.
    assert tokenizer_of(model_type, tokens).encode("a x a") == [0, tokens.index(expected_unk), 0]


def test_largest_id_is_a_non_negative_int(make_tokenizer):
    tok = make_tokenizer({"model": {"type": "WordPiece", "vocab": {"z": 4294967295, "y": 0}}})
    assert tok.encode("z y z") == [4294967295, 0, 4294967295]


@pytest.mark.parametrize("fixture", ["wordpiece-30k.json", "unigram-16k.json"])
@pytest.mark.parametrize("corpus", ["en-mail.txt", "multilingual.txt"])
def test_shared_fixtures_encode_every_corpus_line(fixture, corpus):
    from _quillmere import PyTokenizer

    tok = PyTokenizer(str(require_shared(FIXTURES / fixture)))
    text = require_shared(CORPORA / corpus).read_text(encoding="utf-8")
    lines = text.split("\n")
    total = sum(len(tok.encode(line)) for line in lines)
    assert total > len(lines)
    # The whole corpus as one text gives the lines' ids joined.
    assert len(tok.encode(text)) == total


@pytest.mark.parametrize("fixture", ["wordpiece-30k.json", "unigram-16k.json"])
def test_long_word_encodes_quickly(fixture):
    from _quillmere import PyTokenizer

    tok = PyTokenizer(str(require_shared(FIXTURES / fixture)))
    word = "unbelievable" * 8334  # about 100,000 characters, one word
    started = time.perf_counter()
    ids = tok.encode(word)
    assert time.perf_counter() - started < 0.5
    assert len(ids) > 1000
