"""Encoding a run of texts, a failure keeping the native exception and noting which text it was."""

from __future__ import annotations

from collections.abc import Callable, Iterable


def encode_each(
    encode: Callable[[str], list[int]], texts: Iterable[str], first_index: int = 0, of: str = "the batch"
) -> list[list[int]]:
    """The ids of every text in order. The first failure propagates as the very exception that
    `encode` raised (same type, same message) with the note "text {index} of {of}", where the
    index counts from 0 and the run's first text has `first_index`."""
    results = []
    for index, text in enumerate(texts, first_index):
        try:
            ids = encode(text)
        except Exception as error:
            error.add_note(f"text {index} of {of}")
            raise
        results.append(ids)
    return results
