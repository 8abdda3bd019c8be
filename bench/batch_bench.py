#!/usr/bin/env python3
"""Benchmark `Tokenizer.encode_batch` and `encode_batch_flat` against a single-thread loop of
`encode` calls, and the memory a `Tokenizer` and its vocabulary take.

    python3 bench/batch_bench.py [--definitions FILE ...] [--corpora FILE ...] [--workers N]
                                 [--repeat 5] [--limit LINES] [--json PATH]

For each definition (by default every shared one), the texts are the lines of the corpora (by
default every *.txt in ../shared/corpora) that encode without an error. Timed, interleaved
round by round so that they share the machine's noise, best of --repeat:

- `encode` loop: `[tok.encode(text) for text in texts]`, on the calling thread;
- `encode_batch` and `encode_batch_flat` with workers=1 and with --workers (default: every
  usable CPU).

The ratios are each figure's throughput over the loop's, within the run. Every result is
checked to be the loop's. Memory, each in a fresh interpreter: the resident memory that
constructing a `_quillmere.PyTokenizer` and a `quillmere.Tokenizer` adds, and what reading the
vocabulary (the first `vocab_size`) adds to the latter.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
SHARED = REPO.parent / "shared"
DEFINITIONS = ["bpe-152k.json", "bpe-32k.json", "unigram-16k.json", "wordpiece-30k.json"]
MB = 1e6

# In a fresh interpreter: what construction (and then the vocabulary) adds to resident memory.
MEMORY_PROBE = r"""
import gc, json, os, sys
import _quillmere, quillmere

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

gc.collect()
before = rss()
if sys.argv[1] == "PyTokenizer":
    tokenizer = _quillmere.PyTokenizer(sys.argv[2])
else:
    tokenizer = quillmere.Tokenizer(sys.argv[2])
gc.collect()
result = {"constructed": rss() - before}
if sys.argv[1] == "Tokenizer":
    start = rss()
    tokenizer.vocab_size
    gc.collect()
    result["vocabulary"] = rss() - start
print(json.dumps(result))
"""


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--definitions", nargs="+", help="definition files (default: the shared ones)")
    parser.add_argument("--corpora", nargs="+", help="text files, one text per line (default: the shared ones)")
    parser.add_argument("--workers", type=int, help="threads of the parallel runs (default: the usable CPUs)")
    parser.add_argument("--repeat", type=int, default=5, help="rounds; the best of each is reported")
    parser.add_argument("--limit", type=int, help="at most this many lines of each corpus")
    parser.add_argument("--memory-runs", type=int, default=3, help="fresh interpreters per memory figure (median)")
    parser.add_argument("--json", help="also write the figures to this file")
    return parser.parse_args()


def main() -> int:
    arguments = parse_arguments()
    import quillmere
    from quillmere._worker_count import usable_cpus

    workers = arguments.workers or usable_cpus()
    definitions = [pathlib.Path(p) for p in arguments.definitions or [SHARED / "fixtures" / d for d in DEFINITIONS]]
    corpora = [pathlib.Path(p) for p in arguments.corpora or sorted((SHARED / "corpora").glob("*.txt"))]
    definitions = [path for path in definitions if path.exists()]
    corpora = [path for path in corpora if path.exists()]
    if not definitions or not corpora:
        print("batch_bench: no definitions or no corpora found; nothing to measure")
        return 0
    lines = []
    for corpus in corpora:
        lines += corpus.read_text(encoding="utf-8").split("\n")[: arguments.limit]
    print(f"batch_bench: {len(lines)} lines of {', '.join(c.name for c in corpora)}; "
          f"{usable_cpus()} usable CPUs, parallel runs on {workers} threads; best of {arguments.repeat}; "
          f"load average {os.getloadavg()[0]:.2f}")
    results = []
    for definition in definitions:
        entry = time_batches(quillmere.Tokenizer(definition), definition, lines, workers, arguments.repeat)
        entry["memory"] = memory(definition, arguments.memory_runs)
        results.append(entry)
        print_entry(entry)
    if arguments.json:
        pathlib.Path(arguments.json).write_text(json.dumps({"workers": workers, "definitions": results}, indent=1))
    return 0


def time_batches(tok, definition: pathlib.Path, all_lines: list[str], workers: int, repeat: int) -> dict:
    """The loop and the four batch runs over the lines of `all_lines` that encode, interleaved
    round by round; the best of `repeat` rounds of each, and its throughput over the loop's."""
    texts = []
    for line in all_lines:
        try:
            tok.encode(line)
        except RuntimeError:
            continue
        texts.append(line)
    size = sum(len(text.encode("utf-8")) for text in texts)
    expected = [tok.encode(text) for text in texts]

    def loop():
        encode = tok.encode
        return [encode(text) for text in texts]

    runs = {
        "encode loop": loop,
        "encode_batch, 1 thread": lambda: tok.encode_batch(texts, 1),
        f"encode_batch, {workers} threads": lambda: tok.encode_batch(texts, workers),
        "encode_batch_flat, 1 thread": lambda: tok.encode_batch_flat(texts, 1),
        f"encode_batch_flat, {workers} threads": lambda: tok.encode_batch_flat(texts, workers),
    }
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(repeat):
        for name, run in runs.items():
            start = time.perf_counter()
            result = run()
            times[name].append(time.perf_counter() - start)
            check(name, result, expected)
            del result
    best = {name: min(samples) for name, samples in times.items()}
    rows = [{"run": name, "seconds": best[name], "mb_s": size / best[name] / MB,
             "over_loop": best["encode loop"] / best[name]} for name in runs]
    return {"definition": definition.name, "texts": len(texts), "of_lines": len(all_lines), "bytes": size,
            "rows": rows}


