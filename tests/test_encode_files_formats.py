"""quillmere.encode_files on JSON Lines, Parquet and compressed inputs, and with 16-bit ids:
the documents, the errors, and outputs identical to the plain-text path for the same documents."""

import bz2
import gzip
import json
import lzma
import os
import pathlib
import pickle

import pytest

from letters_definition import OOV_MESSAGE, write_letters_definition

quillmere = pytest.importorskip("quillmere")
numpy = pytest.importorskip("numpy")

from quillmere import EncodeFilesError, encode_files  # noqa: E402

DOCUMENTS = ["hello world", "", "singing é жж", "  ", "world hello hello"]
WORKER_CASES = [(1, None), (3, 20)]  # (workers, chunk bytes)


@pytest.fixture(scope="module")
def tokenizer(tmp_path_factory):
    return quillmere.Tokenizer(write_letters_definition(tmp_path_factory.mktemp("definition") / "letters.json"))


def output_bytes(folder: pathlib.Path, name: str) -> dict:
    return {path.name[len(name):]: path.read_bytes() for path in sorted(folder.iterdir())
            if path.name.startswith(name)}


def plain_text_outputs(tokenizer, tmp_path, documents, **options) -> dict:
    """The outputs of the same documents as lines of a plain text file."""
    source = tmp_path / "plain.txt"
    source.write_text("".join(document + "\n" for document in documents), encoding="utf-8")
    encode_files(tokenizer, [source], tmp_path / "plain-out", workers=1, **options)
    return output_bytes(tmp_path / "plain-out", "plain.txt")


def jsonl_of(values) -> bytes:
    return "".join(json.dumps(value, ensure_ascii=False) + "\n" for value in values).encode()


def assert_same_outputs_for_every_worker_count(tokenizer, tmp_path, source, name, expected, **options):
    for workers, chunk_bytes in WORKER_CASES:
        out = tmp_path / f"out-{workers}"
        encode_files(tokenizer, [source], out, workers=workers, _chunk_bytes=chunk_bytes, **options)
        assert output_bytes(out, name) == expected


# --- JSON Lines ------------------------------------------------------------------------------

def test_jsonl_documents_are_the_key_of_each_line(tokenizer, tmp_path):
    source = tmp_path / "docs.jsonl"
    source.write_bytes(jsonl_of({"id": i, "text": text, "more": [1, {"text": 2}]} for i, text in enumerate(DOCUMENTS)))
    expected = plain_text_outputs(tokenizer, tmp_path, DOCUMENTS)
    assert_same_outputs_for_every_worker_count(tokenizer, tmp_path, source, "docs.jsonl", expected, jsonl_key="text")


JSONL_REJECTED = {
    # line: (its text, the reason)
    "not JSON": ('{"text": "hello"', "not valid JSON (Expecting ',' delimiter at column 17)"),
    "empty line": ("", "not valid JSON (Expecting value at column 1)"),
    "not an object": ('["hello"]', "not a JSON object"),
    "no such field": ('{"body": "hello"}', 'no field "text"'),
    "not a string": ('{"text": 17}', 'field "text" is not a string'),
    "null": ('{"text": null}', 'field "text" is not a string'),
    "lone surrogate": ('{"text": "a\\ud800"}', 'field "text" holds a lone surrogate escape, which is no Unicode text'),
}


@pytest.mark.parametrize("case", JSONL_REJECTED)
def test_jsonl_line_without_a_string_field_fails_or_is_skipped(tokenizer, tmp_path, case):
    line, reason = JSONL_REJECTED[case]
    source = tmp_path / "docs.jsonl"
    source.write_bytes(b'{"text": "hello"}\n' + line.encode() + b'\n{"text": "world"}\n')
    with pytest.raises(EncodeFilesError) as caught:
        encode_files(tokenizer, [source], tmp_path / "failed", jsonl_key="text")
    assert str(caught.value) == f"{source}:2: {reason}"
    assert os.listdir(tmp_path / "failed") == []

    (summary,) = encode_files(tokenizer, [source], tmp_path / "skipped", jsonl_key="text", skip_errors=True)
    assert (summary.documents, summary.skipped) == (3, 1)
    assert numpy.load(tmp_path / "skipped" / "docs.jsonl.offsets.npy").tolist() == [0, 1, 1, 2]
    assert (tmp_path / "skipped" / "docs.jsonl.errors.tsv").read_text(encoding="utf-8") == f"line\tmessage\n2\t{reason}\n"


