"""Unigram encoding: the segmentation with the highest 32-bit float total."""

import time

import pytest

UNK = "<unk>"

# -1 + -3*2**-25 rounds to -(1 + 2**-23) in 32-bit floats, the score of "ab": a tie, which the
# longer last token wins. In double precision "a" + "b" would be strictly greater.
B_TINY = -3 * 2.0**-25
AB_ROUNDED = -(1 + 2.0**-23)

# (entries as (text, score or None), with an unknown token?, word, expected token texts)
CASES = [
    pytest.param([("ab", -1), ("a", -1), ("b", -1)], False, "ab", ["ab"], id="single-entry"),
    pytest.param([("a", -1), ("b", -1), ("ab", -2)], False, "ab", ["ab"], id="tie-earliest-start"),
    pytest.param([("a", -1), ("b", -1), ("ab", -2)], False, "abab", ["ab", "ab"], id="tie-along-path"),
    pytest.param([("a", -1), ("b", -1), ("ab", -3)], False, "ab", ["a", "b"], id="higher-total"),
    pytest.param([("a", -1), ("b", -1), ("ab", None)], False, "ab", ["a", "b"], id="no-score-is-minus-10"),
    pytest.param([("a", -9.5), ("b", -0.5), ("ab", None)], False, "ab", ["ab"], id="no-score-tie"),
    pytest.param([("a", None), ("b", None), ("c", None), ("ab", None), ("bc", None)], False, "abc",
                 ["a", "bc"], id="no-scores-fewest-tokens"),
    pytest.param([("a", -1.0), ("b", B_TINY), ("ab", AB_ROUNDED)], False, "ab", ["ab"],
                 id="float32-sum"),
    pytest.param([("a", -1)], True, "ab", ["a", UNK], id="unknown-step"),
    pytest.param([("a", -1)], True, "\u00e9", [UNK, UNK], id="two-byte-character"),
    pytest.param([("a", -1)], True, "\U0001f600", [UNK] * 4, id="four-byte-character"),
    pytest.param([("ab", -50), ("bc", -1)], True, "abc", ["ab", UNK], id="no-unknown-step-where-entry-matches"),
    pytest.param([("ab", None), ("c", None)], True, "ac", [UNK, "c"], id="inner-node-is-no-match"),
    pytest.param([("\u00e9", -2), ("\u00e9\u00e8", -1)], True, "\u00e9\u00e8\u00e9",
                 ["\u00e9\u00e8", "\u00e9"], id="multi-byte-entries"),
]


def make(tokenizer_of, entries, with_unk):
    texts = [text for text, _ in entries] + ([UNK] if with_unk else [])
    scores = [[text, score] for text, score in entries if score is not None]
    return tokenizer_of("Unigram", texts, vocab_scores=scores), {t: i for i, t in enumerate(texts)}


@pytest.mark.parametrize("entries, with_unk, word, expected", CASES)
def test_segmentation(tokenizer_of, entries, with_unk, word, expected):
    tok, ids = make(tokenizer_of, entries, with_unk)
    assert tok.encode(word) == [ids[t] for t in expected]


def test_float32_case_would_differ_in_double():
    import struct

    def f32(x):
        return struct.unpack("f", struct.pack("f", x))[0]

    assert -1.0 + B_TINY > AB_ROUNDED  # double: "a" + "b" wins
    assert f32(-1.0 + f32(B_TINY)) == f32(AB_ROUNDED)  # float: a tie


def test_unreachable_end_without_unknown_token_is_an_error(tokenizer_of):
    tok, _ = make(tokenizer_of, [("a", -1)], False)
    with pytest.raises(RuntimeError) as failure:
        tok.encode("a ab")
    assert str(failure.value) == "unigram tokenization failed for `ab`"


def test_repeated_score_keeps_the_last(make_tokenizer):
    tok = make_tokenizer({"model": {"type": "Unigram", "vocab": {"a": 0, "b": 1, "ab": 2},
                                    "vocab_scores": [["a", -1], ["b", -1], ["ab", -1], ["ab", -5]]}})
    assert tok.encode("ab") == [0, 1]


def test_long_word_is_segmented_quickly(make_tokenizer):
    tok = make_tokenizer({"model": {"type": "Unigram", "vocab": {"a": 0, "aa": 1, "aaaa": 2},
                                    "vocab_scores": [["a", -1], ["aa", -1.5], ["aaaa", -2.5]]}})
    started = time.perf_counter()
    ids = tok.encode("a" * 100_000)
    assert time.perf_counter() - started < 0.5
    assert ids == [2] * 25_000
