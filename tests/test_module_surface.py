"""The Python surface of `_quillmere`: module, class, argument binding and text arguments."""

import importlib
import pathlib
import shutil
import subprocess
import sys
import textwrap
import weakref

import pytest

import _quillmere
from _quillmere import PyTokenizer

WORDPIECE = {"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "a": 1, "b": 2, "##b": 3}}}


@pytest.fixture
def path(write_definition):
    return write_definition(WORDPIECE)


@pytest.fixture
def tok(path):
    return PyTokenizer(path)


def test_module_attributes():
    assert _quillmere.__all__ == ["PyTokenizer"]
    assert _quillmere.__doc__ == ""
    public = {name for name in vars(_quillmere) if not name.startswith("__")}
    assert public == {"PyTokenizer"}


def test_class_attributes():
    assert PyTokenizer.__name__ == "PyTokenizer"
    assert PyTokenizer.__qualname__ == "PyTokenizer"
    assert PyTokenizer.__module__ == "builtins"
    assert PyTokenizer.__text_signature__ == "(vocab_json_path)"
    assert PyTokenizer.__doc__ is None
    assert PyTokenizer.encode.__text_signature__ == "($self, text)"
    assert PyTokenizer.encode.__doc__ is None
    assert PyTokenizer.__bases__ == (object,)
    own = {name for name in vars(PyTokenizer) if not name.startswith("__")}
    assert own == {"encode"}


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (PyTokenizer,), {})


def test_instances_take_no_attributes_and_no_weak_references(tok):
    with pytest.raises(AttributeError):
        tok.extra = 1
    assert not hasattr(tok, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(tok)


def test_keyword_and_explicit_new_forms(path):
    assert PyTokenizer(vocab_json_path=path).encode(text="a b") == [1, 2]
    assert PyTokenizer.__new__(PyTokenizer, path).encode("ab") == [1, 3]


NEW = "PyTokenizer.__new__()"
ENCODE = "PyTokenizer.encode()"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, f"{NEW} missing 1 required positional argument: 'vocab_json_path'"),
        (("P", "P"), {}, f"{NEW} takes 1 positional arguments but 2 were given"),
        (("P", "P", "P"), {"vocab_json_path": "P"}, f"{NEW} takes 1 positional arguments but 3 were given"),
        (("P",), {"vocab_json_path": "P"}, f"{NEW} got multiple values for argument 'vocab_json_path'"),
        (("P",), {"strict": True}, f"{NEW} got an unexpected keyword argument 'strict'"),
        ((), {"strict": True, "vocab_json_path": "P"}, f"{NEW} got an unexpected keyword argument 'strict'"),
        ((), {"vocab_json_path": "P", "strict": True}, f"{NEW} got an unexpected keyword argument 'strict'"),
    ],
)
def test_new_binding_errors(path, args, kwargs, message):
    args = tuple(path if a == "P" else a for a in args)
    kwargs = {k: (path if v == "P" else v) for k, v in kwargs.items()}
    with pytest.raises(TypeError) as info:
        PyTokenizer(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, f"{ENCODE} missing 1 required positional argument: 'text'"),
        (("a", "b"), {}, f"{ENCODE} takes 1 positional arguments but 2 were given"),
        (("a",), {"text": "b"}, f"{ENCODE} got multiple values for argument 'text'"),
        ((), {"txt": "a"}, f"{ENCODE} got an unexpected keyword argument 'txt'"),
    ],
)
def test_encode_binding_errors(tok, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        tok.encode(*args, **kwargs)
    assert str(info.value) == message


class Text(str):
    pass


def test_str_subclasses_are_accepted(path):
    assert PyTokenizer(Text(path)).encode(Text("ab a")) == [1, 3, 1]


@pytest.mark.parametrize(
    "value, type_name",
    [
        (b"abc", "bytes"),
        (None, "NoneType"),
        (3, "int"),
        (pathlib.PurePosixPath("x"), "PurePosixPath"),
        (Text.__mro__, "tuple"),
    ],
)
def test_non_str_arguments_are_refused(tok, value, type_name):
    with pytest.raises(TypeError) as info:
        tok.encode(value)
    assert str(info.value) == f"argument 'text': '{type_name}' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError) as info:
        PyTokenizer(value)
    assert str(info.value) == (
        f"argument 'vocab_json_path': '{type_name}' object cannot be converted to 'PyString'"
    )


def test_nested_class_uses_qualified_name(tok):
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError) as info:
        tok.encode(Outer.Inner())
    assert "'test_nested_class_uses_qualified_name.<locals>.Outer.Inner' object" in str(info.value)


def test_lone_surrogates_raise_unicode_encode_error(tok):
    with pytest.raises(UnicodeEncodeError):
        tok.encode("a\udc80")
    with pytest.raises(UnicodeEncodeError):
        PyTokenizer("\ud800.json")
    assert tok.encode("a") == [1]


def test_binding_comes_before_the_receiver_check(tok):
    with pytest.raises(TypeError, match="descriptor 'encode'"):
        PyTokenizer.encode(object(), "a")


def test_empty_text_gives_an_empty_list(tok):
    assert tok.encode("") == []


def test_reimport_returns_the_same_module_object():
    first = sys.modules.pop("_quillmere")
    try:
        again = importlib.import_module("_quillmere")
        assert again is first
        assert again.PyTokenizer is PyTokenizer
    finally:
        sys.modules["_quillmere"] = first


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_second_interpreter_gets_import_error(tmp_path):
    out = tmp_path / "result.txt"
    inner = textwrap.dedent(
        f"""
        try:
            import _quillmere
            result = "imported"
        except ImportError as error:
            result = "ImportError"
        with open({str(out)!r}, "w") as f:
            f.write(result)
        """
    )
    result = run_python(
        f"""
        import _quillmere
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        code = {inner!r}
        interp = interpreters.create()
        interpreters.run_string(interp, code)
        interpreters.destroy(interp)
        import _quillmere as again
        assert again is _quillmere
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert out.read_text() == "ImportError"


def test_library_exports_only_the_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", _quillmere.__file__], capture_output=True, text=True, check=True
    ).stdout
    symbols = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert symbols == {"PyInit__quillmere"}
