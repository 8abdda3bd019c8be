"""The file encoder under faults: streams, a full disk, no inodes left, signals at random
moments, a run killed outright, two runs on one folder, the longest names, the refusals.
Whatever happens, no temporary file outlives a failure the process survives, and the inputs
finished before a failure are complete."""

import contextlib
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from letters_definition import write_letters_definition

quillmere = pytest.importorskip("quillmere")
numpy = pytest.importorskip("numpy")

from quillmere import EncodeFilesError, FolderInUseError, encode_files  # noqa: E402

posix_only = pytest.mark.skipif(sys.platform == "win32", reason="needs POSIX FIFOs, signals and /proc")
CONTENT = "".join(f"hello world {'singing ' * (i % 5)}\n" for i in range(3000)).encode()


@pytest.fixture(scope="module")
def definition(tmp_path_factory):
    return write_letters_definition(tmp_path_factory.mktemp("definition") / "letters.json")


@pytest.fixture(scope="module")
def tokenizer(definition):
    return quillmere.Tokenizer(definition)


def command(definition, out, *arguments):
    return [sys.executable, "-P", "-m", "quillmere", "encode", "--definition", definition, "--output-dir", str(out),
            *map(str, arguments)]


def outputs_of(folder: pathlib.Path, name: str) -> dict:
    return {path.name[len(name):]: path.read_bytes() for path in sorted(folder.iterdir()) if path.name.startswith(name)}


def reference(tokenizer, tmp_path, content: bytes, **options) -> dict:
    """The outputs of `content` in a regular file."""
    source = tmp_path / "reference.txt"
    source.write_bytes(content)
    encode_files(tokenizer, [source], tmp_path / "reference", workers=1, **options)
    return outputs_of(tmp_path / "reference", "reference.txt")


def leftovers(folder: pathlib.Path) -> list[str]:
    """Hidden files: temporary files, or the lock of a run that still holds it."""
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


def assert_every_offsets_file_complete(folder: pathlib.Path, expected: dict):
    """Every input with an offsets file has exactly its expected outputs; no other output."""
    names = os.listdir(folder)
    finished = {name[:-len(".offsets.npy")] for name in names if name.endswith(".offsets.npy")}
    assert sorted(names) == sorted(f"{stem}{suffix}" for stem in finished for suffix in expected)
    for stem in finished:
        assert {suffix: (folder / (stem + suffix)).read_bytes() for suffix in expected} == expected


# --- streams -------------------------------------------------------------------------------

def fifo_with_writer(tmp_path, content: bytes, delay: float = 0.3):
    """A FIFO whose writer comes after `delay` and writes `content` in uneven pieces."""
    path = tmp_path / "stream.txt"
    os.mkfifo(path)

    def write():
        time.sleep(delay)
        with open(path, "wb", buffering=0) as fifo:
            rng = random.Random(1)
            at = 0
            while at < len(content):
                step = rng.randrange(1, 70_000)
                fifo.write(content[at:at + step])
                at += step
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return path, writer


STREAMS = ["fifo, writer waiting first", "fifo, writer coming later", "pipe as standard input", "/proc file",
           "character device"]


@posix_only
@pytest.mark.parametrize("kind", STREAMS)
def test_a_stream_gives_the_outputs_of_the_same_bytes_in_a_regular_file(definition, tokenizer, tmp_path, kind):
    out = tmp_path / "out"
    if kind.startswith("fifo"):
        source, writer = fifo_with_writer(tmp_path, CONTENT, delay=0 if "first" in kind else 0.3)
        time.sleep(0.1)
        calls = []
        (summary,) = encode_files(tokenizer, [source], out, _chunk_bytes=50_000,
                                  progress=lambda done, total: calls.append((done, total)))
        writer.join()
        assert summary.bytes == len(CONTENT) and calls[-1] == (len(CONTENT), None)  # no total for a stream
        assert outputs_of(out, "stream.txt") == reference(tokenizer, tmp_path, CONTENT)
    elif kind == "pipe as standard input":
        done = subprocess.run(command(definition, out, "--quiet", "-"), input=CONTENT, capture_output=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, b"")
        assert outputs_of(out, "stdin") == reference(tokenizer, tmp_path, CONTENT)
    else:
        path = pathlib.Path("/proc/self/status" if kind == "/proc file" else "/dev/null")
        if not path.exists():
            pytest.skip(f"{path} is absent")
        (summary,) = encode_files(tokenizer, [path], out, workers=2, skip_errors=True)
        content = path.read_bytes()  # /proc/self/status of this process: the same in both reads
        assert summary.documents == content.count(b"\n") and (kind == "/proc file") == (summary.documents > 10)
        assert outputs_of(out, path.name) == reference(tokenizer, tmp_path, content, skip_errors=True)
    assert leftovers(out) == []


