"""BPE encoding end to end: merge order, ties, failures, the real definitions and corpora."""

import json
import random
import re
import time

import pytest

from conftest import CORPORA, FIXTURES, require_shared

A_RUNS = ["a", "aa", "aaa", "aaaa"]
CLEF = "\U0001D11E"  # outside the Basic Multilingual Plane: four UTF-8 bytes


def bpe(vocab_texts, merges):
    """A BPE definition whose ids differ from the texts' positions."""
    return {"model": {"type": "BPE", "vocab": {t: 100 + 3 * i for i, t in enumerate(vocab_texts)},
                      "merges": merges}}


def ids_of(definition, symbols):
    vocab = definition["model"]["vocab"]
    return [vocab[s] for s in symbols]


# (merges, vocabulary, text, the symbols it ends as)
SYMBOL_CASES = {
    "earlier rule wins": (["b c", "a b"], ["a", "b", "c", "ab", "bc"], "abc", ["a", "bc"]),
    "earlier rule wins, other order": (["a b", "b c"], ["a", "b", "c", "ab", "bc"], "abc", ["ab", "c"]),
    "repeated pair keeps its last rank": (["a b", "b c", "a b"], ["a", "b", "c", "ab", "bc"], "abc", ["a", "bc"]),
    "chained merges": (["a a", "aa aa"], A_RUNS, "aaaa", ["aaaa"]),
    "merged regardless of the vocabulary": (["a a", "aa aa"], ["a", "aaaa"], "aaaa", ["aaaa"]),
    "replaced entry": (["b c", "a b", "a bc"], ["a", "b", "c", "abc"], "abc", ["abc"]),
    "ties: aaa": (["a a"], A_RUNS, "aaa", ["aa", "a"]),
    "ties: aaaaa": (["a a"], A_RUNS, "aaaaa", ["aa", "a", "aa"]),
    "ties: aaaaaa": (["a a"], A_RUNS, "aaaaaa", ["aa", "aa", "aa"]),
    "ties: aaaaaaa": (["a a"], A_RUNS, "aaaaaaa", ["aa", "a", "aa", "aa"]),
    "pair merges with spaces never match": ([["a", "b c"], "a b"], ["a", "b", "ab"], "ab", ["ab"]),
    "character outside the BMP": ([[CLEF, CLEF]], [CLEF, CLEF * 2, "x"], "x" + CLEF * 3, ["x", CLEF * 2, CLEF]),
    "empty merge list": ([], ["a", "b"], "ab", ["a", "b"]),
    "several words and whitespace": (["a b"], ["a", "b", "ab"], "  ab b\u3000\tba\n", ["ab", "b", "b", "a"]),
    "empty text": (["a b"], ["a"], "", []),
    "whitespace only": (["a b"], ["a"], " \u00a0\u2028 ", []),
}


@pytest.mark.parametrize("merges, vocab, text, symbols", SYMBOL_CASES.values(), ids=SYMBOL_CASES.keys())
def test_text_ends_as_symbols(make_tokenizer, merges, vocab, text, symbols):
    definition = bpe(vocab, merges)
    assert make_tokenizer(definition).encode(text) == ids_of(definition, symbols)


# (merges, vocabulary, text, message)
FAILURE_CASES = {
    "one character": ([], ["a"], "a z", "unknown token: z"),
    "one character outside the BMP": ([], ["a"], CLEF, f"unknown token: {CLEF}"),
    "unmerged character": ([], ["a", "b"], "azb", "merged token not in vocab: z"),
    "merged text outside the vocabulary": (["a b"], ["a", "b"], "ab", "merged token not in vocab: ab"),
    "leftmost symbol of the word": (["a b", "c d"], ["a", "b", "c", "d"], "cdab", "merged token not in vocab: cd"),
    "third word fails, earlier ids dropped": ([], ["a", "b"], "a b ba c a", "unknown token: c"),
}


@pytest.mark.parametrize("merges, vocab, text, message", FAILURE_CASES.values(), ids=FAILURE_CASES.keys())
def test_failure_names_the_symbol(make_tokenizer, merges, vocab, text, message):
    tokenizer = make_tokenizer(bpe(vocab, merges))
    with pytest.raises(RuntimeError) as failure:
        tokenizer.encode(text)
    assert str(failure.value) == message


def test_largest_id_passes_through(make_tokenizer):
    tokenizer = make_tokenizer({"model": {"type": "BPE", "vocab": {"ab": 4294967295, "a": 0, "b": 1},
                                          "merges": ["a b"]}})
    assert tokenizer.encode("ab ab") == [4294967295, 4294967295]


def test_long_word_encodes_fast(make_tokenizer):
    definition = bpe(["a", "b", "aa", "ab", "aaaa", "abab"], ["a a", "a b", "aa aa", "ab ab"])
    tokenizer = make_tokenizer(definition)
    rng = random.Random(1)
    word = "".join(rng.choice("aab") for _ in range(100_000))
    start = time.perf_counter()
    ids = tokenizer.encode(word)
    assert time.perf_counter() - start < 2.5  # merging quadratic in the length would take minutes
    assert 25_000 <= len(ids) <= 100_000


