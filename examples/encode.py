"""Encode a text with a tokenizer definition and print the token ids.

    python examples/encode.py [--definition PATH] [TEXT ...]

Without TEXT, encodes a sample sentence; without --definition, uses the small WordPiece
definition next to this script.
"""

import argparse
import pathlib

from _quillmere import PyTokenizer

HERE = pathlib.Path(__file__).resolve().parent


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--definition", default=str(HERE / "wordpiece-tiny.json"))
    parser.add_argument("text", nargs="*", default=["hello world! tokenizers are unbelievably fast"])
    args = parser.parse_args()

    tokenizer = PyTokenizer(args.definition)
    text = " ".join(args.text)
    print(f"text: {text!r}")
    print(f"ids:  {tokenizer.encode(text)}")


if __name__ == "__main__":
    main()
