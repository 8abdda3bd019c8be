"""Cutting input files into chunks of whole lines, by seeking: the text itself is read only
by the worker that encodes a chunk."""

import os
from typing import BinaryIO

SCAN_BYTES = 64 * 1024
# Chunk size bounds: small enough that every worker gets several chunks of a modest corpus,
# large enough that the per-chunk costs (a task, a result, a write) stay in the noise.
MIN_CHUNK_BYTES = 256 * 1024
MAX_CHUNK_BYTES = 4 * 1024 * 1024
CHUNKS_PER_WORKER = 4


def chunk_bytes_for(total_bytes: int, workers: int) -> int:
    """A chunk size that gives every worker a few chunks of the corpus, within the bounds."""
    share = total_bytes // (workers * CHUNKS_PER_WORKER)
    return max(MIN_CHUNK_BYTES, min(MAX_CHUNK_BYTES, share))


def line_chunks(file: BinaryIO, size: int, chunk_bytes: int) -> list[tuple[int, int]]:
    """The (start, end) byte ranges of the chunks of an open binary file of `size` bytes.

    Every chunk but the last ends just after a "\\n" and holds at least `chunk_bytes` bytes;
    together they cover the file. An empty file has no chunks.
    """
    ranges = []
    start = 0
    while start < size:
        end = _end_of_line_from(file, start + chunk_bytes - 1, size)
        ranges.append((start, end))
        start = end
    return ranges


def _end_of_line_from(file: BinaryIO, position: int, size: int) -> int:
    """The offset just after the first "\\n" at or after `position`, or `size` if there is none."""
    while position < size:
        file.seek(position)
        block = file.read(SCAN_BYTES)
        if not block:
            break
        newline = block.find(b"\n")
        if newline >= 0:
            return position + newline + 1
        position += len(block)
    return size


def file_size(file: BinaryIO) -> int:
    return os.fstat(file.fileno()).st_size
