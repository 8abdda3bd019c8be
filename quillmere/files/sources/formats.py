"""How an input holds its documents, and the source that reads them in chunks."""

from __future__ import annotations

import threading
from dataclasses import dataclass
from typing import Protocol

from .byte_stream import ByteStream, import_zstandard, open_bytes
from .chunks import Chunk
from .inputs import Examined, Input
from .jsonl import jsonl_texts
from .line_chunks import LineChunks
from .parquet import ParquetRows, check_column


@dataclass(frozen=True)
class DocumentFormat:
    """Plain text (one document per line) unless a JSON Lines key or a Parquet column is set."""

    jsonl_key: str | None = None
    parquet_column: str | None = None

    def __post_init__(self) -> None:
        if self.jsonl_key is not None and self.parquet_column is not None:
            raise ValueError("jsonl_key and parquet_column exclude each other")
        for name, value in (("jsonl_key", self.jsonl_key), ("parquet_column", self.parquet_column)):
            if value is not None and not isinstance(value, str):
                raise TypeError(f"{name} must be a str or None, not {type(value).__name__}")


class Source(Protocol):
    def next_chunk(self) -> Chunk | None: ...

    @property
    def exhausted(self) -> bool:
        """Whether the next chunk is known to be None (a chunk is there, or may be, if not)."""

    def close(self) -> None: ...


def check_readable_as(source: Input, examined: Examined, document_format: DocumentFormat) -> None:
    """What the format needs that can be seen before any work (ValueError, ImportError)."""
    if document_format.parquet_column is not None:
        if not examined.regular or source.compression is not None:
            raise ValueError("a Parquet input must be a regular, uncompressed file")
        check_column(source.path, document_format.parquet_column)
    elif source.compression == "zstd":
        import_zstandard()


def open_source(source: Input, examined: Examined, document_format: DocumentFormat, chunk_bytes: int,
                cancel: threading.Event) -> Source:
    if document_format.parquet_column is not None:
        return ParquetRows(source.path, document_format.parquet_column, chunk_bytes, examined.size or 0)
    stream = open_bytes(source, examined, cancel)
    expected = examined.size if source.compression is None else None
    if document_format.jsonl_key is not None:
        return _JsonLines(stream, chunk_bytes, expected, document_format.jsonl_key)
    return _Text(stream, chunk_bytes, expected)


class _Text:
    def __init__(self, stream: ByteStream, chunk_bytes: int, expected_bytes: int | None) -> None:
        self._stream = stream
        self._lines = LineChunks(stream, chunk_bytes, expected_bytes)

    def next_chunk(self) -> Chunk | None:
        return self._lines.next_chunk()

    @property
    def exhausted(self) -> bool:
        return self._lines.exhausted

    def close(self) -> None:
        self._stream.close()


class _JsonLines(_Text):
    def __init__(self, stream: ByteStream, chunk_bytes: int, expected_bytes: int | None, key: str) -> None:
        super().__init__(stream, chunk_bytes, expected_bytes)
        self._key = key

    def next_chunk(self) -> Chunk | None:
        chunk = self._lines.next_chunk()
        return None if chunk is None else jsonl_texts(chunk, self._key)
