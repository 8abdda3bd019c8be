"""Running chunk tasks in this process or in worker processes, results in task order.

Each worker process has a pipe of its own and works through the tasks sent to it in order,
at most TASKS_PER_WORKER at a time (the next one waits in the pipe while it works). The
parent hands out tasks in order and takes results as they come, keeping those that are
early; no more than WINDOW_PER_WORKER tasks per worker are out and not yet taken in order,
so the parent holds a bounded window of results however many chunks there are. The parent
has no threads: a worker that dies or fails is seen at once, and leaving the `with` block
on any exception (including KeyboardInterrupt) terminates every worker.
"""

import contextlib
import multiprocessing
import os
import pickle
import selectors
import signal
import threading
from collections import deque
from collections.abc import Iterable, Iterator
from multiprocessing.context import DefaultContext
from types import TracebackType

from ._chunk_encoder import ChunkResult, ChunkTask, TextEncoder, encode_chunk, run_worker

TASKS_PER_WORKER = 2
WINDOW_PER_WORKER = 3
STOP_SECONDS = 5
_ANSWERED = "answered"
_ENDED = "ended"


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
        self.connection, child_end = context.Pipe(duplex=True)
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
        self._selector = selectors.DefaultSelector()  # every worker's pipe and process sentinel

    def __enter__(self) -> "ChunkRunner":
        if self._worker_count > 1:
            payload = pickle.dumps(self._tokenizer, protocol=pickle.HIGHEST_PROTOCOL)
            context = multiprocessing.get_context()
            for _ in range(self._worker_count):
                worker = _Worker(context, payload)
                self._workers.append(worker)
                self._selector.register(worker.connection.fileno(), selectors.EVENT_READ, (worker, _ANSWERED))
                self._selector.register(worker.process.sentinel, selectors.EVENT_READ, (worker, _ENDED))
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        workers, self._workers = self._workers, []
        self._selector.close()
        if kind is None:
            for worker in workers:
                worker.connection.send(None)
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
        if not self._workers:
            for task in tasks:
                yield encode_chunk(self._tokenizer, task)
            return
        pending = iter(tasks)
        handed = 0  # tasks sent to workers
        taken = 0  # results yielded
        early: dict[int, ChunkResult] = {}  # results that came before those of earlier tasks, by task index
        window = WINDOW_PER_WORKER * len(self._workers)
        exhausted = False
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
                    worker.connection.send(task)
                    worker.tasks.append(handed)
                    handed += 1
        return handed, False

    def _receive(self) -> Iterator[tuple[int, ChunkResult]]:
        """Waits for at least one answer; yields (task index, result) for each that came."""
        ready = [key.data for key, _ in self._selector.select()]
        answered = {worker for worker, event in ready if event == _ANSWERED}
        for worker in answered:
            try:
                answer = worker.connection.recv()
            except (EOFError, OSError):  # closed, or reset with our task unread
                raise WorkerError(f"a worker process ended unexpectedly (exit code {_exit_code(worker)})") from None
            if isinstance(answer, BaseException):
                raise WorkerError(f"a worker process failed: {answer!r}") from answer
            yield worker.tasks.popleft(), answer
        for worker, event in ready:
            # A worker may end after its last answer; it is read first, and its end seen next time.
            if event == _ENDED and worker not in answered:
                raise WorkerError(f"a worker process ended unexpectedly (exit code {_exit_code(worker)})")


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
