"""The `workers` argument of `encode_batch` and `encode_files`, checked in one place, and its
default for work on every core."""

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


def usable_cpus() -> int:
    """The CPUs this process may run on."""
    import os

    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1
