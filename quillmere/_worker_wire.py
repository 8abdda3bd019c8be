"""The messages between the parent and a worker process, on a socket pair: each is an
8-byte little-endian length and that many bytes.

The parent sends pickled objects: a ChunkTask; the place in its input of the oldest chunk
the worker holds (ids and lines before it, a pair of ints); or None to stop. A worker answers
a task with a Done (the chunk's counts) and a place with the chunk's ids and document end
offsets, raw bytes after a small pickled head (which holds the rows of the errors list), so
that the parent copies them once on the way in and once into the output files; a pickle or a
multiprocessing connection would copy them several times more.
"""

import pickle
import socket
import struct
from typing import NamedTuple

from ._chunk_encoder import ChunkResult, Failure, PlacedChunk

_LENGTH = struct.Struct("<Q")
_SIZES = struct.Struct("<QQQ")  # bytes of an answer's pickled head, of its ids, of its ends
_DONE = "done"
# An answer as the pieces to send one after the other: the ids are not copied into one buffer.
Message = list[bytes | memoryview]
_DATA = "data"


class Done(NamedTuple):
    """A worker has encoded a chunk and holds its result until told the ids before it."""

    documents: int
    ids: int
    skipped: int
    failure: Failure | None


def object_message(value: object) -> bytes:
    data = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    return _LENGTH.pack(len(data)) + data


def receive_object(connection: socket.socket) -> object:
    return pickle.loads(receive_message(connection))


def done_message(result: ChunkResult) -> Message:
    """What the parent needs to place a chunk: its counts and failure."""
    head = (_DONE, result.documents, len(result.ids) // 4, len(result.skipped), result.failure)
    return _message(pickle.dumps(head, protocol=pickle.HIGHEST_PROTOCOL), b"", b"")


def data_message(placed: PlacedChunk) -> Message:
    head = (_DATA, placed.skipped_rows)
    return _message(pickle.dumps(head, protocol=pickle.HIGHEST_PROTOCOL), placed.ids, placed.ends)


def failure_message(error: BaseException) -> Message:
    """An exception in place of an answer (its repr, if it cannot be pickled)."""
    try:
        head = pickle.dumps(error, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception:
        head = pickle.dumps(RuntimeError(repr(error)), protocol=pickle.HIGHEST_PROTOCOL)
    return _message(head, b"", b"")


def read_answer(message: bytearray) -> Done | tuple[memoryview, memoryview, bytes] | BaseException:
    """A worker's answer: the Done of a done_message, the ids, ends (views into the message)
    and errors list rows of a data_message, or the exception of a failure_message."""
    head_size, ids_size, ends_size = _SIZES.unpack_from(message)
    view = memoryview(message)
    start = _SIZES.size
    head = pickle.loads(view[start:start + head_size])
    if isinstance(head, BaseException):
        return head
    if head[0] == _DONE:
        return Done(*head[1:])
    start += head_size
    return view[start:start + ids_size], view[start + ids_size:start + ids_size + ends_size], head[1]


def receive_message(connection: socket.socket) -> bytearray:
    """The next message; EOFError when the other end has closed."""
    (size,) = _LENGTH.unpack(_receive_exactly(connection, _LENGTH.size))
    return _receive_exactly(connection, size)


def _message(head: bytes, ids: bytes | memoryview, ends: bytes | memoryview) -> Message:
    sizes = _SIZES.pack(len(head), len(ids), len(ends))
    total = len(sizes) + len(head) + len(ids) + len(ends)
    return [_LENGTH.pack(total) + sizes + head, ids, ends]


def _receive_exactly(connection: socket.socket, size: int) -> bytearray:
    buffer = bytearray(size)
    view = memoryview(buffer)
    received = 0
    while received < size:
        count = connection.recv_into(view[received:])
        if count == 0:
            raise EOFError("the other end of the connection closed")
        received += count
    return buffer
