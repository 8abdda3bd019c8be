"""Turning ids back into text, as far as the ids allow.

- WordPiece: a piece that begins with the continuing prefix joins the piece before it without
  the prefix; every other piece is separated from the one before it by one space (the first
  piece stands as it is). With an empty prefix every piece joins the one before it.
- BPE and Unigram: the token texts one after the other as they stand, so the decoded text of a
  word's ids is the word itself whenever it encodes without an unknown token (byte-level
  vocabularies included: encoding matches their texts character for character). Their ids keep
  no trace of the whitespace between words. In a vocabulary that marks the start of a word
  with U+2581, every marker becomes a space and a leading space is dropped.
- Bytes, for byte-level BPE vocabularies: each token's stand-ins turned back into the bytes
  they stand for, as the vocabulary's own model writes text.
"""

from __future__ import annotations

from collections.abc import Iterable

from .byte_level import bytes_of
from .vocabulary import WORD_START_MARKER, Vocabulary


def decode(vocabulary: Vocabulary, ids: Iterable[int]) -> str:
    texts = vocabulary.texts_of(ids)
    if vocabulary.model_type == "WordPiece":
        return _joined_pieces(texts, vocabulary.continuing_prefix)
    text = "".join(texts)
    if vocabulary.marks_word_starts:
        text = text.replace(WORD_START_MARKER, " ")
        if text.startswith(" "):
            text = text[1:]
    return text


def decode_bytes(vocabulary: Vocabulary, ids: Iterable[int], path: str) -> bytes:
    if not vocabulary.byte_level:
        raise ValueError(
            f"decode_bytes needs a byte-level BPE vocabulary (every token written in the 256 "
            f"stand-ins of bytes); the {vocabulary.model_type} vocabulary of `{path}` is not one"
        )
    return bytes_of("".join(vocabulary.texts_of(ids)))


def _joined_pieces(pieces: list[str], prefix: str) -> str:
    parts = pieces[:1]
    cut = len(prefix)
    for piece in pieces[1:]:
        parts.append(piece[cut:] if piece.startswith(prefix) else " " + piece)
    return "".join(parts)