def test_jsonl_encoding_failures_and_invalid_utf8_are_told_by_line(tokenizer, tmp_path):
    source = tmp_path / "docs.jsonl"
    source.write_bytes(jsonl_of([{"text": "hello"}, {"text": "BAD"}]) + b'{"text": "caf\xe9"}\n')
    with pytest.raises(EncodeFilesError) as caught:
        encode_files(tokenizer, [source], tmp_path / "out", jsonl_key="text")
    assert str(caught.value) == f"{source}:2: " + OOV_MESSAGE.format("BAD")
    with pytest.raises(EncodeFilesError) as caught:
        encode_files(tokenizer, [source], tmp_path / "out", jsonl_key="text", skip_errors=True, _chunk_bytes=7)
    offset = len(jsonl_of([{"text": "hello"}, {"text": "BAD"}])) + len('{"text": "caf')
    assert str(caught.value) == f"{source}:3: not valid UTF-8 (byte 0xe9 at offset {offset})"
    assert os.listdir(tmp_path / "out") == []


# --- Parquet ---------------------------------------------------------------------------------

def write_parquet(path, texts, row_group_size, column="text", kind=None):
    pyarrow = pytest.importorskip("pyarrow", reason="pyarrow is not installed (the test extra installs it)")
    import pyarrow.parquet

    table = pyarrow.table({"n": list(range(len(texts))), column: pyarrow.array(texts, type=kind)})
    pyarrow.parquet.write_table(table, path, row_group_size=row_group_size)


def test_parquet_rows_are_documents_over_row_groups_and_null_is_empty(tokenizer, tmp_path):
    texts = [None, *DOCUMENTS * 40, None]
    source = tmp_path / "docs.parquet"
    write_parquet(source, texts, row_group_size=7)
    expected = plain_text_outputs(tokenizer, tmp_path, ["" if text is None else text for text in texts])
    assert_same_outputs_for_every_worker_count(tokenizer, tmp_path, source, "docs.parquet", expected,
                                               parquet_column="text")
    (summary,) = encode_files(tokenizer, [source], tmp_path / "again", parquet_column="text")
    assert (summary.documents, summary.bytes) == (len(texts), source.stat().st_size)


def test_parquet_failures_are_told_by_row(tokenizer, tmp_path):
    source = tmp_path / "docs.parquet"
    write_parquet(source, ["hello", None, "BAD", "world"], row_group_size=2)
    with pytest.raises(EncodeFilesError) as caught:
        encode_files(tokenizer, [source], tmp_path / "out", parquet_column="text")
    assert str(caught.value) == f"{source}:3: " + OOV_MESSAGE.format("BAD")
    (summary,) = encode_files(tokenizer, [source], tmp_path / "out", parquet_column="text", skip_errors=True)
    assert (tmp_path / "out" / "docs.parquet.errors.tsv").read_text().startswith("line\tmessage\n3\tword `BAD`")


def test_parquet_without_the_string_column_is_refused_before_any_work(tokenizer, tmp_path):
    source = tmp_path / "docs.parquet"
    write_parquet(source, ["hello"], row_group_size=1)
    for column, reason in (("body", "no column 'body' (the columns: n, text)"),
                           ("n", "column 'n' holds int64, not strings")):
        with pytest.raises(EncodeFilesError) as caught:
            encode_files(tokenizer, [source], tmp_path / "out", parquet_column=column)
        assert str(caught.value) == f"{source}: {reason}"
    assert not (tmp_path / "out").exists()


# --- compressed inputs -----------------------------------------------------------------------

def zstd_compress(data: bytes) -> bytes:
    zstandard = pytest.importorskip("zstandard", reason="zstandard is not installed (the test extra installs it)")
    return zstandard.ZstdCompressor().compress(data)


COMPRESSIONS = {".gz": gzip.compress, ".bz2": bz2.compress, ".xz": lzma.compress, ".zst": zstd_compress}


@pytest.mark.parametrize("suffix", COMPRESSIONS)
@pytest.mark.parametrize("jsonl", [False, True])
def test_compressed_inputs_give_the_outputs_of_the_plain_text_under_its_name(tokenizer, tmp_path, suffix, jsonl):
    documents = DOCUMENTS * 30
    content = jsonl_of({"text": text} for text in documents) if jsonl else "\n".join(documents).encode()
    name = "docs.jsonl" if jsonl else "docs.txt"
    source = tmp_path / (name + suffix)
    source.write_bytes(COMPRESSIONS[suffix](b"\xef\xbb\xbf" + content))
    expected = plain_text_outputs(tokenizer, tmp_path, documents)
    options = {"jsonl_key": "text"} if jsonl else {}
    assert_same_outputs_for_every_worker_count(tokenizer, tmp_path, source, name, expected, **options)
    (summary,) = encode_files(tokenizer, [source], tmp_path / "again", **options)
    assert (summary.input, summary.documents, summary.bytes) == (str(source), len(documents), source.stat().st_size)


