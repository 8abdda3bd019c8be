"""The inputs of a run as given: their output names, their kinds, and the checks made on
them before any work."""

from __future__ import annotations

import errno
import os
import stat
from dataclasses import dataclass

STANDARD_INPUT = "-"
STANDARD_INPUT_NAME = "stdin"
# Compressed inputs by suffix; the outputs are named without it.
COMPRESSIONS = {".gz": "gzip", ".bz2": "bzip2", ".xz": "xz", ".zst": "zstd"}


@dataclass(frozen=True)
class Input:
    path: str  # as given ("-" for standard input)
    name: str  # what the output files are named after
    compression: str | None  # "gzip", "bzip2", "xz", "zstd" or None

    @property
    def is_standard_input(self) -> bool:
        return self.path == STANDARD_INPUT


def input_of(path: str) -> Input:
    if path == STANDARD_INPUT:
        return Input(path, STANDARD_INPUT_NAME, None)
    name = os.path.basename(path)
    stem, suffix = os.path.splitext(name)
    compression = COMPRESSIONS.get(suffix)
    if compression is not None and stem:
        name = stem
    return Input(path, name, compression)


@dataclass(frozen=True)
class Examined:
    """What the file system said of an input before any work."""

    regular: bool  # a regular file, read as such; else a stream (FIFO, pipe, device)
    size: int | None  # the size of a regular file (None for a stream)


def examine(source: Input) -> Examined:
    """Looks at the input without opening it (opening and closing a FIFO would end the
    writer waiting on it); raises OSError when it cannot be read (missing, a folder, no
    permission)."""
    status = os.fstat(0) if source.is_standard_input else os.stat(source.path)
    if stat.S_ISDIR(status.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), source.path)
    if not source.is_standard_input and not os.access(source.path, os.R_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), source.path)
    regular = stat.S_ISREG(status.st_mode)
    return Examined(regular, status.st_size if regular else None)
