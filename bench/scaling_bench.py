#!/usr/bin/env python3
"""Benchmark `quillmere.encode_files`: throughput against the number of worker processes.

    python3 bench/scaling_bench.py [--size-mb 200] [--files 1] [--workers 1,2,4,...]
                                   [--definitions FILE ...] [--corpora FILE ...] [--repeat 3]
                                   [--no-tokenizers] [--json PATH]

Makes a corpus of at least --size-mb MB by repeating the corpora (by default every *.txt in
../shared/corpora) into a temporary folder (removed at the end), then times encode_files on
it, the whole call (starting the workers, reading, encoding, writing the .npy files), for
each worker count: 1, 2, 4, 8, ... up to the usable CPUs by default. The repetitions of all
worker counts are interleaved so that they share the machine's noise; the best is reported,
with the speed-up over one worker and the efficiency (speed-up / workers). Every run's
output is checked to be identical to the one-worker output. When the `tokenizers` package
is installed, its `encode_batch` on all threads over the same lines, reading and splitting
the file included, is timed the same way. See bench/README.md.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import os
import pathlib
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
SHARED = REPO.parent / "shared"
DEFAULT_DEFINITIONS = [SHARED / "fixtures" / "wordpiece-30k.json", SHARED / "fixtures" / "bpe-32k.json"]
DEFAULT_CORPORA = SHARED / "corpora"
DEFAULT_JSON = REPO / "build" / "scaling-results.json"
MB = 1e6
TOKENIZERS_BATCH_LINES = 100_000  # lines per encode_batch call: bounds its memory, not its threads
PEER_RUN = "--peer-run"  # internal: one timed run of the tokenizers pipeline in a fresh process


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == PEER_RUN:
        return peer_run(sys.argv[2], sys.argv[3:])
    arguments = parse_arguments()
    import quillmere
    from quillmere._worker_count import usable_cpus

    cpus = usable_cpus()
    worker_counts = arguments.workers or default_worker_counts(cpus)
    definitions = [pathlib.Path(path) for path in arguments.definitions or DEFAULT_DEFINITIONS]
    definitions = [path for path in definitions if path.exists()]
    corpora = corpus_files(arguments.corpora)
    if not definitions or not corpora:
        print("no definitions or no corpora found; nothing to measure")
        return 0
    tokenizers = None if arguments.no_tokenizers else import_tokenizers()

    work = pathlib.Path(tempfile.mkdtemp(prefix="quillmere-scaling-"))
    results = {"meta": meta(cpus, tokenizers), "definitions": []}
    try:
        inputs = make_corpus(work / "corpus", corpora, int(arguments.size_mb * MB), arguments.files)
        total_bytes = sum(os.path.getsize(path) for path in inputs)
        print(f"corpus: {len(inputs)} file(s), {total_bytes / MB:.1f} MB from "
              f"{', '.join(path.name for path in corpora)}; {cpus} usable CPUs; workers {worker_counts}")
        for definition in definitions:
            entry = measure_definition(quillmere, definition, inputs, total_bytes, worker_counts,
                                       arguments.repeat, tokenizers, work)
            results["definitions"].append(entry)
            print_entry(entry, cpus)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    results["meta"]["loadavg_end"] = load_average()
    first_worker_rss = next(iter(worker_rss.values()), 0)
    results["meta"]["max_rss_worker_bytes"] = first_worker_rss
    results["meta"]["max_rss_parent_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(f"load average at the start {results['meta']['loadavg_start']}, at the end {results['meta']['loadavg_end']}; "
          f"peak resident memory: parent {results['meta']['max_rss_parent_bytes'] / 2**20:.0f} MiB, "
          f"largest worker {first_worker_rss / 2**20:.0f} MiB (first definition, shared pages included)")
    json_path = pathlib.Path(arguments.json)
    json_path.parent.mkdir(parents=True, exist_ok=True)
    json_path.write_text(json.dumps(results, indent=2) + "\n")
    print(f"results: {json_path}")
    return 0


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=float, default=200, help="corpus size in MB (default 200)")
    parser.add_argument("--files", type=int, default=1, help="split the corpus into this many files (default 1)")
    parser.add_argument("--workers", type=lambda text: [int(n) for n in text.split(",")],
                        help="worker counts, e.g. 1,2,4 (default: 1, 2, 4, ... and the usable CPUs)")
    parser.add_argument("--definitions", nargs="+", help="definition files (default: wordpiece-30k, bpe-32k)")
    parser.add_argument("--corpora", nargs="+", help="text files repeated into the corpus (default: ../shared/corpora/*.txt)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure, best reported (default 3)")
    parser.add_argument("--no-tokenizers", action="store_true", help="leave out the tokenizers package")
    parser.add_argument("--json", default=str(DEFAULT_JSON), help=f"results file (default {DEFAULT_JSON})")
    return parser.parse_args()


def default_worker_counts(cpus: int) -> list[int]:
    counts = []
    count = 1
    while count < cpus:
        counts.append(count)
        count *= 2
    return counts + [cpus]


def corpus_files(paths) -> list[pathlib.Path]:
    if paths:
        return [pathlib.Path(path) for path in paths]
    return sorted(DEFAULT_CORPORA.glob("*.txt")) if DEFAULT_CORPORA.is_dir() else []


def make_corpus(folder: pathlib.Path, corpora: list[pathlib.Path], size: int, files: int) -> list[str]:
    """`files` files of together at least `size` bytes, each the corpora one after the other,
    repeated; every corpus ends with "\\n", so lines stay whole."""
    folder.mkdir(parents=True)
    block = b"".join(_with_final_newline(path.read_bytes()) for path in corpora)
    per_file = -(-size // files)
    paths = []
    for index in range(files):
        path = folder / f"corpus-{index}.txt"
        with open(path, "wb") as file:
            for _ in range(-(-per_file // len(block))):
                file.write(block)
        paths.append(str(path))
    return paths


def _with_final_newline(data: bytes) -> bytes:
    return data if data.endswith(b"\n") or not data else data + b"\n"


def _children_peak_rss() -> int:
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024


# The largest resident size of a worker, read before the first peer process ends (after it,
# the peer's own peak hides the workers'), by definition.
worker_rss: dict[str, int] = {}


def measure_definition(quillmere, definition, inputs, total_bytes, worker_counts, repeat, tokenizers, work) -> dict:
    tokenizer = quillmere.Tokenizer(str(definition))
    seconds = {count: [] for count in worker_counts}
    parent_cpu = {count: [] for count in worker_counts}  # the parent's processor time per run
    digests = {}
    summaries = None
    peer = make_peer(tokenizers, definition) if tokenizers else None
    peer_seconds: list[float] = []
    loadavg_start = load_average()
    for _ in range(repeat):
        for count in worker_counts:
            out = work / f"out-{count}"
            started, cpu_started = time.perf_counter(), time.process_time()
            summaries = quillmere.encode_files(tokenizer, inputs, out, workers=count, skip_errors=True)
            seconds[count].append(time.perf_counter() - started)
            parent_cpu[count].append(time.process_time() - cpu_started)
            digests.setdefault(count, digest_of(out))
            shutil.rmtree(out)
        worker_rss.setdefault(definition.name, _children_peak_rss())  # before any peer ran
        if peer is not None:
            # In a process of its own, so that its memory does not slow down our forks.
            peer_seconds.append(time_peer_in_child(definition, inputs))
    one = min(seconds[worker_counts[0]]) * worker_counts[0]  # one worker's time (scaled if not measured)
    rows = []
    for count in worker_counts:
        best = min(seconds[count])
        best_index = seconds[count].index(best)
        speed_up = one / best
        rows.append({
            "workers": count, "best_s": best, "median_s": statistics.median(seconds[count]),
            "mb_s": total_bytes / best / MB, "speed_up": speed_up, "efficiency": speed_up / count,
            "identical_to_first": digests[count] == digests[worker_counts[0]], "samples_s": seconds[count],
            "parent_busy": parent_cpu[count][best_index] / best,
        })
    entry = {
        "definition": definition.name, "bytes": total_bytes,
        "documents": sum(summary.documents for summary in summaries),
        "ids": sum(summary.ids for summary in summaries),
        "skipped": sum(summary.skipped for summary in summaries),
        "rows": rows, "loadavg_start": loadavg_start, "loadavg_end": load_average(),
    }
    if peer is not None:
        best = min(peer_seconds)
        entry["tokenizers"] = {"mb_s": total_bytes / best / MB, "best_s": best, "samples_s": peer_seconds,
                               "same_ids_share": peer_agreement(peer, tokenizer, inputs[0])}
    return entry


def print_entry(entry: dict, cpus: int) -> None:
    print(f"\n{entry['definition']}: {entry['bytes'] / MB:.1f} MB, {entry['documents']} documents, "
          f"{entry['ids']} ids, {entry['skipped']} documents skipped; load average {entry['loadavg_start']}")
    print("| workers | MB/s | speed-up | efficiency | parent busy | output identical |")
    print("|---|---|---|---|---|---|")
    for row in entry["rows"]:
        print(f"| {row['workers']} | {row['mb_s']:.1f} | {row['speed_up']:.2f}x | {row['efficiency']:.2f} | "
              f"{row['parent_busy'] * 100:.0f}% | {'yes' if row['identical_to_first'] else 'NO'} |")
    top = entry["rows"][-1]
    peer = entry.get("tokenizers")
    if peer:
        print(f"tokenizers encode_batch, all threads, reading included: {peer['mb_s']:.1f} MB/s "
              f"(ids the same on {peer['same_ids_share'] * 100:.1f}% of the first lines); "
              f"encode_files with {top['workers']} workers: {top['mb_s'] / peer['mb_s']:.2f}x that")
    by_count = {row["workers"]: row for row in entry["rows"]}
    if 4 in by_count and 1 in by_count:
        print(f"4 workers: {by_count[4]['speed_up']:.2f}x one worker (goal 3.2x)")
    if cpus in by_count and 1 in by_count:
        print(f"{cpus} workers: {by_count[cpus]['efficiency']:.2f} of linear (goal 0.6)")
    if peer:
        print(f"against tokenizers: {top['mb_s'] / peer['mb_s']:.2f}x (goal 3x)")


def digest_of(folder: pathlib.Path) -> str:
    digest = hashlib.sha256()
    for path in sorted(folder.iterdir()):
        digest.update(path.name.encode())
        with open(path, "rb") as file:
            while block := file.read(1 << 22):
                digest.update(block)
    return digest.hexdigest()


# --- the tokenizers package, run side by side ---------------------------------------------------

def import_tokenizers():
    try:
        import tokenizers
    except ImportError:
        print("tokenizers is not installed: no side-by-side figure (pip install tokenizers)")
        return None
    return tokenizers


def make_peer(tokenizers, definition: pathlib.Path):
    """The same vocabulary in a tokenizers pipeline: whitespace splitting, no normaliser."""
    model = json.loads(definition.read_text(encoding="utf-8"))["model"]
    kind = model["type"]
    if kind == "WordPiece":
        built = tokenizers.models.WordPiece(
            vocab=model["vocab"], unk_token="[UNK]",
            continuing_subword_prefix=model.get("continuing_subword_prefix") or "##",
            max_input_chars_per_word=10**9)
    elif kind == "BPE":
        merges = [tuple(item.split(" ", 1)) if isinstance(item, str) else tuple(item) for item in model["merges"]]
        built = tokenizers.models.BPE(vocab=model["vocab"], merges=merges)
    else:
        return None
    peer = tokenizers.Tokenizer(built)
    peer.pre_tokenizer = tokenizers.pre_tokenizers.WhitespaceSplit()
    return peer.compile() if hasattr(peer, "compile") else peer  # a 1.0 pipeline runs compiled


def time_peer_in_child(definition: pathlib.Path, inputs: list[str]) -> float:
    done = subprocess.run([sys.executable, __file__, PEER_RUN, str(definition), *inputs],
                          capture_output=True, text=True, check=True)
    return float(done.stdout)


def peer_run(definition: str, inputs: list[str]) -> int:
    import tokenizers

    peer = make_peer(tokenizers, pathlib.Path(definition))
    print(time_peer(peer, inputs))
    return 0


def time_peer(peer, inputs: list[str]) -> float:
    started = time.perf_counter()
    for path in inputs:
        with open(path, "rb") as file:
            lines = file.read().decode("utf-8").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        for start in range(0, len(lines), TOKENIZERS_BATCH_LINES):
            peer.encode_batch(lines[start:start + TOKENIZERS_BATCH_LINES])
        del lines
    return time.perf_counter() - started


def peer_agreement(peer, tokenizer, path: str, lines: int = 5000) -> float:
    """The share of the first lines (among those we encode) to which both give the same ids."""
    with open(path, "rb") as file:
        sample = file.read(4_000_000).decode("utf-8", "ignore").split("\n")[:lines]
    same = total = 0
    for line, encoding in zip(sample, peer.encode_batch(sample)):
        try:
            ours = tokenizer.encode(line)
        except RuntimeError:
            continue
        total += 1
        same += ours == list(encoding.ids)
    return same / total if total else 0.0


def load_average() -> str:
    try:
        return " ".join(f"{value:.2f}" for value in os.getloadavg())
    except OSError:
        return "unknown"


def meta(cpus: int, tokenizers) -> dict:
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": sys.version.split()[0], "platform": platform.platform(), "usable_cpus": cpus,
        "tokenizers": getattr(tokenizers, "__version__", None), "loadavg_start": load_average(),
    }


if __name__ == "__main__":
    sys.exit(main())
