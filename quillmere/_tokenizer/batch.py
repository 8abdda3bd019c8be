"""What `encode_batch` and `encode_batch_flat` share: the texts taken as a sequence, the first
failing text raised as its own exception with a note, and the flat arrays made for numpy."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from types import ModuleType
from typing import TYPE_CHECKING

from .._worker_count import checked_worker_count, usable_cpus

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

NUMPY_EXTRA = "pip install 'quillmere[numpy]'"
# The most threads the native calls take: more would only wait for work.
MOST_THREADS = 1024


def thread_count(workers: int | None) -> int:
    """The threads for `workers` (default: the usable CPUs), checked as every worker count is."""
    return min(checked_worker_count(workers, usable_cpus()), MOST_THREADS)


def texts_of(texts: Iterable[str]) -> Sequence[str]:
    """The texts as a list or tuple. A single text is refused: iterating it would encode each
    of its characters (or the numbers of its bytes) as a text of its own."""
    if isinstance(texts, (str, bytes, bytearray, memoryview)):
        raise TypeError(
            f"texts must be a list (or other iterable) of str, not a single {type(texts).__name__}: "
            "to encode one text, pass [text]"
        )
    return texts if isinstance(texts, (list, tuple)) else list(texts)


def raise_first_failure(first_failure: tuple[int, str] | None, stop: tuple[object, ...] | None) -> None:
    """Raises the exception of the first text that failed, in order, with the note "text
    {index} of the batch": for `first_failure` (the index and message of the first text whose
    encoding failed) a RuntimeError with the very message `encode` gives; otherwise the
    exception of the text the input stopped at (`stop`: the index and exception of the first
    text that is no str or has no UTF-8 form; no text after it was encoded, so every failure
    comes before it)."""
    if first_failure is not None:
        index, message = first_failure
        first: BaseException = RuntimeError(message)
    elif stop is not None:
        position, error = stop
        assert isinstance(position, int) and isinstance(error, BaseException), stop
        index, first = position, error
    else:
        return
    first.add_note(f"text {index} of the batch")
    raise first


def numpy_module(purpose: str) -> ModuleType:
    """numpy, imported only where it is needed; without it an ImportError naming the extra."""
    try:
        import numpy
    except ImportError as error:
        raise ImportError(f"{purpose} needs numpy: install the extra with {NUMPY_EXTRA}") from error
    return numpy


def flat_arrays(
    numpy: ModuleType, ids: object, offsets: object
) -> tuple[NDArray[numpy.uint32], NDArray[numpy.uint64]]:
    """numpy arrays over the native buffers themselves (no copy, read-only, as the buffers are):
    each array keeps its buffer alive."""
    return numpy.frombuffer(ids, dtype=numpy.uint32), numpy.frombuffer(offsets, dtype=numpy.uint64)
