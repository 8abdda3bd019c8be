"""`python -m quillmere encode`: exit codes, one-line errors, interruption, the progress bar."""

import os
import pathlib
import pty
import re
import signal
import subprocess
import sys
import time

import pytest

from letters_definition import OOV_MESSAGE, write_letters_definition

pytest.importorskip("quillmere")
numpy = pytest.importorskip("numpy")

ERROR_PREFIX = "python -m quillmere encode: error: "


@pytest.fixture(scope="module")
def definition(tmp_path_factory):
    return write_letters_definition(tmp_path_factory.mktemp("definition") / "letters.json")


def run_cli(*arguments, **options):
    return subprocess.run([sys.executable, "-P", "-m", "quillmere", *map(str, arguments)],
                          capture_output=True, text=True, timeout=120, check=False, **options)


def write(folder: pathlib.Path, name: str, content: bytes) -> str:
    path = folder / name
    path.write_bytes(content)
    return str(path)


SUMMARY = re.compile(r"encoded 2 inputs: 4 documents, 6 ids, 0\.0 MB in \d+\.\d\d s \(\d+\.\d MB/s\)\n")


@pytest.mark.parametrize("quiet", [False, True])
def test_encode_writes_the_outputs_with_one_summary_line_and_exits_0(definition, tmp_path, quiet):
    first = write(tmp_path, "a.txt", b"hello world\n\nsinging\n")
    second = write(tmp_path, "b.txt", b"world")
    out = tmp_path / "out"
    done = run_cli("encode", "--definition", definition, "--output-dir", out, "--workers", 2, first, second,
                   *(["--quiet"] if quiet else []))
    assert (done.returncode, done.stdout) == (0, "")
    assert done.stderr == "" if quiet else SUMMARY.fullmatch(done.stderr), done.stderr
    ids = numpy.load(out / "a.txt.ids.npy", mmap_mode="r")
    offsets = numpy.load(out / "a.txt.offsets.npy", mmap_mode="r")
    assert (ids.tolist(), offsets.tolist()) == ([100, 101, 18, 102, 102], [0, 2, 2, 5])
    assert numpy.load(out / "b.txt.ids.npy").tolist() == [101]
    assert sorted(os.listdir(out)) == ["a.txt.ids.npy", "a.txt.offsets.npy", "b.txt.ids.npy", "b.txt.offsets.npy"]


FAILURES = {
    # name: (arguments after "encode", with {def} {out} {in} {bad}; expected one-line message)
    # Failures of the run: exit status 1.
    "document fails to encode": (["--definition", "{def}", "--output-dir", "{out}", "{bad}"],
                                 "{bad}:2: " + OOV_MESSAGE.format("BAD")),
    "definition missing": (["--definition", "{out}/none.json", "--output-dir", "{out}", "{in}"],
                           "{out}/none.json: failed to read file `{out}/none.json`"),
    "input missing": (["--definition", "{def}", "--output-dir", "{out}", "{out}/none.txt"],
                      "{out}/none.txt: cannot read: No such file or directory"),
    "same file names": (["--definition", "{def}", "--output-dir", "{out}", "{in}", "{in}"],
                        "inputs {in} and {in} have the same output name in.txt"),
    "output folder is a file": (["--definition", "{def}", "--output-dir", "{in}", "{bad}"], "{in} is not a folder"),
}

USAGE_ERRORS = {
    # name: (arguments after "encode"; the end of the error line)
    "no inputs": (["--definition", "{def}", "--output-dir", "{out}"], "the following arguments are required: INPUT"),
    "zero workers": (["--definition", "{def}", "--output-dir", "{out}", "--workers", "0", "{in}"],
                     "argument --workers: not a positive number: '0'"),
    "unknown option": (["--definition", "{def}", "--output-dir", "{out}", "--fast", "{in}"],
                       "unrecognized arguments: --fast"),
    "two formats": (["--definition", "{def}", "--output-dir", "{out}", "--jsonl-key", "t", "--parquet-column", "t",
                     "{in}"], "argument --parquet-column: not allowed with argument --jsonl-key"),
    "unknown dtype": (["--definition", "{def}", "--output-dir", "{out}", "--dtype", "int8", "{in}"],
                      "argument --dtype: invalid choice: 'int8' (choose from 'uint32', 'uint16')"),
}


def places_in(tmp_path, definition) -> dict:
    return {"def": definition, "out": str(tmp_path / "out"),
            "in": write(tmp_path, "in.txt", b"hello\n"), "bad": write(tmp_path, "bad.txt", b"hello\nBAD\n")}


@pytest.mark.parametrize("case", FAILURES)
def test_failures_print_one_line_and_exit_1(definition, tmp_path, case):
    arguments, message = FAILURES[case]
    places = places_in(tmp_path, definition)
    done = run_cli("encode", *(argument.format(**places) for argument in arguments))
    assert done.returncode == 1
    assert done.stderr == ERROR_PREFIX + message.format(**places) + "\n" and done.stdout == ""
    assert not list((tmp_path / "out").glob("*.offsets.npy"))


@pytest.mark.parametrize("case", USAGE_ERRORS)
def test_usage_errors_print_the_usage_and_exit_2(definition, tmp_path, case):
    arguments, message = USAGE_ERRORS[case]
    places = places_in(tmp_path, definition)
    done = run_cli("encode", *(argument.format(**places) for argument in arguments))
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("usage: python -m quillmere encode ")
    assert done.stderr.endswith(f"{ERROR_PREFIX}{message}\n"), done.stderr
    assert not (tmp_path / "out").exists()


