"""`Tokenizer`: the native tokenizer with path objects, batches, a process pool and pickling."""

from __future__ import annotations

import os
import pickle
import threading
from collections.abc import Iterable
from concurrent.futures import BrokenExecutor
from typing import Protocol

from _quillmere import PyTokenizer

from ._batch_pool import BatchPool
from ._definition_file import LoadedFile, build_from_bytes
from ._encode_each import encode_each
from ._worker_count import checked_worker_count


class _Encode(Protocol):
    def __call__(self, text: str) -> list[int]: ...


class Tokenizer:
    """A tokenizer loaded from a definition file (BPE, WordPiece or Unigram).

    `Tokenizer(path)` loads the file at `path` (a `str` or an `os.PathLike`). Loading and
    encoding raise exactly the exceptions of `_quillmere.PyTokenizer`, with the same messages.

    A tokenizer pickles to a self-contained copy of its definition, read from the file when
    pickling; pickling fails with `pickle.PicklingError` if the file's size or modification
    time differs from when it was loaded. An unpickled tokenizer keeps that copy, so it can be
    pickled again wherever the file is gone, and its `path` is the original path.

    `encode_batch(texts, workers=n)` with n > 1 encodes on a pool of n processes that the
    tokenizer starts on first use and keeps for later batches with the same n; `close()`, the
    end of a `with` block or the collection of the tokenizer shuts it down. The tokenizer can
    still be used after `close()`; a later batch with workers starts a new pool.
    """

    __slots__ = {
        "encode": "encode(text) -> list[int]: the token ids of `text` (a str), in order.\n\n"
        "This is the native tokenizer's own method: its exceptions are those of "
        "_quillmere.PyTokenizer.encode.",
        "_path": "the path as given, as a str",
        "_native": "the native tokenizer",
        "_loaded_file": "the file's state when loading began (None for an unpickled tokenizer)",
        "_content": "the definition's bytes (an unpickled tokenizer only)",
        "_pool": "the process pool of encode_batch, once started",
        "_pool_lock": "guards starting and replacing the pool",
        "__weakref__": "lets the pool shut down when the tokenizer is collected",
    }

    encode: _Encode
    _path: str
    _native: PyTokenizer
    _loaded_file: LoadedFile | None
    _content: bytes | None
    _pool: BatchPool | None
    _pool_lock: threading.Lock

    def __init__(self, path: str | os.PathLike[str]) -> None:
        if isinstance(path, os.PathLike):
            path = os.fspath(path)
        # Taken before loading, so that any change made while loading is seen when pickling.
        loaded_file = LoadedFile.stat(path) if isinstance(path, str) else None
        native = PyTokenizer(path)
        self._setup(path, native, loaded_file, None)

    @classmethod
    def _from_content(cls, path: str, content: bytes) -> Tokenizer:
        tokenizer = cls.__new__(cls)
        tokenizer._setup(path, build_from_bytes(content), None, content)
        return tokenizer

    def _setup(
        self, path: str, native: PyTokenizer, loaded_file: LoadedFile | None, content: bytes | None
    ) -> None:
        self.encode = native.encode
        self._path = path
        self._native = native
        self._loaded_file = loaded_file
        self._content = content
        self._pool = None
        self._pool_lock = threading.Lock()

    @property
    def path(self) -> str:
        """The path the definition was loaded from, as given (for an unpickled tokenizer, the
        original tokenizer's path)."""
        return self._path

    def encode_batch(self, texts: Iterable[str], workers: int | None = None) -> list[list[int]]:
        """The ids of every text, in order.

        With `workers` None or 1 the texts are encoded in this process; with `workers` > 1 in
        chunks on the tokenizer's pool of that many processes. A failing text raises the
        native exception unchanged (same type, same message) with the note
        "text {index} of the batch" (index from 0); when several fail, the first one does.
        """
        texts = list(texts)
        count = checked_worker_count(workers, 1)
        if count == 1 or not texts:
            return encode_each(self.encode, texts)
        pool = self._pool_of(count)
        try:
            return pool.encode(texts)
        except BrokenExecutor:
            self._discard_pool(pool)
            raise

    def close(self) -> None:
        """Shuts the process pool of `encode_batch` down, waiting for its workers to exit."""
        with self._pool_lock:
            pool, self._pool = self._pool, None
        if pool is not None:
            pool.shutdown(wait=True)

    def __enter__(self) -> Tokenizer:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __reduce__(self) -> tuple[object, tuple[str, bytes]]:
        return (_unpickle, (self._path, self._definition_bytes()))

    def __repr__(self) -> str:
        origin = "" if self._content is None else f", unpickled, {len(self._content)} bytes"
        pool = self._pool
        workers = "" if pool is None else f", pool of {pool.workers} workers"
        return f"<quillmere.Tokenizer {self._path!r}{origin}{workers}>"

    def _definition_bytes(self) -> bytes:
        if self._content is not None:
            return self._content
        if self._loaded_file is None:
            raise pickle.PicklingError(
                f"cannot pickle the tokenizer of `{self._path}`: its definition file could not "
                "be examined when it was loaded"
            )
        return self._loaded_file.read_unchanged(self._path)

    def _pool_of(self, workers: int) -> BatchPool:
        with self._pool_lock:
            pool = self._pool
            if pool is not None and pool.belongs_here() and pool.workers == workers:
                return pool
            if pool is not None:
                self._pool = None
                pool.shutdown(wait=True)  # nothing to do in a forked child: the parent's pool
            # Pickled before the pool exists: a file that changed fails here and starts nothing.
            pool = BatchPool(self, pickle.dumps(self), workers)
            self._pool = pool
            return pool

    def _discard_pool(self, pool: BatchPool) -> None:
        with self._pool_lock:
            if self._pool is pool:
                self._pool = None
        pool.shutdown(wait=True)


def _unpickle(path: str, content: bytes) -> Tokenizer:
    return Tokenizer._from_content(path, content)

