"""What encoding files reports: a summary per input, and the failure of an input."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class FileSummary:
    """What encoding one input gave."""

    input: str  # the input's path, as given ("-" for standard input)
    documents: int  # lines (rows), and so entries of the offsets file less one
    ids: int  # entries of the ids file
    bytes: int  # bytes read from the input (its size, for a regular file; compressed bytes, if compressed)
    skipped: int  # documents that failed to encode and were written empty (skip_errors)


class EncodeFilesError(Exception):
    """An input could not be read or encoded; `str()` is one line, `path:line: reason` (or
    `path: reason` where no line is concerned)."""

    def __init__(self, path: str, line: int | None, reason: str):
        self.path = path
        self.line = line
        self.reason = reason
        where = path if line is None else f"{path}:{line}"
        super().__init__(f"{where}: {reason}")


class OutputExistsError(FileExistsError):
    """An output file exists already and `overwrite` was not given."""

    def __init__(self, path: str) -> None:
        self.path = path
        super().__init__(f"{path} exists already (use overwrite=True to replace it)")