@posix_only
def test_a_fifo_without_a_writer_delays_no_check_and_a_signal_ends_the_wait(definition, tmp_path):
    fifo = tmp_path / "lonely.txt"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    out.mkdir()
    (out / "lonely.txt.ids.npy").write_bytes(b"old")
    refused = subprocess.run(command(definition, out, fifo), capture_output=True, text=True, timeout=60)
    assert refused.returncode == 1 and "exists already" in refused.stderr
    with subprocess.Popen(command(definition, out, "--overwrite", fifo), stderr=subprocess.PIPE, text=True) as process:
        time.sleep(1.0)
        assert process.poll() is None  # waiting for a writer
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 130
        assert process.stderr.read().endswith("error: interrupted\n")
    assert os.listdir(out) == ["lonely.txt.ids.npy"]


# --- a full disk, no inodes ------------------------------------------------------------------

@contextlib.contextmanager
def small_tmpfs(path: pathlib.Path, options: str):
    if not hasattr(os, "geteuid") or os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root and mount(8)")
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


SPACE_FAULTS = {
    # name: (tmpfs options, inputs, skip errors): the space runs out in the middle of the run
    "disk full": ("size=128k", 4, False),
    "disk full with an errors list": ("size=128k", 4, True),
    "out of inodes": ("size=64m,nr_inodes=7", 4, False),
}


@posix_only
@pytest.mark.parametrize("case", SPACE_FAULTS)
def test_running_out_of_space_fails_and_leaves_no_temporary_file(tokenizer, tmp_path, case):
    options, count, skip_errors = SPACE_FAULTS[case]
    content = CONTENT[:40_000] + (b"BAD\n" if skip_errors else b"")
    sources = []
    for index in range(count):
        sources.append(tmp_path / f"part-{index}.txt")
        sources[-1].write_bytes(content)
    expected = reference(tokenizer, tmp_path, content, skip_errors=skip_errors)
    with small_tmpfs(tmp_path / "small", options) as mount:
        out = mount / "out"
        with pytest.raises(OSError) as caught:
            encode_files(tokenizer, sources, out, skip_errors=skip_errors, _chunk_bytes=10_000)
        assert "No space left on device" in str(caught.value) and ".tmp" not in str(caught.value)
        assert leftovers(out) == []
        assert_every_offsets_file_complete(out, expected)


# --- signals at random moments, a run killed outright ---------------------------------------

@pytest.fixture(scope="module")
def many_small_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("many")
    content = CONTENT[:300] + b"BAD\n"
    for index in range(1500):
        (folder / f"{index:05}.txt").write_bytes(content)
    return folder, content


@posix_only
@pytest.mark.parametrize("seed", range(6))
def test_a_signal_at_a_random_moment_leaves_finished_inputs_complete_and_nothing_else(
        definition, tokenizer, tmp_path, many_small_files, seed):
    folder, content = many_small_files
    expected = reference(tokenizer, tmp_path, content, skip_errors=True)
    out = tmp_path / "out"
    rng = random.Random(seed)
    chosen = rng.choice([signal.SIGINT, signal.SIGTERM])
    with subprocess.Popen(command(definition, out, "--skip-errors", "--quiet", *sorted(folder.iterdir())),
                          stderr=subprocess.PIPE, text=True) as process:
        while not out.exists() and process.poll() is None:  # the run has begun: its handlers are set
            time.sleep(0.001)
        time.sleep(rng.uniform(0, 0.6))
        process.send_signal(chosen)
        status = process.wait(timeout=60)
        assert status in (0, 128 + chosen), process.stderr.read()
    assert leftovers(out) == []
    assert_every_offsets_file_complete(out, expected)


def wait_for_temporary_files(process, out: pathlib.Path):
    deadline = time.monotonic() + 60
    while not (out.exists() and any(name.endswith(".tmp") for name in os.listdir(out))):
        assert process.poll() is None and time.monotonic() < deadline, process.communicate()
        time.sleep(0.005)


@contextlib.contextmanager
def stalled_stream(tmp_path):
    """A FIFO whose writer gives some lines and then holds it open: a run on it is in
    progress, its output files open, for as long as the block lasts."""
    path = tmp_path / "stalled.txt"
    os.mkfifo(path)
    release = threading.Event()

    def write():
        with open(path, "wb", buffering=0) as fifo:
            fifo.write(CONTENT)
            release.wait(120)
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        yield path
    finally:
        release.set()
        writer.join()