def test_compressed_and_plain_input_of_one_name_are_refused(tokenizer, tmp_path):
    (tmp_path / "a.txt").write_bytes(b"hello\n")
    (tmp_path / "a.txt.gz").write_bytes(gzip.compress(b"world\n"))
    with pytest.raises(ValueError, match="have the same output name a.txt"):
        encode_files(tokenizer, [tmp_path / "a.txt", tmp_path / "a.txt.gz"], tmp_path / "out")


BROKEN = {
    # name: (file name, content, reason after "cannot read: ")
    "truncated gzip": ("a.txt.gz", gzip.compress(b"hello world\n" * 5000)[:-20],
                       "Compressed file ended before the end-of-stream marker was reached"),
    "not gzip": ("a.txt.gz", b"hello world\n", "Not a gzipped file (b'he')"),
    "bad bzip2": ("a.txt.bz2", b"BZh9" + b"\0" * 40, "Invalid data stream"),
    "bad xz": ("a.txt.xz", b"\xfd7zXZ\0" + b"\0" * 40, "Corrupt input data"),
}


@pytest.mark.parametrize("case", BROKEN)
def test_a_broken_compressed_input_fails_and_leaves_nothing(tokenizer, tmp_path, case):
    name, content, reason = BROKEN[case]
    good = tmp_path / "good.txt"
    good.write_bytes(b"hello\n")
    source = tmp_path / name
    source.write_bytes(content)
    with pytest.raises(EncodeFilesError) as caught:
        encode_files(tokenizer, [good, source], tmp_path / "out", skip_errors=True, _chunk_bytes=1000)
    assert str(caught.value) == f"{source}: cannot read: {reason}"
    assert sorted(os.listdir(tmp_path / "out")) == ["good.txt.ids.npy", "good.txt.offsets.npy"]


# --- 16-bit ids ------------------------------------------------------------------------------

def test_uint16_ids_are_the_uint32_ids_narrowed(tokenizer, tmp_path):
    source = tmp_path / "docs.txt"
    source.write_text("\n".join(DOCUMENTS * 20) + "\n", encoding="utf-8")
    encode_files(tokenizer, [source], tmp_path / "wide")
    wide = numpy.load(tmp_path / "wide" / "docs.txt.ids.npy")
    for workers, chunk_bytes in WORKER_CASES:
        out = tmp_path / f"narrow-{workers}"
        encode_files(tokenizer, [source], out, dtype="uint16", workers=workers, _chunk_bytes=chunk_bytes)
        narrow = numpy.load(out / "docs.txt.ids.npy")
        assert narrow.dtype == numpy.dtype("<u2") and narrow.tolist() == wide.tolist()
        assert (out / "docs.txt.offsets.npy").read_bytes() == (tmp_path / "wide" / "docs.txt.offsets.npy").read_bytes()


@pytest.mark.parametrize("origin", ["loaded", "unpickled, its file gone"])
def test_uint16_is_refused_before_any_work_for_ids_above_65535(tmp_path, write_definition, origin):
    # The bound is the loaded vocabulary's: a repeated key keeps its last id, and an unpickled
    # tokenizer needs no file.
    path = write_definition('{"model": {"type": "WordPiece", "vocab": {"a": 0, "c": 70000, "b": 65536, "c": 1}}}')
    wide = quillmere.Tokenizer(path)
    if origin != "loaded":
        wide = pickle.loads(pickle.dumps(wide))
        os.unlink(path)
    source = tmp_path / "docs.txt"
    source.write_text("a b\n", encoding="utf-8")
    with pytest.raises(ValueError, match="its largest id is 65536, above 65535"):
        encode_files(wide, [source], tmp_path / "out", dtype="uint16")
    assert not (tmp_path / "out").exists()
    with pytest.raises(ValueError, match="dtype must be 'uint32' or 'uint16', not 'int64'"):
        encode_files(wide, [source], tmp_path / "out", dtype="int64")


def test_byte_layout_variants_agree_with_the_plain_loop():
    from array import array

    from quillmere.files.encoding import byte_layout

    offsets = array("Q", [0, 1, 5, 2**40, 2**63])
    ids = array("I", [0, 1, 255, 256, 65_535, 4242])
    for by in (1, 2**32 + 7):
        expected = [value + by for value in offsets]
        for variant in (None, numpy):
            shifted = byte_layout.shifted_offsets(memoryview(offsets).cast("B"), by, variant)
            assert array("Q", bytes(shifted)).tolist() == expected
    for variant in (None, numpy):
        narrow = byte_layout.narrowed_to_uint16(memoryview(ids).cast("B"), variant)
        assert array("H", bytes(narrow)).tolist() == ids.tolist()
        with pytest.raises(OverflowError):
            byte_layout.narrowed_to_uint16(memoryview(array("I", [1, 65_536, 2])).cast("B"), variant)
