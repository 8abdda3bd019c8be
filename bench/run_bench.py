#!/usr/bin/env python3
"""Benchmark `_quillmere`: load time, memory, encode throughput and short calls, with the
peers (other tokenizer packages, when installed) side by side.

    python3 bench/run_bench.py [--quick] [--definitions FILE ...] [--corpora FILE ...]
                               [--json PATH] [--chart PATH]

Every figure is printed next to a reference measured in the same run, interleaved with it:
load next to json.load of the same file, memory next to the file size, encode next to the
peers, a floor (the same ids produced without tokenizing: array('I', ids).tolist() plus
text.encode('utf-8')) and str.split() on the same text, and next to the C++ core alone
(bench/core_bench). See bench/README.md.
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
import tempfile
import time

from core_figures import find_core_bench, run_core_bench
from peers import missing_peers, not_equivalent, peers_for
from report import draw_chart, print_results, write_markdown
from synthetic_texts import WHITESPACE, distinct_words, synthetic_texts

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
PEER = "peer:"  # the prefix of a peer's task name
SYNTHETIC_SOURCE = "en-mail.txt"  # the corpus whose words make the two synthetic texts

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

# Measures, in a fresh interpreter, the resident memory that one instance adds after one pass
# over a corpus (one call per line), its caches included. The lines stay bytes until each call,
# so that no str keeps a UTF-8 copy of itself.
PASS_PROBE = r"""
import gc, importlib, json, os, sys
module = importlib.import_module(sys.argv[1])
limit = int(sys.argv[4])
page = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

with open(sys.argv[3], "rb") as f:
    lines = f.read().split(b"\n")
if lines and lines[-1] == b"":
    lines.pop()
lines = lines[:limit] if limit else lines
gc.collect()
before = rss()
tokenizer = module.PyTokenizer(sys.argv[2])
gc.collect()
constructed = rss()
for line in lines:
    try:
        tokenizer.encode(line.decode("utf-8"))
    except RuntimeError:
        pass
gc.collect()
print(json.dumps({"added_after_construction": constructed - before,
                  "added_after_pass": rss() - before}))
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


def measure_pass_memory(module_name: str, definition: pathlib.Path, corpus: pathlib.Path,
                        limit: int | None) -> dict | None:
    """Resident memory added by one instance after one pass over the corpus, next to the
    allowance of twice the definition file plus 4 MiB."""
    if not pathlib.Path("/proc/self/statm").exists():
        return None
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        [sys.executable, "-c", PASS_PROBE, module_name, str(definition), str(corpus),
         str(limit or 0)],
        capture_output=True, text=True, env=env, check=False,
    )
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1:]}
    probe = json.loads(done.stdout)
    allowance = 2 * definition.stat().st_size + 4 * 2**20
    return {"rss_added_bytes": probe["added_after_pass"],
            "rss_added_after_construction_bytes": probe["added_after_construction"],
            "allowance_bytes": allowance,
            "within_allowance": probe["added_after_pass"] <= allowance}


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


def agreement(peer, run, ok_lines: list[str], arrays: list[array.array]) -> dict:
    """How many lines the peer gives exactly our ids for (also its warm-up)."""
    agree, raised = 0, 0
    first_difference = None
    for number, (line, ids) in enumerate(zip(ok_lines, arrays)):
        try:
            theirs = peer.comparable(run(line))
        except Exception as e:  # noqa: BLE001 -- a peer's failure is a figure, not a stop
            raised += 1
            theirs = f"{type(e).__name__}: {str(e)[:100]}"
        if theirs == ids.tolist():
            agree += 1
        elif first_difference is None:
            first_difference = {"timed_line": number, "text": line[:120],
                                "ours": ids.tolist()[:16], "theirs": theirs[:16]}
    return {"lines": len(ok_lines), "agree": agree, "raised": raised,
            "share": agree / len(ok_lines) if ok_lines else None,
            "first_difference": first_difference}


def peer_task(run):
    def run_lines(texts):
        for text in texts:
            run(text)
    return run_lines


def floor_lines(pairs):
    """The floor of one call per line: each line's UTF-8 bytes and a new list of its ids."""
    for ids, text in pairs:
        text.encode("utf-8")
        ids.tolist()


def measure_first_pass(make_ours, line_bytes: list[bytes], arrays: list[array.array],
                       peers: dict, pass_s: float, args) -> dict:
    """One call per line over all the lines, every repetition on new instances (ours and each
    peer's): what a caller sees on a text's first pass, with every cache empty at the start,
    next to the same floor as per line."""
    def on_new_instance(make):
        return (lambda: (make(), fresh(line_bytes)), lambda made: [made[0](text) for text in made[1]])

    tasks = {"ours": on_new_instance(make_ours),
             "floor": (lambda: list(zip(arrays, fresh(line_bytes))), floor_lines),
             "split": (lambda: fresh(line_bytes), lambda texts: [text.split() for text in texts])}
    for name, (peer, _) in peers.items():
        tasks[PEER + name] = on_new_instance(peer.make)
    reps = reps_for(pass_s * (3 + 2 * len(peers)), args)
    return figures(interleaved(tasks, reps), sum(map(len, line_bytes)), reps)


