"""The batch benchmark runs end to end on a tiny corpus and definition."""

import json
import pathlib
import subprocess
import sys

import pytest

from letters_definition import write_letters_definition

pytest.importorskip("numpy", reason="numpy is part of the test extra")

BATCH_BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench" / "batch_bench.py"


def test_tiny_run_reports_every_figure(tmp_path):
    definition = write_letters_definition(tmp_path / "letters.json")
    corpus = tmp_path / "tiny.txt"
    corpus.write_text("hello world\nsinging BAD\n\nquick brown fox\n" * 50, encoding="utf-8")  # "BAD" fails
    results_path = tmp_path / "results.json"
    done = subprocess.run(
        [sys.executable, "-P", str(BATCH_BENCH), "--workers", "2", "--repeat", "1", "--memory-runs", "1",
         "--definitions", definition, "--corpora", str(corpus), "--json", str(results_path)],
        capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    (entry,) = json.loads(results_path.read_text())["definitions"]
    assert entry["texts"] == 151 and entry["of_lines"] == 201  # the empty last line encodes
    assert [row["run"] for row in entry["rows"]] == [
        "encode loop", "encode_batch, 1 thread", "encode_batch, 2 threads",
        "encode_batch_flat, 1 thread", "encode_batch_flat, 2 threads"]
    assert all(row["mb_s"] > 0 for row in entry["rows"])
    if pathlib.Path("/proc/self/statm").exists():
        assert set(entry["memory"]) == {"PyTokenizer", "Tokenizer"}
