"""The main function of a worker process."""

import os
import pickle
import signal
import socket

from ._chunk_encoder import ChunkTask, TextEncoder, encode_chunk
from ._worker_wire import receive_object, send_failure, send_result

# How often a worker waiting for a task looks whether its parent is still there: a parent
# killed outright cannot tell it, and another worker may hold the parent's end of its socket.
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
            send_result(connection, encode_chunk(tokenizer, task))
    except (EOFError, ConnectionError):  # the parent is gone
        pass
    except BaseException as error:  # noqa: BLE001 - every failure goes back to the parent
        send_failure(connection, error)
    finally:
        connection.close()


def _next_task(connection: socket.socket, parent: int) -> ChunkTask | None:
    connection.settimeout(PARENT_CHECK_SECONDS)
    try:
        while True:
            try:
                # Wait for a task's first byte, then read the whole of it.
                connection.recv(1, socket.MSG_PEEK)
                break
            except TimeoutError:
                if os.getppid() != parent:
                    raise EOFError("the parent process is gone") from None
    finally:
        connection.settimeout(None)
    task = receive_object(connection)
    assert task is None or isinstance(task, ChunkTask)
    return task
