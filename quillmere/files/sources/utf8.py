"""The failure of text that is not UTF-8, told as the file encoder always told it."""


def not_utf8_reason(byte: int, offset: int) -> str:
    """`byte` is the first byte that is not UTF-8, at `offset` in the input's text."""
    return f"not valid UTF-8 (byte 0x{byte:02x} at offset {offset})"
