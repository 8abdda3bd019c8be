"""Encoding one input: chunks read by one helper thread, encoded by the native threads, written
in order by another helper thread, so that while chunk k is encoded, chunk k + 1 is read and
chunk k - 1 is written (the interpreter lock is released in native code and in file I/O).
The first chunk is read and the last one written on the calling thread, where there is
nothing to overlap: an input of one chunk, such as a small file, costs no hand-over between
threads (each may wait for the interpreter lock for its switch interval).

Memory stays bounded however large the input: one chunk being read, one being encoded and one
being written, with their results.
"""

from __future__ import annotations

import functools
import sys
import threading
from collections.abc import Callable
from concurrent.futures import Future
from dataclasses import dataclass
from typing import Any

from ..errors import EncodeFilesError
from ..outputs.output_files import OutputFiles
from ..outputs.signals import signals_deferred
from ..sources.byte_stream import read_errors
from ..sources.chunks import Chunk
from ..sources.formats import Source
from .byte_layout import import_numpy, narrowed_to_uint16, shifted_offsets
from .chunk_encoder import ChunkEncoder, EncodedChunk
from .lane import Lane, wait, wait_quietly

MIN_CHUNK_BYTES = 4 * 1024 * 1024
MAX_CHUNK_BYTES = 32 * 1024 * 1024
CHUNK_BYTES_PER_THREAD = 1024 * 1024
# An input this large (or of unknown size) has enough offsets that moving them with numpy
# repays importing it.
NUMPY_PAYS_BYTES = 64 * 1024 * 1024


def chunk_bytes_for(threads: int) -> int:
    """Enough text per chunk that every thread gets a long run of documents."""
    return max(MIN_CHUNK_BYTES, min(MAX_CHUNK_BYTES, threads * CHUNK_BYTES_PER_THREAD))


@dataclass
class InputCounts:
    documents: int = 0
    ids: int = 0
    skipped: int = 0
    stored_bytes: int = 0


@dataclass(frozen=True)
class Helpers:
    reader: Lane
    writer: Lane
    cancel: threading.Event  # set when the run stops: a read that waits for a stream gives up
    numpy_at_start: Any  # numpy if the process had imported it, else None
    numpy_import: Future[Any] | None  # numpy's import, started for a large run

    @classmethod
    def started(cls, total_bytes: int | None, native: bool) -> Helpers:
        """`native`: the chunks' results lay themselves out, so that numpy would not be used."""
        writer = Lane("quillmere-write")
        # Imported on the idle writing thread, numpy's import overlaps the first encoding.
        large = not native and (total_bytes is None or total_bytes >= NUMPY_PAYS_BYTES)
        return cls(Lane("quillmere-read"), writer, threading.Event(), sys.modules.get("numpy"),
                   writer.submit(import_numpy) if large else None)

    def numpy(self) -> Any:
        """numpy where it is there and done importing, else None."""
        if self.numpy_import is not None and self.numpy_import.done():
            return self.numpy_import.result()
        return self.numpy_at_start

    def close(self) -> None:
        self.reader.close()
        self.writer.close()


def encode_input(path: str, source: Source, encoder: ChunkEncoder, output: OutputFiles, helpers: Helpers, *,
                 skip_errors: bool, narrow_ids: bool, on_bytes: Callable[[int], None]) -> InputCounts:
    """Encodes every chunk of `source` into `output`; raises EncodeFilesError at the first
    failure of the input (in input order). Returns once every read and write has ended."""
    counts = InputCounts()
    reading: Future[Chunk | None] | None = None
    writing: Future[None] | None = None
    try:
        chunk = _read(source.next_chunk, path)
        while chunk is not None:
            if not source.exhausted:
                reading = helpers.reader.submit(source.next_chunk)  # read on while this chunk is encoded
            encoded = encoder.encode(chunk)
            first_line = counts.documents + 1  # of the chunk: every document before is a line
            failure = _input_failure(encoded, skip_errors)
            if failure is not None:
                index, reason = failure
                raise EncodeFilesError(path, first_line + index, reason)
            if writing is not None:
                wait(writing)  # the chunk before is written, or its failure raised
            arguments = (output, encoded, counts.ids, first_line, narrow_ids, helpers)
            if reading is None:
                _write(*arguments)
            else:
                writing = helpers.writer.submit(_write, *arguments)
            counts.documents += encoded.documents
            counts.ids += len(encoded.ids) // 4
            counts.skipped += encoded.failure_count
            counts.stored_bytes += chunk.stored_bytes
            on_bytes(chunk.stored_bytes)
            chunk = None if reading is None else _read(functools.partial(wait, reading), path)
            reading = None
        if writing is not None:
            wait(writing)
    except BaseException:
        with signals_deferred():
            helpers.cancel.set()
            wait_quietly(reading)
            wait_quietly(writing)
        raise
    return counts


def _input_failure(encoded: EncodedChunk, skip_errors: bool) -> tuple[int, str] | None:
    """What ends the input, if anything: its first document that failed to encode (unless
    skipped), else text that is not UTF-8 (or a JSON line that stops it)."""
    if encoded.first_failure is not None and not skip_errors:
        return encoded.first_failure
    return encoded.stop


def _read(read: Callable[[], Chunk | None], path: str) -> Chunk | None:
    try:
        return read()
    except read_errors() as error:
        reason = getattr(error, "strerror", None) or str(error) or type(error).__name__
        raise EncodeFilesError(path, None, f"cannot read: {reason}") from error


def _write(output: OutputFiles, encoded: EncodedChunk, ids_before: int, first_line: int, narrow_ids: bool,
           helpers: Helpers) -> None:
    layout = encoded.native
    if layout is not None:  # the native result lays itself out, with the lock released
        ids = layout.narrowed_ids() if narrow_ids else encoded.ids
        ends = layout.shifted_ends(ids_before) if ids_before else encoded.offsets[8:]
    else:
        numpy = helpers.numpy()
        ids = narrowed_to_uint16(encoded.ids, numpy) if narrow_ids else encoded.ids
        ends = shifted_offsets(encoded.offsets[8:], ids_before, numpy)
    rows = encoded.error_rows(first_line) if encoded.failure_count else b""
    output.append(ids, ends, rows)
