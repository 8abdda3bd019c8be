"""NAME.errors.tsv: the documents that failed to encode and were written empty."""

HEADER = b"line\tmessage\n"


def errors_rows(failures: list[tuple[int, str]], first_line: int) -> bytes:
    """The rows, in UTF-8, of the documents of a chunk that failed (each its index in the
    chunk, from 0, and the message), the chunk's first document being line `first_line`."""
    return "".join(f"{first_line + index}\t{escape_tsv_field(message)}\n" for index, message in failures).encode()


def escape_tsv_field(text: str) -> str:
    """Backslash, tab, line feed and carriage return as \\\\, \\t, \\n and \\r."""
    return (text.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))
