"""WordPiece encoding: greedy longest match first, the prefix before every piece but the first."""

import time

import pytest

UNK = "[UNK]"

# (vocabulary, prefix or None for the default, word, expected token texts or UNK)
CASES = [
    pytest.param(["hello", "he", "##llo"], None, "hello", ["hello"], id="whole-word-entry"),
    pytest.param(["un", "##aff", "##able", "aff"], None, "unaffable", ["un", "##aff", "##able"],
                 id="prefixed-pieces"),
    pytest.param(["a", "b"], None, "ab", UNK, id="later-piece-only-with-prefix"),
    pytest.param(["a", "##b"], None, "abc", UNK, id="unknown-alone-not-after-pieces"),
    pytest.param(["ab", "a", "##bc"], None, "abc", UNK, id="greedy-no-backtracking"),
    pytest.param(["a", "ab", "abc", "##d", "##de"], None, "abcde", ["abc", "##de"], id="longest-first"),
    pytest.param(["a", "b"], "", "ab", ["a", "b"], id="empty-prefix"),
    pytest.param(["a", "##b", "@@b"], "@@", "ab", ["a", "@@b"], id="other-prefix"),
    pytest.param(["a", "##"], None, "ab", UNK, id="prefix-entry-is-no-piece"),
    pytest.param(["", "a"], "", "ab", UNK, id="empty-entry-is-no-piece"),
    pytest.param(["a", "ab"], "\u00a7", "aba", UNK, id="prefix-without-path"),
    pytest.param(["a"], None, "\u00e9", UNK, id="two-byte-character-one-unknown"),
    pytest.param(["a"], None, "\U0001f600", UNK, id="four-byte-character-one-unknown"),
    pytest.param(["\u00e9", "##\u00e8"], None, "\u00e9\u00e8", ["\u00e9", "##\u00e8"],
                 id="multi-byte-pieces"),
]


def make(tokenizer_of, vocab, prefix):
    fields = {} if prefix is None else {"continuing_subword_prefix": prefix}
    return tokenizer_of("WordPiece", [*vocab, UNK], **fields), {t: i for i, t in enumerate([*vocab, UNK])}


@pytest.mark.parametrize("vocab, prefix, word, expected", CASES)
def test_segmentation(tokenizer_of, vocab, prefix, word, expected):
    tok, ids = make(tokenizer_of, vocab, prefix)
    expected_ids = [ids[UNK]] if expected == UNK else [ids[t] for t in expected]
    # Alone and between covered words: an unknown word drops only its own pieces.
    assert tok.encode(word) == expected_ids
    assert tok.encode(f"{vocab[0]} {word} {vocab[0]}") == tok.encode(vocab[0]) + expected_ids + tok.encode(vocab[0])


@pytest.mark.parametrize("vocab, prefix, word, expected", [c for c in CASES if c.values[3] == UNK])
def test_uncovered_word_without_unknown_token_is_an_error(tokenizer_of, vocab, prefix, word, expected):
    fields = {} if prefix is None else {"continuing_subword_prefix": prefix}
    tok = tokenizer_of("WordPiece", vocab, **fields)
    with pytest.raises(RuntimeError) as failure:
        tok.encode(f"  {word}\t")
    assert str(failure.value) == (
        f"word `{word}` contains out-of-vocabulary subwords and no UNK token is specified")


def test_long_word_is_segmented_quickly(tokenizer_of):
    tok = tokenizer_of("WordPiece", ["a", "##a", "aaaaaaaa", "##aaaaaaaa", "##aaaaaaab"])
    started = time.perf_counter()
    ids = tok.encode("a" * 100_000)
    assert time.perf_counter() - started < 0.5
    assert ids == [2] + [3] * 12_499
