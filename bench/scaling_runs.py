#!/usr/bin/env python3
"""The scaling benchmark's runs in a process of their own: `encode_files` of another installation
of quillmere (today's, for the "x today" figure) and the peers' bulk calls over the same files.

    PYTHON bench/scaling_runs.py encode-files DEFINITION OUTPUT_DIR WORKERS INPUT...
    python bench/scaling_runs.py PEER DEFINITION INPUT...
    python bench/scaling_runs.py PEER DEFINITION --agreement SAMPLE

PEER is tokenizers, fastokens or gigatoken. A run builds its tokenizer, times one call (the
building left out) and prints one JSON line: {"seconds": ...}, or {"error": message} for a peer
that does not load the definition. With --agreement it times nothing and prints the share of
the SAMPLE's lines (among those that quillmere encodes) whose ids the peer gives exactly, with
whether it is an equivalent peer or a speed anchor. The parent, scaling_bench.py, starts one
such process per figure, in turns with its own runs, so that all share the machine's noise.

The peers, each on all the CPUs it takes by itself:
- tokenizers: the definition's vocabulary and rules in its pipeline (bench/peers.py), compiled,
  `encode_batch` on the lines in batches, reading and splitting the files included.
- fastokens: the same pipeline's JSON; it refuses whitespace splitting, so a byte-level BPE
  vocabulary is given to it as a tiktoken rank file with the pattern \\S+ instead, which also
  encodes the whitespace between the words (a speed anchor, its ids not ours);
  `encode_batch_flat` in batches, reading and splitting included.
- gigatoken (byte-level BPE only): a tiktoken rank file with its GPT-2 pre-tokenizer, which
  splits at letters, digits and punctuation too (a speed anchor); its file API,
  `encode_files(TextFileSource(inputs, separator="\\n"))`, reading included.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import sys
import tempfile
import time
from collections.abc import Callable

import peers

BATCH_LINES = 100_000  # lines per batch call: bounds the peer's memory, not its threads
PEERS = ("tokenizers", "fastokens", "gigatoken")


class Refused(Exception):
    """The peer does not load the definition (its message), or does not fit the model."""


def main(arguments: list[str]) -> int:
    if arguments[0] == "encode-files":
        definition, output_dir, workers, *inputs = arguments[1:]
        print(json.dumps(time_encode_files(definition, output_dir, int(workers), inputs)))
        return 0
    name, definition, *rest = arguments
    model = json.loads(pathlib.Path(definition).read_text(encoding="utf-8"))["model"]
    folder = tempfile.mkdtemp(prefix="quillmere-scaling-peer-")
    try:
        peer = build_peer(name, model, folder)
        if rest[:1] == ["--agreement"]:
            result = {"agreement": agreement(peer, definition, rest[1]), "equivalent": peer.equivalent,
                      "note": peer.note, "version": peers.package_version(name)}
        else:
            result = {"seconds": peer.time(rest)}
    except Refused as refusal:
        result = {"error": str(refusal)}
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps(result))
    return 0


def time_encode_files(definition: str, output_dir: str, workers: int, inputs: list[str]) -> dict:
    """One `encode_files` call of the quillmere this interpreter imports, as today's users run
    it (BPE vocabularies do not cover every script, so failing documents are skipped)."""
    import quillmere

    tokenizer = quillmere.Tokenizer(definition)
    started = time.perf_counter()
    quillmere.encode_files(tokenizer, inputs, output_dir, workers=workers, skip_errors=True)
    return {"seconds": time.perf_counter() - started, "version": quillmere.__version__}


class Peer:
    def __init__(self, encode_lists: Callable[[list[str]], list[list[int]]], time: Callable[[list[str]], float],
                 equivalent: bool = True, note: str = "") -> None:
        self.encode_lists = encode_lists  # the ids of each text, for the agreement
        self.time = time  # seconds of the whole run over the input files
        self.equivalent = equivalent
        self.note = note


def build_peer(name: str, model: dict, folder: str) -> Peer:
    if name == "tokenizers":
        return tokenizers_peer(model)
    if name == "fastokens":
        return fastokens_peer(model, folder)
    if name == "gigatoken":
        return gigatoken_peer(model, folder)
    raise SystemExit(f"scaling_runs: no peer named {name}; one of {', '.join(PEERS)}")


def lines_of(path: str) -> list[str]:
    with open(path, "rb") as file:
        lines = file.read().decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def timed_batches(encode_batch: Callable[[list[str]], object]) -> Callable[[list[str]], float]:
    """The time of reading and splitting each input and encoding its lines in batches."""

    def run(inputs: list[str]) -> float:
        started = time.perf_counter()
        for path in inputs:
            lines = lines_of(path)
            for start in range(0, len(lines), BATCH_LINES):
                encode_batch(lines[start:start + BATCH_LINES])
            del lines
        return time.perf_counter() - started

    return run


def tokenizers_peer(model: dict) -> Peer:
    pipeline = peers.tokenizers_pipeline(model, model["type"])
    compiled = pipeline.compile() if hasattr(pipeline, "compile") else pipeline  # 1.0 runs compiled
    return Peer(lambda texts: [encoding.ids for encoding in compiled.encode_batch(texts)],
                timed_batches(compiled.encode_batch))


def fastokens_peer(model: dict, folder: str) -> Peer:
    import fastokens

    try:
        encoder = fastokens.Tokenizer.from_json_str(peers.tokenizers_pipeline(model, model["type"]).to_str())
        equivalent, note = True, ""
    except ValueError as error:
        if model["type"] != "BPE" or not peers.is_byte_level(model["vocab"]):
            raise Refused(f"refuses the pipeline: {error}") from error
        path = os.path.join(folder, "ranks.tiktoken")
        peers.write_tiktoken_ranks(model, path)
        encoder = fastokens.Tokenizer.from_tiktoken(path, pattern=r"\S+")
        equivalent = False
        note = f"refuses the pipeline ({error}); from a tiktoken rank file with the pattern \\S+, which also encodes the whitespace"
    return Peer(lambda texts: [encoding.ids for encoding in encoder.encode_batch(texts)],
                timed_batches(encoder.encode_batch_flat), equivalent, note)


def gigatoken_peer(model: dict, folder: str) -> Peer:
    import gigatoken

    if model["type"] != "BPE" or not peers.is_byte_level(model["vocab"]):
        raise Refused("takes byte-level BPE vocabularies only")
    path = os.path.join(folder, "ranks.tiktoken")
    peers.write_tiktoken_ranks(model, path)
    encoder = gigatoken.Tokenizer.from_tiktoken(path, pretokenizer="gpt2")

    def run(inputs: list[str]) -> float:
        started = time.perf_counter()
        encoder.encode_files(gigatoken.TextFileSource(inputs, separator="\n"))
        return time.perf_counter() - started

    return Peer(lambda texts: encoder.encode_batch(texts).tolist(), run, equivalent=False,
                note="its own GPT-2 pre-tokenizer and rank-order merges: a speed anchor")


def agreement(peer: Peer, definition: str, sample: str) -> float:
    """The share of the sample's lines that quillmere encodes to which the peer gives the same ids."""
    import quillmere

    ours = quillmere.Tokenizer(definition)
    texts, expected = [], []
    for line in lines_of(sample):
        try:
            expected.append(ours.encode(line))
        except RuntimeError:
            continue
        texts.append(line)
    theirs = peer.encode_lists(texts)
    same = sum(list(map(int, ids)) == want for ids, want in zip(theirs, expected))
    return same / len(texts) if texts else 0.0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
