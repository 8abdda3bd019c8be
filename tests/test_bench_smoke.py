"""The benchmark suite runs end to end in --quick mode on a tiny definition and corpus."""

import json
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("_quillmere")

REPO = pathlib.Path(__file__).resolve().parent.parent
RUN_BENCH = REPO / "bench" / "run_bench.py"
COMPARE = REPO / "bench" / "compare_results.py"
# Built by tests/run-all.sh; without it the core figures are left out.
CORE_BENCH = REPO / "build" / "tests" / "bench" / "core_bench"


def test_quick_run_writes_every_figure(tmp_path):
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocab = {c: i for i, c in enumerate(letters)}
    vocab.update({"##" + c: 26 + i for i, c in enumerate(letters)})
    definition = tmp_path / "tiny.json"
    definition.write_text(json.dumps({"model": {"type": "WordPiece", "vocab": vocab}}))
    corpus = tmp_path / "tiny.txt"
    lines = [" ".join(letters[i % 26 :] + letters[: i % 26] for _ in range(5)) for i in range(40)]
    lines.insert(7, "no UNK token: this line fails")  # "UNK" and ":" are not in the vocabulary
    corpus.write_text("\n".join(lines) + "\n", encoding="utf-8")
    results_path = tmp_path / "out" / "results.json"
    core = ["--core-bench", str(CORE_BENCH)] if CORE_BENCH.is_file() else []

    done = subprocess.run(
        [sys.executable, str(RUN_BENCH), "--quick", "--definitions", str(definition),
         "--corpora", str(corpus), "--json", str(results_path), "--no-chart", *core],
        capture_output=True, text=True, timeout=120, check=False,
    )
    assert done.returncode == 0, done.stderr

    results = json.loads(results_path.read_text())
    assert set(results) == {"meta", "definitions", "encode", "synthetic"}
    (entry,) = results["definitions"]
    assert entry["model_type"] == "WordPiece"
    assert entry["load"]["ratio"] > 0
    # A tiny instance may fit in pages the interpreter already holds: zero is a valid figure.
    assert entry["memory"]["rss_added_bytes"] >= 0
    assert entry["memory"]["file_bytes"] == definition.stat().st_size
    assert entry["short_calls"]["ours_calls_per_s"] > 0 and entry["short_calls"]["ratio"] > 0

    (encode,) = results["encode"]
    assert (encode["lines_total"], encode["lines_failed"], encode["lines_timed"]) == (41, 1, 40)
    assert encode["large_ids_match_lines"] is True
    for part in ("per_line", "large_text"):
        figures = encode[part]
        for key in ("ours_mb_s", "floor_mb_s", "split_mb_s", "ratio"):
            assert figures[key] > 0, (part, key)
        assert set(figures["peers"]) == set(entry["peers"])
    assert encode["large_text"]["per_line_over_large"] > 0
    # The cache of word results is 2 MiB: well within twice the file plus 4 MiB.
    assert encode["memory_after_pass"]["within_allowance"] is True
    # A peer (when installed) given the same vocabulary and rules agrees on every line here.
    for name, agreement in encode["agreement"].items():
        assert (agreement["lines"], agreement["agree"]) == (40, 40), name

    # The made texts hold the corpus's 30 distinct words that encode ("UNK" and "token:" do
    # not); with fewer than 500 of them, the repeated text is the same words once.
    (synthetic,) = results["synthetic"]
    for kind in ("distinct", "repeated"):
        assert synthetic[kind]["words"] == 30, kind
        assert synthetic[kind]["ours_mb_s"] > 0 and synthetic[kind]["ratio"] > 0, kind

    if core:
        assert encode["core"]["cached"]["lines_failed"] == 1
        assert encode["core"]["cached"]["per_line_mb_s"] > 0
        assert synthetic["distinct"]["core"]["uncached"]["whole_mb_s"] > 0

    # The comparison of runs reads the results file it wrote.
    compared = subprocess.run([sys.executable, str(COMPARE), str(results_path), str(results_path)],
                              capture_output=True, text=True, timeout=60, check=False)
    assert compared.returncode == 0, compared.stderr
    rows = [line.split() for line in compared.stdout.splitlines()]
    assert sum(row[:3] in (["tiny.json", "tiny.txt", "[1]"], ["tiny.json", "tiny.txt", "[2]"])
               for row in rows) == 2
