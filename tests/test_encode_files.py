"""quillmere.encode_files: lines of files into .npy ids and offsets, with any number of workers."""

import os
import pathlib
import random
import threading
import time

import pytest

from conftest import CORPORA, FIXTURES, require_shared
from letters_definition import OOV_MESSAGE, write_letters_definition

quillmere = pytest.importorskip("quillmere")
numpy = pytest.importorskip("numpy")

from quillmere import EncodeFilesError, FileSummary, encode_files  # noqa: E402


@pytest.fixture(scope="module")
def tokenizer(tmp_path_factory):
    return quillmere.Tokenizer(write_letters_definition(tmp_path_factory.mktemp("definition") / "letters.json"))


def write(folder: pathlib.Path, name: str, content: bytes) -> str:
    path = folder / name
    path.write_bytes(content)
    return str(path)


def expected_lines(content: bytes) -> list[str]:
    lines = content.decode("utf-8-sig").split("\n")
    return lines[:-1] if lines[-1] == "" else lines


def load(output_dir, name):
    ids = numpy.load(os.path.join(output_dir, name + ".ids.npy"), mmap_mode="r")
    offsets = numpy.load(os.path.join(output_dir, name + ".offsets.npy"), mmap_mode="r")
    return ids, offsets


def assert_documents(output_dir, name, tokenizer, lines):
    ids, offsets = load(output_dir, name)
    assert ids.dtype == numpy.dtype("<u4") and offsets.dtype == numpy.dtype("<u8")
    assert offsets.shape == (len(lines) + 1,) and offsets[0] == 0 and offsets[-1] == ids.shape[0]
    for i, line in enumerate(lines):
        assert ids[offsets[i]:offsets[i + 1]].tolist() == tokenizer.encode(line), (i, line)


def helper_threads() -> list[str]:
    """The file encoder's helper threads still alive: none once a call has returned."""
    return [thread.name for thread in threading.enumerate() if thread.name.startswith("quillmere-")]


def output_bytes(output_dir) -> dict:
    return {name: (output_dir / name).read_bytes() for name in sorted(os.listdir(output_dir))}


def random_corpus(seed: int, lines: int) -> bytes:
    rng = random.Random(seed)
    words = ["hello", "world", "é", "жж", "sing", "a", "zzzzzzzzzzzz", "ending"]
    out = []
    for _ in range(lines):
        line = " ".join(rng.choice(words) for _ in range(rng.randrange(0, 12)))
        out.append(line + rng.choice(["", "", " ", "\r", "\t"]))
    return "\n".join(out).encode("utf-8") + b"\n"


# --- documents are lines, the same whatever the workers --------------------------------------

LINE_CASES = {
    "trailing newline": b"hello world\nsing a\n",
    "no trailing newline": b"hello world\nsing a",
    "crlf": b"hello world\r\nsing\r\n\r\n",
    "empty lines": b"\n\nhello\n\n\nworld\n\n",
    "byte order mark": b"\xef\xbb\xbfhello\nworld\n",
    "byte order mark only": b"\xef\xbb\xbf",
    "byte order mark later is text": b"hello\n\xef\xbb\xbfworld\n",
    "empty file": b"",
    "one newline": b"\n",
    "whitespace only lines": b"  \t\n \r\n\x0b\x0c\n",
    "multi-byte letters": "héllo жжж\néé\n".encode("utf-8"),
}


@pytest.mark.parametrize("case", LINE_CASES)
def test_documents_are_the_lines_whatever_the_workers(tokenizer, tmp_path, case):
    content = LINE_CASES[case]
    source = write(tmp_path, "input.txt", content)
    lines = expected_lines(content)
    outputs = []
    for workers, chunk_bytes in ((1, None), (1, 3), (3, 1), (3, 5)):
        out = tmp_path / f"out-{workers}-{chunk_bytes}"
        (summary,) = encode_files(tokenizer, [source], out, workers=workers, _chunk_bytes=chunk_bytes)
        assert summary == FileSummary(source, len(lines), sum(len(tokenizer.encode(l)) for l in lines),
                                      len(content), 0)
        assert_documents(out, "input.txt", tokenizer, lines)
        outputs.append(output_bytes(out))
    assert sorted(outputs[0]) == ["input.txt.ids.npy", "input.txt.offsets.npy"]
    assert all(output == outputs[0] for output in outputs)


