"""Encoding whole files, one document per line, into .npy id and offset files, on every core."""

import os
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass

from ._chunk_encoder import ChunkTask, PlacedChunk, TextEncoder
from ._chunk_plan import chunk_bytes_for, file_size, line_chunks
from ._chunk_runner import ChunkRunner, usable_cpus
from ._output_files import OutputFiles, output_paths
from ._worker_count import checked_worker_count


@dataclass(frozen=True)
class FileSummary:
    """What encoding one input gave."""

    input: str  # the input's path, as given
    documents: int  # lines, and so entries of the offsets file less one
    ids: int  # entries of the ids file
    bytes: int  # size of the input file
    skipped: int  # documents that failed to encode and were written empty (--skip-errors)


class EncodeFilesError(Exception):
    """An input could not be read or encoded; `str()` is one line, `path:line: reason` (or
    `path: reason` where no line is concerned)."""

    def __init__(self, path: str, line: int | None, reason: str):
        self.path = path
        self.line = line
        self.reason = reason
        where = path if line is None else f"{path}:{line}"
        super().__init__(f"{where}: {reason}")


@dataclass
class _Input:
    path: str
    name: str
    size: int
    chunks: list[tuple[int, int]]


def encode_files(tokenizer: TextEncoder, inputs: Iterable[str | os.PathLike[str]],
                 output_dir: str | os.PathLike[str], *, workers: int | None = None,
                 skip_errors: bool = False, overwrite: bool = False,
                 progress: Callable[[int, int], object] | None = None,
                 _chunk_bytes: int | None = None) -> list[FileSummary]:
    """Encodes every line of every input as one document; returns one FileSummary per input.

    `tokenizer` is anything picklable with an `encode(str)` method (a `quillmere.Tokenizer`).
    For an input named NAME, `output_dir` (created if missing) gets NAME.ids.npy (`<u4`, the
    ids of all documents in order) and NAME.offsets.npy (`<u8`, documents + 1 entries:
    document i is ids[offsets[i]:offsets[i + 1]]). Documents are the pieces of the file
    between "\\n"s (the empty piece after a final "\\n" is none); the file must be UTF-8, and
    a byte order mark at its start is not text. The output is the same, byte for byte, for
    any number of workers (default: the usable CPUs).

    A document whose encoding raises RuntimeError stops the job with EncodeFilesError
    `path:line: message` for the first such document in input order; with `skip_errors` it
    is written empty instead and listed in NAME.errors.tsv. An input that cannot be read or
    is not UTF-8 always fails. On any failure or interruption the outputs of the inputs
    finished before stay complete, and the rest leave nothing behind; NAME.offsets.npy is
    renamed into place last, so its presence means the input is complete.

    Raises ValueError when two inputs have the same file name and FileExistsError when an
    output exists already (unless `overwrite`), both before any work. `progress`, if given,
    is called as progress(bytes_done, bytes_total) at the start and after each chunk.
    """
    workers = checked_worker_count(workers, usable_cpus())
    output_dir = os.fspath(output_dir)
    paths = [os.fspath(path) for path in inputs]
    _refuse_same_names(paths)
    if not overwrite:
        _refuse_existing_outputs(paths, output_dir)
    sized = [(path, _size_of_readable(path)) for path in paths]
    total_bytes = sum(size for _, size in sized)
    chunk_bytes = _chunk_bytes or chunk_bytes_for(total_bytes, workers)
    planned = [_plan(path, size, chunk_bytes) for path, size in sized]
    workers = max(1, min(workers, sum(len(entry.chunks) for entry in planned)))
    os.makedirs(output_dir, exist_ok=True)

    tasks = (ChunkTask(entry.path, start, end, skip_errors)
             for entry in planned for start, end in entry.chunks)
    done = _BytesDone(progress, total_bytes)
    summaries = []
    with ChunkRunner(tokenizer, workers) as runner:
        results = runner.results(tasks)
        for entry in planned:
            with OutputFiles(output_dir, entry.name) as output:
                summary = _write_input(entry, results, output, done)
                output.commit()
            summaries.append(summary)
    return summaries


def _write_input(entry: _Input, results: Iterator[PlacedChunk], output: OutputFiles,
                 done: "_BytesDone") -> FileSummary:
    """Writes the results of the input's chunks, taken in order from `results`; raises at
    the first failure."""
    first_line = 1  # the line number of the chunk's first line
    id_count = 0
    skipped = 0
    for (start, end), result in zip(entry.chunks, results):
        if result.failure is not None:
            line, reason = result.failure
            raise EncodeFilesError(entry.path, None if line is None else first_line + line, reason)
        output.ids.write(result.ids)
        output.offsets.write(result.ends)
        id_count += len(result.ids) // 4
        if result.skipped:
            output.add_skipped_rows(result.skipped_rows)
        skipped += result.skipped
        first_line += result.documents
        done.add(end - start)
    return FileSummary(entry.path, output.offsets.length - 1, id_count, entry.size, skipped)


class _BytesDone:
    """Counts the input bytes written and tells the progress callback."""

    def __init__(self, progress: Callable[[int, int], object] | None, total: int) -> None:
        self._progress = progress
        self._total = total
        self._done = 0
        self.add(0)

    def add(self, count: int) -> None:
        self._done += count
        if self._progress is not None:
            self._progress(self._done, self._total)


def _plan(path: str, size: int, chunk_bytes: int) -> _Input:
    try:
        with open(path, "rb") as file:
            chunks = line_chunks(file, size, chunk_bytes)
    except OSError as error:
        raise EncodeFilesError(path, None, f"cannot read: {error.strerror or error}") from error
    return _Input(path, os.path.basename(path), size, chunks)


def _size_of_readable(path: str) -> int:
    try:
        with open(path, "rb") as file:
            return file_size(file)
    except OSError as error:
        raise EncodeFilesError(path, None, f"cannot read: {error.strerror or error}") from error


def _refuse_same_names(paths: list[str]) -> None:
    seen: dict[str, str] = {}
    for path in paths:
        name = os.path.basename(path)
        if not name:
            raise ValueError(f"input {path!r} names no file")
        if name in seen:
            raise ValueError(f"inputs {seen[name]} and {path} have the same file name {name}")
        seen[name] = path


def _refuse_existing_outputs(paths: list[str], output_dir: str) -> None:
    for path in paths:
        for output in output_paths(output_dir, os.path.basename(path)):
            if os.path.lexists(output):
                raise FileExistsError(f"{output} exists already")
