"""`encode_files`: whole inputs, one document per line (or per JSON line, or per Parquet row),
into .npy id and offset files, on native threads in this process."""

from __future__ import annotations

import os
import sys
from collections.abc import Callable, Iterable

from .._native import NativeTokenizer
from .._worker_count import checked_worker_count, usable_cpus
from .encoding.chunk_encoder import ChunkEncoder, TextEncoder
from .encoding.pipeline import Helpers, InputCounts, chunk_bytes_for, encode_input
from .errors import EncodeFilesError, FileSummary, OutputExistsError
from .outputs.folder import OutputFolder, check_folder, longest_name
from .outputs.output_files import SUFFIXES, OutputFiles, output_paths
from .outputs.signals import signals_deferred
from .sources.formats import DocumentFormat, check_readable_as, open_source
from .sources.inputs import Examined, Input, examine, input_of

ID_TYPES = {"uint32": "<u4", "uint16": "<u2"}
UINT16_LARGEST = 65_535
Progress = Callable[[int, "int | None"], object]


def encode_files(tokenizer: TextEncoder, inputs: Iterable[str | os.PathLike[str]],
                 output_dir: str | os.PathLike[str], *, workers: int | None = None,
                 skip_errors: bool = False, overwrite: bool = False, progress: Progress | None = None,
                 jsonl_key: str | None = None, parquet_column: str | None = None, dtype: str = "uint32",
                 _chunk_bytes: int | None = None,
                 _note: Callable[[str], object] | None = None) -> list[FileSummary]:
    """Encodes every document of every input; returns one FileSummary per input.

    `tokenizer` is a `quillmere.Tokenizer` (encoded on `workers` native threads, by default
    the usable CPUs), or any object with an `encode(str)` method. `inputs` is a list of
    paths; "-" is standard input (its outputs are named "stdin"). FIFOs, pipes and devices
    are read as streams. A document is a line of UTF-8 text (the pieces between "\\n"s; the
    empty piece after a final "\\n" is none, and a byte order mark at the start of an input is
    not text); with `jsonl_key`, the string field of that name of each line's JSON object;
    with `parquet_column`, each row's string in that column (a null one is empty; needs
    pyarrow). Inputs named *.gz, *.bz2, *.xz and *.zst (needs zstandard) are decompressed.

    For an input named NAME (less a compression suffix), `output_dir` (created if missing)
    gets NAME.ids.npy (`<u4`, or `<u2` with dtype="uint16", the ids of all documents in
    order) and NAME.offsets.npy (`<u8`, documents + 1 entries: document i is
    ids[offsets[i]:offsets[i + 1]]), byte for byte the same for any number of workers.

    A document whose encoding raises RuntimeError stops the job with EncodeFilesError
    `path:line: message` for the first such document in input order; with `skip_errors` it
    is written empty instead and listed in NAME.errors.tsv. An input that cannot be read or
    is not UTF-8 always fails. Outputs are written under temporary names and renamed into
    place when complete, NAME.offsets.npy last; on any failure or interruption the inputs
    finished before stay complete and the rest leave nothing behind. One run at a time
    writes into a folder (FolderInUseError); the temporary files of a run killed outright
    are removed by the next run there, with a note on standard error.

    Refused before any work: a single path in place of a list (TypeError), two inputs with
    the same output name, a name too long for the folder, dtype="uint16" for a vocabulary
    with an id above 65,535 (ValueError), an output folder that is a file
    (NotADirectoryError), an input that cannot be read (EncodeFilesError), outputs that
    exist already unless `overwrite` (FileExistsError). `progress`, if given, is called as
    progress(bytes_done, bytes_total) at the start and after each chunk; bytes_total is None
    when an input is a stream.
    """
    if isinstance(inputs, (str, bytes, os.PathLike)):
        raise TypeError(f"inputs must be a list of paths, not a single {type(inputs).__name__}: "
                        f"pass [{inputs!r}]")
    workers = checked_worker_count(workers, usable_cpus())
    document_format = DocumentFormat(jsonl_key, parquet_column)
    ids_descr = _ids_descr(dtype, tokenizer)
    output_dir = os.fspath(output_dir)
    check_folder(output_dir)
    sources = [input_of(os.fspath(path)) for path in inputs]
    _refuse_same_names(sources)
    _refuse_long_names(sources, output_dir)
    examined = [_examine(source, document_format) for source in sources]

    encoder = ChunkEncoder(tokenizer, workers)
    chunk_bytes = _chunk_bytes or chunk_bytes_for(workers)
    sizes = [entry.size for entry in examined]
    done = _BytesDone(progress, None if None in sizes else sum(size or 0 for size in sizes))
    helpers = Helpers.started(done.total, encoder.native)
    summaries = []
    try:
        with OutputFolder(output_dir, _note or _note_on_stderr) as folder:
            if not overwrite:
                _refuse_existing_outputs(sources, output_dir)
            for source, status in zip(sources, examined):
                output = OutputFiles(folder, source.name, ids_descr)
                try:
                    counts = _encode_one(source, status, document_format, chunk_bytes, encoder, output,
                                         helpers, skip_errors, ids_descr == ID_TYPES["uint16"], done)
                except BaseException:
                    output.discard()
                    raise
                summaries.append(FileSummary(source.path, counts.documents, counts.ids, counts.stored_bytes,
                                             counts.skipped))
    finally:
        helpers.close()
    return summaries


