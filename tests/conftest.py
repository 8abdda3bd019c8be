"""Shared helpers for the Python tests of `_quillmere`."""

import json
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
SHARED = REPO.parent / "shared"
FIXTURES = SHARED / "fixtures"
CORPORA = SHARED / "corpora"


def require_shared(path: pathlib.Path) -> pathlib.Path:
    """Skips the test when the shared fixtures or corpora beside the repository are absent."""
    if not path.exists():
        pytest.skip(f"{path} is absent (the shared fixtures and corpora live beside the repository)")
    return path


@pytest.fixture
def write_definition(tmp_path):
    """Writes a definition file and returns its path as a str.

    `content` is either a ready JSON text (str or bytes, written as is) or a Python object
    serialised with json.dumps.
    """
    counter = iter(range(1_000_000))

    def write(content, name=None):
        path = tmp_path / (name or f"definition-{next(counter)}.json")
        if isinstance(content, bytes):
            path.write_bytes(content)
        elif isinstance(content, str):
            path.write_text(content, encoding="utf-8")
        else:
            path.write_text(json.dumps(content, ensure_ascii=False), encoding="utf-8")
        return str(path)

    return write


@pytest.fixture
def make_tokenizer(write_definition):
    """Builds a PyTokenizer from a definition (see write_definition)."""
    from _quillmere import PyTokenizer

    def make(content):
        return PyTokenizer(write_definition(content))

    return make


@pytest.fixture
def tokenizer_of(make_tokenizer):
    """Builds a PyTokenizer of `model_type` whose vocabulary is `tokens`, with the ids
    0, 1, 2, ... in list order; further model keys (such as "vocab_scores" or
    "continuing_subword_prefix") are given as keyword arguments."""

    def make(model_type, tokens, **fields):
        model = {"type": model_type, "vocab": {token: i for i, token in enumerate(tokens)}, **fields}
        return make_tokenizer({"model": model})

    return make


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: takes seconds on its own; part of the normal suite (deselect with -m 'not slow')"
    )
