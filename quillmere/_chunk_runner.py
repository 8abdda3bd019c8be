"""Running chunk tasks in this process or in worker processes, results in task order.

Each worker process has a socket pair of its own and works through the tasks sent to it in
order, at most TASKS_PER_WORKER at a time (the next one waits in the socket while it works).
A worker answers a task with the chunk's counts (a Done) and keeps the result; once the
Dones of all earlier chunks are in, the parent knows the chunk's place in its input (the
ids and lines before it) and sends it, and the worker answers with the ids, the documents'
end offsets and the rows of the errors list, so that working out offsets and rows costs the
parent nothing. Results are yielded in
task order; no more than WINDOW_PER_WORKER tasks per worker are out and not yet yielded, so
the parent holds a bounded window of results however many chunks there are. The parent has
no threads: a worker that dies or fails is seen at once (its end of the socket closes), and
leaving the `with` block on any exception (including KeyboardInterrupt) terminates every
worker.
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

from ._chunk_encoder import ChunkTask, PlacedChunk, TextEncoder, encode_chunk, place
from ._worker_process import run_worker
from ._worker_wire import Done, object_message, read_answer, receive_message

TASKS_PER_WORKER = 2
# A chunk's data mostly comes once its worker has encoded the next chunk: room for that, and
# slack for chunks that take longer than others (measured: 4 loses a tenth on 15 workers).
WINDOW_PER_WORKER = 8
STOP_SECONDS = 5
SOCKET_BUFFER_BYTES = 4 * 1024 * 1024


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
        # Room for a whole result, where the system allows it: the worker hands it over and
        # goes on, instead of waiting for the parent to read it piece by piece.
        for end in (self.connection, child_end):
            with contextlib.suppress(OSError):
                end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER_BYTES)
                end.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER_BYTES)
        self.process = context.Process(target=run_worker, args=(child_end, tokenizer_payload),
                                       daemon=True, name="quillmere-encode")
        with _signals_blocked():  # the new process starts with SIGINT and SIGTERM blocked
            self.process.start()
        child_end.close()
        self.encoding: deque[int] = deque()  # tasks sent, their Done not yet in, in order
        self.placing: deque[int] = deque()  # tasks whose place was sent, their data not yet in


class _Placement:
    """Turns Dones, taken in task order, into each chunk's place in its input: the ids before
    it and the line number of its first line."""

    def __init__(self) -> None:
        self.next = 0  # the task whose Done is placed next
        self._ids_before = 0  # ids of the current input before that task
        self._first_line = 1

    def place_of(self, task: ChunkTask, done: Done) -> tuple[int, int]:
        if task.start == 0:  # the first chunk of an input
            self._ids_before, self._first_line = 0, 1
        place = self._ids_before, self._first_line
        self._ids_before += done.ids
        self._first_line += done.documents
        self.next += 1
        return place


class ChunkRunner:
    def __init__(self, tokenizer: TextEncoder, workers: int) -> None:
        self._tokenizer = tokenizer
        self._worker_count = workers
        self._workers: list[_Worker] = []
        self._selector = selectors.DefaultSelector()  # every worker's socket
        self._sent: dict[int, ChunkTask] = {}  # tasks sent and not yet placed, by index
        self._dones: dict[int, tuple[_Worker, Done]] = {}  # Dones that came before earlier ones
        self._waiting: dict[int, Done] = {}  # Dones of the chunks whose data is on its way
        self._ready: dict[int, PlacedChunk] = {}  # placed results, and failures, not yet yielded
        self._placement = _Placement()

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
            worker.process.join(STOP_SECONDS)
            if worker.process.is_alive():  # a worker that somehow outlives SIGTERM
                worker.process.kill()
                worker.process.join()
            worker.connection.close()

    def results(self, tasks: Iterable[ChunkTask]) -> Iterator[PlacedChunk]:
        """The PlacedChunk of every task, in the order of `tasks`; a chunk's offsets count
        from the start of its input (a task whose chunk starts at 0 begins an input)."""
        if self._worker_count == 1:
            for task in tasks:
                result = encode_chunk(self._tokenizer, task)
                done = Done(result.documents, len(result.ids) // 4, len(result.skipped), result.failure)
                yield place(result, *self._placement.place_of(task, done))
            return
        pending = iter(tasks)
        window = WINDOW_PER_WORKER * self._worker_count
        handed = taken = 0  # tasks sent, results yielded
        exhausted = False
        payload = pickle.dumps(self._tokenizer, protocol=pickle.HIGHEST_PROTOCOL)
        for _ in range(self._worker_count):  # each worker gets a task as soon as it is there
            self._start_worker(payload)
            if not exhausted:
                handed, exhausted = self._hand_out(pending, handed, window)
        while True:
            if not exhausted:
                handed, exhausted = self._hand_out(pending, handed, taken + window)
            if taken in self._ready:
                yield self._ready.pop(taken)
                taken += 1
            elif exhausted and taken == handed:
                return
            else:
                self._take_answers()
                self._place_in_order()

    def _start_worker(self, payload: bytes) -> None:
        worker = _Worker(multiprocessing.get_context(), payload)
        self._workers.append(worker)
        self._selector.register(worker.connection, selectors.EVENT_READ, worker)

    def _hand_out(self, tasks: Iterator[ChunkTask], handed: int, limit: int) -> tuple[int, bool]:
        """Sends tasks in order, a round at a time, to the workers with room, while fewer
        than `limit` were sent; returns the number sent so far and whether `tasks` ran out."""
        for depth in range(1, TASKS_PER_WORKER + 1):
            for worker in self._workers:
                if len(worker.encoding) < depth and handed < limit:
                    task = next(tasks, None)
                    if task is None:
                        return handed, True
                    _send(worker, task)
                    worker.encoding.append(handed)
                    self._sent[handed] = task
                    handed += 1
        return handed, False

    def _take_answers(self) -> None:
        """Waits for at least one answer and files each that came: a Done until its turn to
        be placed, placed data as ready."""
        for key, _ in self._selector.select():
            worker: _Worker = key.data
            try:
                answer = read_answer(receive_message(worker.connection))
            except (EOFError, OSError):  # the worker ended, or reset the socket with a task unread
                raise _ended(worker) from None
            if isinstance(answer, BaseException):
                raise WorkerError(f"a worker process failed: {answer!r}") from answer
            if isinstance(answer, Done):
                self._dones[worker.encoding.popleft()] = (worker, answer)
            else:
                index = worker.placing.popleft()
                done = self._waiting.pop(index)
                ids, ends, skipped_rows = answer
                self._ready[index] = PlacedChunk(ids, ends, done.documents, done.skipped, skipped_rows)
                del self._sent[index]

    def _place_in_order(self) -> None:
        """Tells the worker of each chunk whose Done and all earlier ones are in the chunk's
        place in its input; a failure is ready as it is."""
        while self._placement.next in self._dones:
            index = self._placement.next
            worker, done = self._dones.pop(index)
            place = self._placement.place_of(self._sent[index], done)
            if done.failure is not None:
                self._ready[index] = PlacedChunk(b"", b"", 0, 0, b"", done.failure)
                del self._sent[index]
            else:
                _send(worker, place)
                worker.placing.append(index)
                self._waiting[index] = done


def _send(worker: _Worker, value: object) -> None:
    try:
        worker.connection.sendall(object_message(value))
    except OSError:  # the worker ended: its end of the socket is closed
        raise _ended(worker) from None


def _ended(worker: _Worker) -> WorkerError:
    worker.process.join(STOP_SECONDS)
    return WorkerError(f"a worker process ended unexpectedly (exit code {worker.process.exitcode})")


@contextlib.contextmanager
def _signals_blocked() -> Iterator[None]:
    """Blocks SIGINT and SIGTERM in this thread for the block: a process started meanwhile
    inherits the mask, so it cannot be interrupted before it sets its own handlers; a signal
    sent to this process meanwhile stays pending and arrives when the block ends."""
    if not hasattr(signal, "pthread_sigmask") or threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
