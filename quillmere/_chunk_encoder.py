"""Encoding one chunk of an input file: the work each worker process does.

A chunk is a byte range of whole lines. Its result is compact: the ids of its documents as
little-endian 32-bit bytes and the number of ids of each document as little-endian 64-bit
bytes, so that sending it back to the parent costs a copy and no per-id objects. Once the
number of ids before the chunk is known, the counts become the documents' end offsets
(`PlacedChunk`), which go into the offsets file as they are. Failures are values in the
result; line numbers in it count from the chunk's first line (0-based), and the parent,
which knows where each chunk starts, turns them into the file's line numbers.
"""

import sys
from array import array
from dataclasses import dataclass
from itertools import accumulate, islice
from typing import Callable, Protocol

from ._output_files import errors_rows

BYTE_ORDER_MARK = b"\xef\xbb\xbf"

# Where a failure is: a line of the chunk (0-based), or None for the whole file.
Failure = tuple[int | None, str]


class TextEncoder(Protocol):
    """What encoding files needs of a tokenizer (a `quillmere.Tokenizer` is one)."""

    @property
    def encode(self) -> Callable[[str], list[int]]: ...


@dataclass(frozen=True)
class ChunkTask:
    path: str
    start: int
    end: int
    skip_errors: bool


@dataclass(frozen=True)
class ChunkResult:
    ids: bytes | memoryview  # little-endian 32-bit ids
    lengths: bytes | memoryview  # little-endian 64-bit id counts, one per document
    documents: int
    skipped: tuple[tuple[int, str], ...]  # (line, message) of each document that failed, when skipping
    failure: Failure | None = None  # the chunk's first failure


@dataclass(frozen=True)
class PlacedChunk:
    """A chunk's result placed in its input: the end offset of each document in place of its
    id count, and the rows of the errors list for the documents skipped."""

    ids: bytes | memoryview  # little-endian 32-bit ids
    ends: bytes | memoryview  # little-endian 64-bit end offsets into the input's ids, one per document
    documents: int
    skipped: int
    skipped_rows: bytes  # UTF-8 rows of NAME.errors.tsv
    failure: Failure | None = None


def place(result: ChunkResult, ids_before: int, first_line: int) -> PlacedChunk:
    """The result placed after `ids_before` ids of its input, its first line being line
    `first_line` of the input (from 1)."""
    lengths = array("Q")
    lengths.frombytes(result.lengths)
    if sys.byteorder != "little":
        lengths.byteswap()
    ends = array("Q", islice(accumulate(lengths, initial=ids_before), 1, None))
    if sys.byteorder != "little":
        ends.byteswap()
    rows = errors_rows(result.skipped, first_line)
    return PlacedChunk(result.ids, ends.tobytes(), result.documents, len(result.skipped), rows, result.failure)


def encode_chunk(tokenizer: TextEncoder, task: ChunkTask) -> ChunkResult:
    """Reads the chunk's bytes and encodes each of its lines as one document.

    Documents are the pieces between "\\n"s; the empty piece after a final "\\n" is none. A
    byte order mark at the start of the file is not text. Without `skip_errors` the first
    document that fails to encode ends the chunk with a failure; with it, the document is
    empty and listed in `skipped`. Invalid UTF-8 is a failure either way, at the line of the
    first bad byte, after the documents before that line.
    """
    try:
        data = _read_range(task.path, task.start, task.end)
    except OSError as error:
        return _failed(None, f"cannot read: {error.strerror or error}")
    if len(data) != task.end - task.start:
        return _failed(None, "the file changed while it was being read")
    skipped_bytes = 0
    if task.start == 0 and data.startswith(BYTE_ORDER_MARK):
        skipped_bytes = len(BYTE_ORDER_MARK)
        data = data[skipped_bytes:]
    # Split first, then decode line by line: no decoded copy of the whole chunk, a tenth faster.
    raw_lines = data.split(b"\n")
    if raw_lines[-1] == b"":
        raw_lines.pop()
    ids = array("I")
    lengths: list[int] = []
    skipped: list[tuple[int, str]] = []
    encode, add_ids, add_length = tokenizer.encode, ids.fromlist, lengths.append
    try:
        for line in map(bytes.decode, raw_lines):  # the line's number is len(lengths)
            try:
                line_ids = encode(line)
            except RuntimeError as error:
                if not task.skip_errors:
                    return _failed(len(lengths), str(error))
                skipped.append((len(lengths), str(error)))
                add_length(0)
                continue
            add_ids(line_ids)  # from a list: twice as fast as extend
            add_length(len(line_ids))
    except UnicodeDecodeError as error:  # decoding the line after the last one encoded
        return _failed(*_not_utf8(raw_lines, len(lengths), error, task.start + skipped_bytes))
    length_array = array("Q", lengths)
    if sys.byteorder != "little":
        ids.byteswap()
        length_array.byteswap()
    return ChunkResult(memoryview(ids).cast("B"), length_array.tobytes(), len(lengths), tuple(skipped))


def _not_utf8(raw_lines: list[bytes], line: int, error: UnicodeDecodeError, data_start: int) -> Failure:
    """The failure of line `line` (of the chunk, 0-based) of `raw_lines`, which is not UTF-8;
    `data_start` is the file offset of the first line."""
    offset = data_start + sum(len(raw) + 1 for raw in raw_lines[:line]) + error.start
    return line, f"not valid UTF-8 (byte 0x{raw_lines[line][error.start]:02x} at offset {offset})"


def _read_range(path: str, start: int, end: int) -> bytes:
    with open(path, "rb") as file:
        file.seek(start)
        return file.read(end - start)


def _failed(line: int | None, message: str) -> ChunkResult:
    return ChunkResult(b"", b"", 0, (), (line, message))
