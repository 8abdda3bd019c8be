"""The result list: a new list of ints per call, equal to the ids whatever the tokenizer made
for earlier calls, also when a garbage collection during the call runs a finalizer that
encodes with the same tokenizer."""

import gc
import sys

import pytest

# Ids beyond the small ints the interpreter shares, so every int is one the tokenizer made.
VOCAB = {f"w{i}": 1000 + i for i in range(2000)}
TEXT = " ".join(f"w{i * 7 % 2000}" for i in range(5000))
EXPECTED = [1000 + i * 7 % 2000 for i in range(5000)]
SECOND_TEXT = " ".join(f"w{i}" for i in range(1999, -1, -3))
SECOND_EXPECTED = [1000 + i for i in range(1999, -1, -3)]


@pytest.fixture(params=["WordPiece", "Unigram", "BPE"])
def tok(request, make_tokenizer):
    model = {"type": request.param, "vocab": dict(VOCAB)}
    if request.param == "BPE":
        # Every token merged from its characters.
        model["vocab"].update({c: 5000 + i for i, c in enumerate("w0123456789")})
        model["merges"] = [f"{t[:-1]} {t[-1]}" for t in VOCAB]
    return make_tokenizer({"model": model})


def test_results_are_new_lists_of_equal_ints(tok):
    first = tok.encode(TEXT)
    assert first == EXPECTED and all(type(i) is int for i in first)
    first[0] = "changed"
    first.append(None)
    assert tok.encode(TEXT) == EXPECTED
    del first
    gc.collect()
    assert tok.encode(TEXT) == EXPECTED


def test_results_hold_their_own_references(tok):
    result = tok.encode("w5 w5 w5")
    value = result[0]
    held = sys.getrefcount(value)
    more = tok.encode("w5 w5")
    assert sys.getrefcount(value) == held + 2
    del more
    assert sys.getrefcount(value) == held
    del result
    assert sys.getrefcount(value) == held - 3


@pytest.mark.parametrize("vocab, text, expected", [
    # Ids far apart: only some fall in the range of ids that the tokenizer keeps ints for.
    ({"z": 4294967295, "y": 0, "x": 70000}, "z y x z y x", [4294967295, 0, 70000] * 2),
    ({"z": 4294967295, "y": 4294967294}, "y z z y", [4294967294, 4294967295, 4294967295, 4294967294]),
    ({f"t{i}": 10 ** 9 + 1000 * i for i in range(50)} | {"low": 3},
     "t0 t49 low t17 t49", [10 ** 9, 10 ** 9 + 49000, 3, 10 ** 9 + 17000, 10 ** 9 + 49000]),
])
def test_sparse_and_extreme_ids(make_tokenizer, vocab, text, expected):
    tok = make_tokenizer({"model": {"type": "WordPiece", "vocab": vocab}})
    for _ in range(3):
        assert tok.encode(text) == expected


class Reentrant:
    """Garbage in a reference cycle whose finalizer encodes with the tokenizer and leaves
    a new cycle behind, so that the next collection runs it again."""

    def __init__(self, tok, outcomes, budget):
        self.tok, self.outcomes, self.budget = tok, outcomes, budget
        self.cycle = self

    def __del__(self):
        if self.budget[0] <= 0:
            return
        self.budget[0] -= 1
        self.outcomes.append(self.tok.encode(SECOND_TEXT))
        Reentrant(self.tok, self.outcomes, self.budget)


def test_encode_run_by_a_finalizer_during_a_call(tok):
    outcomes, budget = [], [400]
    thresholds = gc.get_threshold()
    refs = sys.getrefcount(tok)
    try:
        Reentrant(tok, outcomes, budget)
        gc.set_threshold(1, 1, 1)  # a collection at (nearly) every allocation of a container
        results = [tok.encode(TEXT if i % 2 else SECOND_TEXT) for i in range(200)]
    finally:
        gc.set_threshold(*thresholds)
        budget[0] = 0
        gc.collect()
    assert len(outcomes) > 10, "no finalizer ran during the calls"
    assert all(outcome == SECOND_EXPECTED for outcome in outcomes)
    assert all(r == (EXPECTED if i % 2 else SECOND_EXPECTED) for i, r in enumerate(results))
    del outcomes, results
    # Every call released the reference it took, and the tokenizer works on as before.
    assert sys.getrefcount(tok) == refs
    assert tok.encode(TEXT) == EXPECTED
