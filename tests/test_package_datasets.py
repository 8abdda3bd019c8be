"""The README's recipe for Hugging Face `datasets`: `Dataset.map(..., batched=True, num_proc=N)`
with a quillmere.Tokenizer, which each worker process receives pickled. Runs where the optional
`datasets` extra is installed (pip install 'quillmere[datasets]')."""

import pytest

datasets = pytest.importorskip(
    "datasets", reason="datasets is an optional extra, not in the default test command: pip install '.[datasets]'"
)

from quillmere import Tokenizer  # noqa: E402

from conftest import CORPORA, require_shared  # noqa: E402

WORDPIECE = {"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "a": 1, "b": 2, "##b": 3, "c": 4}}}


@pytest.fixture(autouse=True)
def offline_cache(tmp_path, monkeypatch):
    """Every cache file in the test's folder; no look-up of anything on a hub."""
    monkeypatch.setenv("HF_DATASETS_OFFLINE", "1")
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    monkeypatch.setattr(datasets.config, "HF_DATASETS_CACHE", tmp_path / "cache")


def recipe(text_file, definition, cache_dir, num_proc):
    """The README's recipe, as it stands there."""
    import datasets
    import quillmere

    tok = quillmere.Tokenizer(definition)
    dataset = datasets.load_dataset("text", data_files=str(text_file), split="train", cache_dir=cache_dir)

    def add_ids(batch):
        return {"ids": tok.encode_batch(batch["text"], workers=1)}

    return dataset.map(add_ids, batched=True, num_proc=num_proc)


@pytest.mark.parametrize("num_proc", [None, 2])
def test_map_encodes_every_line(tmp_path, write_definition, num_proc):
    definition = write_definition(WORDPIECE)
    lines = [" ".join(["a", "ab", "abb c", "cz"][: 1 + i % 4] * (1 + i % 3)) for i in range(3000)]
    text_file = tmp_path / "texts.txt"
    text_file.write_text("\n".join(lines) + "\n", encoding="utf-8")
    tok = Tokenizer(definition)
    tok.encode_batch(lines[:100], workers=2)  # native threads have run in this process before it forks
    encoded = recipe(text_file, definition, str(tmp_path / "cache"), num_proc)
    assert encoded["text"] == lines
    assert encoded["ids"] == [tok.encode(line) for line in lines]


def test_map_on_a_shared_corpus(tmp_path):
    corpus = require_shared(CORPORA / "en-mail.txt")
    definition = require_shared(CORPORA.parent / "fixtures" / "wordpiece-30k.json")
    lines = corpus.read_text(encoding="utf-8").splitlines()[:20_000]
    text_file = tmp_path / "lines.txt"
    text_file.write_text("\n".join(lines) + "\n", encoding="utf-8")
    encoded = recipe(text_file, str(definition), str(tmp_path / "cache"), 4)
    tok = Tokenizer(definition)
    assert encoded["text"] == lines
    assert encoded["ids"] == [tok.encode(text) for text in encoded["text"]]
