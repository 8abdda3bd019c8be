"""Encoding whole files of documents into .npy id and offset files (`encode_files`, and the
command line of `python -m quillmere encode`), in layers: `sources` (inputs read in chunks,
as text, JSON Lines or Parquet, compressed or not), `encoding` (the chunks on native threads,
reading and writing alongside), `outputs` (the folder, its lock, the files and their
temporary names) and `command` (the command line and its progress bar)."""

from .encode_files import encode_files
from .errors import EncodeFilesError, FileSummary, OutputExistsError
from .outputs.folder import FolderInUseError

__all__ = ["encode_files", "EncodeFilesError", "FileSummary", "FolderInUseError", "OutputExistsError"]
