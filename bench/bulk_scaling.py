#!/usr/bin/env python3
"""Benchmark the native bulk call, `quillmere._native.NativeTokenizer.encode_lines`, against
the number of threads, with the memory a NativeTokenizer holds next to a PyTokenizer's.

    python3 bench/bulk_scaling.py [--size-mb 200] [--threads 1,2,4,...] [--repeat 3]
                                  [--definitions FILE ...] [--corpora FILE ...]

Makes a buffer of at least --size-mb MB by repeating the corpora (by default en-mail.txt and
multilingual.txt of ../shared/corpora, whole lines), then times one encode_lines call on it
per thread count (1, 2, 4, ... and the usable CPUs by default), the repetitions of all counts
interleaved so that they share the machine's noise; the best is reported with the speed-up
over one thread and the efficiency (speed-up / threads). Every result's ids and offsets are
checked to be those of one thread. Memory: the resident size a fresh process gains by
constructing each kind of tokenizer (median of 3 processes).
"""

from __future__ import annotations

import argparse
import hashlib
import os
import pathlib
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
SHARED = REPO.parent / "shared"
DEFAULT_DEFINITIONS = [SHARED / "fixtures" / "wordpiece-30k.json", SHARED / "fixtures" / "bpe-152k.json"]
DEFAULT_CORPORA = [SHARED / "corpora" / "en-mail.txt", SHARED / "corpora" / "multilingual.txt"]
MB = 1e6

MEMORY_PROBE = """
import sys
def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096
kind, path = sys.argv[1], sys.argv[2]
if kind == "PyTokenizer":
    from _quillmere import PyTokenizer as make
else:
    from quillmere._native import NativeTokenizer as make
before = rss()
tokenizer = make(path)
print(rss() - before)
"""


def usable_cpus() -> int:
    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count() or 1
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def default_thread_counts(cpus: int) -> list[int]:
    counts, n = [], 1
    while n < cpus:
        counts.append(n)
        n *= 2
    return counts + [cpus]


def make_buffer(corpora: list[pathlib.Path], size_mb: float) -> bytes:
    text = b"".join(path.read_bytes().rstrip(b"\n") + b"\n" for path in corpora)
    copies = max(1, int(-(-size_mb * MB // len(text))))
    return text * copies


def constructed_bytes(kind: str, path: pathlib.Path) -> int:
    runs = [
        int(subprocess.run([sys.executable, "-P", "-c", MEMORY_PROBE, kind, str(path)], capture_output=True, text=True,
                           check=True).stdout)
        for _ in range(3)
    ]
    return int(statistics.median(runs))


def digest(encoded) -> str:
    hashed = hashlib.sha256(memoryview(encoded.ids).cast("B"))
    hashed.update(memoryview(encoded.offsets).cast("B"))
    return hashed.hexdigest()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=float, default=200)
    parser.add_argument("--threads", type=lambda text: [int(n) for n in text.split(",")])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--definitions", nargs="*", type=pathlib.Path, default=DEFAULT_DEFINITIONS)
    parser.add_argument("--corpora", nargs="*", type=pathlib.Path, default=DEFAULT_CORPORA)
    arguments = parser.parse_args()
    from quillmere._native import NativeTokenizer

    definitions = [path for path in arguments.definitions if path.exists()]
    corpora = [path for path in arguments.corpora if path.exists()]
    if not definitions or not corpora:
        print("no definitions or no corpora found; nothing to measure")
        return 0
    cpus = usable_cpus()
    counts = arguments.threads or default_thread_counts(cpus)
    buffer = make_buffer(corpora, arguments.size_mb)
    lines = buffer.count(b"\n")
    print(f"buffer: {len(buffer) / MB:.0f} MB, {lines:,} lines of {', '.join(p.name for p in corpora)}; "
          f"{cpus} usable CPUs; load average {os.getloadavg()[0]:.2f} at the start")

    for path in definitions:
        tokenizer = NativeTokenizer(str(path))
        tokenizer.encode_lines(buffer[: 4 << 20], cpus)  # every scratch's caches warm once
        best: dict[int, float] = {}
        reference = None
        for _ in range(arguments.repeat):
            for threads in counts:
                start = time.perf_counter()
                encoded = tokenizer.encode_lines(buffer, threads)
                took = time.perf_counter() - start
                best[threads] = min(best.get(threads, took), took)
                check = (digest(encoded), encoded.failures[:3], len(encoded.failures))
                reference = reference or check
                if check != reference:
                    print(f"{path.name}: {threads} threads gave another result than the first run")
                    return 1
                del encoded
        failed = reference[2]
        memory = {kind: constructed_bytes(kind, path) for kind in ("PyTokenizer", "NativeTokenizer")}
        print(f"\n{path.name}: {failed:,} of {lines:,} lines failed (empty documents); resident after construction: "
              f"PyTokenizer {memory['PyTokenizer'] / 2**20:.1f} MiB, NativeTokenizer "
              f"{memory['NativeTokenizer'] / 2**20:.1f} MiB ({memory['NativeTokenizer'] / memory['PyTokenizer']:.2f}x); "
              f"load average {os.getloadavg()[0]:.2f}")
        print("| threads | MB/s | speed-up | efficiency |")
        print("|---|---|---|---|")
        for threads in counts:
            speedup = best[1] / best[threads] if 1 in best else float("nan")
            print(f"| {threads} | {len(buffer) / MB / best[threads]:.0f} | {speedup:.2f}x | {speedup / threads:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
