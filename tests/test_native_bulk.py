"""The bulk calls of `quillmere._native` against `encode` one document at a time: on every
shared definition and corpus, on random texts with failing words, at every thread count, with
inputs that stop at a byte that is not UTF-8, from several Python threads at once, and in a
forked child."""

import gc
import hashlib
import os
import random
import threading

import pytest

from conftest import CORPORA, FIXTURES, require_shared
from quillmere._native import NativeTokenizer
from quillmere.files.outputs.errors_list import errors_rows

CPUS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
THREAD_COUNTS = sorted({1, 2, 3, CPUS})
# No "c", no "é", no "ж": words holding them fail.
BPE = {"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "aa": 3, "d": 4, "ad": 5}, "merges": ["a b", "a a", "a d"]}}
ALPHABET = ["a", "b", "d", "ab", "c", "é", "ж", "\\", "\x1f", " ", " ", "\t", "\r", "\u3000", "\u2028", "\x85"]


def one_by_one(tok, texts):
    """(ids, offsets, failures) of encode on each text alone."""
    ids, offsets, failures = [], [0], []
    for index, text in enumerate(texts):
        try:
            ids.extend(tok.encode(text))
        except RuntimeError as error:
            failures.append((index, str(error)))
        offsets.append(len(ids))
    return ids, offsets, failures


def digest(ids, offsets, failures):
    hashed = hashlib.sha256()
    hashed.update(repr(list(ids)).encode())
    hashed.update(repr(list(offsets)).encode())
    hashed.update(repr(failures).encode())
    return hashed.hexdigest()


def digest_of(encoded):
    return digest(encoded.ids, encoded.offsets, encoded.failures)


def lines_of(buffer: bytes):
    lines = buffer.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return lines


@pytest.mark.parametrize("definition", ["wordpiece-30k.json", "unigram-16k.json", "bpe-32k.json", "bpe-152k.json"])
def test_shared_definitions_and_corpora_give_encode_of_every_line(definition):
    tok = NativeTokenizer(str(require_shared(FIXTURES / definition)))
    for corpus in ("en-mail.txt", "multilingual.txt"):
        buffer = require_shared(CORPORA / corpus).read_bytes()
        texts = [line.decode() for line in lines_of(buffer)]
        expected = digest(*one_by_one(tok, texts))
        for threads in (1, CPUS):
            assert digest_of(tok.encode_lines(buffer, threads)) == expected, (corpus, threads)
        assert digest_of(tok.encode_texts(texts, CPUS)) == expected, corpus
        lists, failures, stop = tok.encode_texts_to_lists(texts, CPUS)
        flat = [i for ids in lists for i in ids]
        offsets = [0]
        for ids in lists:
            offsets.append(offsets[-1] + len(ids))
        assert (digest(flat, offsets, failures), stop) == (expected, None), corpus


def random_lines(seed, count, words=12):
    rng = random.Random(seed)
    lines = []
    for _ in range(count):
        length = rng.choice([0, 1, 3, words, words * 40 if rng.random() < 0.01 else words])
        lines.append("".join(rng.choice(ALPHABET) for _ in range(length)))
    return lines


def test_random_texts_with_failing_words_at_every_thread_count(write_definition):
    tok = NativeTokenizer(write_definition(BPE))
    texts = random_lines(1, 60000) + ["ab"]  # the last not empty: the buffer's lines are the texts
    expected_ids, expected_offsets, expected_failures = one_by_one(tok, texts)
    assert 0 < len(expected_failures) < len(texts)
    buffer = "\n".join(texts).encode()
    for threads in THREAD_COUNTS:
        for encoded in (tok.encode_lines(buffer, threads), tok.encode_texts(texts, threads)):
            assert list(encoded.offsets) == expected_offsets
            assert list(encoded.ids) == expected_ids
            assert encoded.failures == expected_failures
            assert (encoded.failure_count, encoded.first_failure) == (len(expected_failures), expected_failures[0])
            for first_line in (1, 2**40):
                assert encoded.error_rows(first_line) == errors_rows(expected_failures, first_line)
            assert encoded.stop is None
        lists, failures, _ = tok.encode_texts_to_lists(tuple(texts), threads)
        assert [len(ids) for ids in lists] == [b - a for a, b in zip(expected_offsets, expected_offsets[1:])]
        assert failures == expected_failures


@pytest.mark.parametrize(
    "buffer, documents",
    [(b"", 0), (b"\n", 1), (b"a", 1), (b"a\n", 1), (b"a\n\n", 2), (b"\nab", 2), (b"a\r\nb\r\n", 2), (b"\xef\xbb\xbfa", 1)],
)
def test_lines_are_split_at_newlines_only(write_definition, buffer, documents):
    tok = NativeTokenizer(write_definition(BPE))
    encoded = tok.encode_lines(buffer, 2)
    assert encoded.documents == documents
    texts = [line.decode() for line in lines_of(buffer)]
    assert digest_of(encoded) == digest(*one_by_one(tok, texts))


BAD_BYTES = [b"\x80", b"\xc3", b"\xe4\xb8", b"\xf0\x9f\x98", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xff"]


def test_the_first_byte_that_is_not_utf8_stops_where_decode_says(write_definition):
    tok = NativeTokenizer(write_definition(BPE))
    rng = random.Random(3)
    base = "\n".join(random_lines(4, 3000, words=6)).encode()
    for _ in range(150):
        at = rng.randrange(len(base) + 1)
        buffer = base[:at] + rng.choice(BAD_BYTES) + base[at:]
        lines = lines_of(buffer)
        start = 0
        for line_index, line in enumerate(lines):
            try:
                line.decode("utf-8")
            except UnicodeDecodeError as error:
                expected_stop = ("utf8", line_index, start + error.start)
                break
            start += len(line) + 1
        else:
            expected_stop = None  # the bad byte completed a character
        texts = [line.decode() for line in lines[: expected_stop[1] if expected_stop else len(lines)]]
        expected = digest(*one_by_one(tok, texts))
        for threads in (1, 4):
            encoded = tok.encode_lines(buffer, threads)
            assert encoded.stop == expected_stop
            assert digest_of(encoded) == expected


def test_texts_stop_at_the_first_that_encode_would_refuse(write_definition):
    tok = NativeTokenizer(write_definition(BPE))
    for bad, error_type in ((5, TypeError), (b"ab", TypeError), (None, TypeError), ("a\ud800b", UnicodeEncodeError)):
        texts = ["ab", "c", "ab a", bad, "ab"]
        with pytest.raises(error_type) as expected:
            tok.encode(bad)
        for stop in (tok.encode_texts(texts, 3).stop, tok.encode_texts_to_lists(texts, 3)[2]):
            index, error = stop
            assert (index, type(error), str(error)) == (3, error_type, str(expected.value))
        encoded = tok.encode_texts(texts, 3)
        assert (encoded.documents, encoded.failures) == (3, [(1, "unknown token: c")])
        assert (encoded.failure_count, encoded.first_failure) == (1, (1, "unknown token: c"))


def test_error_rows_number_lines_within_64_bits(write_definition):
    tok = NativeTokenizer(write_definition(BPE))
    encoded = tok.encode_lines(b"ab\nab\\c\n", 2)
    (_, message), = encoded.failures
    assert "\\" in message
    assert encoded.error_rows(2**64 - 2) == b"18446744073709551615\t" + message.replace("\\", "\\\\").encode() + b"\n"
    for first_line, error in ((2**64 - 1, OverflowError), (-1, OverflowError), ("1", TypeError)):
        with pytest.raises(error):
            encoded.error_rows(first_line)
    clean = tok.encode_lines(b"ab\n", 2)
    assert (clean.failure_count, clean.first_failure, clean.error_rows(1), clean.failures) == (0, None, b"", [])


@pytest.mark.parametrize("enabled", [True, False])
def test_lists_leave_the_cyclic_collector_as_they_found_it(write_definition, enabled):
    # The collector is held off while the lists are made; it must come back as it was, also
    # when a text stops the batch.
    tok = NativeTokenizer(write_definition(BPE))
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        for texts in (["ab a"] * 5000, ["ab", 5, "ab"]):
            tok.encode_texts_to_lists(texts, 2)
            assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_several_python_threads_share_one_tokenizer(write_definition):
    tok = NativeTokenizer(write_definition(BPE))
    texts = random_lines(5, 20000)
    buffer = "\n".join(texts).encode()
    expected = digest(*one_by_one(tok, texts))
    results, errors = [], []

    def work(seed):
        try:
            rng = random.Random(seed)
            for _ in range(4):
                kind = rng.randrange(3)
                if kind == 0:
                    results.append(digest_of(tok.encode_lines(buffer, rng.choice(THREAD_COUNTS))))
                elif kind == 1:
                    results.append(digest_of(tok.encode_texts(texts, rng.choice(THREAD_COUNTS))))
                else:
                    results.append(digest(*one_by_one(tok, texts[:2000])) == digest(*one_by_one(tok, texts[:2000])))
        except BaseException as error:  # noqa: B902 - reported below
            errors.append(error)

    workers = [threading.Thread(target=work, args=(seed,)) for seed in range(6)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == []
    assert set(results) <= {expected, True} and len(results) == 24


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no os.fork on this platform")
def test_a_forked_child_encodes_on_threads_of_its_own(write_definition):
    tok = NativeTokenizer(write_definition(BPE))
    texts = random_lines(6, 20000)
    buffer = "\n".join(texts).encode()
    expected = digest_of(tok.encode_lines(buffer, 4))  # the parent's scratches are warm
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child
        try:
            os.write(write_end, digest_of(tok.encode_lines(buffer, 4)).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    got = os.read(read_end, 100).decode()
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert got == expected


def test_results_lay_out_their_offsets_and_ids_as_the_output_files_hold_them(write_definition):
    from quillmere.files.encoding import byte_layout

    tok = NativeTokenizer(write_definition(BPE))
    texts = random_lines(6, 3000)
    for encoded in (tok.encode_lines("\n".join(texts).encode(), 3), tok.encode_texts(texts, 3)):
        offsets = memoryview(encoded.offsets).cast("B")
        for by in (0, 1, 2**40, 2**64 - 1 - encoded.offsets[-1]):
            assert encoded.shifted_ends(by) == bytes(byte_layout.shifted_offsets_plain(offsets[8:], by))
        with pytest.raises(OverflowError):
            encoded.shifted_ends(2**64 - encoded.offsets[-1])
        assert encoded.narrowed_ids() == bytes(byte_layout.narrowed_to_uint16_plain(memoryview(encoded.ids).cast("B")))
    empty = tok.encode_lines(b"", 2)
    assert (empty.shifted_ends(5), empty.narrowed_ids()) == (b"", b"")
    wide = NativeTokenizer(write_definition({"model": {"type": "WordPiece", "vocab": {"a": 65535, "b": 65536}}}))
    assert wide.encode_lines(b"a\na\n", 2).narrowed_ids() == b"\xff\xff" * 2
    with pytest.raises(OverflowError, match="an id above 65535 cannot be written as uint16"):
        wide.encode_lines(b"a\nb\n", 2).narrowed_ids()