def test_many_inputs_and_chunks_give_the_same_bytes_for_any_workers(tokenizer, tmp_path):
    sources = [write(tmp_path, f"part-{i}.txt", random_corpus(i, lines)) for i, lines in
               enumerate([2000, 1, 0, 700])]
    outputs = []
    for workers, chunk_bytes in ((1, None), (2, 997), (5, 64), (4, None)):
        out = tmp_path / f"out-{workers}-{chunk_bytes}"
        summaries = encode_files(tokenizer, sources, out, workers=workers, _chunk_bytes=chunk_bytes)
        assert [s.input for s in summaries] == sources
        outputs.append(output_bytes(out))
    assert all(output == outputs[0] for output in outputs)
    for source in sources:
        assert_documents(tmp_path / "out-1-None", os.path.basename(source), tokenizer,
                         expected_lines(pathlib.Path(source).read_bytes()))


def test_real_corpus_matches_encode_per_line(tmp_path):
    definition = require_shared(FIXTURES / "wordpiece-30k.json")
    corpus = require_shared(CORPORA / "multilingual.txt")
    tokenizer = quillmere.Tokenizer(str(definition))
    (one,) = encode_files(tokenizer, [str(corpus)], tmp_path / "one", workers=1)
    (many,) = encode_files(tokenizer, [str(corpus)], tmp_path / "many", workers=4, _chunk_bytes=200_000)
    assert one == many
    assert output_bytes(tmp_path / "one") == output_bytes(tmp_path / "many")
    assert_documents(tmp_path / "many", corpus.name, tokenizer, expected_lines(corpus.read_bytes()))


class _PerDocument:
    """The tokenizer's `encode` alone: encode_files then encodes one document at a time."""

    def __init__(self, tokenizer):
        self.encode = tokenizer.encode


SHARED_DEFINITIONS = ["wordpiece-30k", "bpe-32k", "bpe-152k", "unigram-16k"]


@pytest.mark.parametrize("name", SHARED_DEFINITIONS)
def test_native_threads_give_the_outputs_of_one_document_at_a_time(tmp_path, name):
    definition = require_shared(FIXTURES / f"{name}.json")
    corpora = [require_shared(CORPORA / corpus) for corpus in ("en-mail.txt", "multilingual.txt")]
    source = tmp_path / "corpus.txt"
    source.write_bytes(b"".join(corpus.read_bytes() for corpus in corpora))
    tokenizer = quillmere.Tokenizer(str(definition))
    outputs = []
    for label, encoder, workers, chunk_bytes in (("per document", _PerDocument(tokenizer), 1, None),
                                                 ("threads", tokenizer, 7, 300_000), ("default", tokenizer, None, None)):
        encode_files(encoder, [source], tmp_path / label, workers=workers, skip_errors=True, _chunk_bytes=chunk_bytes)
        outputs.append(output_bytes(tmp_path / label))
    assert outputs[1:] == outputs[:1] * 2


def test_npy_header_is_format_1_0_padded_to_64_bytes(tokenizer, tmp_path):
    source = write(tmp_path, "in.txt", b"hello world\n")
    encode_files(tokenizer, [source], tmp_path / "out", workers=1)
    for name, descr, shape in (("in.txt.ids.npy", "<u4", (2,)), ("in.txt.offsets.npy", "<u8", (2,))):
        with open(tmp_path / "out" / name, "rb") as file:
            assert numpy.lib.format.read_magic(file) == (1, 0)
            assert numpy.lib.format.read_array_header_1_0(file) == (shape, False, numpy.dtype(descr))
            header_end = file.tell()
        raw = (tmp_path / "out" / name).read_bytes()
        assert header_end % 64 == 0 and raw[header_end - 1:header_end] == b"\n"


