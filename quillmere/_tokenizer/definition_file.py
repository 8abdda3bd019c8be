"""The definition file behind a tokenizer: its state when loading began, and its bytes read
back later (for pickling, for the vocabulary) only while it is still the file that was loaded."""

from __future__ import annotations

import os
from dataclasses import dataclass


class DefinitionChanged(Exception):
    """The file is no longer the one that was loaded; the message says how, as the end of a
    sentence that names the tokenizer."""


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

    def read_unchanged(self, purpose: str) -> bytes:
        """The file's bytes, provided its size and modification time are still those it had
        when it was loaded; otherwise `DefinitionChanged` saying what changed. `purpose` ends
        the advice to load the file again ("to pickle the new content")."""
        try:
            with open(self.path, "rb") as file:
                self._check(os.fstat(file.fileno()), purpose)
                content = file.read()
                self._check(os.fstat(file.fileno()), purpose)
        except OSError as error:
            raise DefinitionChanged(
                f"its definition file can no longer be read ({error.strerror or error})"
            ) from error
        if len(content) != self.size:
            raise DefinitionChanged(
                f"its definition file changed while it was read ({self.size} bytes when loaded, "
                f"{len(content)} read)"
            )
        return content

    def _check(self, status: os.stat_result, purpose: str) -> None:
        changes = []
        if status.st_size != self.size:
            changes.append(f"size {self.size} -> {status.st_size} bytes")
        if status.st_mtime_ns != self.mtime_ns:
            changes.append(f"modification time {self.mtime_ns} -> {status.st_mtime_ns} ns")
        if changes:
            raise DefinitionChanged(
                f"its definition file changed since it was loaded ({', '.join(changes)}); "
                f"load it again {purpose}"
            )
