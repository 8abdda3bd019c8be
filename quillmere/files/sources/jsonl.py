"""JSON Lines: each line a JSON object whose string field KEY is the document."""

from __future__ import annotations

import json

from .chunks import LinesChunk, TextsChunk
from .utf8 import not_utf8_reason


def jsonl_texts(chunk: LinesChunk, key: str) -> TextsChunk:
    """The documents of a chunk of lines. A line that is not an object with a string field
    `key` is rejected with the reason; text that is not UTF-8 stops the input at its line,
    after the lines before it."""
    data = chunk.data
    stop = None
    try:
        text = str(data, "utf-8")
    except UnicodeDecodeError as error:
        line_start = bytes(data[:error.start]).rfind(b"\n") + 1  # a copy, on this path only
        text = str(data[:line_start], "utf-8")
        stop_line = text.count("\n")
        stop = (stop_line, not_utf8_reason(data[error.start], chunk.offset + error.start))
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    texts: list[str] = []
    rejected: list[tuple[int, str]] = []
    quoted_key = json.dumps(key, ensure_ascii=False)
    for index, line in enumerate(lines):
        document, reason = _field(line, key, quoted_key)
        if reason is not None:
            rejected.append((index, reason))
        texts.append(document)
    return TextsChunk(texts, chunk.stored_bytes, rejected, stop)


def _field(line: str, key: str, quoted_key: str) -> tuple[str, str | None]:
    try:
        value = json.loads(line)
    except json.JSONDecodeError as error:
        return "", f"not valid JSON ({error.msg} at column {error.colno})"
    if not isinstance(value, dict):
        return "", "not a JSON object"
    if key not in value:
        return "", f"no field {quoted_key}"
    document = value[key]
    if not isinstance(document, str):
        return "", f"field {quoted_key} is not a string"
    if "\\u" in line and not _is_unicode(document):
        return "", f"field {quoted_key} holds a lone surrogate escape, which is no Unicode text"
    return document, None


def _is_unicode(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True

