"""An input's bytes, read front to back: a regular file, or a stream (FIFO, pipe, device,
standard input) read as its writer gives them, decompressed where its name says so.

A stream is waited on with `poll` a little at a time, so that a run that stops (a failure,
a signal) also stops a read that waits for a writer: `cancel` makes such a read raise
ReadCancelled.
"""

from __future__ import annotations

import importlib
import io
import os
import threading
from typing import Any

from .inputs import Examined, Input

POLL_MILLISECONDS = 100


class ReadCancelled(Exception):
    """The run stopped while this read waited for a stream."""


class _Raw(io.RawIOBase):
    """Reads a file descriptor, counting the bytes taken from it."""

    def __init__(self, descriptor: int, owned: bool, stream: bool, cancel: threading.Event) -> None:
        super().__init__()
        self._descriptor = descriptor
        self._owned = owned
        self._poll = _poller(descriptor) if stream else None
        self._cancel = cancel
        self.consumed = 0

    def readable(self) -> bool:
        return True

    def read(self, size: int = -1) -> bytes:
        """Up to `size` bytes (fewer from a stream: what is there), b"" at the end; unlike
        the inherited `read`, into no zero-filled buffer."""
        if size < 0:
            return self.readall()
        self._wait_for_data()
        data = os.read(self._descriptor, size)
        self.consumed += len(data)
        return data

    def readinto(self, buffer: Any) -> int:
        data = self.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)

    def _wait_for_data(self) -> None:
        if self._poll is not None:
            while not self._poll.poll(POLL_MILLISECONDS):
                if self._cancel.is_set():
                    raise ReadCancelled

    def close(self) -> None:
        if not self.closed and self._owned:
            os.close(self._descriptor)
        super().close()


def _poller(descriptor: int) -> Any:
    try:
        import select

        poller = select.poll()
    except (ImportError, AttributeError):  # no poll (Windows): reads wait as they are
        return None
    poller.register(descriptor, select.POLLIN | select.POLLPRI)
    return poller


class ByteStream:
    """`read` of the (decompressed) bytes; `consumed`: bytes taken from the input."""

    def __init__(self, raw: _Raw, reader: Any) -> None:
        self._raw = raw
        self._reader = reader

    def read(self, size: int) -> bytes:
        """Up to `size` bytes (at least one unless the input has ended)."""
        data: bytes = self._reader.read(size)
        return data

    @property
    def consumed(self) -> int:
        return self._raw.consumed

    def close(self) -> None:
        try:
            if self._reader is not self._raw:
                self._reader.close()
        finally:
            self._raw.close()


def open_bytes(source: Input, examined: Examined, cancel: threading.Event) -> ByteStream:
    """Opens the input for reading from its start."""
    if source.is_standard_input:
        raw = _Raw(0, owned=False, stream=not examined.regular, cancel=cancel)
    else:
        # A FIFO is opened without waiting for a writer; the reads wait for one instead.
        flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | (0 if examined.regular else getattr(os, "O_NONBLOCK", 0))
        descriptor = os.open(source.path, flags)
        if not examined.regular and hasattr(os, "set_blocking"):
            os.set_blocking(descriptor, True)
        raw = _Raw(descriptor, owned=True, stream=not examined.regular, cancel=cancel)
    try:
        return ByteStream(raw, _decompressing(raw, source.compression))
    except BaseException:
        raw.close()
        raise


def _decompressing(raw: _Raw, compression: str | None) -> Any:
    if compression is None:
        return raw
    if compression == "gzip":
        import gzip

        return gzip.GzipFile(fileobj=raw, mode="rb")
    if compression == "bzip2":
        import bz2

        return bz2.BZ2File(raw, mode="rb")
    if compression == "xz":
        import lzma

        return lzma.LZMAFile(raw, mode="rb")  # type: ignore[arg-type]
    zstandard = import_zstandard()
    return zstandard.ZstdDecompressor().stream_reader(raw, read_across_frames=True, closefd=False)


def import_zstandard() -> Any:
    """The `zstandard` module, or ImportError saying how to install it."""
    try:
        return importlib.import_module("zstandard")
    except ImportError:
        raise ImportError("reading .zst inputs needs the zstandard package: "
                          "pip install 'quillmere[zstd]'") from None


def read_errors() -> tuple[type[BaseException], ...]:
    """What reading a (compressed) input raises when its bytes cannot be had or decoded."""
    import lzma
    import zlib

    errors: list[type[BaseException]] = [OSError, EOFError, zlib.error, lzma.LZMAError]
    try:
        errors.append(importlib.import_module("zstandard").ZstdError)
    except ImportError:
        pass
    return tuple(errors)
