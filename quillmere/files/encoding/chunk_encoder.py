"""Encoding one chunk: the native bulk call on N threads (the interpreter lock released), and
the result in the output files' layout."""

from __future__ import annotations

import functools
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Protocol

from ..outputs.errors_list import errors_rows
from ..sources.chunks import Chunk, LinesChunk
from ..sources.utf8 import not_utf8_reason
from . import stand_in
from .byte_layout import little_endian


class TextEncoder(Protocol):
    """What encoding files needs of a tokenizer: a `quillmere.Tokenizer`, or any object with
    an `encode(str) -> list[int]` method (encoded one document at a time)."""

    @property
    def encode(self) -> Callable[[str], list[int]]: ...


@dataclass(frozen=True)
class EncodedChunk:
    ids: memoryview  # little-endian uint32 items, as bytes
    offsets: memoryview  # little-endian uint64 items, documents + 1 of them from 0, as bytes
    documents: int
    failure_count: int  # the documents that failed to encode and are written empty
    first_failure: tuple[int, str] | None  # (index in the chunk, message) of the first of them
    error_rows: Callable[[int], bytes]  # their NAME.errors.tsv rows, given the chunk's first line
    stop: tuple[int, str] | None  # (index in the chunk, reason): the input fails after the documents before
    # The native result, which gives its offsets moved and its ids narrowed as the output files
    # hold them (`shifted_ends(by)`, `narrowed_ids()`); None for the stand-in's.
    native: Any = None


class ChunkEncoder:
    def __init__(self, tokenizer: TextEncoder, threads: int) -> None:
        native = getattr(tokenizer, "_native", None)
        self._native: Any = native if hasattr(native, "encode_lines") else None
        self._encode = tokenizer.encode
        self._threads = threads

    def encode(self, chunk: Chunk) -> EncodedChunk:
        if isinstance(chunk, LinesChunk):
            encoded = self._lines(chunk.data)
            stop = None
            if encoded.stop is not None:
                _, line, offset = encoded.stop  # ("utf8", line, offset in the buffer)
                stop = (line, not_utf8_reason(chunk.data[offset], chunk.offset + offset))
            failures = _failures_of(encoded)
        else:
            encoded = self._texts(chunk.texts)
            stop = chunk.stop
            if encoded.stop is not None:  # a text with no UTF-8 form: (index, its exception)
                index, error = encoded.stop
                stop = (index, str(error))
            if chunk.rejected or stop is not None:
                listed = sorted([*chunk.rejected, *encoded.failures])
                if stop is not None:
                    listed = [failure for failure in listed if failure[0] < stop[0]]
                failures = _listed(listed)
            else:
                failures = _failures_of(encoded)
        return EncodedChunk(little_endian(memoryview(encoded.ids), "I"),
                            little_endian(memoryview(encoded.offsets), "Q"),
                            encoded.documents, *failures, stop, encoded if self.native else None)

    @property
    def native(self) -> bool:
        """Whether chunks are encoded by the native bulk calls."""
        return self._native is not None

    def _lines(self, data: memoryview) -> Any:
        if self._native is not None:
            return self._native.encode_lines(data, self._threads)
        return stand_in.encode_lines(self._encode, data)

    def _texts(self, texts: list[str]) -> Any:
        if self._native is not None:
            return self._native.encode_texts(texts, self._threads)
        return stand_in.encode_texts(self._encode, texts)


Failures = tuple[int, tuple[int, str] | None, Callable[[int], bytes]]


def _failures_of(encoded: Any) -> Failures:
    """The failures of a bulk call: those of the native result as it holds them (its rows made
    natively, no object per failure), those of the stand-in from its list."""
    if hasattr(encoded, "error_rows"):
        return encoded.failure_count, encoded.first_failure, encoded.error_rows
    return _listed(encoded.failures)


def _listed(failures: list[tuple[int, str]]) -> Failures:
    return len(failures), failures[0] if failures else None, functools.partial(errors_rows, failures)
