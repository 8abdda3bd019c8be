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


class LineChunks:
    def __init__(self, stream: ByteStream, chunk_bytes: int) -> None:
        self._stream = stream
        self._chunk_bytes = chunk_bytes
        self._carried = b""  # the start of a line that the last chunk did not end
        self._offset = 0  # where `_carried` starts in the input's text
        self._first_line = 1  # the line number of `_carried`'s line
        self._consumed = 0  # stored bytes accounted to chunks so far
        self._at_start = True
        self._ended = False

    def next_chunk(self) -> LinesChunk | None:
        """The next chunk, or None after the last."""
        if self._ended and not self._carried:
            return None
        data = bytearray(len(self._carried) + self._chunk_bytes)
        data[:len(self._carried)] = self._carried
        filled = self._fill(data, len(self._carried))
        cut = data.rfind(b"\n", 0, filled)
        while cut < 0 and not self._ended:  # a line longer than the chunk: read on to its end
            data.extend(bytes(self._chunk_bytes))
            searched = filled
            filled = self._fill(data, filled)
            cut = data.rfind(b"\n", searched, filled)
        end = filled if self._ended else cut + 1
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