def test_npy_header_keeps_its_size_for_any_length():
    from quillmere.files.outputs.npy_file import HEADER_BYTES, npy_header

    for length in (0, 1, 2**32, 2**64 - 1):
        header = npy_header("<u8", length)
        assert len(header) == HEADER_BYTES
        parsed = numpy.lib.format.read_array_header_1_0(_Reader(header[8:]))
        assert parsed == ((length,), False, numpy.dtype("<u8"))


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def read(self, n):
        self.at += n
        return self.data[self.at - n:self.at]


# --- documents that fail to encode -----------------------------------------------------------

def failing_corpus() -> tuple[bytes, int, int]:
    """200 lines of 20 bytes. With 400-byte chunks (20 lines) the first failing document is
    the last line of the 4th chunk, after a chunk's worth of work, and the second opens the
    5th, so a worker on the later chunk reaches its failure first."""
    lines = ["hello world singing"] * 200
    first, second = 80, 81
    lines[first - 1] = "hello world FIRST".ljust(19)
    lines[second - 1] = "SECOND".ljust(19)
    lines[150] = "THIRD".ljust(19)
    return ("\n".join(lines) + "\n").encode(), first, second


def test_first_failing_document_in_input_order_stops_the_job(tokenizer, tmp_path):
    content, first, _ = failing_corpus()
    good = write(tmp_path, "good.txt", b"hello\n")
    bad = write(tmp_path, "bad.txt", content)
    later = write(tmp_path, "later.txt", b"world\n")
    for workers, chunk_bytes in ((1, None), (4, 400), (6, 30)):
        out = tmp_path / f"out-{workers}"
        with pytest.raises(EncodeFilesError) as caught:
            encode_files(tokenizer, [good, bad, later], out, workers=workers, _chunk_bytes=chunk_bytes)
        assert str(caught.value) == f"{bad}:{first}: " + OOV_MESSAGE.format("FIRST")
        assert (caught.value.path, caught.value.line) == (bad, first)
        # The input before is complete; the failing one and those after leave nothing.
        assert sorted(os.listdir(out)) == ["good.txt.ids.npy", "good.txt.offsets.npy"]
        assert not helper_threads()


def test_skip_errors_writes_failing_documents_empty_and_lists_them(tokenizer, tmp_path):
    content, first, second = failing_corpus()
    source = write(tmp_path, "bad.txt", content)
    lines = expected_lines(content)
    outputs = []
    for workers, chunk_bytes in ((1, None), (4, 400), (3, 7)):
        out = tmp_path / f"out-{workers}"
        (summary,) = encode_files(tokenizer, [source], out, workers=workers, skip_errors=True,
                                  _chunk_bytes=chunk_bytes)
        assert (summary.documents, summary.skipped) == (200, 3)
        ids, offsets = load(out, "bad.txt")
        for line_number in (first, second, 151):
            assert offsets[line_number] == offsets[line_number - 1]
        expected = [[] if n in (first, second, 151) else tokenizer.encode(line)
                    for n, line in enumerate(lines, start=1)]
        assert [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(200)] == expected
        assert (out / "bad.txt.errors.tsv").read_text(encoding="utf-8") == (
            "line\tmessage\n"
            f"{first}\t{OOV_MESSAGE.format('FIRST')}\n"
            f"{second}\t{OOV_MESSAGE.format('SECOND')}\n"
            f"151\t{OOV_MESSAGE.format('THIRD')}\n")
        outputs.append(output_bytes(out))
    assert all(output == outputs[0] for output in outputs)


class _ComplainingTokenizer:
    """Fails every document with a message holding the characters the list escapes."""

    def encode(self, text):
        raise RuntimeError("tab\there, line\nfeed, cr\r and back\\slash " + text)


def test_errors_list_escapes_tabs_newlines_and_backslashes(tmp_path):
    source = write(tmp_path, "in.txt", b"x\n")
    encode_files(_ComplainingTokenizer(), [source], tmp_path / "out", workers=1, skip_errors=True)
    assert (tmp_path / "out" / "in.txt.errors.tsv").read_text(encoding="utf-8") == (
        "line\tmessage\n1\ttab\\there, line\\nfeed, cr\\r and back\\\\slash x\n")


