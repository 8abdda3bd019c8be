"""The output of run_bench.py: the printed tables, the Markdown summary and the chart, all
from one results dictionary (the JSON file's content)."""

from __future__ import annotations

import pathlib

MB = 1e6
PEER_ORDER = ("tokenizers", "tiktoken", "sentencepiece", "kitoken", "fastokens", "gigatoken")
# Peers with rules of their own (a pre-tokenizer of their own): shown as speed anchors, never
# the fastest peer of the goals.
ANCHORS = ("gigatoken",)
# Against an anchor: at least this fraction of its speed (its time over ours), on the whole
# text and per line, for the definitions it runs on.
MIN_ANCHOR_WHOLE = 1.0
MIN_ANCHOR_LINE = 1.2
SYNTHETIC_LABELS = {"distinct": "every word distinct", "repeated": "500 words repeated"}

# The goals the figures are read against.
MIN_SPEEDUP = 1.5        # over the fastest peer, per line and whole text
MAX_LINE_FLOOR = 2.5     # per-line time over the floor's
MAX_WHOLE_FLOOR = 2.0    # whole-text time over the floor's


def fmt(value, pattern: str = ".2f", none: str = "-") -> str:
    return none if value is None else format(value, pattern)


def pct(value) -> str:
    return "-" if value is None else f"{100 * value:.1f}%"


