"""Worker processes that each hold one copy of a tokenizer and encode chunks of a batch."""

from __future__ import annotations

import os
import pickle
from concurrent.futures import Future, ProcessPoolExecutor
from dataclasses import dataclass
from multiprocessing.util import Finalize
from typing import TYPE_CHECKING

from ._encode_each import encode_each

if TYPE_CHECKING:
    from ._tokenizer import Tokenizer

# The copy of the tokenizer that this process holds when it is a worker of a pool.
_worker_tokenizer: Tokenizer | None = None

CHUNKS_PER_WORKER = 4  # enough chunks to even out texts of unequal length


class BatchPool:
    """A process pool whose workers each unpickle the tokenizer once, when they start.

    The pool shuts down on `shutdown()` or, at the latest, when `owner` is collected or the
    process ends. A multiprocessing finalizer does that, since it also runs at the end of a
    multiprocessing child, before the child waits for its own children (the pool's workers).
    The pool belongs to the process that started it: in a forked child its copy is left alone."""

    def __init__(self, owner: object, pickled_tokenizer: bytes, workers: int) -> None:
        self.workers = workers
        self._pid = os.getpid()
        self._executor = ProcessPoolExecutor(
            max_workers=workers, initializer=_start_worker, initargs=(pickled_tokenizer,)
        )
        # At exit, before the pool's queues close their feeder threads (their own finalizers, of
        # priority 10), which would keep the workers from ever receiving the order to stop.
        self._finalizer = Finalize(owner, _shut_down, (self._executor, self._pid, True), exitpriority=100)

    def belongs_here(self) -> bool:
        return os.getpid() == self._pid

    def encode(self, texts: list[str]) -> list[list[int]]:
        """The ids of every text, in order; the failure of the first failing text propagates."""
        size = max(1, -(-len(texts) // (self.workers * CHUNKS_PER_WORKER)))
        futures: list[Future[list[list[int]] | ChunkFailure]] = []
        try:
            for start in range(0, len(texts), size):
                futures.append(self._executor.submit(_encode_chunk, start, texts[start : start + size]))
            results: list[list[int]] = []
            for future in futures:
                chunk = future.result()
                if isinstance(chunk, ChunkFailure):
                    raise chunk.error()
                results.extend(chunk)
            return results
        finally:
            for future in futures:
                future.cancel()

    def shutdown(self, wait: bool = True) -> None:
        self._finalizer.cancel()
        _shut_down(self._executor, self._pid, wait)


@dataclass(frozen=True)
class ChunkFailure:
    """The exception that a text of a chunk raised in a worker, sent back as its type, arguments
    and notes and raised anew by the caller: pickling the exception itself could lose its
    message where a library changes how exceptions pickle (a rebuilt UnicodeEncodeError, for
    one, is only right when made by its constructor)."""

    error_type: type[Exception]
    args: tuple[object, ...]
    notes: list[str]

    def error(self) -> Exception:
        error = self.error_type(*self.args)
        for note in self.notes:
            error.add_note(note)
        return error


def _shut_down(executor: ProcessPoolExecutor, pid: int, wait: bool) -> None:
    if os.getpid() == pid:  # a forked copy shares the parent's queues: shutting it down is the parent's job
        executor.shutdown(wait=wait, cancel_futures=True)


def _start_worker(pickled_tokenizer: bytes) -> None:
    global _worker_tokenizer
    _worker_tokenizer = pickle.loads(pickled_tokenizer)


def _encode_chunk(first_index: int, texts: list[str]) -> list[list[int]] | ChunkFailure:
    assert _worker_tokenizer is not None, "the pool's initializer sets the tokenizer"
    try:
        return encode_each(_worker_tokenizer.encode, texts, first_index)
    except Exception as error:
        return ChunkFailure(type(error), error.args, getattr(error, "__notes__", []))
