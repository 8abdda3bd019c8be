"""The vocabulary of a definition, read by the native loader's own reader, and decoding."""

from .decoding import decode, decode_bytes
from .vocabulary import Vocabulary

__all__ = ["Vocabulary", "decode", "decode_bytes"]
