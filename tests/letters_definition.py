"""A small WordPiece definition for the file-encoding tests."""

import json

LETTERS = "abcdefghijklmnopqrstuvwxyzéж\ufeff"  # U+FEFF past the start of a file is text
OOV_MESSAGE = "word `{}` contains out-of-vocabulary subwords and no UNK token is specified"


def write_letters_definition(path) -> str:
    """WordPiece over lower-case letters with no unknown token: a word with anything else
    (a capital, a digit) fails to encode. Returns the path as a str."""
    vocab = {c: i for i, c in enumerate(LETTERS)}
    vocab.update({"##" + c: len(LETTERS) + i for i, c in enumerate(LETTERS)})
    vocab.update({"hello": 100, "world": 101, "##ing": 102})
    path.write_text(json.dumps({"model": {"type": "WordPiece", "vocab": vocab}}), encoding="utf-8")
    return str(path)
