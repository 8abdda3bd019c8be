"""The scaling benchmark's figures as text: the tables printed while it runs, the figures read
against the goals, and the Markdown tables that the README shows."""

from __future__ import annotations

MB = 1e6

# The goals, as ratios within one run on the usable CPUs ("all" is the largest worker count
# measured, the large corpus the largest size, the small one the smallest).
ANCHOR_GOAL = 1.2  # the large corpus, all CPUs: our encode_files over gigatoken's file API
TODAY_GOAL = 2.5  # over today's encode_files with the same workers, every definition
TOKENIZERS_GOAL = 4.0  # over tokenizers' encode_batch on all threads
EFFICIENCY_GOAL = 0.75  # all CPUs over linear from one thread
SMALL_SPEED_UP_GOAL = 4.0  # the small corpus, all CPUs over one thread
BULK_GOAL = 0.9  # the bulk encoder on one thread over core_bench's per-line loop
BATCH_LISTS_GOAL = 3.0  # encode_batch on all threads over an encode loop
BATCH_FLAT_GOAL = 5.0  # encode_batch_flat on all threads over an encode loop


# --- printed while running -----------------------------------------------------------------

def print_peers(definition: str, found: dict) -> None:
    for name, peer in found.items():
        if "error" in peer:
            print(f"{definition}: {name} left out: {peer['error']}")
        else:
            kind = "equivalent" if peer["equivalent"] else "a speed anchor, not equivalent"
            note = f"; {peer['note']}" if peer["note"] else ""
            print(f"{definition}: {name} {peer['version']} ({kind}{note}): ids agree on "
                  f"{peer['agreement'] * 100:.1f}% of the sample's lines")


def print_run(entry: dict) -> None:
    print(f"\n{entry['definition']}, {entry['bytes'] / MB:.1f} MB in {entry['files']} file(s): {entry['documents']} "
          f"documents, {entry['ids']} ids, {entry['skipped']} skipped; load average {entry['loadavg_start']} "
          f"to {entry['loadavg_end']}")
    print("| workers | encode_files MB/s | speed-up | efficiency | cores busy | encode_lines MB/s | "
          "today's MB/s | x today | output identical |")
    print("|---|---|---|---|---|---|---|---|---|")
    for row in entry["rows"]:
        today = (f"{row['today_mb_s']:.1f} | {row['x_today']:.2f}x" if "today_mb_s" in row else "- | -")
        same = "yes" if row["identical"] and row["native_identical"] else "NO"
        if "today_same_ids" in row and not row["today_same_ids"]:
            same += " (today's ids differ)"
        print(f"| {row['workers']} | {row['mb_s']:.1f} | {row['speed_up']:.2f}x | {row['efficiency']:.2f} | "
              f"{row['cores_busy']:.1f} | {row['native_mb_s']:.1f} | {today} | {same} |")
    top = entry["rows"][-1]
    for name, peer in entry["peers"].items():
        print(f"{name}, all CPUs: {peer['mb_s']:.1f} MB/s; encode_files with {top['workers']} workers "
              f"{peer['ours_over_peer']:.2f}x that")


def print_core(core: list[dict]) -> None:
    for entry in core:
        if "error" in entry:
            print(f"{entry['definition']}: bulk_bench failed: {entry['error']}")
        else:
            print(f"{entry['definition']}: core per line {entry['per_line_mb_s']:.1f} MB/s, bulk encoder on one "
                  f"thread {entry['bulk_one_thread_mb_s']:.1f} MB/s "
                  f"({entry['bulk_one_thread_mb_s'] / entry['per_line_mb_s']:.2f}x), {entry['lines']} lines")


def print_goals(goals: list[dict]) -> None:
    print("\ngoals:")
    for goal in goals:
        print(f"  {'met   ' if goal['met'] else 'MISSED'} {goal['goal']}: {goal['measured']:.2f} "
              f"(at least {goal['target']:g})")


# --- the goals -----------------------------------------------------------------------------

def goals(results: dict, cpus: int) -> list[dict]:
    rows: list[dict] = []

    def add(goal: str, measured: float, target: float) -> None:
        rows.append({"goal": goal, "measured": measured, "target": target, "met": measured >= target})

    runs = results["runs"]
    if runs:
        large = max(entry["size_mb"] for entry in runs)
        small = min(entry["size_mb"] for entry in runs)
        for entry in runs:
            top = entry["rows"][-1]
            where = f"{entry['definition'].removesuffix('.json')}, {size_label(entry)}, {top['workers']} workers"
            if entry["size_mb"] == large:
                if "x_today" in top:
                    add(f"{where}: x today's encode_files", top["x_today"], TODAY_GOAL)
                if "tokenizers" in entry["peers"]:
                    add(f"{where}: x tokenizers encode_batch", entry["peers"]["tokenizers"]["ours_over_peer"],
                        TOKENIZERS_GOAL)
                if "gigatoken" in entry["peers"]:
                    add(f"{where}: x gigatoken's file API", entry["peers"]["gigatoken"]["ours_over_peer"],
                        ANCHOR_GOAL)
                if top["workers"] > 1:
                    add(f"{where}: efficiency over one worker", top["efficiency"], EFFICIENCY_GOAL)
            if entry["size_mb"] == small and small != large and top["workers"] > 1:
                add(f"{where}: speed-up over one worker", top["speed_up"], SMALL_SPEED_UP_GOAL)
    for entry in results["core"]:
        if "error" not in entry:
            add(f"{entry['definition'].removesuffix('.json')}: bulk encoder on one thread x core_bench per line",
                entry["bulk_one_thread_mb_s"] / entry["per_line_mb_s"], BULK_GOAL)
    for entry in results["batches"]:
        by_run = {row["run"]: row for row in entry["rows"]}
        for kind, target in (("encode_batch", BATCH_LISTS_GOAL), ("encode_batch_flat", BATCH_FLAT_GOAL)):
            row = by_run.get(f"{kind}, {cpus} threads")
            if row:
                add(f"{entry['definition'].removesuffix('.json')}: {kind} on {cpus} threads x an encode loop",
                    row["over_loop"], target)
    return rows


