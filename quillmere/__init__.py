"""quillmere: a fast, exact text tokenizer (BPE, WordPiece, Unigram) on a native extension.

`Tokenizer(path)` loads a definition file; `encode`, `encode_batch` and `encode_batch_flat` (on
native threads), the vocabulary, decoding and pickling work on the package's native module.
`quillmere.dask.encode_bag` encodes a Dask bag (needs the `dask` extra).
`encode_files(tokenizer, inputs, output_dir)` encodes every line of text files into .npy id
and offset files on native threads (also `python -m quillmere encode`).
"""

from importlib import metadata as _metadata

from .files import EncodeFilesError, FileSummary, FolderInUseError, encode_files
from ._tokenizer import Tokenizer

try:
    __version__ = _metadata.version("quillmere")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["Tokenizer", "encode_files", "FileSummary", "EncodeFilesError", "FolderInUseError"]
