"""A definition's vocabulary as the native loader reads it: its entries in the order in which
their texts first appear in `"vocab"`, each with the last id given to its text (a repeated key
keeps its last id), looked up by text and by id.

It holds one `str` per entry and, in arrays that the native listing makes, the entries' ids and
their order by text, so that a text is found by bisection: a dict from text to id would hold
an `int` object per entry and its own table as well, nearly doubling the memory the texts take."""

from __future__ import annotations

import operator
from bisect import bisect_left
from collections.abc import Iterable
from dataclasses import dataclass
from itertools import repeat

from .._native import vocabulary_listing
from .byte_level import written_in_stand_ins

WORD_START_MARKER = "\u2581"
# A BPE or Unigram vocabulary marks the start of a word with U+2581 when at least this share
# of its entries begin with it. Vocabularies trained that way have a marker on a third to a
# half of their entries; one trained on words alone has it on a handful (the lone marker, a
# few pieces of text that held it).
MARKED_SHARE = 0.1


@dataclass(frozen=True, slots=True, eq=False)
class Vocabulary:
    model_type: str  # "BPE", "WordPiece" or "Unigram"
    continuing_prefix: str  # WordPiece's: "##" when the definition gives none (absent or null)
    size: int  # distinct ids
    byte_level: bool  # BPE, every byte a token of its own and every token written in stand-ins
    marks_word_starts: bool  # BPE or Unigram, U+2581 at the start of many entries
    _tokens: list[str]  # the entries' texts, in order
    _ids: memoryview  # the entries' ids (uint32 items), in the same order
    _by_text: memoryview  # the entries' positions (uint32 items), their texts in increasing order
    # By id: a list over 0..highest id where the ids are dense, else a dict; for an id that
    # several entries share, the entry that comes first.
    _texts: list[str | None] | dict[int, str]

    @classmethod
    def of_definition(cls, content: bytes) -> Vocabulary:
        """The vocabulary of a definition that the native loader accepted."""
        model_type, prefix, tokens, id_bytes, order_bytes = vocabulary_listing(content)
        ids = memoryview(id_bytes).cast("I")
        texts = _texts_by_id(tokens, ids)
        marked = sum(map(str.startswith, tokens, repeat(WORD_START_MARKER)))
        return cls(
            model_type=model_type,
            continuing_prefix="##" if prefix is None else prefix,
            size=len(texts) - texts.count(None) if isinstance(texts, list) else len(texts),
            byte_level=model_type == "BPE" and written_in_stand_ins(tokens),
            marks_word_starts=model_type != "WordPiece" and marked >= MARKED_SHARE * len(tokens) > 0,
            _tokens=tokens,
            _ids=ids,
            _by_text=memoryview(order_bytes).cast("I"),
            _texts=texts,
        )

    def id_of(self, token: str) -> int | None:
        if not isinstance(token, str):
            raise TypeError(f"token must be a str, not {type(token).__name__}")
        position = _find(self._tokens, self._by_text, token)
        return None if position is None else self._ids[position]

    def text_of(self, id: int) -> str | None:
        id = _checked_id(id)
        texts = self._texts
        if isinstance(texts, list):
            return texts[id] if 0 <= id < len(texts) else None
        return texts.get(id)

    def texts_of(self, ids: Iterable[int]) -> list[str]:
        """The text of every id, in order: `TypeError` for an id that is no int, `ValueError`
        naming the first id that is not in the vocabulary."""
        values = ids if isinstance(ids, list) else list(ids)
        texts = self._texts
        try:
            if isinstance(texts, list):
                # A negative index would count from the end: none may pass.
                if not values or min(values) >= 0:
                    found = [texts[id] for id in values]
                    if None not in found:
                        return found  # type: ignore[return-value] # no None in it
            else:
                index = operator.index
                return [texts[index(id)] for id in values]
        except (TypeError, IndexError, KeyError):
            pass
        for id in values:
            if self.text_of(id) is None:
                raise ValueError(f"id {id} is not in the vocabulary")
        raise AssertionError("an id failed to be looked up, yet each is in the vocabulary")


def _find(tokens: list[str], by_text: memoryview, token: str) -> int | None:
    """The position of the entry whose text is `token`, or None."""
    at = bisect_left(by_text, token, key=tokens.__getitem__)
    if at < len(by_text) and tokens[by_text[at]] == token:
        return by_text[at]
    return None


def _checked_id(id: object) -> int:
    try:
        return operator.index(id)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"an id must be an int, not {type(id).__name__}") from None


def _texts_by_id(tokens: list[str], ids: memoryview) -> list[str | None] | dict[int, str]:
    """Every id's text, the first entry's where several share an id: the entries are placed
    last to first, so that an earlier one overwrites a later."""
    highest = max(ids, default=-1)
    if highest < 2 * len(ids) + 256:
        texts: list[str | None] = [None] * (highest + 1)
        for token, id in zip(reversed(tokens), reversed(ids)):
            texts[id] = token
        return texts
    return dict(zip(reversed(ids), reversed(tokens)))
