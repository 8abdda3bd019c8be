"""What a source hands to the encoder: a run of whole documents of one input. Line numbers
are counted by the encoding, from the documents of the chunks before (counting them here
would cost a pass over every chunk, and they matter only for a failure)."""

from __future__ import annotations

from dataclasses import dataclass, field


@dataclass(frozen=True)
class LinesChunk:
    """Whole lines of UTF-8 text, one document each (the last may lack its "\\n")."""

    data: memoryview  # of bytes
    offset: int  # where `data` starts in the input's text (after decompression)
    stored_bytes: int  # input bytes taken for this chunk (compressed ones for a compressed input)


@dataclass(frozen=True)
class TextsChunk:
    """Documents given as texts (JSON Lines, Parquet)."""

    texts: list[str]
    stored_bytes: int
    # Documents that are no text, each (index in `texts`, reason): their text is "".
    rejected: list[tuple[int, str]] = field(default_factory=list)
    # A reason that ends the input after the texts given, which are complete: (index, reason).
    stop: tuple[int, str] | None = None


Chunk = LinesChunk | TextsChunk