# --- Markdown for the README ---------------------------------------------------------------

def markdown(results: dict) -> str:
    meta = results["meta"]
    versions = ", ".join(f"`{name}` {version}" for name, version in meta["peer_versions"].items())
    parts = [f"_load average (1/5/15 min) {meta['loadavg_start']} at the start, {meta['loadavg_end']} at the end, "
             f"{meta['usable_cpus']} usable CPUs; peers: {versions or 'none'}._"]
    parts.append(scaling_table(results["runs"]))
    parts.append(peers_table(results["runs"]))
    if results["core"]:
        parts.append(core_table(results["core"], results["runs"]))
    if results["batches"]:
        parts.append(batch_table(results["batches"]))
    parts.append(goals_table(results["goals"]))
    return "\n\n".join(part for part in parts if part) + "\n"


def table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def size_label(entry: dict) -> str:
    return f"{entry['bytes'] / MB:.0f} MB"


def sizes_of(runs: list[dict]) -> list[float]:
    return sorted({entry["size_mb"] for entry in runs}, reverse=True)


def scaling_table(runs: list[dict]) -> str:
    if not runs:
        return ""
    sizes = sizes_of(runs)
    by_key = {(entry["definition"], entry["size_mb"]): entry for entry in runs}
    labels = {entry["size_mb"]: size_label(entry) for entry in runs}
    header = ["definition", "workers"]
    for size in sizes:
        header += [f"{labels[size]}: MB/s", "speed-up", "efficiency", "today's MB/s", "x today"]
    rows = []
    for definition in dict.fromkeys(entry["definition"] for entry in runs):
        for index, row in enumerate(by_key[(definition, sizes[0])]["rows"]):
            cells = [definition.removesuffix(".json"), str(row["workers"])]
            for size in sizes:
                entry = by_key.get((definition, size))
                if entry is None:
                    cells += ["-"] * 5
                    continue
                r = entry["rows"][index]
                cells += [f"{r['mb_s']:.0f}", f"{r['speed_up']:.2f}x", f"{r['efficiency']:.2f}",
                          f"{r['today_mb_s']:.0f}" if "today_mb_s" in r else "-",
                          f"{r['x_today']:.2f}x" if "x_today" in r else "-"]
            rows.append(cells)
    return table(header, rows)


def peers_table(runs: list[dict]) -> str:
    names = list(dict.fromkeys(name for entry in runs for name in entry["peers"]))
    if not names:
        return ""
    header = ["definition", "size", "workers", "encode_files MB/s", "encode_lines MB/s"]
    header += [f"`{name}` MB/s (ours x)" for name in names]
    rows = []
    for entry in runs:
        top = entry["rows"][-1]
        cells = [entry["definition"].removesuffix(".json"), size_label(entry), str(top["workers"]),
                 f"{top['mb_s']:.0f}", f"{top['native_mb_s']:.0f}"]
        for name in names:
            peer = entry["peers"].get(name)
            cells.append(f"{peer['mb_s']:.0f} ({peer['ours_over_peer']:.2f}x)" if peer else "-")
        rows.append(cells)
    return table(header, rows)


def core_table(core: list[dict], runs: list[dict]) -> str:
    one_worker = {}
    if runs:
        large = max(entry["size_mb"] for entry in runs)
        one_worker = {entry["definition"]: entry["rows"][0] for entry in runs
                      if entry["size_mb"] == large and entry["rows"][0]["workers"] == 1}
    header = ["definition", "core_bench per line MB/s", "bulk encoder, 1 thread", "x per line",
              "encode_lines, 1 thread", "encode_files, 1 worker"]
    rows = []
    for entry in core:
        if "error" in entry:
            continue
        run = one_worker.get(entry["definition"])
        rows.append([entry["definition"].removesuffix(".json"), f"{entry['per_line_mb_s']:.1f}",
                     f"{entry['bulk_one_thread_mb_s']:.1f}",
                     f"{entry['bulk_one_thread_mb_s'] / entry['per_line_mb_s']:.2f}x",
                     f"{run['native_mb_s']:.1f}" if run else "-", f"{run['mb_s']:.1f}" if run else "-"])
    return table(header, rows)


def batch_table(batches: list[dict]) -> str:
    header = ["definition", "encode loop MB/s", "encode_batch MB/s", "x loop", "encode_batch_flat MB/s", "x loop"]
    rows = []
    for entry in batches:
        loop, *runs = entry["rows"]
        lists = runs[1]  # encode_batch on all threads
        flat = runs[3]  # encode_batch_flat on all threads
        rows.append([entry["definition"].removesuffix(".json"), f"{loop['mb_s']:.1f}", f"{lists['mb_s']:.1f}",
                     f"{lists['over_loop']:.2f}x", f"{flat['mb_s']:.1f}", f"{flat['over_loop']:.2f}x"])
    return table(header, rows)


def goals_table(goal_rows: list[dict]) -> str:
    return table(["goal", "measured", "at least", "met"],
                 [[goal["goal"], f"{goal['measured']:.2f}", f"{goal['target']:g}", "yes" if goal["met"] else "**no**"]
                  for goal in goal_rows])
