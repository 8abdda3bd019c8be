"""Worker processes that each hold one copy of a tokenizer and encode chunks of a batch."""

from __future__ import annotations

import pickle
import weakref
from concurrent.futures import Future, ProcessPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING

from ._encode_each import encode_each

if TYPE_CHECKING:
    from ._tokenizer import Tokenizer

# The copy of the tokenizer that this process holds when it is a worker of a pool.
_worker_tokenizer: Tokenizer | None = None

CHUNKS_PER_WORKER = 4  # enough chunks to even out texts of unequal length


class BatchPool:
    """A process pool whose workers each unpickle the tokenizer once, when they start.

    The pool shuts down on `shutdown()` or, at the latest, when `owner` is collected."""

    def __init__(self, owner: object, pickled_tokenizer: bytes, workers: int) -> None:
        self.workers = workers
        self._executor = ProcessPoolExecutor(
            max_workers=workers, initializer=_start_worker, initargs=(pickled_tokenizer,)
        )
        self._finalizer = weakref.finalize(owner, _shut_down, self._executor, False)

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
        self._finalizer.detach()
        _shut_down(self._executor, wait)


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


def _shut_down(executor: ProcessPoolExecutor, wait: bool) -> None:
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
