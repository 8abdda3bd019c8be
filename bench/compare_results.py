#!/usr/bin/env python3
"""Puts the figures of two or more run_bench.py results files side by side.

    python3 bench/compare_results.py BEFORE.json AFTER.json [...]

For every definition and corpus: our MB/s, the speed-up over the fastest peer and the ratio to
the floor, per line and for the whole text, and memory after a pass over its allowance; then
the same for the made texts. Each file's figures are ratios within its own run, so runs on a
machine under different load compare best through the ratios; each run's load average is
printed with it.
"""

from __future__ import annotations

import json
import pathlib
import sys

from report import SYNTHETIC_LABELS, fmt, load_average_text, print_table


def encode_cells(entry: dict | None) -> list[str]:
    if entry is None:
        return ["-"] * 7
    pl, lt = entry.get("per_line") or {}, entry.get("large_text") or {}
    m = entry.get("memory_after_pass") or {}
    memory = m["rss_added_bytes"] / m["allowance_bytes"] if "rss_added_bytes" in m else None
    return [fmt(pl.get("ours_mb_s"), ".1f"), fmt(pl.get("speedup_over_fastest_peer")),
            fmt(pl.get("ratio")), fmt(lt.get("ours_mb_s"), ".1f"),
            fmt(lt.get("speedup_over_fastest_peer")), fmt(lt.get("ratio")), fmt(memory)]


def synthetic_cells(figures: dict | None) -> list[str]:
    if figures is None:
        return ["-"] * 3
    return [fmt(figures.get("ours_mb_s"), ".1f"), fmt(figures.get("speedup_over_fastest_peer")),
            fmt(figures.get("ratio"))]


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    runs = [json.loads(pathlib.Path(p).read_text(encoding="utf-8")) for p in argv]
    labels = [f"[{i + 1}]" for i in range(len(runs))]
    for label, path, run in zip(labels, argv, runs):
        print(f"{label} {path}: {run['meta'].get('started')}; {load_average_text(run['meta'])}")

    keys = []
    for run in runs:
        for e in run["encode"]:
            if (e["definition"], e["corpus"]) not in keys:
                keys.append((e["definition"], e["corpus"]))
    header = ["definition", "corpus", "run"]
    header += ["line MB/s", "x peer", "x floor", "whole MB/s", "x peer", "x floor", "mem/allow"]
    rows = []
    for definition, corpus in keys:
        for label, run in zip(labels, runs):
            entry = next((e for e in run["encode"]
                          if (e["definition"], e["corpus"]) == (definition, corpus)), None)
            rows.append([definition, corpus, label, *encode_cells(entry)])
    print_table("Encode: ours, x fastest peer (above 1: ours faster), x floor (time over the "
                "floor's), memory after a pass over its allowance", header, rows)

    rows = []
    definitions = list(dict.fromkeys(s["definition"] for run in runs for s in run.get("synthetic", [])))
    for definition in definitions:
        for kind, text in SYNTHETIC_LABELS.items():
            for label, run in zip(labels, runs):
                entry = next((s for s in run.get("synthetic", []) if s["definition"] == definition), {})
                rows.append([definition, text, label, *synthetic_cells(entry.get(kind))])
    if rows:
        print_table("Made texts: ours MB/s, x fastest peer, x floor",
                    ["definition", "text", "run", "MB/s", "x peer", "x floor"], rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
