"""The native bulk calls done one document at a time with a tokenizer's `encode`: for any
object that has only that method, and as the oracle the tests hold the native calls to.

Both return what the native calls return: `ids` (uint32 items) and `offsets` (uint64 items,
documents + 1 of them, from 0) in native byte order, `documents`, `failures` (the index and
message of each document whose encoding raised RuntimeError; it is written empty) and `stop`:
None, or where the call stopped, the documents before being complete and none after it.
"""

from __future__ import annotations

from array import array
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field


@dataclass
class Encoded:
    ids: "array[int]" = field(default_factory=lambda: array("I"))
    offsets: "array[int]" = field(default_factory=lambda: array("Q", [0]))
    failures: list[tuple[int, str]] = field(default_factory=list)
    # encode_lines: ("utf8", line index, offset in the buffer) of the first byte that is not
    # UTF-8; encode_texts: (index, exception) of the first text that has no UTF-8 form
    stop: tuple[str, int, int] | tuple[int, BaseException] | None = None

    @property
    def documents(self) -> int:
        return len(self.offsets) - 1

    def add(self, encode: Callable[[str], list[int]], text: str) -> None:
        try:
            self.ids.fromlist(encode(text))
        except RuntimeError as error:
            self.failures.append((self.documents, str(error)))
        self.offsets.append(len(self.ids))

    def has_utf8(self, text: str) -> bool:
        try:
            text.encode("utf-8")
        except UnicodeEncodeError as error:
            self.stop = (self.documents, error)
            return False
        return True


def encode_lines(encode: Callable[[str], list[int]], buffer: bytes | memoryview) -> Encoded:
    """Every "\\n"-separated line of UTF-8 `buffer` as one document (the empty piece after a
    final "\\n" is none); the first line that is not UTF-8 stops it, after the lines before."""
    encoded = Encoded()
    lines = bytes(buffer).split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    start = 0  # of the line in the buffer
    for index, line in enumerate(lines):
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError as error:
            encoded.stop = ("utf8", index, start + error.start)
            break
        encoded.add(encode, text)
        start += len(line) + 1
    return encoded


def encode_texts(encode: Callable[[str], list[int]], texts: Iterable[str]) -> Encoded:
    encoded = Encoded()
    for text in texts:
        if not encoded.has_utf8(text):
            break
        encoded.add(encode, text)
    return encoded