@posix_only
def test_the_run_after_one_killed_outright_removes_its_leftovers_and_says_so(definition, tmp_path):
    out = tmp_path / "out"
    with stalled_stream(tmp_path) as stream:
        killed = subprocess.Popen(command(definition, out, stream))
        wait_for_temporary_files(killed, out)
        killed.kill()
        killed.wait()
    left = [name for name in leftovers(out) if name.endswith(".tmp")]
    assert left
    source = tmp_path / "small.txt"
    source.write_bytes(b"hello\n")
    done = subprocess.run(command(definition, out, source), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0
    note = done.stderr.splitlines()[0]
    assert note == f"quillmere: removed {len(left)} temporary files that an earlier run left in {out} when it was killed"
    assert leftovers(out) == [] and sorted(os.listdir(out)) == ["small.txt.ids.npy", "small.txt.offsets.npy"]


@posix_only
def test_a_second_run_on_a_folder_in_use_fails_at_once(definition, tokenizer, tmp_path):
    out = tmp_path / "out"
    with stalled_stream(tmp_path) as stream:
        first = subprocess.Popen(command(definition, out, stream))
        wait_for_temporary_files(first, out)
        source = tmp_path / "other.txt"
        source.write_bytes(b"hello\n")
        started = time.monotonic()
        second = subprocess.run(command(definition, out, source), capture_output=True, text=True, timeout=60)
        assert (second.returncode, second.stderr) == (
            1, f"python -m quillmere encode: error: {out} is being written by another run (pid {first.pid})\n")
        with pytest.raises(FolderInUseError) as caught:
            encode_files(tokenizer, [source], out)
        assert caught.value.pid == first.pid and time.monotonic() - started < 10
        first.send_signal(signal.SIGTERM)
        assert first.wait(timeout=60) == 143
    assert os.listdir(out) == []


# --- names and refusals ----------------------------------------------------------------------

def test_the_longest_names_that_fit_are_encoded_and_one_more_byte_is_refused_first(tokenizer, tmp_path):
    longest = 255 - len(".offsets.npy")
    fits = tmp_path / ("é" * ((longest - 4) // 2) + "x" * ((longest - 4) % 2) + ".txt")
    assert len(os.fsencode(fits.name)) == longest
    fits.write_bytes(b"hello\n")
    too_long = tmp_path / ("y" + fits.name)
    too_long.write_bytes(b"hello\n")
    out = tmp_path / "out"
    with pytest.raises(ValueError, match=f"the output name y.*offsets.npy has 256 bytes, more than the 255"):
        encode_files(tokenizer, [fits, too_long], out)
    assert not out.exists()
    (summary,) = encode_files(tokenizer, [fits], out)
    assert summary.documents == 1 and sorted(os.listdir(out)) == [fits.name + ".ids.npy", fits.name + ".offsets.npy"]


REFUSALS = {
    # name: (inputs, output folder relative to tmp_path, exception, message pattern)
    "a str in place of a list": ("in.txt", "out", TypeError, r"inputs must be a list of paths, not a single str: pass \["),
    "a path in place of a list": (pathlib.Path("in.txt"), "out", TypeError, r"not a single PosixPath|not a single WindowsPath"),
    "bytes in place of a list": (b"in.txt", "out", TypeError, r"not a single bytes"),
    "an output folder that is a file": (["in.txt"], "in.txt", NotADirectoryError, r"in\.txt is not a folder$"),
    "standard input twice": (["-", "-"], "out", ValueError, r"inputs - and - have the same output name stdin"),
    "an input that names no file": (["folder/"], "out", ValueError, r"input 'folder/' names no file"),
    "both formats": (["in.txt"], "out", ValueError, r"jsonl_key and parquet_column exclude each other"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_come_before_any_work(tokenizer, tmp_path, monkeypatch, case):
    inputs, folder, exception, pattern = REFUSALS[case]
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.txt").write_bytes(b"hello\n")
    options = {"jsonl_key": "a", "parquet_column": "b"} if case == "both formats" else {}
    with pytest.raises(exception, match=pattern):
        encode_files(tokenizer, inputs, folder, **options)
    assert not (tmp_path / "out").exists()


def test_an_input_that_cannot_be_read_mid_run_fails_with_its_name(tokenizer, tmp_path):
    good = tmp_path / "good.txt"
    good.write_bytes(b"hello\n" * 1000)
    vanishing = tmp_path / "vanishing.txt"
    vanishing.write_bytes(b"hello\n")

    def progress(done, total):
        if done:
            vanishing.unlink(missing_ok=True)
    with pytest.raises(EncodeFilesError, match=r"vanishing\.txt: cannot read: No such file or directory"):
        encode_files(tokenizer, [good, vanishing], tmp_path / "out", progress=progress)
    assert sorted(os.listdir(tmp_path / "out")) == ["good.txt.ids.npy", "good.txt.offsets.npy"]
