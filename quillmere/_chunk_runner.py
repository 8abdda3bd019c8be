"""Running chunk tasks in this process or in worker processes, results in task order.

Each worker process has a socket pair of its own and works through the tasks sent to it in
order, at most TASKS_PER_WORKER at a time (the next one waits in the socket while it works). The
parent hands out tasks in order and takes results as they come, keeping those that are
early; no more than WINDOW_PER_WORKER tasks per worker are out and not yet taken in order,
so the parent holds a bounded window of results however many chunks there are. The parent
has no threads: a worker that dies or fails is seen at once (its end of the socket closes),
and leaving the `with` block on any exception (including KeyboardInterrupt) terminates
every worker.
"""

import contextlib
import multiprocessing
import os
import pickle
import selectors
import signal
import socket
import threading
from collections import deque
from collections.abc import Iterable, Iterator
from multiprocessing.context import DefaultContext
from types import TracebackType

from ._chunk_encoder import ChunkResult, ChunkTask, TextEncoder, encode_chunk
from ._worker_process import run_worker
from ._worker_wire import object_message, read_result, receive_message

TASKS_PER_WORKER = 2
WINDOW_PER_WORKER = 3
STOP_SECONDS = 5


class WorkerError(RuntimeError):
    """A worker process ended or failed other than by the failures a chunk result reports."""


def usable_cpus() -> int:
    """The CPUs this process may run on."""
    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


class _Worker:
    def __init__(self, context: DefaultContext, tokenizer_payload: bytes) -> None:
        self.connection, child_end = socket.socketpair()
        self.process = context.Process(target=run_worker, args=(child_end, tokenizer_payload),
                                       daemon=True, name="quillmere-encode")
        with _sigint_blocked():  # the new process starts with SIGINT blocked
            self.process.start()
        child_end.close()
        self.tasks: deque[int] = deque()  # indices of the tasks sent and not yet answered, in order


class ChunkRunner:
    def __init__(self, tokenizer: TextEncoder, workers: int) -> None:
        self._tokenizer = tokenizer
        self._worker_count = workers
        self._workers: list[_Worker] = []
        self._selector = selectors.DefaultSelector()  # every worker's socket

    def __enter__(self) -> "ChunkRunner":
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        workers, self._workers = self._workers, []
        self._selector.close()
        if kind is None:
            for worker in workers:
                with contextlib.suppress(OSError):  # a worker that is gone is terminated below
                    worker.connection.sendall(object_message(None))
            for worker in workers:
                worker.process.join(STOP_SECONDS)
        for worker in workers:
            if worker.process.is_alive():
                worker.process.terminate()
        for worker in workers:
            worker.process.join()
            worker.connection.close()

    def results(self, tasks: Iterable[ChunkTask]) -> Iterator[ChunkResult]:
        """The ChunkResult of every task, in the order of `tasks`."""
        if self._worker_count == 1:
            for task in tasks:
                yield encode_chunk(self._tokenizer, task)
            return
        pending = iter(tasks)
        handed = 0  # tasks sent to workers
        taken = 0  # results yielded
        early: dict[int, ChunkResult] = {}  # results that came before those of earlier tasks, by task index
        window = WINDOW_PER_WORKER * self._worker_count
        payload = pickle.dumps(self._tokenizer, protocol=pickle.HIGHEST_PROTOCOL)
        context = multiprocessing.get_context()
        exhausted = False
        for _ in range(self._worker_count):  # each worker gets a task as soon as it is there
            worker = _Worker(context, payload)
            self._workers.append(worker)
            self._selector.register(worker.connection, selectors.EVENT_READ, worker)
            if not exhausted:
                handed, exhausted = self._hand_out(pending, handed, window)
        while True:
            if not exhausted:
                handed, exhausted = self._hand_out(pending, handed, taken + window)
            if taken in early:
                yield early.pop(taken)
                taken += 1
            elif exhausted and taken == handed:
                return
            else:
                early.update(self._receive())

    def _hand_out(self, tasks: Iterator[ChunkTask], handed: int, limit: int) -> tuple[int, bool]:
        """Sends tasks in order, a round at a time, to the workers with room, while fewer
        than `limit` were sent; returns the number sent so far and whether `tasks` ran out."""
        for depth in range(1, TASKS_PER_WORKER + 1):
            for worker in self._workers:
                if len(worker.tasks) < depth and handed < limit:
                    task = next(tasks, None)
                    if task is None:
                        return handed, True
                    worker.connection.sendall(object_message(task))
                    worker.tasks.append(handed)
                    handed += 1
        return handed, False

    def _receive(self) -> Iterator[tuple[int, ChunkResult]]:
        """Waits for at least one answer; yields (task index, result) for each that came."""
        for key, _ in self._selector.select():
            worker: _Worker = key.data
            try:
                answer = read_result(receive_message(worker.connection))
            except (EOFError, OSError):  # the worker ended, or reset the socket with a task unread
                raise WorkerError(f"a worker process ended unexpectedly (exit code {_exit_code(worker)})") from None
            if isinstance(answer, BaseException):
                raise WorkerError(f"a worker process failed: {answer!r}") from answer
            yield worker.tasks.popleft(), answer


def _exit_code(worker: _Worker) -> int | None:
    worker.process.join(STOP_SECONDS)
    code: int | None = worker.process.exitcode
    return code


@contextlib.contextmanager
def _sigint_blocked() -> Iterator[None]:
    """Blocks SIGINT in this thread for the block: a process started meanwhile inherits the
    mask, so it cannot be interrupted before it ignores SIGINT; a SIGINT sent to this
    process meanwhile stays pending and arrives when the block ends."""
    if not hasattr(signal, "pthread_sigmask") or threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
