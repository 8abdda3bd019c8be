"""Cutting input files into chunks of whole lines, by seeking: the text itself is read only
by the worker that encodes a chunk."""

import os
from typing import BinaryIO

SCAN_BYTES = 64 * 1024
# Chunk sizes: many chunks per worker, so that the last round, when some workers have no
# chunk left, is short; yet large enough that the costs per chunk (a task, a result, a
# write) stay small. Measured on 15 workers, 128 KiB to 1 MiB chunks do equally well and
# 4 MiB chunks lose a fifth of the throughput to the last round.
MIN_CHUNK_BYTES = 128 * 1024
MAX_CHUNK_BYTES = 1024 * 1024
CHUNKS_PER_WORKER = 16


def chunk_bytes_for(total_bytes: int, workers: int) -> int:
    """A chunk size that gives every worker about CHUNKS_PER_WORKER chunks, within the bounds."""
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