def _encode_one(source: Input, status: Examined, document_format: DocumentFormat, chunk_bytes: int,
                encoder: ChunkEncoder, output: OutputFiles, helpers: Helpers, skip_errors: bool,
                narrow_ids: bool, done: _BytesDone) -> InputCounts:
    try:
        opened = open_source(source, status, document_format, chunk_bytes, helpers.cancel)
    except OSError as error:
        raise EncodeFilesError(source.path, None, f"cannot read: {error.strerror or error}") from error
    try:
        output.open()
        counts = encode_input(source.path, opened, encoder, output, helpers, skip_errors=skip_errors,
                              narrow_ids=narrow_ids, on_bytes=done.add)
        output.commit()
    finally:
        with signals_deferred():
            opened.close()
    return counts


class _BytesDone:
    """Counts the input bytes encoded and tells the progress callback; a total that the
    inputs outgrow (a /proc file tells a size of 0) is no total."""

    def __init__(self, progress: Progress | None, total: int | None) -> None:
        self._progress = progress
        self.total = total
        self._done = 0
        self.add(0)

    def add(self, count: int) -> None:
        self._done += count
        if self.total is not None and self._done > self.total:
            self.total = None
        if self._progress is not None:
            self._progress(self._done, self.total)


def _note_on_stderr(message: str) -> None:
    print(f"quillmere: {message}", file=sys.stderr)


def _ids_descr(dtype: str, tokenizer: TextEncoder) -> str:
    if dtype not in ID_TYPES:
        raise ValueError(f"dtype must be 'uint32' or 'uint16', not {dtype!r}")
    if dtype == "uint16":
        # The bound of the vocabulary that was loaded, which the native tokenizer keeps.
        native = getattr(tokenizer, "_native", None)
        if not isinstance(native, NativeTokenizer):
            raise ValueError("dtype='uint16' needs a tokenizer that tells its largest id")
        largest = native.largest_id
        if largest is not None and largest > UINT16_LARGEST:
            raise ValueError(f"dtype='uint16' cannot hold the vocabulary's ids: its largest id is {largest}, "
                             f"above {UINT16_LARGEST}")
    return ID_TYPES[dtype]


def _examine(source: Input, document_format: DocumentFormat) -> Examined:
    try:
        examined = examine(source)
        check_readable_as(source, examined, document_format)
    except OSError as error:
        raise EncodeFilesError(source.path, None, f"cannot read: {error.strerror or error}") from error
    except ValueError as error:
        raise EncodeFilesError(source.path, None, str(error)) from error
    return examined


def _refuse_same_names(sources: list[Input]) -> None:
    seen: dict[str, str] = {}
    for source in sources:
        if not source.name:
            raise ValueError(f"input {source.path!r} names no file")
        if source.name in seen:
            raise ValueError(f"inputs {seen[source.name]} and {source.path} have the same output name {source.name}")
        seen[source.name] = source.path


def _refuse_long_names(sources: list[Input], output_dir: str) -> None:
    limit = longest_name(output_dir)
    longest_suffix = max(SUFFIXES, key=len)
    for source in sources:
        name = source.name + longest_suffix
        length = len(os.fsencode(name))
        if length > limit:
            raise ValueError(f"{source.path}: the output name {name} has {length} bytes, more than the "
                             f"{limit} that a name in {output_dir} may have")


def _refuse_existing_outputs(sources: list[Input], output_dir: str) -> None:
    for source in sources:
        for output in output_paths(output_dir, source.name):
            if os.path.lexists(output):
                raise OutputExistsError(output)

