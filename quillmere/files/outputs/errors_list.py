"""NAME.errors.tsv: the documents that failed to encode and were written empty."""

HEADER = b"line\tmessage\n"


def errors_rows(failures: list[tuple[int, str]], first_line: int) -> bytes:
    """The rows, in UTF-8, of the documents of a chunk that failed (each its index in the
    chunk, from 0, and the message), the chunk's first document being line `first_line`.

    Most messages need no escape: the rows are made as they stand and made again with escapes
    only when the whole text shows a character to escape (four scans of it cost far less than
    four calls per message).
    """
    rows = "".join([f"{first_line + index}\t{message}\n" for index, message in failures])
    if rows.count("\t") != len(failures) or rows.count("\n") != len(failures) or "\\" in rows or "\r" in rows:
        rows = "".join([f"{first_line + index}\t{escape_tsv_field(message)}\n" for index, message in failures])
    return rows.encode()


def escape_tsv_field(text: str) -> str:
    """Backslash, tab, line feed and carriage return as \\\\, \\t, \\n and \\r."""
    return (text.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))
