"""The surface of `quillmere._native`: construction and `encode` raise exactly what
`_quillmere.PyTokenizer` raises, the bulk calls check their arguments, and `Encoded` hands
out read-only arrays in native byte order."""

import mmap
import pathlib
import shutil
import subprocess

import pytest

from _quillmere import PyTokenizer
from quillmere import _native
from quillmere._native import Encoded, NativeTokenizer

WORDPIECE = {"model": {"type": "WordPiece", "vocab": {"a": 0, "b": 1, "##b": 2, "[UNK]": 3}}}
# No "c", no "é": words holding them fail.
BPE = {"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}}
PARSE = "parse tokenizers.json"


@pytest.fixture
def pair(write_definition):
    """A PyTokenizer and a NativeTokenizer of the same definition."""

    def make(content):
        path = write_definition(content)
        return PyTokenizer(path), NativeTokenizer(path)

    return make


def outcome(call, *args, **kwargs):
    try:
        return ("ok", call(*args, **kwargs))
    except BaseException as error:  # noqa: B902 - the type is what is compared
        return (type(error), str(error))


def test_module_and_classes():
    assert _native.__all__ == ["NativeTokenizer", "Encoded"]
    assert NativeTokenizer.__module__ == "quillmere._native"
    for cls in (NativeTokenizer, Encoded):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        with pytest.raises(TypeError):
            cls.extra = 1
    with pytest.raises(TypeError):
        Encoded()


@pytest.mark.parametrize(
    "content, message",
    [
        (b'{"model": {"type": "WordPiece", "vocab": {"\xe9": 0}}}', "vocab file is not valid UTF-8"),
        (b"\xef\xbb\xbf" + b'{"model": {"type": "WordPiece", "vocab": {}}}', PARSE),
        (b"", PARSE),
        (b'{"model": {"type": "bpe", "vocab": {}}}', "unsupported model type: bpe"),
        (
            b'{"model": {"type": "Unigram", "vocab": {"a": 0}, "vocab_scores": [["x", -2]]}}',
            "unigram score token `x` missing from vocab table",
        ),
    ],
)
def test_loading_fails_as_pytokenizer_does_from_a_file_and_from_bytes(write_definition, content, message):
    path = write_definition(content)
    expected = (ValueError, message)
    assert outcome(PyTokenizer, path) == expected
    assert outcome(NativeTokenizer, path) == expected
    for form in (bytes, bytearray, memoryview):
        assert outcome(NativeTokenizer.from_bytes, form(content)) == expected


def test_paths_and_contents_that_are_refused(tmp_path):
    missing = str(tmp_path / "missing.json")
    assert outcome(NativeTokenizer, missing) == outcome(PyTokenizer, missing)
    for value in (pathlib.Path(missing), b"x", None):
        assert outcome(NativeTokenizer, value) == outcome(PyTokenizer, value)
    assert outcome(NativeTokenizer.from_bytes, "text") == (TypeError, "a bytes-like object is required, not 'str'")
    assert outcome(NativeTokenizer.from_bytes) == (
        TypeError,
        "NativeTokenizer.from_bytes() missing 1 required positional argument: 'content'",
    )


def test_from_bytes_reads_nothing_from_disk(tmp_path):
    content = pathlib.Path("examples/wordpiece-tiny.json").read_bytes()
    tok = NativeTokenizer.from_bytes(content=content)
    assert tok.encode("hello world!") == PyTokenizer("examples/wordpiece-tiny.json").encode("hello world!")


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("a", "b"), {}),
        (("a",), {"text": "b"}),
        ((), {"txt": "a"}),
        ((b"a",), {}),
        ((None,), {}),
        (("a\ud800",), {}),
        (("ab c",), {}),  # fails: no "c"
        (("ab é a",), {}),
        (("ab " * 40000 + "c",), {}),  # long enough to be encoded with the lock released
        (("ab " * 40000,), {}),
        ((), {"text": "ab ab"}),
    ],
)
def test_encode_is_pytokenizer_encode(pair, args, kwargs):
    py, native = pair(BPE)
    assert outcome(native.encode, *args, **kwargs) == outcome(py.encode, *args, **kwargs)


@pytest.mark.parametrize("call", ["encode_lines", "encode_texts", "encode_texts_to_lists"])
@pytest.mark.parametrize(
    "threads, error",
    [
        (0, (ValueError, "argument 'threads': must be from 1 to 1024, not 0")),
        (-3, (ValueError, "argument 'threads': must be from 1 to 1024, not -3")),
        (1025, (ValueError, "argument 'threads': must be from 1 to 1024, not 1025")),
        (2**70, (ValueError, f"argument 'threads': must be from 1 to 1024, not {2**70}")),
        (True, (TypeError, "argument 'threads': 'bool' object is not an int")),
        (2.0, (TypeError, "argument 'threads': 'float' object is not an int")),
        ("2", (TypeError, "argument 'threads': 'str' object is not an int")),
    ],
)
def test_bulk_calls_refuse_a_thread_count_that_is_no_positive_int(pair, call, threads, error):
    _, native = pair(WORDPIECE)
    assert outcome(getattr(native, call), [] if call != "encode_lines" else b"", threads) == error


