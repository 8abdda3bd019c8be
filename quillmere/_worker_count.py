"""The `workers` argument of `encode_batch` and `encode_files`, checked in one place."""

from __future__ import annotations


def checked_worker_count(workers: int | None, default: int) -> int:
    """`workers`, or `default` when it is None; refuses a non-int (bool included) and a count
    below 1."""
    if workers is None:
        return default
    if not isinstance(workers, int) or isinstance(workers, bool):
        raise TypeError(f"workers must be an int or None, not {type(workers).__name__}")
    if workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    return workers
