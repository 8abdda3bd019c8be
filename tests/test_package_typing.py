"""Type information: the installed package and the native modules' stubs, checked by mypy
--strict on a small typed example, and the stubs checked against the modules themselves."""

import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy", reason="mypy is part of the test extra")

# Every line marked `# error: code` must give exactly that error, and no other line any error.
EXAMPLE = textwrap.dedent(
    """\
    import os
    import pathlib
    import pickle

    import numpy
    from numpy.typing import NDArray

    import quillmere
    from _quillmere import PyTokenizer
    from quillmere import Tokenizer


    def ids_of(path: str | os.PathLike[str], texts: list[str]) -> list[list[int]]:
        with Tokenizer(path) as tok:
            first: list[int] = tok.encode(text="a b")
            rest: list[list[int]] = tok.encode_batch(texts, workers=2)
            flat: tuple[NDArray[numpy.uint32], NDArray[numpy.uint64]] = tok.encode_batch_flat(iter(texts))
            copy: Tokenizer = pickle.loads(pickle.dumps(tok))
            name: str = copy.path
            print(name, repr(tok), quillmere.__version__, flat)
            return [first, *rest]


    def vocabulary_of(tok: Tokenizer) -> tuple[int, str, int | None, str | None, list[str], str, bytes]:
        return (tok.vocab_size, tok.model_type, tok.token_to_id("a"), tok.id_to_token(3),
                tok.tokens("a b"), tok.decode(numpy.array([1, 2])), tok.decode_bytes(range(3)))


    native_ids: list[int] = PyTokenizer(vocab_json_path="p.json").encode("a b")
    exported: list[str] = quillmere.__all__ + ["x"]
    print(ids_of(pathlib.Path("p.json"), ["a"]), native_ids, exported, vocabulary_of(Tokenizer("p.json")))

    Tokenizer(b"p.json")  # error: arg-type
    Tokenizer("p.json").encode(b"a b")  # error: arg-type
    Tokenizer("p.json").encode_batch(["a"], workers="2")  # error: arg-type
    Tokenizer("p.json").encode_batch([1])  # error: list-item
    Tokenizer("p.json").encode_batch_flat(["a"], workers=2.0)  # error: arg-type
    Tokenizer("p.json").path = "q.json"  # error: misc
    Tokenizer("p.json").vocab_size = 3  # error: misc
    Tokenizer("p.json").token_to_id(3)  # error: arg-type
    Tokenizer("p.json").decode(["a"])  # error: list-item
    wrong_text: bytes = Tokenizer("p.json").decode([1])  # error: assignment
    PyTokenizer(pathlib.Path("p.json"))  # error: arg-type
    PyTokenizer("p.json").encode(3)  # error: arg-type
    wrong: str = PyTokenizer("p.json").encode("a")  # error: assignment
    class Sub(PyTokenizer): ...  # error: misc
    """
)


def run(*args, cwd):
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=300)


def test_mypy_strict_accepts_typed_use_and_finds_each_mistake(tmp_path):
    (tmp_path / "example.py").write_text(EXAMPLE)
    done = run("-m", "mypy", "--strict", "--no-incremental", "--hide-error-context", "example.py", cwd=tmp_path)
    found = set(re.findall(r"^example\.py:(\d+): error: .*\[([a-z-]+)\]$", done.stdout, re.MULTILINE))
    expected = {
        (str(number), line.split("# error: ")[1])
        for number, line in enumerate(EXAMPLE.splitlines(), 1)
        if "# error: " in line
    }
    assert found == expected, done.stdout + done.stderr
    assert done.stdout.count(": error:") == len(expected), done.stdout


@pytest.mark.parametrize("module", ["_quillmere", "quillmere._native"])
def test_stubs_match_the_native_modules(tmp_path, module):
    done = run("-m", "mypy.stubtest", module, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr



# Dask itself is taken as untyped (whether installed or not), which keeps the check quick.
PACKAGE_CONFIG = """\
[mypy]
strict = True
[mypy-dask.*]
follow_imports = skip
ignore_missing_imports = True
[mypy-quillmere.dask]
warn_unused_ignores = False
"""


def test_installed_package_passes_mypy_strict(tmp_path):
    (tmp_path / "mypy.ini").write_text(PACKAGE_CONFIG)
    done = run("-m", "mypy", "--config-file", "mypy.ini", "--no-incremental", "-p", "quillmere", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
