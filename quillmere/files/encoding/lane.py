"""A helper thread that runs the calls handed to it one at a time, in order.

The thread blocks SIGINT and SIGTERM, so that the kernel hands them to the main thread, and
`wait` waits in short steps, so that the main thread handles a signal at once even while it
waits: a run stops within a fraction of a second whatever its helpers are doing.
"""

from __future__ import annotations

import queue
import threading
from collections.abc import Callable
from concurrent.futures import Future
from typing import Any, TypeVar

from ..outputs.signals import block_signals_in_this_thread

T = TypeVar("T")
WAIT_STEP_SECONDS = 0.05


class Lane:
    def __init__(self, name: str) -> None:
        self._calls: queue.SimpleQueue[tuple[Future[Any], Callable[..., Any], tuple[Any, ...]] | None] = \
            queue.SimpleQueue()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def submit(self, function: Callable[..., T], *arguments: Any) -> Future[T]:
        future: Future[T] = Future()
        self._calls.put((future, function, arguments))
        return future

    def close(self, wait_seconds: float = 1.0) -> None:
        """Lets the thread end after the calls handed to it, waiting a little for it."""
        self._calls.put(None)
        self._thread.join(wait_seconds)

    def _run(self) -> None:
        block_signals_in_this_thread()
        while (call := self._calls.get()) is not None:
            future, function, arguments = call
            try:
                future.set_result(function(*arguments))
            except BaseException as error:  # noqa: BLE001 - handed to whoever waits for the call
                future.set_exception(error)


def wait(future: Future[T]) -> T:
    """The call's result (or its exception), waited for in short steps."""
    while True:
        try:
            return future.result(timeout=WAIT_STEP_SECONDS)
        except TimeoutError:
            continue


def wait_quietly(future: Future[Any] | None) -> None:
    """Waits for the call to end, whatever it gives."""
    if future is not None:
        try:
            wait(future)
        except Exception:  # noqa: BLE001 - its failure is not the one being reported
            pass
