"""NAME.errors.tsv: the documents that failed to encode and were written empty."""

HEADER = b"line\tmessage\n"


def errors_rows(failures: list[tuple[int, str]], first_line: int) -> bytes:
    """The rows, in UTF-8, of the documents of a chunk that failed (each its index in the
    chunk, from 0, and the message), the chunk's first document being line `first_line`."""
    messages = [message for _, message in failures]
    if _need_escapes(messages):
        messages = [escape_tsv_field(message) for message in messages]
    return "".join(f"{first_line + index}\t{message}\n"
                   for (index, _), message in zip(failures, messages)).encode()


def escape_tsv_field(text: str) -> str:
    """Backslash, tab, line feed and carriage return as \\\\, \\t, \\n and \\r."""
    return (text.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))


def _need_escapes(messages: list[str]) -> bool:
    """Whether any message holds a character to escape: four scans of all of them at once,
    where escaping each costs four calls (most messages need none)."""
    joined = "\n".join(messages)
    return joined.count("\n") != max(len(messages) - 1, 0) or "\\" in joined or "\t" in joined or "\r" in joined
