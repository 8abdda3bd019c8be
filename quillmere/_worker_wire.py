"""The messages between the parent and a worker process, on a socket pair: each is an
8-byte little-endian length and that many bytes.

Tasks (and None, which stops a worker) are pickled. A result travels as raw bytes after a
small pickled head, so that the parent copies its ids once on the way in and once into the
output file; a pickle or a multiprocessing connection would copy them several times more.
"""

import pickle
import socket
import struct

from ._chunk_encoder import ChunkResult

_LENGTH = struct.Struct("<Q")
_RESULT_SIZES = struct.Struct("<QQQ")  # bytes of the pickled head, of the ids, of the lengths


def object_message(value: object) -> bytes:
    data = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    return _LENGTH.pack(len(data)) + data


def receive_object(connection: socket.socket) -> object:
    return pickle.loads(receive_message(connection))


def result_message(result: ChunkResult) -> bytes:
    head = pickle.dumps((result.documents, result.skipped, result.failure), protocol=pickle.HIGHEST_PROTOCOL)
    return _result_parts(head, result.ids, result.lengths)


def failure_message(error: BaseException) -> bytes:
    """An exception in place of a result (its repr, if it cannot be pickled)."""
    try:
        head = pickle.dumps(error, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception:
        head = pickle.dumps(RuntimeError(repr(error)), protocol=pickle.HIGHEST_PROTOCOL)
    return _result_parts(head, b"", b"")


def read_result(message: bytearray) -> ChunkResult | BaseException:
    """The ChunkResult of a result_message (its ids and lengths are views into the message),
    or the exception of a failure_message."""
    head_size, ids_size, lengths_size = _RESULT_SIZES.unpack_from(message)
    view = memoryview(message)
    start = _RESULT_SIZES.size
    head = pickle.loads(view[start:start + head_size])
    if isinstance(head, BaseException):
        return head
    documents, skipped, failure = head
    start += head_size
    ids = view[start:start + ids_size]
    lengths = view[start + ids_size:start + ids_size + lengths_size]
    return ChunkResult(ids, lengths, documents, skipped, failure)


def receive_message(connection: socket.socket) -> bytearray:
    """The next message; EOFError when the other end has closed."""
    (size,) = _LENGTH.unpack(_receive_exactly(connection, _LENGTH.size))
    return _receive_exactly(connection, size)


def _result_parts(head: bytes, ids: bytes | memoryview, lengths: bytes | memoryview) -> bytes:
    sizes = _RESULT_SIZES.pack(len(head), len(ids), len(lengths))
    total = len(sizes) + len(head) + len(ids) + len(lengths)
    return b"".join([_LENGTH.pack(total), sizes, head, ids, lengths])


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
