#!/usr/bin/env python3
"""Benchmark `_quillmere`: load time, memory, encode throughput and short calls.

    python3 bench/run_bench.py [--quick] [--definitions FILE ...] [--corpora FILE ...]
                               [--json PATH] [--chart PATH]

Every figure is printed next to a reference measured in the same run, interleaved with it:
load next to json.load of the same file, memory next to the file size, encode next to a floor
(the same ids produced without tokenizing: array('I', ids).tolist() plus text.encode('utf-8'))
and str.split() on the same text. See bench/README.md.
"""

from __future__ import annotations

import argparse
import array
import datetime
import gc
import importlib
import itertools
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
SHARED = REPO.parent / "shared"
DEFAULT_DEFINITIONS = SHARED / "fixtures"
DEFAULT_CORPORA = SHARED / "corpora"
DEFAULT_JSON = REPO / "build" / "bench-results.json"
DEFAULT_CHART = REPO / "build" / "bench-chart.png"

SENTENCE = "Thanks for the quick reply, I will send it tomorrow."  # 10 words
SENTENCE_WORDS = 10
MB = 1e6
PER_LINE_CHUNKS = 16  # the per-line figures alternate encode, floor and split chunk by chunk

# Measures, in a fresh interpreter, the resident memory that one instance adds.
MEMORY_PROBE = r"""
import ctypes, gc, importlib, json, os, sys
module = importlib.import_module(sys.argv[1])
page = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return None

try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size
    peak_known = True
except OSError:
    peak_known = False
try:
    malloc_trim = ctypes.CDLL(None).malloc_trim
except (OSError, AttributeError):
    malloc_trim = None
gc.collect()
before = rss()
tokenizer = module.PyTokenizer(sys.argv[2])
gc.collect()
after = rss()
result = {"added": after - before, "peak_added": peak() - before if peak_known else None}
if malloc_trim is not None:
    malloc_trim(0)
    result["added_after_trim"] = rss() - before
print(json.dumps(result))
"""


# --- helpers -------------------------------------------------------------------------------


def expand(paths: list[str], pattern: str) -> list[pathlib.Path]:
    out: list[pathlib.Path] = []
    for p in map(pathlib.Path, paths):
        out.extend(sorted(p.glob(pattern)) if p.is_dir() else [p])
    return out


def read_lines(path: pathlib.Path, limit: int | None) -> list[str]:
    """Lines split at "\n" only (other line-break characters stay inside their line)."""
    lines = path.read_bytes().decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines[:limit] if limit else lines


def interleaved(tasks, reps: int) -> dict[str, list[float]]:
    """Times each task `reps` times, the tasks alternating (in a rotating order) so that they
    share the machine's noise. A task is (prepare, run): prepare() builds a fresh input outside
    the timed region, run(input) is timed with the garbage collector off. `tasks` is one dict
    of tasks by name, or a list of such dicts (chunks of the work, all with the same names):
    then every chunk is timed for every task before the next chunk, and a repetition's time is
    the sum over the chunks, so a burst of load on the machine hits all the tasks alike."""
    chunks = [tasks] if isinstance(tasks, dict) else tasks
    names = list(chunks[0])
    times: dict[str, list[float]] = {name: [] for name in names}
    for rep in range(reps):
        totals = dict.fromkeys(names, 0.0)
        gc.collect()
        gc.disable()
        try:
            for number, chunk in enumerate(chunks):
                turn = (rep + number) % len(names)
                for name in names[turn:] + names[:turn]:
                    prepare, run = chunk[name]
                    arg = prepare()
                    start = time.perf_counter()
                    kept = run(arg)
                    totals[name] += time.perf_counter() - start
                    del arg, kept  # freed outside the timed region
        finally:
            gc.enable()
        for name in names:
            times[name].append(totals[name])
    return times


def summary(samples: list[float]) -> dict:
    return {"best_s": min(samples), "median_s": statistics.median(samples), "samples_s": samples}


def paired_ratio(ours: list[float], ref: list[float]) -> float:
    """Median of the per-repetition ratios: robust to the machine's load drifting."""
    return statistics.median(a / b for a, b in zip(ours, ref))


def reps_for(seconds_per_round: float, args) -> int:
    if seconds_per_round <= 0:
        return args.repeat
    return max(args.min_repeat, min(args.repeat, int(args.budget / seconds_per_round)))


def fresh(encoded: list[bytes]) -> list[str]:
    # New str objects each round: the interpreter caches a str's UTF-8 form on first request,
    # which a real caller's new text would not have.
    return [b.decode("utf-8") for b in encoded]


