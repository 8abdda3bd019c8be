"""The largest id a tokenizer can give, for refusing 16-bit ids before any work."""

from __future__ import annotations

import json
from typing import Any


def largest_id(tokenizer: Any) -> int | None:
    """What the tokenizer tells, else the largest id of its definition's vocabulary (read
    once from its file), else None."""
    for name in ("max_id", "largest_id"):
        value = getattr(tokenizer, name, None)
        if isinstance(value, int):
            return value
    path = getattr(tokenizer, "path", None)
    if not isinstance(path, str):
        return None
    try:
        with open(path, "rb") as file:
            definition = json.load(file)
    except (OSError, ValueError):
        return None
    vocab = _vocab_of(definition)
    ids = [value for value in vocab.values() if isinstance(value, int)] if isinstance(vocab, dict) else []
    return max(ids, default=None)


def _vocab_of(definition: Any) -> Any:
    """The vocabulary of a definition, whose records may also be written as arrays of their
    fields in order (a model: type, vocab, ...)."""
    model = definition.get("model") if isinstance(definition, dict) else (
        definition[0] if isinstance(definition, list) and definition else None)
    if isinstance(model, dict):
        return model.get("vocab")
    if isinstance(model, list) and len(model) > 1:
        return model[1]
    return None
