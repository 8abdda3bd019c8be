"""Long bulk calls of `quillmere._native` stop within a fraction of a second when a signal
handler raises (Ctrl-C's KeyboardInterrupt, or what a SIGTERM handler raises), with every
native thread joined; memory exhaustion on any thread comes back as MemoryError. Each case
runs in a child process, as a user's program would."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals and /proc")

# Long words that no cache keeps: a few MB/s per thread, so the call runs for seconds.
CHILD = textwrap.dedent(
    """
    import os, random, signal, sys
    from quillmere._native import NativeTokenizer

    tok = NativeTokenizer(sys.argv[1])
    mode, threads = sys.argv[2], int(sys.argv[3])
    rng = random.Random(1)
    line = " ".join("".join(rng.choice("abd") for _ in range(3000)) for _ in range(10))
    buffer = ((line + "\\n") * 2000).encode()

    class Terminated(Exception):
        pass

    def terminate(signum, frame):
        raise Terminated("terminated")

    signal.signal(signal.SIGTERM, terminate)
    if mode == "memory":
        import resource
        with open("/proc/self/statm") as statm:
            size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), resource.RLIM_INFINITY))
        buffer = b"ab d " * (8 << 20)
    print("ready", flush=True)
    try:
        tok.encode_texts(buffer.decode().split("\\n"), threads) if mode == "texts" else tok.encode_lines(buffer, threads)
        print("finished", flush=True)
    except BaseException as error:
        tasks = len(os.listdir("/proc/self/task"))
        still_works = tok.encode("ab d") == [2, 4]
        print(type(error).__name__, tasks, still_works, flush=True)
    """
)
BPE = {"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "aa": 3, "d": 4, "ad": 5}, "merges": ["a b", "a a", "a d"]}}


def run_child(write_definition, mode, threads, send=None):
    """Starts the child, sends `send` 0.3 s after it is ready; returns (its last line, seconds
    from the signal to its exit)."""
    child = subprocess.Popen(
        [sys.executable, "-P", "-c", CHILD, write_definition(BPE), mode, str(threads)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stdout.readline() == "ready\n"
    sent = None
    if send is not None:
        time.sleep(0.3)
        child.send_signal(send)
        sent = time.monotonic()
    out, err = child.communicate(timeout=120)
    took = time.monotonic() - sent if sent is not None else None
    assert child.returncode == 0, err
    return out.strip(), took


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("sent, raised", [(signal.SIGINT, "KeyboardInterrupt"), (signal.SIGTERM, "Terminated")])
def test_a_signal_handler_that_raises_stops_a_long_call_soon(write_definition, threads, sent, raised):
    line, took = run_child(write_definition, "lines", threads, send=sent)
    # Raised in the caller, no native thread left behind, the tokenizer still usable.
    assert line == f"{raised} 1 True"
    # The call would run for many seconds more; the bound leaves room for a slow, busy machine.
    assert took < 3, f"{took:.2f} s from the signal to the child's exit"


def test_a_text_call_stops_soon_too(write_definition):
    line, took = run_child(write_definition, "texts", 1, send=signal.SIGINT)
    assert line == "KeyboardInterrupt 1 True"
    assert took < 3


@pytest.mark.parametrize("threads", [1, 4])
def test_memory_exhaustion_on_any_thread_is_memory_error(write_definition, threads):
    line, _ = run_child(write_definition, "memory", threads)
    assert line == "MemoryError 1 True"