def model_type(document) -> str | None:
    model = document.get("model") if isinstance(document, dict) else None
    if isinstance(model, dict):
        return model.get("type")
    return None


# --- measurements --------------------------------------------------------------------------


def measure_load(tokenizer_class, path: pathlib.Path, reps: int) -> tuple[dict, str | None]:
    def load_json(_):
        with open(path, "rb") as f:
            return json.load(f)

    with open(path, "rb") as f:
        kind = model_type(json.load(f))
    tokenizer_class(str(path))  # warm the page cache and the allocator for both
    times = interleaved(
        {"ours": (lambda: None, lambda _: tokenizer_class(str(path))),
         "json_load": (lambda: None, load_json)},
        reps,
    )
    ours, ref = statistics.median(times["ours"]), statistics.median(times["json_load"])
    return {
        "ours": summary(times["ours"]),
        "json_load": summary(times["json_load"]),
        "ratio": ours / ref,
        "paired_ratio": paired_ratio(times["ours"], times["json_load"]),
    }, kind


def measure_memory(module_name: str, path: pathlib.Path, runs: int) -> dict | None:
    if not pathlib.Path("/proc/self/statm").exists():
        return None
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    probes = []
    for _ in range(runs):
        done = subprocess.run(
            [sys.executable, "-c", MEMORY_PROBE, module_name, str(path)],
            capture_output=True, text=True, env=env, check=False,
        )
        if done.returncode != 0:
            return {"error": done.stderr.strip().splitlines()[-1:]}
        probes.append(json.loads(done.stdout))
    size = path.stat().st_size
    added = statistics.median(p["added"] for p in probes)
    result = {"rss_added_bytes": added, "file_bytes": size, "ratio": added / size,
              "runs": probes}
    peaks = [p["peak_added"] for p in probes if p.get("peak_added") is not None]
    if peaks:
        result["peak_added_bytes"] = statistics.median(peaks)
    trimmed = [p["added_after_trim"] for p in probes if "added_after_trim" in p]
    if trimmed:
        result["rss_added_after_trim_bytes"] = statistics.median(trimmed)
    return result


def pick_sentence(encode, corpora_lines: list[list[str]]) -> str | None:
    """SENTENCE, else the first ten words of the corpora that encode on their own."""
    try:
        encode(SENTENCE)
        return SENTENCE
    except RuntimeError:
        pass
    words: list[str] = []
    for word in (w for lines in corpora_lines for line in lines[:1000] for w in line.split()):
        try:
            encode(word)
        except RuntimeError:
            continue
        words.append(word)
        if len(words) == SENTENCE_WORDS:
            return " ".join(words)
    return None


def measure_short_calls(encode, sentence: str, args) -> dict:
    ids = array.array("I", encode(sentence))
    text = sentence
    start = time.perf_counter()
    for _ in range(200):
        encode(text)
    per_call = (time.perf_counter() - start) / 200
    calls = max(200, int(args.short_batch_seconds / max(per_call, 1e-9)))

    def ours(_):
        for _ in itertools.repeat(None, calls):
            encode(text)

    def floor(_):
        for _ in itertools.repeat(None, calls):
            text.encode("utf-8")
            ids.tolist()

    times = interleaved({"ours": (lambda: None, ours), "floor": (lambda: None, floor)},
                        args.repeat)
    best_ours, best_floor = min(times["ours"]), min(times["floor"])
    return {
        "sentence": sentence,
        "calls_per_batch": calls,
        "ours_calls_per_s": calls / best_ours,
        "floor_calls_per_s": calls / best_floor,
        "ratio": best_ours / best_floor,
        "paired_ratio": paired_ratio(times["ours"], times["floor"]),
    }


