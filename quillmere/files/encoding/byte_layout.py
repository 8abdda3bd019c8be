"""The native vectors laid out as the output files hold them: little-endian, the offsets of a
chunk moved past the ids before it, ids narrowed to 16 bits.

Each step has two variants behind one name: with numpy (the module is given, or None), a pass
in C over the whole buffer; without, the plain loop of the standard library (several times
slower on the offsets, which the writing thread computes while the next chunk is encoded).
Both give the same bytes; the tests hold each to the other. Importing numpy takes a tenth of a
second or more, which pays only on large inputs.
"""

from __future__ import annotations

import importlib
import sys
from array import array
from typing import Any


def import_numpy() -> Any:
    """numpy, or None where it is not installed."""
    try:
        return importlib.import_module("numpy")
    except ImportError:
        return None


def little_endian(vector: memoryview, typecode: str) -> memoryview:
    """The bytes of a native-order vector of `typecode` items, in little-endian order."""
    if sys.byteorder == "little":
        return vector.cast("B")
    return memoryview(_swapped(vector.cast("B"), typecode)).cast("B")


def shifted_offsets(offsets: memoryview, by: int, numpy: Any) -> memoryview:
    """Little-endian uint64 items (as bytes), each plus `by` (none may pass 2**64 - 1)."""
    if by == 0:
        return offsets
    return shifted_offsets_plain(offsets, by) if numpy is None else shifted_offsets_numpy(offsets, by, numpy)


def narrowed_to_uint16(ids: memoryview, numpy: Any) -> memoryview:
    """Little-endian uint32 items (as bytes), all below 65,536, as little-endian uint16 items;
    OverflowError for a larger one (the vocabulary is checked before any work: this guards
    against cutting an id short unseen)."""
    zeros = bytes(len(ids) // 4)
    if ids[2::4].tobytes() != zeros or ids[3::4].tobytes() != zeros:  # the high bytes of every item
        raise OverflowError("an id above 65535 cannot be written as uint16")
    return narrowed_to_uint16_plain(ids) if numpy is None else narrowed_to_uint16_numpy(ids, numpy)


def shifted_offsets_numpy(offsets: memoryview, by: int, numpy: Any) -> memoryview:
    view: memoryview = (numpy.frombuffer(offsets, dtype="<u8") + numpy.uint64(by)).data.cast("B")
    return view


def shifted_offsets_plain(offsets: memoryview, by: int) -> memoryview:
    items = array("Q", offsets.tobytes())
    if sys.byteorder != "little":
        items.byteswap()
    shifted = array("Q", map(by.__add__, items))
    if sys.byteorder != "little":
        shifted.byteswap()
    return memoryview(shifted).cast("B")


def narrowed_to_uint16_numpy(ids: memoryview, numpy: Any) -> memoryview:
    view: memoryview = numpy.frombuffer(ids, dtype="<u4").astype("<u2").data.cast("B")
    return view


def narrowed_to_uint16_plain(ids: memoryview) -> memoryview:
    narrow = bytearray(len(ids) // 2)  # the low two bytes of every four
    narrow[0::2] = ids[0::4]
    narrow[1::2] = ids[1::4]
    return memoryview(narrow)


def _swapped(data: memoryview, typecode: str) -> "array[int]":
    items = array(typecode, data.tobytes())
    items.byteswap()
    return items
