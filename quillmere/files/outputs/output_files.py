"""The output files of one input, written under temporary names and renamed into place only
when complete, NAME.offsets.npy last: until it is there, nothing looks complete.

Every temporary name is recorded before its file is created, and creating, renaming and
removing happen with signals held back, so that whatever fails and whenever a signal comes,
`discard` finds and removes every file this input made.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from typing import BinaryIO

from .errors_list import HEADER as ERRORS_HEADER
from .folder import OutputFolder
from .npy_file import NpyVectorWriter
from .signals import signals_deferred

IDS_SUFFIX = ".ids.npy"
OFFSETS_SUFFIX = ".offsets.npy"
ERRORS_SUFFIX = ".errors.tsv"
SUFFIXES = (IDS_SUFFIX, OFFSETS_SUFFIX, ERRORS_SUFFIX)


def output_paths(output_dir: str, name: str) -> tuple[str, str, str]:
    """The ids, offsets and errors files of the input named `name`."""
    return tuple(os.path.join(output_dir, name + suffix) for suffix in SUFFIXES)  # type: ignore[return-value]


class OutputFiles:
    """`ids` (items of `ids_descr`) and `offsets` (`<u8`, starting with its 0 entry) vectors
    and the list of skipped documents, for one input."""

    def __init__(self, folder: OutputFolder, name: str, ids_descr: str) -> None:
        self._folder = folder
        self._ids_descr = ids_descr
        self._final = dict(zip(SUFFIXES, output_paths(folder.path, name)))
        self._temporary: dict[str, str] = {}  # by suffix, recorded before the file exists
        self._files: dict[str, BinaryIO] = {}
        self._made: list[str] = []  # every temporary name used
        self._renamed: list[str] = []  # final paths that this input's commit renamed into place
        self._committed = False
        self.ids: NpyVectorWriter | None = None
        self.offsets: NpyVectorWriter | None = None

    def open(self) -> None:
        self.ids = NpyVectorWriter(self._create(IDS_SUFFIX), self._ids_descr)
        self.offsets = NpyVectorWriter(self._create(OFFSETS_SUFFIX), "<u8")
        self.offsets.write((0).to_bytes(8, "little"))

    def append(self, ids: bytes | bytearray | memoryview, ends: bytes | bytearray | memoryview,
               error_rows: bytes) -> None:
        """Appends a chunk: its ids and its documents' end offsets, in the files' byte order,
        and the rows of the errors list of its skipped documents."""
        assert self.ids is not None and self.offsets is not None
        with self._named_errors(IDS_SUFFIX):
            self.ids.write(ids)
        with self._named_errors(OFFSETS_SUFFIX):
            self.offsets.write(ends)
        if error_rows:
            with self._named_errors(ERRORS_SUFFIX):
                errors = self._files.get(ERRORS_SUFFIX)
                if errors is None:
                    errors = self._create(ERRORS_SUFFIX)
                    errors.write(ERRORS_HEADER)
                errors.write(error_rows)

    def commit(self) -> None:
        """Completes the headers and renames every file into place, the offsets file last;
        a stale errors file of an earlier run goes."""
        assert self.ids is not None and self.offsets is not None
        with self._named_errors(IDS_SUFFIX):
            self.ids.finish()
        with self._named_errors(OFFSETS_SUFFIX):
            self.offsets.finish()
        for suffix, file in self._files.items():
            with self._named_errors(suffix):
                file.close()  # flushes: a full disk fails here, before anything is renamed
        with self._named_errors(OFFSETS_SUFFIX), signals_deferred():
            ids_path, offsets_path, errors_path = (self._final[suffix] for suffix in SUFFIXES)
            # An older offsets file must not pair with the new ids file, even for a moment.
            _remove_if_there(offsets_path)
            self._rename(IDS_SUFFIX)
            if ERRORS_SUFFIX in self._temporary:
                self._rename(ERRORS_SUFFIX)
            else:
                _remove_if_there(errors_path)
            self._rename(OFFSETS_SUFFIX)
            self._committed = True

    def discard(self) -> None:
        """Removes every file of this input, unless it was committed; never raises an error
        of its own."""
        with signals_deferred():
            if self._committed:
                return
            for file in self._files.values():
                with contextlib.suppress(OSError):
                    file.close()
            for path in [*self._temporary.values(), *self._renamed]:
                with contextlib.suppress(OSError):
                    _remove_if_there(path)

    @contextlib.contextmanager
    def _named_errors(self, suffix: str) -> Iterator[None]:
        """An OSError names the output file it was about, not a temporary name."""
        try:
            yield
        except OSError as error:
            if error.errno is None or error.filename not in (None, *self._made):
                raise
            raise OSError(error.errno, error.strerror, self._final[suffix]) from error

    def _create(self, suffix: str) -> BinaryIO:
        with self._named_errors(suffix), signals_deferred():
            path = self._folder.temporary_path()
            self._temporary[suffix] = path
            self._made.append(path)
            file = open(path, "xb")
            self._files[suffix] = file
        return file

    def _rename(self, suffix: str) -> None:
        final = self._final[suffix]
        os.replace(self._temporary[suffix], final)
        del self._temporary[suffix]
        self._renamed.append(final)


def _remove_if_there(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