def measure_encode(encode, lines: list[str], args) -> dict:
    """Per-line calls and one call on the joined text, each next to its floor and str.split."""
    ok_lines: list[str] = []
    arrays: list[array.array] = []
    failed, errors = 0, 0
    first_failure = first_error = None
    start = time.perf_counter()
    for number, line in enumerate(lines, 1):
        try:
            ids = encode(line)
        except RuntimeError as e:
            failed += 1
            first_failure = first_failure or {"line": number, "message": str(e)[:200]}
            continue
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # noqa: BLE001 -- an internal error must not stop the run
            errors += 1
            first_error = first_error or {"line": number, "type": type(e).__name__,
                                          "message": str(e)[:200]}
            continue
        ok_lines.append(line)
        arrays.append(array.array("I", ids))
    first_pass_s = time.perf_counter() - start
    result = {
        "lines_total": len(lines),
        "lines_failed": failed,
        "first_failure": first_failure,
        "lines_errored": errors,
        "first_error": first_error,
        "lines_timed": len(ok_lines),
    }
    if not ok_lines:
        return result

    line_bytes = [line.encode("utf-8") for line in ok_lines]
    per_line_bytes = sum(map(len, line_bytes))
    reps = reps_for(first_pass_s * 3, args)

    def ours_lines(texts):
        for text in texts:
            encode(text)

    def floor_lines(pairs):
        for ids, text in pairs:
            text.encode("utf-8")
            ids.tolist()

    def split_lines(texts):
        for text in texts:
            text.split()

    chunks = []
    step = max(1, -(-len(ok_lines) // PER_LINE_CHUNKS))
    for first in range(0, len(ok_lines), step):
        texts, ids = line_bytes[first:first + step], arrays[first:first + step]
        chunks.append({
            "ours": (lambda texts=texts: fresh(texts), ours_lines),
            "floor": (lambda texts=texts, ids=ids: list(zip(ids, fresh(texts))), floor_lines),
            "split": (lambda texts=texts: fresh(texts), split_lines),
        })
    times = interleaved(chunks, reps)
    result["per_line"] = figures(times, per_line_bytes, reps)

    large_bytes = b"\n".join(line_bytes)
    large = large_bytes.decode("utf-8")
    start = time.perf_counter()
    try:
        large_ids = array.array("I", encode(large))
    except RuntimeError as e:
        result["large_text"] = {"failed": str(e)[:200]}
        return result
    single_s = time.perf_counter() - start
    result["large_ids_match_lines"] = large_ids == array.array(
        "I", itertools.chain.from_iterable(arrays))
    del large
    reps = reps_for(single_s * 3, args)

    def floor_large(text):
        text.encode("utf-8")
        large_ids.tolist()

    times = interleaved({
        "ours": (lambda: large_bytes.decode("utf-8"), encode),
        "floor": (lambda: large_bytes.decode("utf-8"), floor_large),
        "split": (lambda: large_bytes.decode("utf-8"), str.split),
    }, reps)
    result["large_text"] = figures(times, len(large_bytes), reps)
    result["large_text"]["per_line_over_large"] = (
        result["per_line"]["ours_mb_s"] / result["large_text"]["ours_mb_s"])
    return result


def figures(times: dict[str, list[float]], size: int, reps: int) -> dict:
    best = {name: min(samples) for name, samples in times.items()}
    return {
        "bytes": size,
        "repetitions": reps,
        "ours_mb_s": size / MB / best["ours"],
        "floor_mb_s": size / MB / best["floor"],
        "split_mb_s": size / MB / best["split"],
        "ratio": best["ours"] / best["floor"],
        "paired_ratio": paired_ratio(times["ours"], times["floor"]),
        "times": {name: summary(samples) for name, samples in times.items()},
    }


# --- output --------------------------------------------------------------------------------


def fmt(value, pattern: str = ".2f", none: str = "-") -> str:
    return none if value is None else format(value, pattern)


def print_table(title: str, header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(str(c)) for c in column) for column in zip(header, *rows)]
    print(f"\n{title}")
    print("  ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(header, widths))))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths))))


def print_results(results: dict) -> None:
    rows = []
    for d in results["definitions"]:
        load, mem, short = d["load"], d.get("memory") or {}, d.get("short_calls") or {}
        rows.append([
            d["name"], str(d["model_type"]), fmt(d["file_bytes"] / MB, ".2f"),
            fmt(load["ours"]["median_s"] * 1e3, ".1f"), fmt(load["json_load"]["median_s"] * 1e3, ".1f"),
            fmt(load["ratio"]),
            fmt(mem.get("rss_added_bytes") and mem["rss_added_bytes"] / MB, ".2f"),
            fmt(mem.get("ratio")),
            fmt(mem.get("rss_added_after_trim_bytes") and mem["rss_added_after_trim_bytes"] / MB, ".2f"),
            fmt(mem.get("peak_added_bytes") and mem["peak_added_bytes"] / MB, ".1f"),
            fmt(short.get("ours_calls_per_s"), ",.0f"), fmt(short.get("floor_calls_per_s"), ",.0f"),
            fmt(short.get("ratio")),
        ])
    print_table(
        "Load (median ms), memory (MB resident added by one instance), short calls (10 words)",
        ["definition", "type", "file MB", "load", "json.load", "ratio", "RSS+", "/file",
         "RSS+ trim", "peak+", "calls/s", "floor/s", "ratio"],
        rows,
    )
    if not results["encode"]:
        return
    rows = []
    for e in results["encode"]:
        pl, lt = e.get("per_line") or {}, e.get("large_text") or {}
        rows.append([
            e["definition"], e["corpus"], f'{e["lines_failed"] + e["lines_errored"]}/{e["lines_total"]}',
            fmt(pl.get("ours_mb_s"), ".1f"), fmt(pl.get("floor_mb_s"), ".1f"), fmt(pl.get("ratio")),
            fmt(lt.get("ours_mb_s"), ".1f"), fmt(lt.get("floor_mb_s"), ".1f"), fmt(lt.get("ratio")),
            fmt(lt.get("per_line_over_large")),
            fmt(pl.get("split_mb_s"), ".1f"), fmt(lt.get("split_mb_s"), ".1f"),
        ])
    print_table(
        "Encode (MB/s of UTF-8; ratio = time / floor time; best of N, floor interleaved)",
        ["definition", "corpus", "failed", "line MB/s", "floor", "ratio", "large MB/s", "floor",
         "ratio", "line/large", "split line", "split large"],
        rows,
    )
    for e in results["encode"]:
        for key in ("first_failure", "first_error"):
            if e.get(key):
                print(f"  {e['definition']} on {e['corpus']}: {key.replace('_', ' ')} at line "
                      f"{e[key]['line']}: {e[key]['message']}")
        lt = e.get("large_text") or {}
        if "failed" in lt:
            print(f"  {e['definition']} on {e['corpus']}: the large text failed: {lt['failed']}")
        if e.get("large_ids_match_lines") is False:
            print(f"  {e['definition']} on {e['corpus']}: the large text's ids differ from the lines'")


def draw_chart(results: dict, path: pathlib.Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\nmatplotlib is not installed: no chart (pip install matplotlib)")
        return
    corpora = sorted({e["corpus"] for e in results["encode"]})
    if not corpora:
        return
    series = [("per_line", "ours_mb_s", "one call per line"),
              ("large_text", "ours_mb_s", "one call, large text"),
              ("per_line", "floor_mb_s", "floor, per line"),
              ("large_text", "floor_mb_s", "floor, large text")]
    from matplotlib.ticker import FuncFormatter

    fig, axes = plt.subplots(1, len(corpora), figsize=(6.5 * len(corpora), 4.5), squeeze=False,
                             sharex=True)
    every = [v for e in results["encode"] for part, key, _ in series
             if (v := (e.get(part) or {}).get(key))]
    for ax, corpus in zip(axes[0], corpora):
        entries = [e for e in results["encode"] if e["corpus"] == corpus]
        height = 0.8 / len(series)
        for k, (part, key, label) in enumerate(series):
            values = [(e.get(part) or {}).get(key, 0) for e in entries]
            floor = key == "floor_mb_s"
            bars = ax.barh([i + k * height for i in range(len(entries))], values, height,
                           label=label, hatch="//" if floor else None, alpha=0.55 if floor else 1.0)
            if not floor:
                ratios = [(e.get(part) or {}).get("ratio") for e in entries]
                ax.bar_label(bars, [f" {r:.1f}x floor" if r else "" for r in ratios],
                             fontsize="x-small")
        ax.set_yticks([i + 0.4 - height / 2 for i in range(len(entries))])
        ax.set_yticklabels([e["definition"] for e in entries])
        ax.invert_yaxis()
        ax.set_xscale("log")
        if every:
            ax.set_xlim(min(every) / 2, max(every) * 2)
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.set_xlabel("MB of UTF-8 per second (log scale)")
        ax.set_title(corpus)
        ax.grid(axis="x", which="both", alpha=0.3)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(series), fontsize="small")
    fig.suptitle("encode throughput and floor (same ids without tokenizing)")
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=120)
    plt.close(fig)
    print(f"\nchart: {path}")


# --- main ----------------------------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--definitions", nargs="+", metavar="FILE",
                        help=f"definition files or folders (default: {DEFAULT_DEFINITIONS}/*.json)")
    parser.add_argument("--corpora", nargs="+", metavar="FILE",
                        help=f"corpus files or folders (default: {DEFAULT_CORPORA}/*.txt)")
    parser.add_argument("--quick", action="store_true",
                        help="smoke test: few repetitions, only the first --lines lines")
    parser.add_argument("--lines", type=int, help="use only the first N lines of each corpus "
                        "(default: all, 200 with --quick)")
    parser.add_argument("--repeat", type=int, help="repetitions per figure (default 5, 2 with --quick)")
    parser.add_argument("--budget", type=float, default=60.0,
                        help="seconds per encode figure; fewer repetitions (at least 3) when one "
                        "round would exceed it (default 60)")
    parser.add_argument("--json", type=pathlib.Path, default=DEFAULT_JSON, metavar="PATH",
                        help=f"results file (default {DEFAULT_JSON.relative_to(REPO)})")
    parser.add_argument("--chart", type=pathlib.Path, metavar="PATH",
                        help="chart file (default: bench-chart.png next to the results file)")
    parser.add_argument("--no-chart", action="store_true", help="draw no chart")
    parser.add_argument("--module", default="_quillmere",
                        help="module to import PyTokenizer from (default _quillmere)")
    args = parser.parse_args(argv)
    args.repeat = args.repeat or (2 if args.quick else 5)
    args.min_repeat = min(args.repeat, 1 if args.quick else 3)
    args.lines = args.lines or (200 if args.quick else None)
    args.short_batch_seconds = 0.02 if args.quick else 0.2
    args.chart = args.chart or args.json.with_name("bench-chart.png")
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    definitions = expand(args.definitions, "*.json") if args.definitions else (
        expand([str(DEFAULT_DEFINITIONS)], "*.json") if DEFAULT_DEFINITIONS.is_dir() else [])
    corpora = expand(args.corpora, "*.txt") if args.corpora else (
        expand([str(DEFAULT_CORPORA)], "*.txt") if DEFAULT_CORPORA.is_dir() else [])
    if not definitions:
        print(f"skipped: no definition files ({DEFAULT_DEFINITIONS} is absent and none were "
              "given with --definitions)")
        return 0
    missing = [str(p) for p in definitions + corpora if not p.is_file()]
    if missing:
        print(f"error: not a file: {', '.join(missing)}", file=sys.stderr)
        return 2
    if not corpora:
        print(f"note: no corpora ({DEFAULT_CORPORA} is absent and none were given with "
              "--corpora): encode figures are skipped")
    try:
        module = importlib.import_module(args.module)
    except ImportError as e:
        print(f"error: cannot import {args.module} ({e}); build it with\n"
              "  cmake -S . -B build/bench -G Ninja -DQUILLMERE_BUILD_EXTENSION=ON && "
              "cmake --build build/bench -j6\nand run with PYTHONPATH=build/bench/module",
              file=sys.stderr)
        return 2

    corpus_lines = {p: read_lines(p, args.lines) for p in corpora}
    results = {
        "meta": {
            "started": datetime.datetime.now().isoformat(timespec="seconds"),
            "module": args.module, "module_file": getattr(module, "__file__", None),
            "python": sys.version.split()[0], "platform": platform.platform(),
            "cpus": os.cpu_count(), "quick": args.quick, "repeat": args.repeat,
            "lines_limit": args.lines,
            "load_average_start": os.getloadavg() if hasattr(os, "getloadavg") else None,
        },
        "definitions": [],
        "encode": [],
    }
    for path in definitions:
        print(f"{path.name}: load ...", flush=True)
        load, kind = measure_load(module.PyTokenizer, path, args.repeat)
        memory = measure_memory(args.module, path, 1 if args.quick else 3)
        tokenizer = module.PyTokenizer(str(path))
        encode = tokenizer.encode
        sentence = pick_sentence(encode, list(corpus_lines.values()))
        short = measure_short_calls(encode, sentence, args) if sentence else None
        results["definitions"].append({
            "name": path.name, "path": str(path), "model_type": kind,
            "file_bytes": path.stat().st_size, "load": load, "memory": memory,
            "short_calls": short,
        })
        for corpus, lines in corpus_lines.items():
            print(f"{path.name}: encode {corpus.name} ...", flush=True)
            entry = {"definition": path.name, "corpus": corpus.name}
            entry.update(measure_encode(encode, lines, args))
            results["encode"].append(entry)
        del tokenizer, encode
    results["meta"]["load_average_end"] = os.getloadavg() if hasattr(os, "getloadavg") else None

    print_results(results)
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(results, indent=1) + "\n", encoding="utf-8")
    print(f"\nresults: {args.json}")
    if not args.no_chart:
        draw_chart(results, args.chart)
    return 0


if __name__ == "__main__":
    sys.exit(main())
