#!/usr/bin/env python3
"""Benchmark encoding at scale: `quillmere.encode_files` against the number of threads, next to
today's `encode_files`, the peers, the C++ core and the batch calls, all in one run.

    python3 bench/scaling_bench.py [--sizes-mb 200,20] [--workers 1,2,4,...] [--repeat 3]
                                   [--definitions FILE ...] [--corpora FILE ...] [--files 1]
                                   [--baseline-python PATH] [--no-peers] [--bulk-bench PATH|none]
                                   [--no-batches] [--json PATH] [--markdown PATH]

For each size (by default 200 MB and 20 MB), a corpus of the corpora (by default every *.txt in
../shared/corpora) repeated is made in a temporary folder (removed at the end). For each
definition (by default every shared one) and each worker count (1, 2, 4, ... and the usable
CPUs), in turns within every repetition so that all share the machine's noise, the best of
--repeat is reported of:

- encode_files: the whole call, reading to the renamed .npy files, failing documents skipped;
- encode_lines: the native bulk call alone on the corpus in memory (no files, no Python objects);
- today's encode_files (with --baseline-python, the interpreter of another installation of
  quillmere, e.g. the code before the native threads), in a process of its own per run;
- the peers on all CPUs, each in a process of its own per run (bench/scaling_runs.py).

Every run's output is checked to be byte for byte the one-worker output (and today's ids and
offsets to be ours). Then, once per definition: the bulk encoder on one thread in turns with
core_bench's per-line loop (bench/bulk_bench.cpp) on the corpora's lines, and encode_batch /
encode_batch_flat against an encode loop (bench/batch_bench.py); last, the figures read against
the goals. See bench/README.md.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import batch_bench
import peers
import scaling_report
import scaling_runs
from core_figures import find_bench_binary, run_bulk_bench

BENCH = pathlib.Path(__file__).resolve().parent
REPO = BENCH.parent
SHARED = REPO.parent / "shared"
DEFINITIONS = ["bpe-152k.json", "bpe-32k.json", "unigram-16k.json", "wordpiece-30k.json"]
DEFAULT_JSON = REPO / "build" / "scaling-results.json"
RUNS = BENCH / "scaling_runs.py"
MB = 1e6
AGREEMENT_LINES = 5000  # of each corpus, for the share of lines a peer gives our ids on


def main() -> int:
    arguments = parse_arguments()
    import quillmere
    from quillmere._worker_count import usable_cpus

    cpus = usable_cpus()
    counts = arguments.workers or default_worker_counts(cpus)
    definitions = [pathlib.Path(p) for p in arguments.definitions or [SHARED / "fixtures" / d for d in DEFINITIONS]]
    definitions = [path for path in definitions if path.exists()]
    corpora = [pathlib.Path(p) for p in arguments.corpora or sorted((SHARED / "corpora").glob("*.txt"))]
    corpora = [path for path in corpora if path.exists()]
    if not definitions or not corpora:
        print("scaling_bench: no definitions or no corpora found; nothing to measure")
        return 0
    baseline = arguments.baseline_python
    if baseline is None:
        print("scaling_bench: no --baseline-python given: no figures of today's encode_files")
    peer_names = [] if arguments.no_peers else installed_peers()

    work = pathlib.Path(tempfile.mkdtemp(prefix="quillmere-scaling-"))
    results = {"meta": meta(cpus, counts, baseline, peer_names), "runs": [], "peers": {}, "core": [], "batches": []}
    try:
        block = b"".join(with_final_newline(path.read_bytes()) for path in corpora)
        sample = work / "sample.txt"
        sample.write_bytes(b"".join(first_lines(path, AGREEMENT_LINES) for path in corpora))
        print(f"scaling_bench: {len(definitions)} definitions; corpora {', '.join(p.name for p in corpora)}; "
              f"{cpus} usable CPUs; workers {counts}; best of {arguments.repeat}; "
              f"load average {results['meta']['loadavg_start']}")
        for definition in definitions:
            results["peers"][definition.name] = {name: peer_agreement(name, definition, sample) for name in peer_names}
            scaling_report.print_peers(definition.name, results["peers"][definition.name])
        for size_mb in arguments.sizes_mb:
            inputs = make_corpus(work / f"corpus-{size_mb:g}", block, int(size_mb * MB), arguments.files)
            for definition in definitions:
                tokenizer = quillmere.Tokenizer(str(definition))
                loaded = [name for name, peer in results["peers"][definition.name].items() if "error" not in peer]
                entry = measure(tokenizer, definition, size_mb, inputs, counts, arguments.repeat, baseline,
                                loaded, work)
                results["runs"].append(entry)
                scaling_report.print_run(entry)
            shutil.rmtree(work / f"corpus-{size_mb:g}")
        results["core"] = core_figures(arguments.bulk_bench, definitions, block, work)
        scaling_report.print_core(results["core"])
        if not arguments.no_batches:
            lines = [line for path in corpora for line in path.read_text(encoding="utf-8").split("\n")]
            for definition in definitions:
                entry = batch_bench.time_batches(quillmere.Tokenizer(definition), definition, lines, cpus,
                                                 arguments.repeat)
                results["batches"].append(entry)
                batch_bench.print_entry(entry)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    results["meta"]["loadavg_end"] = load_average()
    results["goals"] = scaling_report.goals(results, cpus)
    scaling_report.print_goals(results["goals"])
    print(f"load average at the start {results['meta']['loadavg_start']}, at the end {results['meta']['loadavg_end']}")
    write(arguments.json, json.dumps(results, indent=1) + "\n")
    print(f"results: {arguments.json}")
    if arguments.markdown:
        write(arguments.markdown, scaling_report.markdown(results))
        print(f"tables: {arguments.markdown}")
    differing = [f"{entry['definition']} {entry['size_mb']:g} MB" for entry in results["runs"]
                 if not all(row["identical"] for row in entry["rows"])]
    if differing:
        print(f"scaling_bench: output differs from the one-worker output: {', '.join(differing)}")
        return 1
    return 0


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    numbers = lambda kind: lambda text: [kind(n) for n in text.split(",")]  # noqa: E731
    parser.add_argument("--sizes-mb", type=numbers(float), default=[200.0, 20.0],
                        help="corpus sizes in MB (default 200,20)")
    parser.add_argument("--workers", type=numbers(int), help="worker counts (default: 1, 2, 4, ... and the usable CPUs)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure, the best reported (default 3)")
    parser.add_argument("--definitions", nargs="+", help="definition files (default: the shared ones)")
    parser.add_argument("--corpora", nargs="+", help="texts repeated into the corpus (default: ../shared/corpora/*.txt)")
    parser.add_argument("--files", type=int, default=1, help="the corpus as this many files (default 1)")
    parser.add_argument("--baseline-python", help="interpreter of another installation of quillmere, timed the same way")
    parser.add_argument("--no-peers", action="store_true", help="leave out the peers")
    parser.add_argument("--bulk-bench", help="the bulk_bench binary, or none (default: built in build/bench-cpp)")
    parser.add_argument("--no-batches", action="store_true", help="leave out encode_batch against an encode loop")
    parser.add_argument("--json", default=str(DEFAULT_JSON), help=f"results file (default {DEFAULT_JSON})")
    parser.add_argument("--markdown", help="also write the README's tables in Markdown to this file")
    return parser.parse_args()


def default_worker_counts(cpus: int) -> list[int]:
    counts, count = [], 1
    while count < cpus:
        counts.append(count)
        count *= 2
    return counts + [cpus]


def installed_peers() -> list[str]:
    missing = [name for name in scaling_runs.PEERS if not peers.installed(name)]
    if missing:
        print(f"scaling_bench: not installed, left out: {', '.join(missing)} (pip install '.[bench]')")
    return [name for name in scaling_runs.PEERS if name not in missing]


# --- the corpus ----------------------------------------------------------------------------

def with_final_newline(data: bytes) -> bytes:
    return data if data.endswith(b"\n") or not data else data + b"\n"


def first_lines(path: pathlib.Path, count: int) -> bytes:
    return b"".join(line + b"\n" for line in path.read_bytes().split(b"\n")[:count])


def make_corpus(folder: pathlib.Path, block: bytes, size: int, files: int) -> list[str]:
    """`files` files of together at least `size` bytes, each `block` (whole lines) repeated."""
    folder.mkdir(parents=True)
    copies = max(1, -(-size // files // len(block)))
    paths = []
    for index in range(files):
        path = folder / f"corpus-{index}.txt"
        with open(path, "wb") as file:
            for _ in range(copies):
                file.write(block)
        paths.append(str(path))
    return paths


# --- one definition on one corpus ----------------------------------------------------------

def measure(tokenizer, definition: pathlib.Path, size_mb: float, inputs: list[str], counts: list[int],
            repeat: int, baseline: str | None, peer_names: list[str], work: pathlib.Path) -> dict:
    import quillmere

    total_bytes = sum(os.path.getsize(path) for path in inputs)
    buffer = b"".join(pathlib.Path(path).read_bytes() for path in inputs)
    ours = {count: [] for count in counts}
    cores = {count: [] for count in counts}  # processor seconds over wall seconds, per run
    native = {count: [] for count in counts}
    today = {count: [] for count in counts}
    peer_seconds = {name: [] for name in peer_names}
    digests, native_digests, today_digests = {}, {}, {}
    summaries = []
    loadavg_start = load_average()
    for _ in range(repeat):
        for count in counts:
            out = work / "out"
            started, cpu_started = time.perf_counter(), time.process_time()
            summaries = quillmere.encode_files(tokenizer, inputs, out, workers=count, skip_errors=True)
            ours[count].append(time.perf_counter() - started)
            cores[count].append((time.process_time() - cpu_started) / ours[count][-1])
            digests.setdefault(count, folder_digests(out))
            shutil.rmtree(out)
        for count in counts:
            started = time.perf_counter()
            encoded = tokenizer._native.encode_lines(buffer, count)
            native[count].append(time.perf_counter() - started)
            native_digests.setdefault(count, encoded_digest(encoded))
            del encoded
        if baseline is not None:
            for count in counts:
                out = work / "out-today"
                today[count].append(child_run([baseline, str(RUNS), "encode-files", str(definition), str(out),
                                               str(count), *inputs])["seconds"])
                today_digests.setdefault(count, folder_digests(out))
                shutil.rmtree(out)
        for name in peer_names:
            peer_seconds[name].append(child_run([sys.executable, str(RUNS), name, str(definition), *inputs])["seconds"])
    del buffer
    one = min(ours[counts[0]]) * counts[0]  # one worker's time (scaled when 1 is not among the counts)
    rows = []
    for count in counts:
        best = min(ours[count])
        speed_up = one / best
        row = {"workers": count, "mb_s": total_bytes / best / MB, "speed_up": speed_up,
               "efficiency": speed_up / count, "cores_busy": cores[count][ours[count].index(best)],
               "identical": digests[count] == digests[counts[0]], "samples_s": ours[count],
               "native_mb_s": total_bytes / min(native[count]) / MB,
               "native_identical": native_digests[count] == native_digests[counts[0]]}
        if today[count]:
            row["today_mb_s"] = total_bytes / min(today[count]) / MB
            row["x_today"] = min(today[count]) / best
            row["today_same_ids"] = npy_only(today_digests[count]) == npy_only(digests[counts[0]])
            row["today_samples_s"] = today[count]
        rows.append(row)
    fastest = min(ours[counts[-1]])
    return {
        "definition": definition.name, "size_mb": size_mb, "bytes": total_bytes, "files": len(inputs),
        "documents": sum(s.documents for s in summaries), "ids": sum(s.ids for s in summaries),
        "skipped": sum(s.skipped for s in summaries), "rows": rows,
        "peers": {name: {"mb_s": total_bytes / min(samples) / MB, "samples_s": samples,
                         "ours_over_peer": min(samples) / fastest}
                  for name, samples in peer_seconds.items()},
        "loadavg_start": loadavg_start, "loadavg_end": load_average(),
    }


def child_run(command: list[str]) -> dict:
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"scaling_bench: {' '.join(command[:4])} ... failed:\n{done.stderr.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def peer_agreement(name: str, definition: pathlib.Path, sample: pathlib.Path) -> dict:
    return child_run([sys.executable, str(RUNS), name, str(definition), "--agreement", str(sample)])


def folder_digests(folder: pathlib.Path) -> dict[str, str]:
    digests = {}
    for path in sorted(folder.iterdir()):
        digest = hashlib.sha256()
        with open(path, "rb") as file:
            while block := file.read(1 << 22):
                digest.update(block)
        digests[path.name] = digest.hexdigest()
    return digests


def npy_only(digests: dict[str, str]) -> dict[str, str]:
    """The ids and offsets files (the errors lists' escapes may differ between versions)."""
    return {name: digest for name, digest in digests.items() if name.endswith(".npy")}


def encoded_digest(encoded) -> tuple:
    hashed = hashlib.sha256(memoryview(encoded.ids).cast("B"))
    hashed.update(memoryview(encoded.offsets).cast("B"))
    return hashed.hexdigest(), list(encoded.failures)


# --- the core, once per definition ---------------------------------------------------------

def core_figures(given: str | None, definitions: list[pathlib.Path], block: bytes, work: pathlib.Path) -> list[dict]:
    binary, note = find_bench_binary("bulk_bench", given, build=True)
    if binary is None:
        print(f"scaling_bench: no bulk_bench ({note}): no figures of the core")
        return []
    text = work / "corpora.txt"
    text.write_bytes(block)
    return [{"definition": definition.name, **run_bulk_bench(binary, definition, text, 5)} for definition in definitions]


# --- run facts -----------------------------------------------------------------------------

def load_average() -> str:
    try:
        return "/".join(f"{value:.2f}" for value in os.getloadavg())
    except OSError:
        return "unknown"


def meta(cpus: int, counts: list[int], baseline: str | None, peer_names: list[str]) -> dict:
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": sys.version.split()[0], "platform": platform.platform(), "usable_cpus": cpus,
        "workers": counts, "baseline_python": baseline,
        "peer_versions": {name: peers.package_version(name) for name in peer_names},
        "loadavg_start": load_average(),
    }


def write(path: str, text: str) -> None:
    pathlib.Path(path).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(path).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    sys.exit(main())
