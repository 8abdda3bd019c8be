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


FIRST_ROOM = 64 * 1024  # read room for a chunk of unknown length; it doubles as reads fill it


class LineChunks:
    """`expected_bytes`, when the input's length is known (a regular file, uncompressed),
    sizes each chunk's buffer at once: a small file costs no chunk-sized buffer."""

    def __init__(self, stream: ByteStream, chunk_bytes: int, expected_bytes: int | None = None) -> None:
        self._stream = stream
        self._chunk_bytes = chunk_bytes
        self._expected_bytes = expected_bytes
        self._carried = b""  # the start of a line that the last chunk did not end
        self._offset = 0  # where `_carried` starts in the input's text
        self._first_line = 1  # the line number of `_carried`'s line
        self._consumed = 0  # stored bytes accounted to chunks so far
        self._at_start = True
        self._ended = False

    @property
    def exhausted(self) -> bool:
        return self._ended and not self._carried

    def next_chunk(self) -> LinesChunk | None:
        """The next chunk, or None after the last."""
        if self.exhausted:
            return None
        carried = len(self._carried)
        target = carried + self._chunk_bytes
        data = bytearray(carried + self._first_room())
        data[:carried] = self._carried
        filled = carried
        while True:
            filled = self._fill(data, filled)
            if self._ended:
                end = filled
                break
            cut = data.rfind(b"\n", 0, filled) if filled >= target else -1
            if cut >= 0:
                end = cut + 1
                break
            # Double the room, up to the chunk's size, and past it until a line ends.
            data.extend(bytes(len(data) if filled >= target else min(len(data), target - len(data))))
        self._carried = bytes(data[end:filled])
        del data[end:]
        start = 0
        if self._at_start:
            self._at_start = False
            if data.startswith(BYTE_ORDER_MARK):
                start = len(BYTE_ORDER_MARK)
        chunk = LinesChunk(memoryview(data)[start:], self._first_line, self._offset + start,
                           self._stream.consumed - self._consumed)
        self._consumed = self._stream.consumed
        self._offset += end
        self._first_line += data.count(b"\n", start) + (0 if end == start or data.endswith(b"\n") else 1)
        return chunk

    def _first_room(self) -> int:
        if self._expected_bytes is None:
            return min(FIRST_ROOM, self._chunk_bytes)
        # One byte more than is left, so that the same reads see the end.
        return min(self._chunk_bytes, max(0, self._expected_bytes - self._stream.consumed) + 1)

    def _fill(self, data: bytearray, filled: int) -> int:
        """Reads into `data` from `filled` until it is full or the input ends; returns the
        number of bytes of `data` now filled."""
        with memoryview(data) as view:
            while filled < len(data):
                count = self._stream.readinto(view[filled:])
                if not count:
                    self._ended = True
                    break
                filled += count
        return filled
