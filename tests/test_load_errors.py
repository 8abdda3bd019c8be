"""Construction failures: each bad definition gives exactly one ValueError message."""

import os

import pytest

from _quillmere import PyTokenizer

from conftest import FIXTURES, require_shared

PARSE = "parse tokenizers.json"


def message_of(path):
    with pytest.raises(ValueError) as info:
        PyTokenizer(path)
    assert len(info.value.args) == 1
    return str(info.value)


def test_unreadable_paths_name_the_path_as_passed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    for path in ["missing.json", str(tmp_path / "missing.json"), "folder", str(tmp_path), "./folder/"]:
        assert message_of(path) == f"failed to read file `{path}`"


def test_path_with_nul_is_not_truncated(write_definition):
    real = write_definition({"model": {"type": "WordPiece", "vocab": {}}})
    assert message_of(real + "\0.ignored") == f"failed to read file `{real}\0.ignored`"


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their permissions")
def test_file_without_read_permission(write_definition):
    path = write_definition({"model": {"type": "WordPiece", "vocab": {}}})
    os.chmod(path, 0)
    assert message_of(path) == f"failed to read file `{path}`"


@pytest.mark.parametrize(
    "content, message",
    [
        (b'{"model": {"type": "WordPiece", "vocab": {"\xe9": 0}}}', "vocab file is not valid UTF-8"),
        (b"\xe9", "vocab file is not valid UTF-8"),
        (b"\xef\xbb\xbf" + b'{"model": {"type": "WordPiece", "vocab": {}}}', PARSE),
        (b"", PARSE),
        (b'{"model": {"type": "WordPiece", "vocab": {}}} {}', PARSE),
        (b'{"model": {"type": "bpe", "vocab": {"a": 1.0}}}', PARSE),
        (b'{"model": {"type": "bpe", "vocab": {}}}', "unsupported model type: bpe"),
        (b'{"model": {"type": "BPE ", "vocab": {}}}', "unsupported model type: BPE "),
        (b'{"model": {"type": "", "vocab": {}}}', "unsupported model type: "),
        (b'{"model": {"type": "Bpe", "vocab": {}, "merges": [1]}}', PARSE),
        (b'{"model": {"type": "Bpe", "vocab": {}, "vocab_scores": [["x", 1]]}}', "unsupported model type: Bpe"),
        (
            b'{"model": {"type": "Unigram", "vocab": {"a": 0}, "vocab_scores": [["a", -1], ["x", -2], ["y", -3]]}}',
            "unigram score token `x` missing from vocab table",
        ),
        (
            b'{"model": {"type": "Unigram", "vocab": {}, "vocab_scores": [["\\u00e9t\\u00e9", -2]]}}',
            "unigram score token `\u00e9t\u00e9` missing from vocab table",
        ),
        (b'{"model": {"type": "WordPiece", "vocab": {}, "merges": [1]}}', PARSE),
    ],
)
def test_construction_messages(write_definition, content, message):
    assert message_of(write_definition(content)) == message


@pytest.mark.parametrize(
    "content",
    [
        {"model": {"type": "WordPiece", "vocab": {}, "merges": ["a b"], "vocab_scores": [["zz", 1]]}},
        {"model": {"type": "Unigram", "vocab": {}}},
        {"model": {"type": "Unigram", "vocab": {}, "vocab_scores": None}},
        {"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b", ["x", "y"]]}},
        {"version": "1.0", "model": {"type": "BPE", "vocab": {"a": 4294967295}, "comment": None,
                                      "extra": [1, {"x": True}]}},
        [["BPE", {"a": 0}, None, None, None]],
    ],
)
def test_definitions_that_load(make_tokenizer, content):
    make_tokenizer(content)


@pytest.mark.parametrize("name", ["bpe-32k.json", "bpe-152k.json", "wordpiece-30k.json", "unigram-16k.json"])
def test_real_definitions_load(name):
    PyTokenizer(str(require_shared(FIXTURES / name)))
