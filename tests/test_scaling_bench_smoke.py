"""The scaling benchmark runs end to end on a tiny corpus and definition."""

import json
import pathlib
import subprocess
import sys

import pytest

from letters_definition import write_letters_definition

pytest.importorskip("numpy", reason="numpy is part of the test extra")

SCALING_BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench" / "scaling_bench.py"


def test_tiny_run_reports_every_size_worker_count_and_goal(tmp_path):
    definition = write_letters_definition(tmp_path / "letters.json")
    corpus = tmp_path / "tiny.txt"
    corpus.write_text("hello world\nsinging BAD\n\n", encoding="utf-8")  # "BAD" fails: skipped
    results_path, markdown_path = tmp_path / "results.json", tmp_path / "tables.md"
    # This interpreter's quillmere stands in for today's, so that its runs in a process of
    # their own are timed and checked too.
    done = subprocess.run(
        [sys.executable, str(SCALING_BENCH), "--sizes-mb", "0.3,0.1", "--workers", "1,2", "--repeat", "1",
         "--definitions", definition, "--corpora", str(corpus), "--baseline-python", sys.executable,
         "--no-peers", "--bulk-bench", "none", "--json", str(results_path), "--markdown", str(markdown_path)],
        capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    results = json.loads(results_path.read_text())
    large, small = results["runs"]
    assert large["bytes"] >= 300_000 and 100_000 <= small["bytes"] < 300_000
    for entry in (large, small):
        assert entry["documents"] == 3 * entry["skipped"]
        assert [row["workers"] for row in entry["rows"]] == [1, 2]
        for row in entry["rows"]:
            assert row["identical"] and row["native_identical"] and row["today_same_ids"]
            assert row["mb_s"] > 0 and row["native_mb_s"] > 0 and row["today_mb_s"] > 0
    (batches,) = results["batches"]
    assert batches["texts"] == 3  # with the two empty lines
    assert any("x today's encode_files" in goal["goal"] for goal in results["goals"])
    assert any("encode_batch_flat on" in goal["goal"] for goal in results["goals"])
    assert "| letters | 1 |" in markdown_path.read_text()
    assert "no bulk_bench (not asked for)" in done.stdout