def test_version_is_the_package_version():
    import quillmere

    done = run_cli("--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, f"quillmere {quillmere.__version__}\n", "")


def test_existing_outputs_fail_unless_overwrite(definition, tmp_path):
    source = write(tmp_path, "in.txt", b"hello\n")
    out = tmp_path / "out"
    command = ["encode", "--definition", definition, "--output-dir", out, source]
    assert run_cli(*command).returncode == 0
    pathlib.Path(source).write_bytes(b"world world\n")
    refused = run_cli(*command)
    assert (refused.returncode, refused.stderr) == (
        1, f"{ERROR_PREFIX}{out}/in.txt.ids.npy exists already (use --overwrite to replace it)\n")
    assert numpy.load(out / "in.txt.ids.npy").tolist() == [100]
    assert run_cli(*command, "--overwrite").returncode == 0
    assert numpy.load(out / "in.txt.ids.npy").tolist() == [101, 101]


def test_skip_errors_exits_0_with_a_note_unless_quiet(definition, tmp_path):
    source = write(tmp_path, "in.txt", b"hello\nBAD\nworld\n")
    noted = run_cli("encode", "--definition", definition, "--output-dir", tmp_path / "out", "--skip-errors", source)
    assert noted.returncode == 0
    note, summary = noted.stderr.splitlines()
    assert note == f"{source}: 1 of 3 documents failed to encode and were written empty (see its .errors.tsv)"
    assert summary.startswith("encoded 1 input: 3 documents, 2 ids, 0.0 MB in ")
    quiet = run_cli("encode", "--definition", definition, "--output-dir", tmp_path / "quiet",
                    "--skip-errors", "--quiet", source)
    assert (quiet.returncode, quiet.stderr) == (0, "")
    assert (tmp_path / "quiet" / "in.txt.errors.tsv").read_text() == f"line\tmessage\n2\t{OOV_MESSAGE.format('BAD')}\n"


@pytest.fixture(scope="module")
def big_input(tmp_path_factory):
    """About 40 MB: long enough to interrupt a run on any machine."""
    path = tmp_path_factory.mktemp("big") / "big.txt"
    path.write_bytes(b"hello world singing jazz quiz\n" * 1_400_000)
    return str(path)


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or sys.platform == "win32", reason="needs POSIX signals")
@pytest.mark.parametrize("workers, signal_name, status, word",
                         [(1, "SIGINT", 130, "interrupted"), (3, "SIGINT", 130, "interrupted"),
                          (3, "SIGTERM", 143, "terminated")])
def test_a_signal_stops_the_run_leaves_no_output_and_exits_128_plus_it(
        definition, tmp_path, big_input, workers, signal_name, status, word):
    out = tmp_path / "out"
    process = subprocess.Popen(
        [sys.executable, "-P", "-m", "quillmere", "encode", "--definition", definition, "--output-dir", str(out),
         "--workers", str(workers), big_input],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not (out.exists() and any(name.endswith(".tmp") for name in os.listdir(out))):
        assert process.poll() is None and time.monotonic() < deadline, process.communicate()
        time.sleep(0.01)
    process.send_signal(getattr(signal, signal_name))
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == status
    assert stderr == f"{ERROR_PREFIX}{word}\n" and stdout == ""
    assert os.listdir(out) == []


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_bar_on_a_terminal_only(definition, tmp_path, quiet):
    source = write(tmp_path, "in.txt", b"hello world\n" * 5000)
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen(
            [sys.executable, "-P", "-m", "quillmere", "encode", "--definition", definition,
             "--output-dir", str(tmp_path / "out"), *(["--quiet"] if quiet else []), source],
            stdout=subprocess.DEVNULL, stderr=terminal)
        os.close(terminal)
        shown = b""
        while chunk := _read_or_end(controller):
            shown += chunk
        assert process.wait(timeout=60) == 0
    finally:
        os.close(controller)
    if quiet:
        assert shown == b""
    else:
        assert b"100% [" in shown and b"MB/s" in shown and b"0.1/0.1 MB" in shown and shown.endswith(b"\n")


def _read_or_end(descriptor) -> bytes:
    try:
        return os.read(descriptor, 4096)
    except OSError:  # the terminal closed when the process ended
        return b""


@pytest.mark.parametrize("done, total, seconds, line", [
    (84_000_000, 200_000_000, 2.0, " 42% [################                        ] 84.0/200.0 MB  42.0 MB/s  0:03 left"),
    (200_000_000, 200_000_000, 4.0, "100% [########################################] 200.0/200.0 MB  50.0 MB/s  0:04 total"),
    (84_000_000, None, 2.0, "84.0 MB  42.0 MB/s  0:02"),  # a stream: no total
])
def test_progress_line_with_and_without_a_total(done, total, seconds, line):
    from quillmere.files.command.progress import render_line

    assert render_line(done, total, seconds, 120) == line


def test_formats_and_dtype_from_the_command_line(definition, tmp_path):
    import gzip

    source = tmp_path / "docs.jsonl.gz"
    source.write_bytes(gzip.compress(b'{"text": "hello world"}\n{"text": "singing"}\n'))
    out = tmp_path / "out"
    done = run_cli("encode", "--definition", definition, "--output-dir", out, "--jsonl-key", "text",
                   "--dtype", "uint16", "--quiet", source)
    assert (done.returncode, done.stderr) == (0, "")
    ids = numpy.load(out / "docs.jsonl.ids.npy")
    assert ids.dtype == numpy.dtype("<u2") and ids.tolist() == [100, 101, 18, 102, 102]
    assert numpy.load(out / "docs.jsonl.offsets.npy").tolist() == [0, 2, 5]