def print_table(title: str, header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(str(c)) for c in column) for column in zip(header, *rows)]
    print(f"\n{title}")
    print("  ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(header, widths))))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths))))


def peer_names(results: dict) -> list[str]:
    present = set(results["meta"].get("peers", {}))
    return [name for name in PEER_ORDER if name in present] + sorted(present - set(PEER_ORDER))


def peer_mb_s(part: dict, name: str):
    return ((part.get("peers") or {}).get(name) or {}).get("mb_s")


def peer_speedup(part: dict, name: str):
    """The peer's time over ours (above 1: ours is faster)."""
    return ((part.get("peers") or {}).get(name) or {}).get("speedup")


def anchor_rows(results: dict):
    """(definition, corpus, anchor, per line, whole text, first pass) for every anchor that ran."""
    for e in results["encode"]:
        for name in ANCHORS:
            parts = [e.get(key) or {} for key in ("per_line", "large_text", "first_pass")]
            if any(peer_speedup(part, name) is not None for part in parts):
                yield (e["definition"], e["corpus"], name, *[peer_speedup(part, name) for part in parts])


def core_mb_s(core: dict | None, key: str, mode: str = "cached"):
    return ((core or {}).get(mode) or {}).get(key)


def goal(value, limit, at_least: bool) -> str:
    if value is None:
        return "-"
    met = value >= limit if at_least else value <= limit
    return f"{value:.2f} {'yes' if met else 'NO'}"


def load_average_text(meta: dict) -> str:
    def one(v):
        return "/".join(f"{x:.1f}" for x in v) if v else "?"
    return f"load average (1/5/15 min) {one(meta.get('load_average_start'))} at the start, " \
           f"{one(meta.get('load_average_end'))} at the end, {meta.get('cpus')} CPUs"


def print_results(results: dict) -> None:
    meta = results["meta"]
    names = peer_names(results)
    print(f"\n{load_average_text(meta)}")
    print("peers: " + (", ".join(f"{n} {meta['peers'][n]}" for n in names) or "none")
          + (f"; not installed: {', '.join(meta['peers_missing'])}" if meta.get("peers_missing") else ""))
    print(f"core_bench: {meta.get('core_bench_note')}")
    for error in meta.get("peer_errors") or []:
        print(f"  peer {error['peer']} on {error['definition']}: {error['error']}")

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
    if results["encode"]:
        print_encode(results)
        print_peers(results, names)
        print_first_pass(results, names)
        print_memory_after_pass(results)
    if results.get("synthetic"):
        print_synthetic(results, names)
    if results["encode"]:
        print_goals(results)


def print_encode(results: dict) -> None:
    rows = []
    for e in results["encode"]:
        pl, lt, core = e.get("per_line") or {}, e.get("large_text") or {}, e.get("core")
        rows.append([
            e["definition"], e["corpus"], f'{e["lines_failed"] + e["lines_errored"]}/{e["lines_total"]}',
            fmt(pl.get("ours_mb_s"), ".1f"), fmt(pl.get("floor_mb_s"), ".1f"), fmt(pl.get("ratio")),
            fmt(lt.get("ours_mb_s"), ".1f"), fmt(lt.get("floor_mb_s"), ".1f"), fmt(lt.get("ratio")),
            fmt(lt.get("per_line_over_large")),
            fmt(pl.get("split_mb_s"), ".1f"), fmt(lt.get("split_mb_s"), ".1f"),
            fmt(core_mb_s(core, "per_line_mb_s"), ".1f"), fmt(core_mb_s(core, "whole_mb_s"), ".1f"),
        ])
    print_table(
        "Encode (MB/s of UTF-8; ratio = time / floor time; best of N, floor interleaved; "
        "core = C++ alone, word cache on)",
        ["definition", "corpus", "failed", "line MB/s", "floor", "ratio", "large MB/s", "floor",
         "ratio", "line/large", "split line", "split large", "core line", "core whole"],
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
        if (e.get("core") or {}).get("error"):
            print(f"  {e['definition']} on {e['corpus']}: core_bench: {e['core']['error']}")


def print_peers(results: dict, names: list[str]) -> None:
    if not names:
        return
    rows = []
    for e in results["encode"]:
        pl, lt, agree = e.get("per_line") or {}, e.get("large_text") or {}, e.get("agreement") or {}
        rows.append([
            e["definition"], e["corpus"],
            fmt(pl.get("ours_mb_s"), ".1f"), *[fmt(peer_mb_s(pl, n), ".1f") for n in names],
            fmt(pl.get("speedup_over_fastest_peer")),
            fmt(lt.get("ours_mb_s"), ".1f"), *[fmt(peer_mb_s(lt, n), ".1f") for n in names],
            fmt(lt.get("speedup_over_fastest_peer")),
            *[pct((agree.get(n) or {}).get("share")) for n in names],
        ])
    print_table(
        "Peers, one thread (MB/s; x peer = fastest peer's time / ours; agree = share of our lines "
        "whose ids the peer gives exactly)",
        ["definition", "corpus", "line ours", *[f"line {n}" for n in names], "x peer",
         "whole ours", *[f"whole {n}" for n in names], "x peer", *[f"agree {n}" for n in names]],
        rows,
    )


def print_first_pass(results: dict, names: list[str]) -> None:
    rows = []
    for e in results["encode"]:
        fp = e.get("first_pass")
        if not fp:
            continue
        rows.append([
            e["definition"], e["corpus"], fmt(fp["ours_mb_s"], ".1f"),
            *[fmt(peer_mb_s(fp, n), ".1f") for n in names],
            fmt(fp.get("speedup_over_fastest_peer")), fmt(fp["floor_mb_s"], ".1f"), fmt(fp["ratio"]),
        ])
    if rows:
        print_table(
            "First pass: one call per line, every repetition on new instances, caches empty at the "
            "start (MB/s; x peer = fastest peer's time / ours; ratio = time / floor time)",
            ["definition", "corpus", "ours", *names, "x peer", "floor", "ratio"],
            rows,
        )


def print_memory_after_pass(results: dict) -> None:
    rows = []
    for e in results["encode"]:
        m = e.get("memory_after_pass") or {}
        if "rss_added_bytes" not in m:
            continue
        rows.append([
            e["definition"], e["corpus"],
            fmt(m["rss_added_after_construction_bytes"] / MB, ".2f"),
            fmt(m["rss_added_bytes"] / MB, ".2f"), fmt(m["allowance_bytes"] / MB, ".2f"),
            fmt(m["rss_added_bytes"] / m["allowance_bytes"]),
            "yes" if m["within_allowance"] else "NO",
        ])
    if rows:
        print_table(
            "Memory after one pass over the corpus (MB resident added, caches included; "
            "allowance = 2 x definition file + 4 MiB)",
            ["definition", "corpus", "constructed", "after pass", "allowance", "ratio", "within"],
            rows,
        )


def made_text_rows(results: dict):
    """(definition, label, figures, core MB/s) for every made text measured, in table order;
    the core figure of the distinct-words text is the one without the word cache, which that
    text never hits."""
    for s in results["synthetic"]:
        for kind, label in SYNTHETIC_LABELS.items():
            f = s.get(kind)
            if not f:
                continue
            core_mode = "uncached" if kind == "distinct" else "cached"
            yield s["definition"], label, f, core_mb_s(f.get("core"), "whole_mb_s", core_mode)


def print_synthetic(results: dict, names: list[str]) -> None:
    rows = []
    for definition, label, f, core in made_text_rows(results):
        rows.append([
            definition, label, fmt(f["bytes"] / MB, ".2f"), str(f["words"]),
            fmt(f["ours_mb_s"], ".1f"), *[fmt(peer_mb_s(f, n), ".1f") for n in names],
            fmt(f.get("speedup_over_fastest_peer")), fmt(f["floor_mb_s"], ".1f"),
            fmt(f["ratio"]), fmt(core, ".1f"),
        ])
    print_table(
        f"Made texts from the words of {results['meta'].get('synthetic_source')} (one call; MB/s; "
        "distinct: new instances every repetition; core: C++ alone)",
        ["definition", "text", "MB", "words", "ours", *names, "x peer", "floor", "ratio", "core"],
        rows,
    )


def goal_rows(results: dict) -> list[list[str]]:
    rows = []
    for e in results["encode"]:
        pl, lt, m = e.get("per_line") or {}, e.get("large_text") or {}, e.get("memory_after_pass") or {}
        mem = m["rss_added_bytes"] / m["allowance_bytes"] if "rss_added_bytes" in m else None
        rows.append([
            e["definition"], e["corpus"],
            goal(pl.get("speedup_over_fastest_peer"), MIN_SPEEDUP, True),
            goal(lt.get("speedup_over_fastest_peer"), MIN_SPEEDUP, True),
            goal(pl.get("ratio"), MAX_LINE_FLOOR, False),
            goal(lt.get("ratio"), MAX_WHOLE_FLOOR, False),
            goal(mem, 1.0, False),
        ])
    return rows


def print_goals(results: dict) -> None:
    anchors = [[definition, corpus, name, goal(line, MIN_ANCHOR_LINE, True), goal(whole, MIN_ANCHOR_WHOLE, True),
                fmt(first)]
               for definition, corpus, name, line, whole, first in anchor_rows(results)]
    if anchors:
        print_table(
            f"Anchors (not equivalent; x anchor = its time / ours): per line >= {MIN_ANCHOR_LINE}x, "
            f"whole >= {MIN_ANCHOR_WHOLE}x",
            ["definition", "corpus", "anchor", "line x anchor", "whole x anchor", "first pass x anchor"],
            anchors,
        )
    print_table(
        f"Goals: >= {MIN_SPEEDUP}x the fastest peer per line and whole; per line <= "
        f"{MAX_LINE_FLOOR}x floor; whole <= {MAX_WHOLE_FLOOR}x floor; memory after a pass <= "
        "allowance",
        ["definition", "corpus", "line x peer", "whole x peer", "line/floor", "whole/floor",
         "memory/allowance"],
        goal_rows(results),
    )


def write_markdown(results: dict, path: pathlib.Path) -> None:
    """The README's tables: load and memory; throughput next to the fastest peer and the
    floor, agreement and memory after a pass; the made texts."""
    names = peer_names(results)
    out = [f"_{load_average_text(results['meta'])}; peers: "
           + (", ".join(f"`{n}` {results['meta']['peers'][n]}" + (" (not equivalent)" if n in ANCHORS else "")
                        for n in names) or "none") + "._", ""]
    out += ["| definition | load ms | / `json.load` | memory after construction MB | / file |",
            "|---|---|---|---|---|"]
    for d in results["definitions"]:
        mem = d.get("memory") or {}
        out.append(
            f"| {d['name'].removesuffix('.json')} | {d['load']['ours']['median_s'] * 1e3:.1f} "
            f"| {d['load']['ratio']:.2f} "
            f"| {fmt(mem.get('rss_added_bytes') and mem['rss_added_bytes'] / MB, '.1f')} "
            f"| {fmt(mem.get('ratio'))} |")
    out += ["", "| definition | corpus | per line MB/s | fastest peer | x peer | x floor "
            "| whole text MB/s | fastest peer | x peer | x floor | ids agree | memory after a pass |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for e in results["encode"]:
        pl, lt, agree = e.get("per_line") or {}, e.get("large_text") or {}, e.get("agreement") or {}
        m = e.get("memory_after_pass") or {}

        def fastest(part):
            name = part.get("fastest_peer")
            return f"{peer_mb_s(part, name):.1f} ({name})" if name else "-"

        agrees = ", ".join(f"{n} {pct(agree[n]['share'])}" for n in names if n in agree) or "-"
        memory = (f"{m['rss_added_bytes'] / MB:.1f} MB (allowance {m['allowance_bytes'] / MB:.1f})"
                  if "rss_added_bytes" in m else "-")
        out.append(
            f"| {e['definition'].removesuffix('.json')} | {e['corpus'].removesuffix('.txt')} "
            f"| {fmt(pl.get('ours_mb_s'), '.1f')} | {fastest(pl)} | {fmt(pl.get('speedup_over_fastest_peer'))} "
            f"| {fmt(pl.get('ratio'))} | {fmt(lt.get('ours_mb_s'), '.1f')} | {fastest(lt)} "
            f"| {fmt(lt.get('speedup_over_fastest_peer'))} | {fmt(lt.get('ratio'))} | {agrees} | {memory} |")
    first_pass = [e for e in results["encode"] if e.get("first_pass")]
    if first_pass:
        out += ["", "| definition | corpus | first pass MB/s | " + " | ".join(f"`{n}`" for n in names)
                + " | x peer | x floor |",
                "|---|---|---|" + "---|" * len(names) + "---|---|"]
        for e in first_pass:
            fp = e["first_pass"]
            out.append(
                f"| {e['definition'].removesuffix('.json')} | {e['corpus'].removesuffix('.txt')} "
                f"| {fp['ours_mb_s']:.1f} | " + " | ".join(fmt(peer_mb_s(fp, n), ".1f") for n in names)
                + f" | {fmt(fp.get('speedup_over_fastest_peer'))} | {fmt(fp['ratio'])} |")
    rows = list(anchor_rows(results))
    if rows:
        out += ["", "| definition | corpus | anchor (not equivalent) | per line x anchor "
                "| whole text x anchor | first pass x anchor |", "|---|---|---|---|---|---|"]
        for definition, corpus, name, line, whole, first in rows:
            out.append(f"| {definition.removesuffix('.json')} | {corpus.removesuffix('.txt')} | `{name}` "
                       f"| {fmt(line)} | {fmt(whole)} | {fmt(first)} |")
    if results.get("synthetic"):
        out += ["", "| definition | text | ours MB/s | " + " | ".join(f"`{n}`" for n in names)
                + " | x peer | x floor | core MB/s |",
                "|---|---|---|" + "---|" * len(names) + "---|---|---|"]
        for definition, label, f, core in made_text_rows(results):
            out.append(
                f"| {definition.removesuffix('.json')} | {label} | {f['ours_mb_s']:.1f} | "
                + " | ".join(fmt(peer_mb_s(f, n), ".1f") for n in names)
                + f" | {fmt(f.get('speedup_over_fastest_peer'))} | {fmt(f['ratio'])} "
                f"| {fmt(core, '.1f')} |")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(out) + "\n", encoding="utf-8")


def draw_chart(results: dict, path: pathlib.Path) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Patch
        from matplotlib.ticker import FuncFormatter
    except ImportError:
        print("\nmatplotlib is not installed: no chart (pip install matplotlib)")
        return
    panels = []  # (title, [(definition, figures)])
    for corpus in sorted({e["corpus"] for e in results["encode"]}):
        entries = [e for e in results["encode"] if e["corpus"] == corpus]
        for part, label in (("per_line", "one call per line"), ("large_text", "whole text"),
                            ("first_pass", "first pass, new instances")):
            if any(e.get(part) for e in entries):
                panels.append((f"{corpus}, {label}", [(e["definition"], e.get(part) or {}) for e in entries]))
    for kind, label in SYNTHETIC_LABELS.items():
        rows = [(s["definition"], s[kind]) for s in results.get("synthetic", []) if s.get(kind)]
        if rows:
            panels.append((label, rows))
    if not panels:
        return
    names = peer_names(results)
    series = [("ours", lambda f: f.get("ours_mb_s"))]
    series += [(n, lambda f, n=n: peer_mb_s(f, n)) for n in names]
    series += [("floor", lambda f: f.get("floor_mb_s"))]
    colours = {label: f"C{k}" for k, (label, _) in enumerate(series)}
    columns = 2
    rows_n = -(-len(panels) // columns)
    fig, axes = plt.subplots(rows_n, columns, figsize=(7 * columns, 3.2 * rows_n), squeeze=False,
                             sharex=True)
    every = [v for _, entries in panels for _, f in entries for _, get in series if (v := get(f))]
    height = 0.8 / len(series)
    for ax, (title, entries) in zip(axes.flat, panels):
        # Each definition gets a bar for ours, each peer that ran on it, and the floor.
        for i, (_, f) in enumerate(entries):
            present = [(label, value) for label, get in series if (value := get(f))]
            top = i + 0.4 - height * len(present) / 2
            for k, (label, value) in enumerate(present):
                floor = label == "floor"
                bars = ax.barh([top + (k + 0.5) * height], [value], height, color=colours[label],
                               hatch="//" if floor else None, alpha=0.5 if floor else 1.0)
                if label == "ours" and f.get("speedup_over_fastest_peer"):
                    # Against the fastest equivalent peer; an anchor is not one.
                    ax.bar_label(bars, [f" {f['speedup_over_fastest_peer']:.1f}x peer"],
                                 fontsize="x-small")
        ax.set_yticks([i + 0.4 for i in range(len(entries))])
        ax.set_yticklabels([d.removesuffix(".json") for d, _ in entries], fontsize="small")
        ax.set_ylim(len(entries) - 0.1, -0.1)
        ax.set_xscale("log")
        if every:
            ax.set_xlim(min(every) / 1.5, max(every) * 2.5)
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.set_title(title, fontsize="medium")
        ax.grid(axis="x", which="both", alpha=0.3)
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    for ax in axes[-1]:
        ax.set_xlabel("MB of UTF-8 per second (log scale)")
    handles = [Patch(facecolor=colours[label], hatch="//" if label == "floor" else None,
                     alpha=0.5 if label == "floor" else 1.0,
                     label=f"{label} (not equivalent)" if label in ANCHORS else label)
               for label, _ in series]
    fig.legend(handles=handles, loc="lower center", ncol=len(series), fontsize="small")
    fig.suptitle("encode throughput, one thread: ours, the peers and the floor (same ids without "
                 "tokenizing)", fontsize="medium")
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"\nchart: {path}")