# --- the shared definitions and corpora, checked against a literal rendering ------------


def reference_encode_word(word, ranks, vocab):
    """BPE as the rule reads: strings, a dict of pairs, and the exact heap discipline."""
    symbols = list(word)
    n = len(symbols)
    if n == 1:
        if word not in vocab:
            raise RuntimeError(f"unknown token: {word}")
        return [vocab[word]]
    heap, slot_of = [], {}  # heap entries are [key, rank]

    def place(s, entry):
        heap[s] = entry
        slot_of[entry[0]] = s

    def sift_up(s):
        entry = heap[s]
        while s > 0 and entry[1] < heap[(s - 1) // 2][1]:
            place(s, heap[(s - 1) // 2])
            s = (s - 1) // 2
        place(s, entry)
        return s

    def sift_down(s):
        if len(heap) < 2:
            return
        while 2 * s + 1 < len(heap):
            left, right = 2 * s + 1, 2 * s + 2
            best = left if heap[left][1] < heap[s][1] else s
            if right < len(heap) and heap[right][1] < min(heap[s][1], heap[left][1]):
                best = right
            if best == s:
                return
            moved = heap[s]
            place(s, heap[best])
            place(best, moved)
            s = best

    def push(key, rank):
        if key in slot_of:
            heap[slot_of[key]][1] = rank
            sift_down(sift_up(slot_of[key]))
        else:
            heap.append([key, rank])
            sift_up(len(heap) - 1)

    def pop():
        root = heap[0]
        del slot_of[root[0]]
        last = heap.pop()
        if heap:
            place(0, last)
            sift_down(0)
        return root[0]

    alive, nxt, prv = [True] * n, list(range(1, n + 1)), list(range(-1, n - 1))
    for i in range(n - 1):
        if (symbols[i], symbols[i + 1]) in ranks:
            push(i, ranks[symbols[i], symbols[i + 1]])
    while heap:
        i = pop()
        j = nxt[i]
        if not alive[i] or j == n or not alive[j] or (symbols[i], symbols[j]) not in ranks:
            continue
        symbols[i] += symbols[j]
        alive[j] = False
        nxt[i] = nxt[j]
        if nxt[i] < n:
            prv[nxt[i]] = i
        p, k = prv[i], nxt[i]
        if i != 0 and 0 <= p < n and alive[p] and (symbols[p], symbols[i]) in ranks:
            push(p, ranks[symbols[p], symbols[i]])
        if k < n and alive[k] and (symbols[i], symbols[k]) in ranks:
            push(i, ranks[symbols[i], symbols[k]])
    ids = []
    for s in range(n):
        if alive[s]:
            if symbols[s] not in vocab:
                raise RuntimeError(f"merged token not in vocab: {symbols[s]}")
            ids.append(vocab[symbols[s]])
    return ids


# The 25 White_Space characters; str.split() would also split at U+001C..U+001F.
WHITESPACE = re.compile("[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def reference_encode(text, ranks, vocab):
    ids = []
    for word in WHITESPACE.split(text):
        if word:
            ids += reference_encode_word(word, ranks, vocab)
    return ids


FIXTURE_NAMES = ["bpe-32k.json", "bpe-152k.json"]
CORPUS_NAMES = ["en-mail.txt", "multilingual.txt"]


@pytest.fixture(scope="module", params=FIXTURE_NAMES)
def shared_bpe(request):
    from _quillmere import PyTokenizer

    path = require_shared(FIXTURES / request.param)
    model = json.loads(path.read_text(encoding="utf-8"))["model"]
    ranks = {}
    for rank, item in enumerate(model["merges"]):
        if isinstance(item, str):
            first, _, second = item.partition(" ")
        else:
            first, second = item
        ranks[first, second] = rank
    return PyTokenizer(str(path)), ranks, model["vocab"]


@pytest.mark.slow
@pytest.mark.parametrize("corpus", CORPUS_NAMES)
def test_shared_corpus_encodes_line_by_line(shared_bpe, corpus, record_property):
    """Every line encodes or fails with a symbol message; a sample matches the literal rendering."""
    tokenizer, ranks, vocab = shared_bpe
    lines = require_shared(CORPORA / corpus).read_text(encoding="utf-8").split("\n")
    failures = 0
    for number, line in enumerate(lines):
        try:
            ids = tokenizer.encode(line)
        except RuntimeError as failure:
            failures += 1
            message = str(failure)
            assert message.startswith(("unknown token: ", "merged token not in vocab: ")), message
            ids = message
        if number % 40 == 0:
            try:
                want = reference_encode(line, ranks, vocab)
            except RuntimeError as failure:
                want = str(failure)
            assert ids == want, f"line {number + 1}"
    record_property("failing_lines", failures)
    assert failures < len(lines)
