"""The main function of a worker process."""

import os
import pickle
import select
import signal
import socket
from collections import deque

from ._chunk_encoder import ChunkResult, ChunkTask, TextEncoder, encode_chunk, place
from ._worker_wire import Message, data_message, done_message, failure_message, receive_object

# How often a worker waiting to receive or send looks whether its parent is still there: a
# parent killed outright cannot say so, and its end of the worker's socket may stay open in
# other workers (a forked worker inherits the parent's ends of the sockets of those before).
PARENT_CHECK_SECONDS = 1.0

ParentMessage = ChunkTask | tuple[int, int] | None


def run_worker(connection: socket.socket, tokenizer_payload: bytes) -> None:
    """Builds the tokenizer once, then answers each message until it receives None or the
    parent is gone: a task with a Done once encoded, keeping the result; a place (for the
    oldest result kept, the ids of the input before it and the number of its first line) with
    that result, placed. An exception is sent back in place of an answer and ends the worker."""
    # Interruption is the parent's business; termination (by the parent) ends the worker
    # whatever handler the parent had set.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})
    parent = os.getppid()
    try:
        tokenizer: TextEncoder = pickle.loads(tokenizer_payload)
        kept: deque[ChunkResult] = deque()
        tasks: deque[ParentMessage] = deque()  # tasks (and the stop) read ahead
        while True:
            message = tasks.popleft() if tasks else _receive(connection, parent)
            if message is None:
                return
            if isinstance(message, tuple):
                _send(connection, data_message(place(kept.popleft(), *message)), parent)
                continue
            result = encode_chunk(tokenizer, message)
            if result.failure is None:  # a failure ends the job: it is never placed
                kept.append(result)
            _send(connection, done_message(result), parent)
            # Place what the parent asked for meanwhile before the next task: it waits for it.
            while _readable(connection):
                ahead = _receive(connection, parent)
                if isinstance(ahead, tuple):
                    _send(connection, data_message(place(kept.popleft(), *ahead)), parent)
                else:
                    tasks.append(ahead)
    except (EOFError, ConnectionError):  # the parent is gone
        pass
    except BaseException as error:  # noqa: BLE001 - every failure goes back to the parent
        _send(connection, failure_message(error), parent)
    finally:
        connection.close()


def _readable(connection: socket.socket) -> bool:
    return bool(select.select([connection], [], [], 0)[0])


def _receive(connection: socket.socket, parent: int) -> ParentMessage:
    connection.settimeout(PARENT_CHECK_SECONDS)
    while True:
        try:
            connection.recv(1, socket.MSG_PEEK)  # a message's first byte, or the end (b"")
            break
        except TimeoutError:
            _check_parent(parent)
    connection.settimeout(None)  # a message from the parent comes whole: read the rest of it
    message = receive_object(connection)
    assert message is None or isinstance(message, (ChunkTask, tuple))
    return message


def _send(connection: socket.socket, message: Message, parent: int) -> None:
    connection.settimeout(PARENT_CHECK_SECONDS)
    for piece in message:
        view = memoryview(piece).cast("B")
        sent = 0
        while sent < len(view):
            try:
                sent += connection.send(view[sent:])
            except TimeoutError:
                _check_parent(parent)


def _check_parent(parent: int) -> None:
    if os.getppid() != parent:
        raise EOFError("the parent process is gone")
