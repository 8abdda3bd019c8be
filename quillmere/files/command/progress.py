"""A one-line progress bar for a terminal: share done, bytes, throughput and time left (bytes
and throughput alone when the total is not known, as for a stream)."""

import os
import shutil
import time
from typing import Callable, TextIO

REDRAW_SECONDS = 0.1


class ProgressBar:
    """A `progress(bytes_done, bytes_total)` callback (bytes_total may be None) that redraws
    one line of `stream` at most every REDRAW_SECONDS (and always at the end of a known
    total); `close` ends the line."""

    def __init__(self, stream: TextIO, clock: Callable[[], float] = time.monotonic) -> None:
        self._stream = stream
        self._clock = clock
        self._started = clock()
        self._drawn_at: float | None = None
        self._drew = False

    def __call__(self, done: int, total: int | None) -> None:
        now = self._clock()
        finished = total is not None and done >= total
        if not finished and self._drawn_at is not None and now - self._drawn_at < REDRAW_SECONDS:
            return
        self._drawn_at = now
        width = _columns_of(self._stream)
        self._stream.write("\r" + render_line(done, total, now - self._started, width) + "\x1b[K")
        self._stream.flush()
        self._drew = True

    def close(self) -> None:
        if self._drew:
            self._stream.write("\n")
            self._stream.flush()


def render_line(done: int, total: int | None, seconds: float, width: int) -> str:
    """E.g. ` 42% [########            ] 84.0/200.0 MB  61.2 MB/s  0:02 left`, or without a
    total `84.0 MB  61.2 MB/s  0:01`, cut to `width`."""
    rate = done / seconds if seconds > 0 else 0.0
    if total is None:
        return f"{done / 1e6:.1f} MB  {rate / 1e6:.1f} MB/s  {_clock_text(seconds)}"[: max(1, width - 1)]
    share = done / total if total else 1.0
    if done >= total:
        left = f"{_clock_text(seconds)} total"
    elif rate > 0:
        left = f"{_clock_text((total - done) / rate)} left"
    else:
        left = "--:-- left"
    figures = f"{done / 1e6:.1f}/{total / 1e6:.1f} MB  {rate / 1e6:.1f} MB/s  {left}"
    bar_width = max(0, min(40, width - len(figures) - 10))
    filled = int(share * bar_width)
    bar = f" [{'#' * filled}{' ' * (bar_width - filled)}]" if bar_width >= 10 else ""
    return f"{share * 100:3.0f}%{bar} {figures}"[: max(1, width - 1)]


def _columns_of(stream: TextIO) -> int:
    """The width of the stream's terminal; a terminal that tells none is taken as 80 wide."""
    try:
        columns = os.get_terminal_size(stream.fileno()).columns
    except (AttributeError, OSError, ValueError):
        columns = 0
    return columns if columns > 0 else shutil.get_terminal_size().columns


def _clock_text(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{seconds:02d}" if hours else f"{minutes}:{seconds:02d}"
