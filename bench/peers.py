"""Peers for the side-by-side figures: other tokenizer packages, when installed, configured
with the same vocabulary and rules as a definition file.

A peer is built by `peers_for(document)` from the parsed definition; each one that is
installed and fits the model type comes back as a `Peer`. None of them is required: a
missing package is listed by `missing_peers()` and left out of the figures.
"""

from __future__ import annotations

import importlib.util
from dataclasses import dataclass, field
from typing import Callable

PEER_PACKAGES = ("tokenizers", "tiktoken", "sentencepiece", "kitoken", "fastokens", "gigatoken")
WORD_MARKER = "\u2581"  # what sentencepiece puts for a space in its pieces


@dataclass
class Peer:
    name: str
    version: str
    # Builds a new encoder (a fresh instance: its caches empty). The encoder maps a str to
    # its list of ids, as its package's ordinary Python call gives them.
    make: Callable[[], Callable[[str], list[int]]]
    # The ids to compare with ours (a peer may add ids of its own, e.g. for the spaces).
    comparable: Callable[[list[int]], list[int]] = field(default=lambda ids: ids)
    note: str = ""
    # False for a peer whose rules differ from ours by design (its own pre-tokenizer): a speed
    # anchor, timed and shown, but never the "fastest peer" that the goals are read against.
    equivalent: bool = True


def installed(package: str) -> bool:
    return importlib.util.find_spec(package) is not None


def missing_peers() -> list[str]:
    return [p for p in PEER_PACKAGES if not installed(p)]


def peers_for(document: dict) -> list[Peer]:
    model = document["model"]
    kind = model["type"]
    peers = []
    if installed("tokenizers"):
        peers.append(tokenizers_peer(model, kind))
    if kind == "BPE" and installed("tiktoken") and is_byte_level(model["vocab"]):
        peers.append(tiktoken_peer(model))
    if kind == "Unigram" and installed("sentencepiece") and installed("google.protobuf"):
        peers.append(sentencepiece_peer(model))
    if installed("tokenizers"):
        # Both read the tokenizers pipeline's own JSON form of the definition.
        if installed("kitoken"):
            peers.append(kitoken_peer(model, kind))
        if installed("fastokens"):
            peers.append(fastokens_peer(model, kind))
    if kind == "BPE" and installed("gigatoken") and is_byte_level(model["vocab"]):
        peers.append(gigatoken_peer(model))
    return peers


def not_equivalent(names) -> set[str]:
    """The names among `names` of the peers that are speed anchors only."""
    return {name for name in names if name in ANCHORS}


ANCHORS = {"gigatoken"}


# --- shared helpers ------------------------------------------------------------------------


def ids_in_order(vocab: dict[str, int]) -> list[str | None]:
    """Token texts by id; None where an id is unused."""
    size = max(vocab.values(), default=-1) + 1
    tokens: list[str | None] = [None] * size
    for text, token_id in vocab.items():
        tokens[token_id] = text
    return tokens


def merge_pairs(merges) -> list[tuple[str, str]]:
    pairs = []
    for item in merges or []:
        if isinstance(item, str):
            first, _, second = item.partition(" ")
            pairs.append((first, second))
        else:
            pairs.append((item[0], item[1]))
    return pairs


def unigram_scores(model: dict) -> dict[str, float]:
    return {token: float(score) for token, score in model.get("vocab_scores") or []}


UNSCORED = -10.0  # what an entry without a score counts in our Unigram


def printable_byte_table() -> dict[str, int]:
    """The 256 printable characters that a byte-level vocabulary writes its bytes with: the
    printable Latin-1 characters stand for their own byte, every other byte for the next
    character from U+0100 on."""
    kept = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    table = {chr(b): b for b in kept}
    extra = 0
    for b in range(256):
        if b not in kept:
            table[chr(0x100 + extra)] = b
            extra += 1
    return table


def is_byte_level(vocab: dict[str, int]) -> bool:
    table = printable_byte_table()
    return all(c in table for c in table) and all(
        all(c in table for c in text) for text in vocab)


# --- tokenizers ----------------------------------------------------------------------------


