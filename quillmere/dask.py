"""Encoding a Dask bag of texts with a tokenizer, on any Dask scheduler or cluster.

Needs the `dask` extra (`pip install 'quillmere[dask]'`). The tokenizer is pickled once, when
`encode_bag` is called, and travels as a single piece of the graph: each worker process
receives it once and builds it at most once, not once per partition. Every process keeps the
tokenizers of the last few definitions it built (see `KEPT_PER_PROCESS`), keyed by a digest
of the pickled tokenizer, so later computations with the same definition build nothing.
"""

from __future__ import annotations

import hashlib
import pickle
import threading
from collections import OrderedDict
from collections.abc import Iterable

try:
    import dask.bag
    from dask.delayed import delayed
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "quillmere.dask needs Dask: install the extra with pip install 'quillmere[dask]'"
    ) from error

from ._encode_each import encode_each
from ._tokenizer import Tokenizer

__all__ = ["encode_bag"]

KEPT_PER_PROCESS = 4  # tokenizers built from pickled copies that a process keeps for reuse


def encode_bag(tokenizer: Tokenizer, bag: dask.bag.Bag) -> dask.bag.Bag:
    """A bag whose items are the token ids (`list[int]`) of the texts of `bag`, in order.

    `tokenizer` is pickled here, so a definition file that changed since it was loaded fails
    at once with `pickle.PicklingError`. A failing text raises the native exception
    unchanged (same type, same message) with the note "text {index} of partition {number}"
    (both counting from 0).
    """
    shipped = _ShippedTokenizer(pickle.dumps(tokenizer), tokenizer)
    tokenizer_node = delayed(shipped, name=f"quillmere-tokenizer-{shipped.digest}", traverse=False)
    # Partition i of this bag holds the number i alone: it tells each partition its number.
    numbers = dask.bag.range(bag.npartitions, npartitions=bag.npartitions)  # type: ignore[no-untyped-call]
    encoded: dask.bag.Bag = bag.map_partitions(  # type: ignore[no-untyped-call]
        _encode_partition, numbers, tokenizer_node
    )
    return encoded


def _encode_partition(texts: Iterable[str], number: Iterable[int], shipped: _ShippedTokenizer) -> list[list[int]]:
    [partition] = number
    return encode_each(shipped.tokenizer().encode, texts, 0, f"partition {partition}")


class _ShippedTokenizer:
    """A pickled tokenizer that is unpickled only when first used in a process, and then at
    most once per process while it stays among the process's most recent ones."""

    def __init__(self, pickled: bytes, tokenizer: Tokenizer | None = None) -> None:
        self.pickled = pickled
        self.digest = hashlib.sha256(pickled).hexdigest()
        self._here = tokenizer  # in the process that called encode_bag: the original itself

    def __reduce__(self) -> tuple[type[_ShippedTokenizer], tuple[bytes]]:
        return (_ShippedTokenizer, (self.pickled,))

    def tokenizer(self) -> Tokenizer:
        if self._here is not None:
            return self._here
        return _built_tokenizers.get(self.digest, self.pickled)


class _BuiltTokenizers:
    """The tokenizers this process unpickled, the most recently used last."""

    def __init__(self, capacity: int) -> None:
        self._capacity = capacity
        self._tokenizers: OrderedDict[str, Tokenizer] = OrderedDict()
        self._lock = threading.Lock()

    def get(self, digest: str, pickled: bytes) -> Tokenizer:
        with self._lock:
            tokenizer = self._tokenizers.get(digest)
            if tokenizer is None:
                tokenizer = pickle.loads(pickled)
                self._tokenizers[digest] = tokenizer
                while len(self._tokenizers) > self._capacity:
                    self._tokenizers.popitem(last=False)
            self._tokenizers.move_to_end(digest)
            return tokenizer


_built_tokenizers = _BuiltTokenizers(KEPT_PER_PROCESS)
