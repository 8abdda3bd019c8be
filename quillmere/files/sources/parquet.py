"""Parquet: each row's string in one column is a document (a null one is empty), read a
batch of rows at a time with pyarrow, so that a large row group is never held whole."""

from __future__ import annotations

import importlib
from typing import Any

from .chunks import TextsChunk

BATCH_ROWS = 8192


def import_parquet() -> Any:
    """`pyarrow.parquet`, or ImportError saying how to install it."""
    try:
        return importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise ImportError("reading Parquet inputs needs the pyarrow package: "
                          "pip install 'quillmere[parquet]'") from None


def check_column(path: str, column: str) -> None:
    """Refuses a file without a string column of that name (ValueError), before any work."""
    parquet = import_parquet()
    schema = parquet.read_schema(path)
    if column not in schema.names:
        raise ValueError(f"no column {column!r} (the columns: {', '.join(schema.names)})")
    kind = schema.field(column).type
    types = importlib.import_module("pyarrow").types
    if not (types.is_string(kind) or types.is_large_string(kind)
            or getattr(types, "is_string_view", lambda _: False)(kind)):
        raise ValueError(f"column {column!r} holds {kind}, not strings")


class ParquetRows:
    """The rows of one column in chunks of at least `chunk_bytes` bytes of text."""

    def __init__(self, path: str, column: str, chunk_bytes: int, size: int) -> None:
        parquet = import_parquet()
        self._file = parquet.ParquetFile(path)
        self._batches = self._file.iter_batches(batch_size=BATCH_ROWS, columns=[column])
        self._chunk_bytes = chunk_bytes
        self._size = size
        self._rows: int = self._file.metadata.num_rows
        self._first_row = 1
        self._stored = 0  # the file's bytes accounted to chunks so far, in proportion to rows

    @property
    def exhausted(self) -> bool:
        return self._first_row > self._rows

    def next_chunk(self) -> TextsChunk | None:
        texts: list[str] = []
        text_bytes = 0
        for batch in self._batches:
            texts.extend("" if value is None else value for value in batch.column(0).to_pylist())
            text_bytes += batch.nbytes
            if text_bytes >= self._chunk_bytes:
                break
        if not texts:
            return None
        self._first_row += len(texts)
        stored = self._size * (self._first_row - 1) // max(self._rows, 1)
        chunk = TextsChunk(texts, stored - self._stored)
        self._stored = stored
        return chunk

    def close(self) -> None:
        self._file.close()
