"""The output files of one input, written under temporary names and renamed into place only
when complete, NAME.offsets.npy last: until it is there, nothing looks complete."""

import os
import secrets
from types import TracebackType
from typing import BinaryIO

from ._npy_file import NpyVectorWriter

IDS_SUFFIX = ".ids.npy"
OFFSETS_SUFFIX = ".offsets.npy"
ERRORS_SUFFIX = ".errors.tsv"
ERRORS_HEADER = b"line\tmessage\n"


def output_paths(output_dir: str, name: str) -> tuple[str, str, str]:
    """The ids, offsets and errors files of the input named `name`."""
    return (os.path.join(output_dir, name + IDS_SUFFIX), os.path.join(output_dir, name + OFFSETS_SUFFIX),
            os.path.join(output_dir, name + ERRORS_SUFFIX))


def errors_rows(skipped: tuple[tuple[int, str], ...], first_line: int) -> bytes:
    """The errors list's rows, in UTF-8, of the documents skipped in a chunk (each a line
    counted from the chunk's first line, 0-based, and a message) whose first line is
    `first_line` of the input."""
    return "".join(f"{first_line + line}\t{escape_tsv_field(message)}\n" for line, message in skipped).encode()


def escape_tsv_field(text: str) -> str:
    """Backslash, tab, line feed and carriage return as \\\\, \\t, \\n and \\r."""
    return (text.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))


class OutputFiles:
    """`ids` and `offsets` writers (offsets start with its 0 entry) and the list of skipped
    documents, for one input. Leaving the `with` block without `commit` removes them all."""

    def __init__(self, output_dir: str, name: str) -> None:
        self._output_dir = output_dir
        self._name = name
        self._final = output_paths(output_dir, name)
        self._temporary: list[str] = []
        self._files: list[BinaryIO] = []
        self._errors_file: BinaryIO | None = None
        self._committed = False

    def __enter__(self) -> "OutputFiles":
        self.ids = NpyVectorWriter(self._open_binary(IDS_SUFFIX), "<u4")
        self.offsets = NpyVectorWriter(self._open_binary(OFFSETS_SUFFIX), "<u8")
        self.offsets.write((0).to_bytes(8, "little"))
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        for file in self._files:
            file.close()
        if not self._committed:
            for path in self._temporary:
                _remove_if_there(path)

    def add_skipped_rows(self, rows: bytes) -> None:
        """Appends rows of the errors list (see errors_rows)."""
        if self._errors_file is None:
            self._errors_file = self._open_binary(ERRORS_SUFFIX)
            self._errors_file.write(ERRORS_HEADER)
        self._errors_file.write(rows)

    def commit(self) -> None:
        """Completes the headers and renames every file into place, the offsets file last;
        a stale errors file of an earlier run goes."""
        self.ids.finish()
        self.offsets.finish()
        for file in self._files:
            file.close()
        ids_path, offsets_path, errors_path = self._final
        # An older offsets file must not pair with the new ids file, even for a moment.
        _remove_if_there(offsets_path)
        ids_temporary, offsets_temporary = self._temporary[:2]
        os.replace(ids_temporary, ids_path)
        if self._errors_file is not None:
            os.replace(self._temporary[2], errors_path)
        else:
            _remove_if_there(errors_path)
        os.replace(offsets_temporary, offsets_path)
        self._committed = True

    def _open_binary(self, suffix: str) -> BinaryIO:
        file = open(self._new_temporary(suffix), "xb")
        self._files.append(file)
        return file

    def _new_temporary(self, suffix: str) -> str:
        """A hidden name of our own (opening it in "x" mode refuses to reuse one); unlike a
        temporary file module's files, ours get the usual permissions."""
        path = os.path.join(self._output_dir, f".{self._name}.{secrets.token_hex(6)}{suffix}.tmp")
        self._temporary.append(path)
        return path


def _remove_if_there(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
