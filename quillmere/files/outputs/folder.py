"""The output folder of a run: created if missing, held by one run at a time, cleared of the
temporary files that a run killed outright left behind.

The lock is an advisory lock on a file in the folder, which the kernel releases when its
process ends however it ends; the file holds the holder's process id. Only a run that holds
the lock creates temporary files there, so whoever holds it may remove every file named
like one: none belongs to a live run.
"""

from __future__ import annotations

import errno
import importlib
import os
import re
import secrets
import time
from collections.abc import Callable

from .signals import signals_deferred

LOCK_NAME = ".quillmere.lock"
TEMPORARY_PATTERN = re.compile(r"\.quillmere-[0-9a-f]{12}\.tmp")
PID_READ_TRIES = 20  # the holder writes its pid right after taking the lock


class FolderInUseError(RuntimeError):
    """Another run holds the output folder."""

    def __init__(self, folder: str, pid: int | None) -> None:
        self.folder = folder
        self.pid = pid
        super().__init__(f"{folder} is being written by another run (pid {pid if pid else 'unknown'})")


def check_folder(folder: str) -> None:
    """Refuses a path that exists and is not a folder (before any work)."""
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise NotADirectoryError(f"{folder} is not a folder")


def longest_name(folder: str) -> int:
    """The longest file name, in bytes, that the folder (or, if it is missing, the nearest
    folder above it that exists) allows."""
    probe = os.path.abspath(folder)
    while not os.path.isdir(probe) and os.path.dirname(probe) != probe:
        probe = os.path.dirname(probe)
    try:
        return os.pathconf(probe, "PC_NAME_MAX")
    except (AttributeError, OSError, ValueError):
        return 255


class OutputFolder:
    """`with OutputFolder(path, note) as folder:` creates and locks the folder, removes the
    leftovers of runs that were killed (telling `note`), and releases the lock at the end."""

    def __init__(self, path: str, note: Callable[[str], object]) -> None:
        self.path = path
        self._note = note
        self._lock_path = os.path.join(path, LOCK_NAME)
        self._lock: int | None = None

    def __enter__(self) -> OutputFolder:
        try:
            os.makedirs(self.path, exist_ok=True)
        except FileExistsError:
            raise NotADirectoryError(f"{self.path} is not a folder") from None
        try:
            with signals_deferred():  # a signal held back is raised as the block ends: in the `try`
                self._lock = _take_lock(self._lock_path, self.path)
            self._remove_leftovers()
        except BaseException:
            self._release()
            raise
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._release()

    def temporary_path(self) -> str:
        """A new temporary name in the folder (opened with O_EXCL, it cannot be one in use);
        short, so that an input whose final output names fit never fails on it."""
        return os.path.join(self.path, f".quillmere-{secrets.token_hex(6)}.tmp")

    def _remove_leftovers(self) -> None:
        leftovers = [name for name in os.listdir(self.path) if TEMPORARY_PATTERN.fullmatch(name)]
        for name in leftovers:
            _remove_if_there(os.path.join(self.path, name))
        if leftovers:
            self._note(f"removed {len(leftovers)} temporary file{'s' if len(leftovers) > 1 else ''} "
                       f"that an earlier run left in {self.path} when it was killed")

    def _release(self) -> None:
        if self._lock is None:
            return
        with signals_deferred():
            # Removed while held: a run waiting on this file sees it is gone and makes a new one.
            _remove_if_there(self._lock_path)
            os.close(self._lock)
            self._lock = None


def _take_lock(lock_path: str, folder: str) -> int:
    while True:
        descriptor = os.open(lock_path, os.O_RDWR | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o644)
        try:
            if not _try_lock(descriptor):
                raise FolderInUseError(folder, _holder_pid(descriptor))
            if _same_file(descriptor, lock_path):
                os.ftruncate(descriptor, 0)
                os.write(descriptor, f"{os.getpid()}\n".encode())
                return descriptor
        except BaseException:
            os.close(descriptor)
            raise
        os.close(descriptor)  # its holder removed it as we opened it: take the new one


def _try_lock(descriptor: int) -> bool:
    try:
        import fcntl
    except ImportError:  # Windows: a lock on the file's first byte
        msvcrt = importlib.import_module("msvcrt")
        try:
            msvcrt.locking(descriptor, msvcrt.LK_NBLCK, 1)
        except OSError:
            return False
        return True
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
            return False
        raise
    return True


def _same_file(descriptor: int, path: str) -> bool:
    try:
        named = os.stat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(descriptor)
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)


def _holder_pid(descriptor: int) -> int | None:
    for _ in range(PID_READ_TRIES):
        text = os.pread(descriptor, 32, 0) if hasattr(os, "pread") else b""
        if text.endswith(b"\n") and text[:-1].isdigit():
            return int(text)
        time.sleep(0.005)
    return None


def _remove_if_there(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
