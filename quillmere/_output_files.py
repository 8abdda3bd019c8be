"""The output files of one input, written under temporary names and renamed into place only
when complete, NAME.offsets.npy last: until it is there, nothing looks complete."""

import os
import secrets

from quillmere._npy_file import NpyVectorWriter

IDS_SUFFIX = ".ids.npy"
OFFSETS_SUFFIX = ".offsets.npy"
ERRORS_SUFFIX = ".errors.tsv"
ERRORS_HEADER = "line\tmessage\n"


def output_paths(output_dir: str, name: str) -> tuple[str, str, str]:
    """The ids, offsets and errors files of the input named `name`."""
    return tuple(os.path.join(output_dir, name + suffix)
                 for suffix in (IDS_SUFFIX, OFFSETS_SUFFIX, ERRORS_SUFFIX))


def escape_tsv_field(text: str) -> str:
    """Backslash, tab, line feed and carriage return as \\\\, \\t, \\n and \\r."""
    return (text.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))


class OutputFiles:
    """`ids` and `offsets` writers (offsets start with its 0 entry) and the list of skipped
    documents, for one input. Leaving the `with` block without `commit` removes them all."""

    def __init__(self, output_dir: str, name: str):
        self._output_dir = output_dir
        self._name = name
        self._final = output_paths(output_dir, name)
        self._temporary = []
        self._files = []
        self._errors_file = None
        self._committed = False

    def __enter__(self):
        ids_file = self._open_temporary(IDS_SUFFIX)
        offsets_file = self._open_temporary(OFFSETS_SUFFIX)
        self.ids = NpyVectorWriter(ids_file, "<u4")
        self.offsets = NpyVectorWriter(offsets_file, "<u8")
        self.offsets.write((0).to_bytes(8, "little"))
        return self

    def __exit__(self, kind, value, traceback):
        for file in self._files:
            file.close()
        if not self._committed:
            for path in self._temporary:
                _remove_if_there(path)

    def add_skipped(self, line: int, message: str) -> None:
        if self._errors_file is None:
            self._errors_file = self._open_temporary(ERRORS_SUFFIX, text=True)
            self._errors_file.write(ERRORS_HEADER)
        self._errors_file.write(f"{line}\t{escape_tsv_field(message)}\n")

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

    def _open_temporary(self, suffix: str, text: bool = False):
        # A hidden name of our own ("x" mode refuses to reuse one), with the usual permissions.
        path = os.path.join(self._output_dir, f".{self._name}.{secrets.token_hex(6)}{suffix}.tmp")
        if text:
            file = open(path, "x", encoding="utf-8", newline="")
        else:
            file = open(path, "xb")
        self._temporary.append(path)
        self._files.append(file)
        return file


def _remove_if_there(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
