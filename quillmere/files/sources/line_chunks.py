"""Cutting a byte stream into chunks of whole lines as it is read.

A chunk holds at least `chunk_bytes` bytes (the last one may hold fewer) and ends just after
a "\\n", or at the end of the input; a line longer than a chunk grows the chunk to its end.
The bytes after the last "\\n" of a read are carried to the next chunk. A UTF-8 byte order
mark at the very start of the input is not text.
"""

from __future__ import annotations

from .byte_stream import ByteStream
from .chunks import LinesChunk

BYTE_ORDER_MARK = b"\xef\xbb\xbf"


FIRST_READ = 64 * 1024  # of an input of unknown length; each further read asks twice as much


class LineChunks:
    """`expected_bytes`, when the input's length is known (a regular file, uncompressed),
    sizes each read at once: a small file costs no chunk-sized buffer."""

    def __init__(self, stream: ByteStream, chunk_bytes: int, expected_bytes: int | None = None) -> None:
        self._stream = stream
        self._chunk_bytes = chunk_bytes
        self._expected_bytes = expected_bytes
        self._carried = b""  # the start of a line that the last chunk did not end
        self._offset = 0  # where `_carried` starts in the input's text
        self._consumed = 0  # stored bytes accounted to chunks so far
        self._read_size = FIRST_READ
        self._at_start = True
        self._ended = False

    @property
    def exhausted(self) -> bool:
        return self._ended and not self._carried

    def next_chunk(self) -> LinesChunk | None:
        """The next chunk, or None after the last."""
        if self.exhausted:
            return None
        pieces = [self._carried] if self._carried else []
        held = len(self._carried)  # `_carried` holds no "\n"
        target = held + self._chunk_bytes
        line_ended = False
        while not self._ended and (held < target or not line_ended):
            block = self._stream.read(self._next_read_size(max(target - held, self._chunk_bytes)))
            if not block:
                self._ended = True
            pieces.append(block)
            held += len(block)
            line_ended = line_ended or b"\n" in block
        data = pieces[0] if len(pieces) == 1 else b"".join(pieces)
        end = len(data) if self._ended else data.rfind(b"\n") + 1
        self._carried = data[end:]
        start = 0
        if self._at_start:
            self._at_start = False
            if data.startswith(BYTE_ORDER_MARK):
                start = len(BYTE_ORDER_MARK)
        chunk = LinesChunk(memoryview(data)[start:end], self._offset + start, self._stream.consumed - self._consumed)
        self._consumed = self._stream.consumed
        self._offset += end
        return chunk

    def _next_read_size(self, wanted: int) -> int:
        left = None if self._expected_bytes is None else self._expected_bytes - self._stream.consumed
        if left is not None and left > 0:  # then one read more sees the end
            return min(wanted, left)
        size = min(wanted, self._read_size)
        self._read_size = min(self._read_size * 2, self._chunk_bytes)
        return size
