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

PEER_PACKAGES = ("tokenizers", "tiktoken", "sentencepiece")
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
    return peers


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


def tokenizers_peer(model: dict, kind: str) -> Peer:
    import tokenizers
    from tokenizers import Tokenizer, models, pre_tokenizers

    if hasattr(tokenizers, "set_max_threads"):
        tokenizers.set_max_threads(1)  # one thread, as ours
    vocab = model["vocab"]

    def build_model():
        if kind == "WordPiece":
            prefix = model.get("continuing_subword_prefix")
            return models.WordPiece(
                dict(vocab), unk_token="[UNK]",
                continuing_subword_prefix="##" if prefix is None else prefix,
                max_input_chars_per_word=1 << 40)
        if kind == "BPE":
            return models.BPE(dict(vocab), merge_pairs(model.get("merges")))
        # Unigram: the pieces in id order; an unused id gets a text with a space, which no
        # word (split at whitespace) contains.
        scores = unigram_scores(model)
        pieces = [(text, scores.get(text, UNSCORED)) if text is not None else (f" unused {i}", UNSCORED)
                  for i, text in enumerate(ids_in_order(vocab))]
        unk = vocab.get("<unk>", vocab.get("[UNK]"))
        return models.Unigram(pieces, unk_id=unk)

    def make():
        tokenizer = Tokenizer(build_model())
        tokenizer.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        compiled = tokenizer.compile() if hasattr(tokenizer, "compile") else tokenizer
        encode = compiled.encode
        return lambda text: encode(text).ids

    return Peer("tokenizers", tokenizers.__version__, make)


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