def test_errors_list_of_the_native_encoder_escapes_the_backslashes_of_words(tokenizer, tmp_path):
    # Whitespace ends a word, so of the four characters the list escapes only a backslash can be
    # in the native encoder's messages; the rows are made natively, chunk after chunk.
    failing = {31: "a\\b hello", 32: "\\t", 73: "\\\\\x85Ж", 74: "Ж\x1f\\"}
    lines = ["hello"] * 30 + ["world"] * 45
    for line, text in failing.items():
        lines[line - 1] = text
    source = write(tmp_path, "in.txt", "\n".join(lines).encode() + b"\n")
    words = {31: "a\\\\b", 32: "\\\\t", 73: "\\\\\\\\", 74: "Ж\x1f\\\\"}  # as the list writes them
    expected = "line\tmessage\n" + "".join(f"{line}\t{OOV_MESSAGE.format(word)}\n" for line, word in words.items())
    for workers, chunk_bytes in ((1, None), (4, 40), (3, 7)):
        out = tmp_path / f"out-{workers}"
        encode_files(tokenizer, [source], out, workers=workers, skip_errors=True, _chunk_bytes=chunk_bytes)
        assert (out / "in.txt.errors.tsv").read_text(encoding="utf-8") == expected, workers


# --- inputs that cannot be read or are not UTF-8 ---------------------------------------------

UTF8_CASES = {
    # content, line of the first bad byte, its offset
    "bad byte on line 3": (b"hello\nworld\nhel\xfflo\nsing\n", 3, 15),
    "cut character at the end": (b"hello\nworld \xc3", 2, 12),
    "encoded surrogate": (b"a\n\xed\xa0\x80\n", 2, 2),
    "bad byte deep in a later chunk": (b"hello world\n" * 50 + b"\x80\n", 51, 600),
    "broken byte order mark": (b"\xef\xbbhello\n", 1, 0),
}


@pytest.mark.parametrize("case", UTF8_CASES)
@pytest.mark.parametrize("skip_errors", [False, True])
def test_invalid_utf8_fails_with_file_and_line(tokenizer, tmp_path, case, skip_errors):
    content, line, offset = UTF8_CASES[case]
    source = write(tmp_path, "in.txt", content)
    for workers, chunk_bytes in ((1, None), (3, 20)):
        out = tmp_path / f"out-{workers}"
        with pytest.raises(EncodeFilesError) as caught:
            encode_files(tokenizer, [source], out, workers=workers, skip_errors=skip_errors,
                         _chunk_bytes=chunk_bytes)
        assert str(caught.value) == (
            f"{source}:{line}: not valid UTF-8 (byte 0x{content[offset]:02x} at offset {offset})")
        assert os.listdir(out) == []


def test_failing_document_before_invalid_utf8_is_reported_first(tokenizer, tmp_path):
    source = write(tmp_path, "in.txt", b"hello\nFAIL\nhello\n\xff\n")
    with pytest.raises(EncodeFilesError, match=r"in\.txt:2: word `FAIL`"):
        encode_files(tokenizer, [source], tmp_path / "out", workers=1)
    with pytest.raises(EncodeFilesError, match=r"in\.txt:4: not valid UTF-8"):
        encode_files(tokenizer, [source], tmp_path / "out", workers=1, skip_errors=True)


def test_unreadable_input_fails_with_its_name_before_any_work(tokenizer, tmp_path):
    good = write(tmp_path, "good.txt", b"hello\n")
    for unreadable, reason in ((tmp_path / "missing.txt", "No such file or directory"),
                               (tmp_path, "Is a directory")):
        with pytest.raises(EncodeFilesError) as caught:
            encode_files(tokenizer, [good, str(unreadable)], tmp_path / "out", skip_errors=True)
        assert str(caught.value) == f"{unreadable}: cannot read: {reason}"
        assert not (tmp_path / "out").exists()


# --- refusals, overwriting -------------------------------------------------------------------

