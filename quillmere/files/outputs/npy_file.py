"""A one-dimensional .npy file (format 1.0) written front to back while its length is unknown.

The header is written first with a placeholder length and rewritten in place once the length
is known; it always takes HEADER_BYTES, so rewriting it never moves the data. numpy is not
needed to write the file, only to read it.
"""

import struct
from typing import BinaryIO

MAGIC = b"\x93NUMPY\x01\x00"
# Magic, the 2-byte header length and the dictionary, padded with spaces and ended by "\n":
# a multiple of 64, with room for any 64-bit length.
HEADER_BYTES = 128


def npy_header(descr: str, length: int) -> bytes:
    """The format 1.0 header of a C-ordered vector of `length` items of type `descr`."""
    dictionary = "{'descr': '%s', 'fortran_order': False, 'shape': (%d,), }" % (descr, length)
    room = HEADER_BYTES - len(MAGIC) - 2
    if len(dictionary) >= room:
        raise OverflowError(f"a vector of {length} items does not fit a {HEADER_BYTES}-byte header")
    text = dictionary.ljust(room - 1) + "\n"
    return MAGIC + struct.pack("<H", room) + text.encode("latin-1")


class NpyVectorWriter:
    """Appends little-endian items to an open, seekable binary file; `finish` sets the length."""

    def __init__(self, file: BinaryIO, descr: str) -> None:
        self._file = file
        self._descr = descr
        self._item_bytes = int(descr[2:])
        self.length = 0
        file.write(npy_header(descr, 0))

    def write(self, data: bytes | bytearray | memoryview) -> None:
        """Appends whole items, given as bytes (or a view of bytes) in the file's byte order."""
        self._file.write(data)
        self.length += memoryview(data).nbytes // self._item_bytes

    def finish(self) -> None:
        """Rewrites the header with the number of items written and flushes the file."""
        self._file.seek(0)
        self._file.write(npy_header(self._descr, self.length))
        self._file.flush()
