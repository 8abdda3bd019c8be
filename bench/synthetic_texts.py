"""Two texts made of a corpus's words, for the encoders' two extremes:

- distinct: every distinct word in first-seen order, joined by single spaces, so that no word
  repeats and a cache of word results never answers;
- repeated: the first 500 of those words, repeated in order to about the same size, so that
  such a cache answers nearly every word.

Words are split at the 25 Unicode White_Space characters, as the encoder splits them, and only
words that the given encoder accepts are kept.
"""

from __future__ import annotations

import re
from typing import Callable

WHITESPACE = re.compile("[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")
REPEATED_WORDS = 500


def distinct_words(lines: list[str], encodes: Callable[[str], bool]) -> list[str]:
    seen: set[str] = set()
    words = []
    for line in lines:
        for word in WHITESPACE.split(line):
            if word and word not in seen:
                seen.add(word)
                if encodes(word):
                    words.append(word)
    return words


def synthetic_texts(words: list[str]) -> dict[str, str]:
    distinct = " ".join(words)
    size = len(distinct.encode("utf-8"))
    head = words[:REPEATED_WORDS]
    if not head:
        return {"distinct": distinct, "repeated": ""}
    cycle = " ".join(head)
    cycle_bytes = len(cycle.encode("utf-8")) + 1
    repeats = max(1, round(size / cycle_bytes))
    return {"distinct": distinct, "repeated": " ".join([cycle] * repeats)}