def test_inputs_with_the_same_file_name_are_refused(tokenizer, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    first = write(tmp_path / "a", "x.txt", b"hello\n")
    second = write(tmp_path / "b", "x.txt", b"world\n")
    with pytest.raises(ValueError, match="same output name x.txt"):
        encode_files(tokenizer, [first, second], tmp_path / "out")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("existing", ["in.txt.ids.npy", "in.txt.offsets.npy", "in.txt.errors.tsv"])
def test_existing_outputs_are_refused_unless_overwrite(tokenizer, tmp_path, existing):
    source = write(tmp_path, "in.txt", b"hello world\n")
    out = tmp_path / "out"
    out.mkdir()
    (out / existing).write_bytes(b"old")
    with pytest.raises(FileExistsError, match=existing.replace(".", r"\.")):
        encode_files(tokenizer, [source], out)
    assert os.listdir(out) == [existing] and (out / existing).read_bytes() == b"old"

    encode_files(tokenizer, [source], out, overwrite=True)
    assert sorted(os.listdir(out)) == ["in.txt.ids.npy", "in.txt.offsets.npy"]  # stale errors go
    assert_documents(out, "in.txt", tokenizer, ["hello world"])


def test_overwrite_with_skipped_documents_replaces_every_file(tokenizer, tmp_path):
    source = write(tmp_path, "in.txt", b"hello\nBAD\n")
    out = tmp_path / "out"
    encode_files(tokenizer, [source], out, skip_errors=True)
    pathlib.Path(source).write_bytes(b"world\nWORSE\nworld\n")
    (summary,) = encode_files(tokenizer, [source], out, skip_errors=True, overwrite=True)
    assert (summary.documents, summary.skipped) == (3, 1)
    assert (out / "in.txt.errors.tsv").read_text().splitlines()[1].startswith("2\tword `WORSE`")
    ids, offsets = load(out, "in.txt")
    assert offsets.tolist() == [0, 1, 1, 2]


# --- workers, progress -----------------------------------------------------------------------

class _SlowStartTokenizer:
    """Takes its time over documents starting with "slow", so that later chunks are done
    first; a document's ids are its length and its first letter."""

    def encode(self, text):
        if text.startswith("slow"):
            time.sleep(0.02)
        return [len(text), ord(text[0]) if text else 0]


def test_results_are_written_in_order_when_later_chunks_finish_first(tmp_path):
    lines = [f"slow {i}" for i in range(10)] + [f"fast {i} " * (i % 7) for i in range(3000)]
    sources = [write(tmp_path, "slow.txt", ("\n".join(lines) + "\n").encode()),
               write(tmp_path, "next.txt", b"fast\nslow\n" * 5)]
    outputs = []
    for workers in (1, 4):
        out = tmp_path / f"out-{workers}"
        encode_files(_SlowStartTokenizer(), sources, out, workers=workers, _chunk_bytes=200)
        outputs.append(output_bytes(out))
    assert outputs[0] == outputs[1]
    ids, offsets = load(tmp_path / "out-4", "slow.txt")
    assert ids[offsets[3001]:offsets[3002]].tolist() == [len(lines[3001]), ord("f")]


def test_progress_counts_input_bytes_up_to_the_total(tokenizer, tmp_path):
    sources = [write(tmp_path, f"{i}.txt", random_corpus(i, 300)) for i in range(3)]
    total = sum(os.path.getsize(source) for source in sources)
    calls = []
    encode_files(tokenizer, sources, tmp_path / "out", workers=2, _chunk_bytes=500,
                 progress=lambda done, of: calls.append((done, of)))
    assert calls[0] == (0, total) and calls[-1] == (total, total)
    assert len(calls) > 10 and all(a[0] <= b[0] for a, b in zip(calls, calls[1:]))


def test_workers_must_be_a_positive_int(tokenizer, tmp_path):
    source = write(tmp_path, "in.txt", b"hello\n")
    for workers, error in ((0, ValueError), (-1, ValueError), (1.5, TypeError), (True, TypeError)):
        with pytest.raises(error, match="workers must be"):
            encode_files(tokenizer, [source], tmp_path / "out", workers=workers)
    assert not (tmp_path / "out").exists()
