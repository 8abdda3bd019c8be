"""The byte-level stand-ins: the 256 printable characters in which a byte-level BPE vocabulary
writes the bytes of its tokens, one character for each byte.

The mapping is the well-known public one, written here from its definition: every byte that is
a printable Latin-1 character other than the space and the soft hyphen (0x21-0x7E, 0xA1-0xAC,
0xAE-0xFF) stands for itself, as the character of the same number; the other 68 bytes
(0x00-0x20, 0x7F-0xA0 and 0xAD), taken in increasing order, stand as U+0100, U+0101, ...,
U+0143. So the space is "Ġ" (U+0120) and the line feed "Ċ" (U+010A).
"""

from __future__ import annotations

import codecs
import re


def _stand_ins() -> str:
    themselves = {*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)}
    others = iter(range(0x100, 0x200))
    return "".join(chr(byte) if byte in themselves else chr(next(others)) for byte in range(256))


STAND_INS = _stand_ins()
"""`STAND_INS[b]` is the character that stands for the byte `b`."""

# The stand-ins as a character map, the table of a one-byte codec: encoding with it turns each
# stand-in into its byte, in C.
_ENCODING_MAP = codecs.charmap_build(STAND_INS)
_ONLY_STAND_INS = re.compile(f"[{re.escape(STAND_INS)}]*")


def bytes_of(text: str) -> bytes:
    """The bytes that a text written in stand-ins stands for (every character a stand-in)."""
    return codecs.charmap_encode(text, "strict", _ENCODING_MAP)[0]


def written_in_stand_ins(tokens: list[str]) -> bool:
    """Whether the tokens hold every stand-in as a token of its own and no other character:
    the mark of a byte-level vocabulary, which has a token for every byte and writes every
    token in stand-ins."""
    single = {token for token in tokens if len(token) == 1}
    return single.issuperset(STAND_INS) and _ONLY_STAND_INS.fullmatch("".join(tokens)) is not None
