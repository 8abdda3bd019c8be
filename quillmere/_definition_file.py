"""The definition file behind a tokenizer: its state when loading began, its bytes read back
unchanged for pickling, and building a native tokenizer from such bytes."""

from __future__ import annotations

import os
import pickle
import tempfile
from dataclasses import dataclass

from _quillmere import PyTokenizer


@dataclass(frozen=True, slots=True)
class LoadedFile:
    """Where a definition file is and how large and how recent it was when it was loaded."""

    path: str  # absolute, so that a later change of working directory reads the same file
    size: int
    mtime_ns: int

    @classmethod
    def stat(cls, path: str) -> LoadedFile | None:
        """The file's state now, or None when it cannot be examined (the native loader then
        gives its own error, or loads what it could read)."""
        try:
            status = os.stat(path)
        except (OSError, ValueError):
            return None
        return cls(os.path.abspath(path), status.st_size, status.st_mtime_ns)

    def read_unchanged(self, shown_path: str) -> bytes:
        """The file's bytes, provided its size and modification time are still those it had
        when it was loaded; otherwise `pickle.PicklingError` saying what changed."""
        try:
            with open(self.path, "rb") as file:
                self._check(os.fstat(file.fileno()), shown_path)
                content = file.read()
                self._check(os.fstat(file.fileno()), shown_path)
        except OSError as error:
            raise pickle.PicklingError(
                f"cannot pickle the tokenizer of `{shown_path}`: its definition file can no "
                f"longer be read ({error.strerror or error})"
            ) from error
        if len(content) != self.size:
            raise pickle.PicklingError(
                f"cannot pickle the tokenizer of `{shown_path}`: its definition file changed "
                f"while it was read ({self.size} bytes when loaded, {len(content)} read)"
            )
        return content

    def _check(self, status: os.stat_result, shown_path: str) -> None:
        changes = []
        if status.st_size != self.size:
            changes.append(f"size {self.size} -> {status.st_size} bytes")
        if status.st_mtime_ns != self.mtime_ns:
            changes.append(f"modification time {self.mtime_ns} -> {status.st_mtime_ns} ns")
        if changes:
            raise pickle.PicklingError(
                f"cannot pickle the tokenizer of `{shown_path}`: its definition file changed "
                f"since it was loaded ({', '.join(changes)}); load it again to pickle the new content"
            )


def build_from_bytes(content: bytes) -> PyTokenizer:
    """A native tokenizer built from a definition's bytes, through a private temporary file
    (mode 0600) that is deleted as soon as the tokenizer is built."""
    descriptor, temporary_path = tempfile.mkstemp(prefix="quillmere-", suffix=".json")
    try:
        try:
            view = memoryview(content)
            while view:
                view = view[os.write(descriptor, view) :]
        finally:
            os.close(descriptor)
        return PyTokenizer(temporary_path)
    finally:
        os.unlink(temporary_path)
