"""The main function of a worker process."""

import os
import pickle
import signal
import socket

from ._chunk_encoder import ChunkTask, TextEncoder, encode_chunk
from ._worker_wire import failure_message, receive_object, result_message

# How often a worker waiting to receive or send looks whether its parent is still there: a
# parent killed outright cannot say so, and its end of the worker's socket may stay open in
# other workers (a forked worker inherits the parent's ends of the sockets of those before).
PARENT_CHECK_SECONDS = 1.0


def run_worker(connection: socket.socket, tokenizer_payload: bytes) -> None:
    """Builds the tokenizer once, then answers each task received with its ChunkResult until
    it receives None or the parent is gone. Interruption is the parent's business. An
    exception is sent back in place of a result and ends the worker."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    parent = os.getppid()
    try:
        tokenizer: TextEncoder = pickle.loads(tokenizer_payload)
        while (task := _next_task(connection, parent)) is not None:
            _send_to_parent(connection, result_message(encode_chunk(tokenizer, task)), parent)
    except (EOFError, ConnectionError):  # the parent is gone
        pass
    except BaseException as error:  # noqa: BLE001 - every failure goes back to the parent
        _send_to_parent(connection, failure_message(error), parent)
    finally:
        connection.close()


def _next_task(connection: socket.socket, parent: int) -> ChunkTask | None:
    connection.settimeout(PARENT_CHECK_SECONDS)
    while True:
        try:
            connection.recv(1, socket.MSG_PEEK)  # a task's first byte, or the end (b"")
            break
        except TimeoutError:
            _check_parent(parent)
    connection.settimeout(None)  # a task comes whole: read the rest of it
    task = receive_object(connection)
    assert task is None or isinstance(task, ChunkTask)
    return task


def _send_to_parent(connection: socket.socket, message: bytes, parent: int) -> None:
    connection.settimeout(PARENT_CHECK_SECONDS)
    view = memoryview(message)
    sent = 0
    while sent < len(view):
        try:
            sent += connection.send(view[sent:])
        except TimeoutError:
            _check_parent(parent)


def _check_parent(parent: int) -> None:
    if os.getppid() != parent:
        raise EOFError("the parent process is gone")
