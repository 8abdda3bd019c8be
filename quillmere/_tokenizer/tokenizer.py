"""`Tokenizer`: the package's native tokenizer with path objects, batches on native threads,
flat arrays, the vocabulary and decoding, and pickling."""

from __future__ import annotations

import os
import pickle
import threading
from collections.abc import Iterable
from typing import TYPE_CHECKING, Protocol

from .._native import NativeTokenizer, return_free_memory
from .._vocabulary import Vocabulary, decode, decode_bytes
from .batch import flat_arrays, numpy_module, raise_first_failure, texts_of, thread_count
from .definition_file import DefinitionChanged, LoadedFile

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray


class _Encode(Protocol):
    def __call__(self, text: str) -> list[int]: ...


class Tokenizer:
    """A tokenizer loaded from a definition file (BPE, WordPiece or Unigram).

    `Tokenizer(path)` loads the file at `path` (a `str` or an `os.PathLike`). Loading and
    encoding raise exactly the exceptions of `_quillmere.PyTokenizer`, with the same messages.
    The tokenizer holds one set of tables, which any number of threads may use at once.

    `encode_batch` and `encode_batch_flat` encode many texts on native threads that share the
    tables, by default as many as the process has usable CPUs; the ids are the same whatever
    the number.

    The vocabulary (`vocab_size`, `model_type`, `token_to_id`, `id_to_token`, `tokens`,
    `decode`, `decode_bytes`) is read from the definition on its first use, by the native
    loader's own reader, so it is exactly the vocabulary that encoding uses. The file must then
    still be the one that was loaded (same size and modification time), else `RuntimeError`.

    A tokenizer pickles to a self-contained copy of its definition, read from the file when
    pickling; pickling fails with `pickle.PicklingError` if the file's size or modification
    time differs from when it was loaded. Unpickling builds the tokenizer from that copy in
    memory (no temporary file); the unpickled tokenizer keeps the copy, so it can be pickled
    again wherever the file is gone, and its `path` is the original path.
    """

    __slots__ = {
        "encode": "encode(text) -> list[int]: the token ids of `text` (a str), in order.\n\n"
        "This is the native tokenizer's own method: its exceptions are those of "
        "_quillmere.PyTokenizer.encode.",
        "_path": "the path as given, as a str",
        "_native": "the native tokenizer",
        "_loaded_file": "the file's state when loading began (None for an unpickled tokenizer)",
        "_content": "the definition's bytes (an unpickled tokenizer only)",
        "_vocabulary": "the vocabulary, once read",
        "_vocabulary_lock": "lets one thread read the vocabulary while the others wait for it",
        "__weakref__": "lets a tokenizer be referred to weakly",
    }

    encode: _Encode
    _path: str
    _native: NativeTokenizer
    _loaded_file: LoadedFile | None
    _content: bytes | None
    _vocabulary: Vocabulary | None
    _vocabulary_lock: threading.Lock

    def __init__(self, path: str | os.PathLike[str]) -> None:
        if isinstance(path, os.PathLike):
            path = os.fspath(path)
        # Taken before loading, so that any change made while loading is seen later.
        loaded_file = LoadedFile.stat(path) if isinstance(path, str) else None
        native = NativeTokenizer(path)
        self._setup(path, native, loaded_file, None)

    @classmethod
    def _from_content(cls, path: str, content: bytes) -> Tokenizer:
        tokenizer = cls.__new__(cls)
        tokenizer._setup(path, NativeTokenizer.from_bytes(content), None, content)
        return tokenizer

    def _setup(
        self, path: str, native: NativeTokenizer, loaded_file: LoadedFile | None, content: bytes | None
    ) -> None:
        self.encode = native.encode
        self._path = path
        self._native = native
        self._loaded_file = loaded_file
        self._content = content
        self._vocabulary = None
        self._vocabulary_lock = threading.Lock()

    @property
    def path(self) -> str:
        """The path the definition was loaded from, as given (for an unpickled tokenizer, the
        original tokenizer's path)."""
        return self._path

    # --- batches -------------------------------------------------------------------------

    def encode_batch(self, texts: Iterable[str], workers: int | None = None) -> list[list[int]]:
        """The ids of every text, in order, as lists: `encode` of each text.

        `texts` is a list, tuple or other iterable of str, never a single str or bytes.
        `workers` native threads encode them (default: the CPUs this process may use; 1 keeps
        the work on the calling thread). A failing text raises the very exception `encode`
        raises for it (same type, same message) with the note "text {index} of the batch"
        (index from 0); when several fail, the first one in order does.
        """
        sequence = texts_of(texts)
        threads = thread_count(workers)
        lists, failures, stop = self._native.encode_texts_to_lists(sequence, threads)
        raise_first_failure(failures[0] if failures else None, stop)
        return lists

    def encode_batch_flat(
        self, texts: Iterable[str], workers: int | None = None
    ) -> tuple[NDArray[numpy.uint32], NDArray[numpy.uint64]]:
        """The ids of every text as two numpy arrays, `(ids, offsets)`: `ids` (uint32) holds
        the ids of all texts in order and `offsets` (uint64, `len(texts) + 1` entries) where
        each text's ids begin, so that text i is `ids[offsets[i]:offsets[i + 1]]`.

        The arrays are read-only views of the native result, made without a copy (`.copy()`
        gives arrays to change). Needs numpy (the `numpy` extra); texts, `workers` and
        failures as in `encode_batch`.
        """
        numpy = numpy_module("encode_batch_flat")
        sequence = texts_of(texts)
        threads = thread_count(workers)
        encoded = self._native.encode_texts(sequence, threads)
        raise_first_failure(encoded.first_failure, encoded.stop)
        return flat_arrays(numpy, encoded.ids, encoded.offsets)

    # --- vocabulary and decoding -------------------------------------------------------

    @property
    def vocab_size(self) -> int:
        """The number of distinct ids in the vocabulary."""
        return self._read_vocabulary().size

    @property
    def model_type(self) -> str:
        """`"BPE"`, `"WordPiece"` or `"Unigram"`."""
        return self._native.model_type

    def token_to_id(self, token: str) -> int | None:
        """The id of the vocabulary's entry `token`, or None when there is none."""
        return self._read_vocabulary().id_of(token)

    def id_to_token(self, id: int) -> str | None:
        """The token text of `id`, or None for an id outside the vocabulary. For an id that
        several entries share, the entry that appears first in the definition's `"vocab"`."""
        return self._read_vocabulary().text_of(id)

    def tokens(self, text: str) -> list[str]:
        """The token texts of `encode(text)` (as `id_to_token` gives them), with its errors."""
        ids = self.encode(text)
        return self._read_vocabulary().texts_of(ids)

    def decode(self, ids: Iterable[int]) -> str:
        """The text of `ids`, the inverse of `encode` as far as the ids allow.

        WordPiece: a piece that begins with the continuing prefix joins the piece before it
        without the prefix, other pieces are separated by one space. BPE and Unigram: the token
        texts one after the other as they stand, so a word that encodes without an unknown
        token decodes to itself; the ids keep no trace of the whitespace between words. In a
        vocabulary that marks a word's start with U+2581 (at least a tenth of its entries begin
        with it), each marker becomes a space and a leading space is dropped. An id outside
        the vocabulary raises `ValueError` naming it.
        """
        return decode(self._read_vocabulary(), ids)

    def decode_bytes(self, ids: Iterable[int]) -> bytes:
        """The bytes that the tokens of `ids` stand for, in a byte-level BPE vocabulary (every
        token written in the 256 printable stand-ins of bytes, each of them a token): what the
        vocabulary's own model would have read, for ids that come from elsewhere, such as a
        model's output. `ValueError` for other vocabularies and for ids outside it."""
        return decode_bytes(self._read_vocabulary(), ids, self._path)

    def _read_vocabulary(self) -> Vocabulary:
        vocabulary = self._vocabulary
        if vocabulary is not None:
            return vocabulary
        with self._vocabulary_lock:
            if self._vocabulary is None:
                try:
                    content = self._definition_bytes("to read its new vocabulary")
                except DefinitionChanged as error:
                    raise RuntimeError(f"cannot read the vocabulary of `{self._path}`: {error}") from error
                self._vocabulary = Vocabulary.of_definition(content)
                # Reading freed far more than the vocabulary keeps: the bytes, the whole model.
                del content
                return_free_memory()
            return self._vocabulary

    # --- the rest ----------------------------------------------------------------------

    def close(self) -> None:
        """Nothing to release: kept so that code written for earlier versions, whose batches
        ran on a pool of processes that this shut down, goes on working."""

    def __enter__(self) -> Tokenizer:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __reduce__(self) -> tuple[object, tuple[str, bytes]]:
        try:
            content = self._definition_bytes("to pickle the new content")
        except DefinitionChanged as error:
            raise pickle.PicklingError(f"cannot pickle the tokenizer of `{self._path}`: {error}") from error
        return (_unpickle, (self._path, content))

    def __repr__(self) -> str:
        origin = "" if self._content is None else f", unpickled, {len(self._content)} bytes"
        return f"<quillmere.Tokenizer {self._path!r}{origin}>"

    def _definition_bytes(self, purpose: str) -> bytes:
        if self._content is not None:
            return self._content
        if self._loaded_file is None:
            raise DefinitionChanged("its definition file could not be examined when it was loaded")
        return self._loaded_file.read_unchanged(purpose)


def _unpickle(path: str, content: bytes) -> Tokenizer:
    return Tokenizer._from_content(path, content)