def tokenizers_pipeline(model: dict, kind: str, max_word_chars: int = 1 << 40):
    """A `tokenizers` Tokenizer with the definition's vocabulary and rules, whitespace
    splitting and no normaliser (not compiled)."""
    from tokenizers import Tokenizer, models, pre_tokenizers

    vocab = model["vocab"]
    if kind == "WordPiece":
        prefix = model.get("continuing_subword_prefix")
        built = models.WordPiece(
            dict(vocab), unk_token="[UNK]",
            continuing_subword_prefix="##" if prefix is None else prefix,
            max_input_chars_per_word=max_word_chars)
    elif kind == "BPE":
        built = models.BPE(dict(vocab), merge_pairs(model.get("merges")))
    else:
        # Unigram: the pieces in id order; an unused id gets a text with a space, which no
        # word (split at whitespace) contains.
        scores = unigram_scores(model)
        pieces = [(text, scores.get(text, UNSCORED)) if text is not None else (f" unused {i}", UNSCORED)
                  for i, text in enumerate(ids_in_order(vocab))]
        unk = vocab.get("<unk>", vocab.get("[UNK]"))
        built = models.Unigram(pieces, unk_id=unk)
    tokenizer = Tokenizer(built)
    tokenizer.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    return tokenizer


def tokenizers_peer(model: dict, kind: str) -> Peer:
    import tokenizers

    if hasattr(tokenizers, "set_max_threads"):
        tokenizers.set_max_threads(1)  # one thread, as ours

    def make():
        tokenizer = tokenizers_pipeline(model, kind)
        compiled = tokenizer.compile() if hasattr(tokenizer, "compile") else tokenizer
        encode = compiled.encode
        return lambda text: encode(text).ids

    return Peer("tokenizers", tokenizers.__version__, make)


# --- kitoken -------------------------------------------------------------------------------


def kitoken_peer(model: dict, kind: str) -> Peer:
    """kitoken from the tokenizers pipeline's JSON. It needs the unknown token among the
    special tokens, so it is listed there, and its conversion splits at U+0020 after
    collapsing every run of whitespace to one, keeping the space on the next word: the split
    is set to drop the spaces instead."""
    import json

    import kitoken

    vocab = model["vocab"]
    unk_text = ("<unk>" if "<unk>" in vocab else "[UNK]") if kind == "Unigram" else \
        ("[UNK]" if kind == "WordPiece" else None)
    # kitoken refuses a WordPiece word length limit as large as the one given to tokenizers.
    pipeline = json.loads(tokenizers_pipeline(model, kind, max_word_chars=1 << 20).to_str())
    if unk_text in vocab:
        pipeline["added_tokens"] = [{"id": vocab[unk_text], "content": unk_text, "single_word": False,
                                     "lstrip": False, "rstrip": False, "normalized": False,
                                     "special": True}]
    data = json.dumps(pipeline).encode("utf-8")

    def make():
        encoder = kitoken.Kitoken.from_tokenizers(data)
        config = encoder.config()
        config["split"] = [{"Pattern": {"pattern": {"Character": " "}, "behavior": "Remove"}}]
        encoder.set_config(config)
        return encoder.encode

    return Peer("kitoken", package_version("kitoken"), make,
                note="splits at U+0020 after collapsing whitespace; its unknown token is a special token")


# --- fastokens -----------------------------------------------------------------------------


def fastokens_peer(model: dict, kind: str) -> Peer:
    """fastokens from the tokenizers pipeline's JSON; it refuses what it does not support
    (whitespace splitting, WordPiece), and is then left out of the figures with its message."""
    import fastokens

    text = tokenizers_pipeline(model, kind).to_str()

    def make():
        encoder = fastokens.Tokenizer.from_json_str(text)
        encode = encoder.encode
        return lambda line: encode(line).ids

    return Peer("fastokens", package_version("fastokens"), make)


# --- gigatoken -----------------------------------------------------------------------------