@pytest.mark.parametrize(
    "call, value, error",
    [
        ("encode_lines", "a b", (TypeError, "a bytes-like object is required, not 'str'")),
        ("encode_lines", [b"a"], (TypeError, "a bytes-like object is required, not 'list'")),
        ("encode_texts", "a b", (TypeError, "argument 'texts': expected a sequence of str, not 'str'")),
        ("encode_texts", b"a b", (TypeError, "argument 'texts': expected a sequence of str, not 'bytes'")),
        ("encode_texts", 3, (TypeError, "argument 'texts': expected a sequence of str, not 'int'")),
        ("encode_texts", {"a": 1}, (TypeError, "argument 'texts': expected a sequence of str, not 'dict'")),
        ("encode_texts_to_lists", "a", (TypeError, "argument 'texts': expected a sequence of str, not 'str'")),
    ],
)
def test_bulk_calls_refuse_inputs_of_the_wrong_kind(pair, call, value, error):
    _, native = pair(WORDPIECE)
    assert outcome(getattr(native, call), value, 2) == error


def test_bulk_binding_errors(pair):
    _, native = pair(WORDPIECE)
    name = "NativeTokenizer.encode_lines()"
    assert outcome(native.encode_lines, b"a") == (TypeError, f"{name} missing 1 required positional argument: 'threads'")
    assert outcome(native.encode_lines, b"a", 1, 2) == (TypeError, f"{name} takes 2 positional arguments but 3 were given")
    assert outcome(native.encode_lines, b"a", threads=1, buffer=b"") == (TypeError, f"{name} got multiple values for argument 'buffer'")
    assert outcome(native.encode_lines, buffer=b"a b", threads=1)[0] == "ok"


def test_buffer_kinds_give_the_same_result(pair, tmp_path):
    _, native = pair(WORDPIECE)
    content = b"a b\nab\n\nb a ab\n"
    path = tmp_path / "lines.txt"
    path.write_bytes(content)
    with path.open("rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        results = [native.encode_lines(form, 2) for form in (content, bytearray(content), memoryview(content), mapped)]
    for result in results:
        assert list(result.ids) == [0, 1, 0, 2, 1, 0, 0, 2]
        assert list(result.offsets) == [0, 2, 4, 4, 8]


def test_encoded_arrays_are_read_only_native_order_views():
    numpy = pytest.importorskip("numpy")
    native = NativeTokenizer("examples/wordpiece-tiny.json")
    result = native.encode_lines(b"hello world!\nfast world", 1)
    ids, offsets = memoryview(result.ids), memoryview(result.offsets)
    assert (ids.format, ids.itemsize, ids.readonly, offsets.format, offsets.itemsize) == ("I", 4, True, "Q", 8)
    assert result.documents == 2 and result.failures == [] and result.stop is None
    array = numpy.frombuffer(result.ids, dtype=numpy.uint32)
    assert array.tolist() == [1, 2, 13, 7, 2]
    assert numpy.frombuffer(result.offsets, dtype=numpy.uint64).tolist() == [0, 3, 5]
    with pytest.raises(TypeError):
        ids[0] = 5
    with pytest.raises(AttributeError):
        result.documents = 3
    del result, ids
    assert array.tolist() == [1, 2, 13, 7, 2]  # the array keeps the ids alive
    empty = native.encode_lines(b"", 3)
    assert (len(empty.ids), list(empty.offsets), empty.documents) == (0, [0], 0)


def test_model_type_and_prefix(write_definition):
    wordpiece = NativeTokenizer(write_definition(WORDPIECE))
    assert (wordpiece.model_type, wordpiece.continuing_subword_prefix) == ("WordPiece", "##")
    prefixed = dict(WORDPIECE["model"], continuing_subword_prefix="\u2581")
    assert NativeTokenizer(write_definition({"model": prefixed})).continuing_subword_prefix == "\u2581"
    bpe = NativeTokenizer(write_definition(BPE))
    assert (bpe.model_type, bpe.continuing_subword_prefix) == ("BPE", None)


def test_library_exports_only_the_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", _native.__file__], capture_output=True, text=True, check=True)
    assert {line.split()[-1] for line in listing.stdout.splitlines() if line.strip()} == {"PyInit__native"}
