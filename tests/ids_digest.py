"""Prints one digest per definition and text of ../shared: of every line's ids, or of its
exception's type and message. Two builds of the module that print the same lines give the same
results on all of it; tests/run-all.sh compares the local build with the release wheels so.

    python tests/ids_digest.py                          # prints the digests
    python tests/ids_digest.py --against FILE LABEL     # compares them with FILE's

With --against, it prints that LABEL gives FILE's results, or the lines that differ and exits
1. Where ../shared is absent there is nothing to digest: it says so, and exits 0 (1 in CI,
CI=true, where ../shared is always laid beside the repository and a comparison of nothing
would hide that it is missing).
"""

import array
import hashlib
import os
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


def digests():
    texts = {name: (SHARED / "corpora" / name).read_text(encoding="utf-8").split("\n") for name in TEXTS}
    for definition in DEFINITIONS:
        tokenizer = PyTokenizer(str(SHARED / "fixtures" / definition))
        for name, lines in texts.items():
            value, failures = digest(tokenizer, lines)
            yield f"{definition} {name} {len(lines)} lines, {failures} failed {value}"


def main(arguments):
    if arguments and (len(arguments) != 3 or arguments[0] != "--against"):
        print(__doc__, file=sys.stderr)
        return 2
    if not (SHARED / "fixtures").is_dir() or not (SHARED / "corpora").is_dir():
        if os.environ.get("CI") == "true":
            print(f"ids_digest: FAILED: {SHARED} is absent in CI, so nothing would be compared", file=sys.stderr)
            return 1
        print(f"ids_digest: skipped, nothing digested or compared: {SHARED} is absent")
        return 0
    lines = list(digests())
    if not arguments:
        print("\n".join(lines))
        return 0
    against, label = pathlib.Path(arguments[1]), arguments[2]
    expected = against.read_text(encoding="utf-8").splitlines()
    if lines != expected:
        print(f"ids_digest: {label} gives other results than {against}:", file=sys.stderr)
        for line in sorted(set(expected) ^ set(lines)):
            print(("  expected " if line in expected else "  got      ") + line, file=sys.stderr)
        return 1
    print(f"ids_digest: {label} gives the results of {against} on every line of {len(TEXTS)} texts"
          f" with {len(DEFINITIONS)} definitions:")
    print("\n".join("  " + line for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