def check(name: str, result, expected: list[list[int]]) -> None:
    if isinstance(result, tuple):
        ids, offsets = result
        if len(offsets) != len(expected) + 1 or ids.tolist() != [i for e in expected for i in e]:
            raise SystemExit(f"batch_bench: {name} differs from the encode loop")
        if [int(offsets[i + 1] - offsets[i]) for i in range(len(expected))] != list(map(len, expected)):
            raise SystemExit(f"batch_bench: {name} offsets differ from the encode loop")
    elif result != expected:
        raise SystemExit(f"batch_bench: {name} differs from the encode loop")


def memory(definition: pathlib.Path, runs: int) -> dict | None:
    if not pathlib.Path("/proc/self/statm").exists():
        return None
    figures = {}
    for kind in ["PyTokenizer", "Tokenizer"]:
        probes = []
        for _ in range(runs):
            done = subprocess.run([sys.executable, "-P", "-c", MEMORY_PROBE, kind, str(definition)],
                                  capture_output=True, text=True, check=False)
            if done.returncode != 0:
                return {"error": done.stderr.strip().splitlines()[-1:]}
            probes.append(json.loads(done.stdout))
        figures[kind] = {key: statistics.median(p[key] for p in probes) for key in probes[0]}
    return figures


def print_entry(entry: dict) -> None:
    print(f"\n{entry['definition']}: {entry['texts']} texts that encode (of {entry['of_lines']} lines), "
          f"{entry['bytes'] / MB:.1f} MB")
    print(f"  {'run':<34} {'MB/s':>8} {'x loop':>8}")
    for row in entry["rows"]:
        print(f"  {row['run']:<34} {row['mb_s']:8.1f} {row['over_loop']:8.2f}")
    memory = entry.get("memory")
    if memory and "error" not in memory:
        native, package = memory["PyTokenizer"], memory["Tokenizer"]
        print(f"  memory after construction: PyTokenizer {native['constructed'] / MB:.1f} MB, "
              f"Tokenizer {package['constructed'] / MB:.1f} MB "
              f"({package['constructed'] / max(native['constructed'], 1):.2f}x); "
              f"its vocabulary, once read, {package['vocabulary'] / MB:.1f} MB more")
    elif memory:
        print(f"  memory: the probe failed: {memory['error']}")


if __name__ == "__main__":
    sys.exit(main())
