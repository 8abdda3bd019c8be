"""The core-only figures: `core_bench` (bench/core_bench.cpp) encodes a text file without the
interpreter, and `bulk_bench` (bench/bulk_bench.cpp) times the bulk encoder on one thread in
turns with core_bench's per-line loop; their printed throughput is read back here.

`find_core_bench` (and `find_bench_binary` for any of them) takes a given path, else builds (or
brings up to date, so that it matches the sources) the binary in build/bench-cpp with CMake,
when building is allowed.
"""

from __future__ import annotations

import pathlib
import re
import shutil
import subprocess

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = REPO / "build" / "bench-cpp"

# "encode with the word cache: 0 of 19694 lines failed; per line 52.1 MB/s, whole 60.3 MB/s"
ENCODE_LINE = re.compile(
    r"^encode (?P<mode>with the word cache|without cache): (?P<failed>\d+) of (?P<lines>\d+) "
    r"lines failed; per line (?P<per_line>[\d.]+) MB/s, whole (?P<whole>[\d.]+) MB/s", re.M)


# "19694 lines x 1, 3.9 MB: per line 52.1 MB/s, bulk on 1 thread 55.0 MB/s (1.06x per line)"
BULK_LINE = re.compile(
    r"^(?P<lines>\d+) lines x \d+, [\d.]+ MB: per line (?P<per_line>[\d.]+) MB/s, "
    r"bulk on 1 thread (?P<bulk>[\d.]+) MB/s", re.M)


def find_core_bench(given: str | None, build: bool) -> tuple[pathlib.Path | None, str]:
    """The core_bench binary and a note on where it came from (or why there is none)."""
    return find_bench_binary("core_bench", given, build)


def find_bench_binary(target: str, given: str | None, build: bool) -> tuple[pathlib.Path | None, str]:
    """The binary of the benchmark `target` and a note on where it came from (or why there is
    none)."""
    binary = BUILD_DIR / "bench" / target
    if given == "none":
        return None, "not asked for"
    if given:
        path = pathlib.Path(given)
        return (path, f"given: {path}") if path.is_file() else (None, f"not a file: {path}")
    if not build:
        return None, "skipped (with --quick only a given --core-bench PATH runs)"
    if shutil.which("cmake") is None:
        return None, "cmake not found"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    steps = [
        ["cmake", "-S", str(REPO), "-B", str(BUILD_DIR), *generator, "-DCMAKE_BUILD_TYPE=Release",
         "-DQUILLMERE_BUILD_BENCH=ON", "-DQUILLMERE_BUILD_EXTENSION=OFF"],
        ["cmake", "--build", str(BUILD_DIR), "--target", target, "-j4"],
    ]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True, check=False)
        if done.returncode != 0:
            tail = (done.stdout + done.stderr).strip().splitlines()[-3:]
            return None, f"build failed: {' / '.join(tail)}"
    return binary, f"built: {binary}"


def run_core_bench(binary: pathlib.Path, definition: pathlib.Path, text: pathlib.Path,
                   reps: int) -> dict:
    """MB/s per line and whole, with and without the word cache, for one text file."""
    done = subprocess.run([str(binary), str(definition), str(text), str(reps)],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]}
    result = {}
    for match in ENCODE_LINE.finditer(done.stdout):
        key = "cached" if match["mode"] == "with the word cache" else "uncached"
        result[key] = {"per_line_mb_s": float(match["per_line"]),
                       "whole_mb_s": float(match["whole"]),
                       "lines_failed": int(match["failed"]), "lines": int(match["lines"])}
    if not result:
        return {"error": "no encode figures in its output", "output": done.stdout[-500:]}
    return result


def run_bulk_bench(binary: pathlib.Path, definition: pathlib.Path, text: pathlib.Path, reps: int) -> dict:
    """MB/s of the per-line loop and of the bulk encoder on one thread, timed in turns, over the
    lines of a text file that encode."""
    done = subprocess.run([str(binary), str(definition), str(text), str(reps), "1", "1"],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]}
    match = BULK_LINE.search(done.stdout)
    if match is None:
        return {"error": "no figures in its output", "output": done.stdout[-500:]}
    return {"lines": int(match["lines"]), "per_line_mb_s": float(match["per_line"]),
            "bulk_one_thread_mb_s": float(match["bulk"])}
