"""The scaling benchmark runs end to end on a tiny corpus and definition."""

import json
import pathlib
import subprocess
import sys

import pytest

from letters_definition import write_letters_definition

pytest.importorskip("quillmere")

SCALING_BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench" / "scaling_bench.py"


def test_tiny_run_reports_every_worker_count(tmp_path):
    definition = write_letters_definition(tmp_path / "letters.json")
    corpus = tmp_path / "tiny.txt"
    corpus.write_text("hello world\nsinging BAD\n\n", encoding="utf-8")  # "BAD" fails: skipped
    results_path = tmp_path / "results.json"
    done = subprocess.run(
        [sys.executable, "-P", str(SCALING_BENCH), "--size-mb", "0.3", "--workers", "1,2", "--repeat", "1",
         "--definitions", definition, "--corpora", str(corpus), "--no-tokenizers", "--json", str(results_path)],
        capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    (entry,) = json.loads(results_path.read_text())["definitions"]
    assert entry["bytes"] >= 300_000 and entry["documents"] == 3 * entry["skipped"]
    assert [row["workers"] for row in entry["rows"]] == [1, 2]
    assert all(row["identical_to_first"] and row["mb_s"] > 0 for row in entry["rows"])