def measure_encode(encode, lines: list[str], args, peers: dict | None = None,
                   keep: dict | None = None) -> dict:
    """Per-line calls and one call on the joined text, each next to the peers (name to
    (Peer, encoder)), its floor and str.split. `keep`, if given, receives what
    measure_first_pass needs of the lines that encode."""
    peers = peers or {}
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

    start = time.perf_counter()
    result["agreement"] = {name: agreement(peer, run, ok_lines, arrays)
                           for name, (peer, run) in peers.items()}
    peers_pass_s = time.perf_counter() - start

    line_bytes = [line.encode("utf-8") for line in ok_lines]
    per_line_bytes = sum(map(len, line_bytes))
    reps = reps_for(first_pass_s * 3 + peers_pass_s, args)

    def ours_lines(texts):
        for text in texts:
            encode(text)

    def split_lines(texts):
        for text in texts:
            text.split()

    chunks = []
    step = max(1, -(-len(ok_lines) // PER_LINE_CHUNKS))
    for first in range(0, len(ok_lines), step):
        texts, ids = line_bytes[first:first + step], arrays[first:first + step]
        chunk = {
            "ours": (lambda texts=texts: fresh(texts), ours_lines),
            "floor": (lambda texts=texts, ids=ids: list(zip(ids, fresh(texts))), floor_lines),
            "split": (lambda texts=texts: fresh(texts), split_lines),
        }
        for name, (_, run) in peers.items():
            chunk[PEER + name] = (lambda texts=texts: fresh(texts), peer_task(run))
        chunks.append(chunk)
    times = interleaved(chunks, reps)
    result["per_line"] = figures(times, per_line_bytes, reps)
    if keep is not None:
        keep.update(line_bytes=line_bytes, arrays=arrays, pass_s=first_pass_s)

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
    large_peers, result["large_text_agreement"] = {}, {}
    start = time.perf_counter()
    for name, (peer, run) in peers.items():
        try:
            theirs = peer.comparable(run(large))
        except Exception as e:  # noqa: BLE001
            result["large_text_agreement"][name] = f"{type(e).__name__}: {str(e)[:100]}"
            continue
        result["large_text_agreement"][name] = theirs == large_ids.tolist()
        large_peers[name] = run
    single_s += time.perf_counter() - start
    del large
    reps = reps_for(single_s * 2, args)

    def floor_large(text):
        text.encode("utf-8")
        large_ids.tolist()

    tasks = {
        "ours": (lambda: large_bytes.decode("utf-8"), encode),
        "floor": (lambda: large_bytes.decode("utf-8"), floor_large),
        "split": (lambda: large_bytes.decode("utf-8"), str.split),
    }
    for name, run in large_peers.items():
        tasks[PEER + name] = (lambda: large_bytes.decode("utf-8"), run)
    times = interleaved(tasks, reps)
    result["large_text"] = figures(times, len(large_bytes), reps)
    result["large_text"]["per_line_over_large"] = (
        result["per_line"]["ours_mb_s"] / result["large_text"]["ours_mb_s"])
    return result


def measure_synthetic(make_ours, peers: dict, texts: dict[str, str], check, args) -> dict:
    """One call on each made text, ours next to the peers and the floor. For "distinct" every
    repetition gets new instances (empty caches), for "repeated" warm ones."""
    out = {}
    for kind, text in texts.items():
        if not text:
            continue
        ids = array.array("I", check(text))
        encoded = text.encode("utf-8")
        fresh_instances = kind == "distinct"
        warm = {"ours": make_ours()} | {name: peer.make() for name, (peer, _) in peers.items()}
        agree = {}
        for name, (peer, _) in peers.items():
            agree[name] = peer.comparable(peer.make()(text)) == ids.tolist()
        if not fresh_instances:
            for run in warm.values():
                run(text)

        def task(name, make):
            if fresh_instances:
                return (lambda: (make(), encoded.decode("utf-8")), lambda a: a[0](a[1]))
            return (lambda: (warm[name], encoded.decode("utf-8")), lambda a: a[0](a[1]))

        def floor(text):
            text.encode("utf-8")
            ids.tolist()

        tasks = {"ours": task("ours", make_ours),
                 "floor": (lambda: encoded.decode("utf-8"), floor),
                 "split": (lambda: encoded.decode("utf-8"), str.split)}
        for name, (peer, _) in peers.items():
            tasks[PEER + name] = task(name, peer.make)
        start = time.perf_counter()
        warm["ours"](text)
        reps = reps_for((time.perf_counter() - start) * (3 + 2 * len(peers)), args)
        times = interleaved(tasks, reps)
        out[kind] = figures(times, len(encoded), reps)
        out[kind].update({"words": len(WHITESPACE.split(text)), "fresh_instances": fresh_instances,
                          "agreement": agree})
    return out


def figures(times: dict[str, list[float]], size: int, reps: int) -> dict:
    best = {name: min(samples) for name, samples in times.items()}
    result = {
        "bytes": size,
        "repetitions": reps,
        "ours_mb_s": size / MB / best["ours"],
        "floor_mb_s": size / MB / best["floor"],
        "split_mb_s": size / MB / best["split"],
        "ratio": best["ours"] / best["floor"],
        "paired_ratio": paired_ratio(times["ours"], times["floor"]),
        "times": {name: summary(samples) for name, samples in times.items()},
    }
    peer_names = [name[len(PEER):] for name in times if name.startswith(PEER)]
    result["peers"] = {
        name: {"mb_s": size / MB / best[PEER + name],
               # above 1: ours is faster
               "speedup": best[PEER + name] / best["ours"],
               "paired_speedup": paired_ratio(times[PEER + name], times["ours"])}
        for name in peer_names}
    # The goals are read against the equivalent peers; an anchor is only shown.
    equivalent = [name for name in peer_names if name not in not_equivalent(peer_names)]
    if equivalent:
        fastest = max(equivalent, key=lambda name: result["peers"][name]["mb_s"])
        result["fastest_peer"] = fastest
        result["speedup_over_fastest_peer"] = result["peers"][fastest]["speedup"]
    return result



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
    parser.add_argument("--markdown", type=pathlib.Path, metavar="PATH",
                        help="also write the summary table in Markdown (for the README)")
    parser.add_argument("--no-peers", action="store_true", help="leave the peers out")
    parser.add_argument("--core-bench", metavar="PATH",
                        help="the core_bench binary, or 'none'; default: build it in "
                        "build/bench-cpp (with --quick: use it only if already built)")
    parser.add_argument("--module", default="_quillmere",
                        help="module to import PyTokenizer from (default _quillmere)")
    args = parser.parse_args(argv)
    args.repeat = args.repeat or (2 if args.quick else 5)
    args.min_repeat = min(args.repeat, 1 if args.quick else 3)
    args.lines = args.lines or (200 if args.quick else None)
    args.short_batch_seconds = 0.02 if args.quick else 0.2
    args.chart = args.chart or args.json.with_name("bench-chart.png")
    return args


def load_average():
    return os.getloadavg() if hasattr(os, "getloadavg") else None


def make_peers(document, note_error) -> dict:
    """Name to (Peer, warm-up-free encoder) for every installed peer that fits the model."""
    if not isinstance(document, dict) or not isinstance(document.get("model"), dict):
        return {}
    try:
        found = peers_for(document)
    except Exception as e:  # noqa: BLE001 -- a peer that cannot be set up is left out
        note_error("set-up", e)
        return {}
    out = {}
    for peer in found:
        try:
            out[peer.name] = (peer, peer.make())
        except Exception as e:  # noqa: BLE001
            note_error(peer.name, e)
    return out


def encodes_with(encode):
    def encodes(word: str) -> bool:
        try:
            encode(word)
            return True
        except RuntimeError:
            return False
    return encodes


def core_figures(binary, definition: pathlib.Path, corpus_texts: dict, texts: dict, reps: int,
                 scratch: pathlib.Path) -> dict:
    """core_bench on each corpus (as timed: the same lines) and on each made text."""
    out = {"corpora": {}, "synthetic": {}}
    for name, (path, lines, limited) in corpus_texts.items():
        if limited:
            path = scratch / name
            path.write_bytes("".join(line + "\n" for line in lines).encode("utf-8"))
        out["corpora"][name] = run_core_bench(binary, definition, path, reps)
    for kind, text in texts.items():
        if text:
            path = scratch / f"{kind}.txt"
            path.write_bytes(text.encode("utf-8"))
            out["synthetic"][kind] = run_core_bench(binary, definition, path, reps)
    return out


def load_peers(path: pathlib.Path, args, meta: dict) -> dict:
    """The peers configured for the definition at `path`, their versions and errors noted in
    `meta`."""
    if args.no_peers:
        return {}
    with open(path, "rb") as f:
        document = json.load(f)
    peers = make_peers(document, lambda who, e: meta["peer_errors"].append(
        {"definition": path.name, "peer": who, "error": f"{type(e).__name__}: {e}"[:300]}))
    for peer, _ in peers.values():
        meta["peers"][peer.name] = peer.version
    return peers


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
    source = next((p for p in corpora if p.name == SYNTHETIC_SOURCE), corpora[0] if corpora else None)
    core_binary, core_note = find_core_bench(args.core_bench, build=not args.quick)
    print(f"core_bench: {core_note}", flush=True)
    results = {
        "meta": {
            "started": datetime.datetime.now().isoformat(timespec="seconds"),
            "module": args.module, "module_file": getattr(module, "__file__", None),
            "python": sys.version.split()[0], "platform": platform.platform(),
            "cpus": os.cpu_count(), "quick": args.quick, "repeat": args.repeat,
            "lines_limit": args.lines, "load_average_start": load_average(),
            "peers_missing": [] if args.no_peers else missing_peers(), "peers": {},
            "peer_errors": [], "core_bench": str(core_binary) if core_binary else None,
            "core_bench_note": core_note,
            "synthetic_source": source.name if source else None,
        },
        "definitions": [],
        "encode": [],
        "synthetic": [],
    }
    meta = results["meta"]
    first_passes = []  # (definition, its encode entry, the lines kept for the first pass)
    with tempfile.TemporaryDirectory(prefix="quillmere-bench-") as scratch:
        for path in definitions:
            print(f"{path.name}: load ...", flush=True)
            load, kind = measure_load(module.PyTokenizer, path, args.repeat)
            memory = measure_memory(args.module, path, 1 if args.quick else 3)
            peers = load_peers(path, args, meta)
            tokenizer = module.PyTokenizer(str(path))
            encode = tokenizer.encode
            sentence = pick_sentence(encode, list(corpus_lines.values()))
            short = measure_short_calls(encode, sentence, args) if sentence else None
            results["definitions"].append({
                "name": path.name, "path": str(path), "model_type": kind,
                "file_bytes": path.stat().st_size, "load": load, "memory": memory,
                "short_calls": short, "peers": sorted(peers),
                "peer_notes": {name: peer.note for name, (peer, _) in peers.items() if peer.note},
            })
            for corpus, lines in corpus_lines.items():
                print(f"{path.name}: encode {corpus.name} ...", flush=True)
                entry = {"definition": path.name, "corpus": corpus.name}
                kept = {}
                entry.update(measure_encode(encode, lines, args, peers, keep=kept))
                entry["memory_after_pass"] = measure_pass_memory(args.module, path, corpus, args.lines)
                results["encode"].append(entry)
                if kept:
                    first_passes.append((path, entry, kept))
            del tokenizer, encode

            texts = {}
            if source is not None:
                print(f"{path.name}: synthetic texts from {source.name} ...", flush=True)
                check = module.PyTokenizer(str(path)).encode  # its cache stays out of the timing
                texts = synthetic_texts(distinct_words(corpus_lines[source], encodes_with(check)))
                entry = {"definition": path.name, "source": source.name}
                entry.update(measure_synthetic(lambda: module.PyTokenizer(str(path)).encode,
                                               peers, texts, check, args))
                results["synthetic"].append(entry)
            if core_binary is not None:
                print(f"{path.name}: core_bench ...", flush=True)
                core = core_figures(
                    core_binary, path,
                    {c.name: (c, lines, args.lines is not None) for c, lines in corpus_lines.items()},
                    texts, args.repeat, pathlib.Path(scratch))
                for e in results["encode"]:
                    if e["definition"] == path.name:
                        e["core"] = core["corpora"].get(e["corpus"])
                for e in results["synthetic"]:
                    if e["definition"] == path.name:
                        for kind_name, figures_ in core["synthetic"].items():
                            if kind_name in e:
                                e[kind_name]["core"] = figures_
            del peers

    # The first passes come last: the instances they make and drop leave the allocator free
    # memory that would flatter what is measured after them, the whole-text figures most.
    for path in definitions:
        todo = [(entry, kept) for p, entry, kept in first_passes if p == path]
        if not todo:
            continue
        print(f"{path.name}: first pass ...", flush=True)
        peers = load_peers(path, args, meta)
        for entry, kept in todo:
            entry["first_pass"] = measure_first_pass(
                lambda: module.PyTokenizer(str(path)).encode, kept["line_bytes"], kept["arrays"],
                peers, kept["pass_s"], args)
        del peers, todo
    del first_passes
    meta["load_average_end"] = load_average()

    print_results(results)
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(results, indent=1) + "\n", encoding="utf-8")
    print(f"\nresults: {args.json}")
    if args.markdown:
        write_markdown(results, args.markdown)
        print(f"markdown: {args.markdown}")
    if not args.no_chart:
        draw_chart(results, args.chart)
    return 0


if __name__ == "__main__":
    sys.exit(main())