def gigatoken_peer(model: dict) -> Peer:
    """gigatoken (byte-level BPE only) from a tiktoken-style rank file made from the
    vocabulary (each token's bytes, rank = id), with its own GPT-2 pre-tokenizer: it splits
    words at letters, digits and punctuation as well as at spaces, and merges by the merged
    token's rank, so its ids are not ours. A speed anchor, not an equivalent peer."""
    import atexit
    import os
    import shutil
    import tempfile

    import gigatoken

    folder = tempfile.mkdtemp(prefix="quillmere-bench-")
    atexit.register(shutil.rmtree, folder, True)
    path = os.path.join(folder, "ranks.tiktoken")
    write_tiktoken_ranks(model, path)

    def make():
        return gigatoken.Tokenizer.from_tiktoken(path, pretokenizer="gpt2").encode

    return Peer("gigatoken", package_version("gigatoken"), make,
                comparable=lambda ids: [int(i) for i in ids],
                note="its own GPT-2 pre-tokenizer and rank-order merges: not equivalent, a speed "
                     "anchor; returns a numpy array", equivalent=False)


def write_tiktoken_ranks(model: dict, path: str) -> None:
    """A tiktoken-style rank file of a byte-level BPE vocabulary: one line per entry, its
    bytes in base64 and its id as the rank, in id order."""
    import base64

    table = printable_byte_table()
    ranks = sorted(model["vocab"].items(), key=lambda item: item[1])
    with open(path, "w", encoding="ascii") as f:
        f.writelines(base64.b64encode(bytes(table[c] for c in text)).decode("ascii") + f" {token_id}\n"
                     for text, token_id in ranks)


def package_version(name: str) -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version(name)
    except PackageNotFoundError:
        return "?"


# --- tiktoken ------------------------------------------------------------------------------


def tiktoken_peer(model: dict) -> Peer:
    import tiktoken

    table = printable_byte_table()
    ranks = {bytes(table[c] for c in text): token_id for text, token_id in model["vocab"].items()}

    def make():
        encoding = tiktoken.Encoding("quillmere-bench", pat_str=r"\S+", mergeable_ranks=ranks,
                                     special_tokens={})
        return encoding.encode_ordinary

    return Peer("tiktoken", tiktoken.__version__, make,
                note="encodes the text's UTF-8 bytes; merges by the rank of the merged token")


# --- sentencepiece -------------------------------------------------------------------------


def sentencepiece_peer(model: dict) -> Peer:
    import sentencepiece
    from sentencepiece import sentencepiece_model_pb2 as pb

    vocab = model["vocab"]
    scores = unigram_scores(model)
    unk = vocab.get("<unk>", vocab.get("[UNK]"))
    proto = pb.ModelProto()
    kinds = pb.ModelProto.SentencePiece
    for i, text in enumerate(ids_in_order(vocab)):
        piece = proto.pieces.add()
        if text is None:
            piece.piece, piece.type = f"<unused {i}>", kinds.CONTROL
        elif i == unk:
            piece.piece, piece.type = text, kinds.UNKNOWN
        else:
            piece.piece, piece.score, piece.type = text, scores.get(text, UNSCORED), kinds.NORMAL
    # A space becomes the marker, which this piece alone covers; the comparison drops it
    # (with a vocabulary that has the marker itself, its literal occurrences too: rare).
    # Pieces that start with the marker, one per vocabulary entry, were tried in its place:
    # no faster, and further from our ids.
    marker = vocab.get(WORD_MARKER)
    if marker is None:
        marker = len(proto.pieces)
        piece = proto.pieces.add()
        piece.piece, piece.score, piece.type = WORD_MARKER, 0.0, kinds.USER_DEFINED
    spec = proto.trainer_spec
    spec.model_type = pb.TrainerSpec.UNIGRAM
    spec.vocab_size = len(proto.pieces)
    spec.unk_id = unk if unk is not None else 0
    spec.bos_id = spec.eos_id = spec.pad_id = -1
    spec.split_by_whitespace = True
    spec.byte_fallback = False
    norm = proto.normalizer_spec
    norm.name = "identity"
    norm.add_dummy_prefix = False
    norm.remove_extra_whitespaces = False
    norm.escape_whitespaces = True
    serialized = proto.SerializeToString()

    def make():
        processor = sentencepiece.SentencePieceProcessor(model_proto=serialized)
        return processor.encode

    return Peer("sentencepiece", sentencepiece.__version__, make,
                comparable=lambda ids: [i for i in ids if i != marker],
                note="a space becomes a marker piece of its own, left out of the comparison")
