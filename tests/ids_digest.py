"""Prints one digest per definition and text of ../shared: of every line's ids, or of its
exception's type and message. Two builds of the module that print the same lines give the same
results on all of it; tests/run-all.sh compares the local build with the release wheel so.

    python tests/ids_digest.py
"""

import array
import hashlib
import pathlib
import sys

from _quillmere import PyTokenizer

SHARED = pathlib.Path(__file__).resolve().parent.parent.parent / "shared"
DEFINITIONS = ["bpe-32k.json", "bpe-152k.json", "wordpiece-30k.json", "unigram-16k.json"]
TEXTS = ["en-mail.txt", "multilingual.txt"]


def digest(tokenizer, lines):
    result = hashlib.sha256()
    failures = 0
    for line in lines:
        try:
            result.update(array.array("I", tokenizer.encode(line)).tobytes())
        except RuntimeError as failure:
            failures += 1
            result.update(f"{type(failure).__name__}: {failure}".encode())
        result.update(b"\n")
    return result.hexdigest(), failures


def main():
    if not (SHARED / "fixtures").is_dir():
        print(f"ids_digest: {SHARED} is absent; nothing to compare")
        return
    texts = {name: (SHARED / "corpora" / name).read_text(encoding="utf-8").split("\n") for name in TEXTS}
    for definition in DEFINITIONS:
        tokenizer = PyTokenizer(str(SHARED / "fixtures" / definition))
        for name, lines in texts.items():
            value, failures = digest(tokenizer, lines)
            print(definition, name, f"{len(lines)} lines, {failures} failed", value)


if __name__ == "__main__":
    sys.exit(main())
