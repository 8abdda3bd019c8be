"""Holding SIGINT and SIGTERM back while files are created, renamed or removed, so that a
signal cannot cut such a step in two: it arrives, as usual, right after the step."""

import contextlib
import signal
import threading
from collections.abc import Iterator

_HELD = {getattr(signal, name) for name in ("SIGINT", "SIGTERM") if hasattr(signal, name)}


@contextlib.contextmanager
def signals_deferred() -> Iterator[None]:
    """Blocks SIGINT and SIGTERM in the main thread for the block (signals reach Python code
    only there); a signal sent meanwhile stays pending and is handled when the block ends."""
    if not hasattr(signal, "pthread_sigmask") or threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def block_signals_in_this_thread() -> None:
    """For a helper thread: the kernel then hands SIGINT and SIGTERM to another thread, so
    that the main thread's waits are cut short by them."""
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
