"""The command line: `python -m quillmere encode ...`.

Exit status 0 on success (one summary line on standard error unless --quiet), 1 on any
failure (one line on standard error), 2 on a usage error (with a usage line), 130 when
interrupted (SIGINT), 143 when terminated (SIGTERM); either signal stops the run and removes
its temporary files first.
"""

from __future__ import annotations

import argparse
import signal
import sys
import time
from collections.abc import Callable

from ..._worker_count import usable_cpus
from ..encode_files import encode_files
from ..errors import EncodeFilesError, FileSummary, OutputExistsError
from ..outputs.folder import FolderInUseError
from .progress import ProgressBar

PROG = "python -m quillmere"
EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143


class _Terminated(BaseException):
    """SIGTERM, raised where the program is, so that it cleans up as after SIGINT (not an
    Exception, so that no `except Exception` takes it for a failure)."""


def _stop_on(raised: type[BaseException]) -> Callable[[int, object], None]:
    """A handler that raises `raised` at the first SIGINT or SIGTERM and lets later ones
    pass, so that nothing cuts the clean-up short."""

    def handler(signal_number: int, frame: object) -> None:
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, signal.SIG_IGN)
        raise raised

    return handler


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return value


def _version() -> str:
    from quillmere import __version__

    return f"quillmere {__version__}"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Text tokenizer: encode files of documents into token ids.")
    parser.add_argument("--version", action="version", version=_version())
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    encode = commands.add_parser(
        "encode", help="encode every document of each input into NAME.ids.npy and NAME.offsets.npy",
        description="Encode every line of each UTF-8 input as one document (or each JSON line's "
                    "field KEY, or each Parquet row's column COL). For an input named NAME (less "
                    ".gz, .bz2, .xz or .zst, which are decompressed), OUT gets NAME.ids.npy (the ids "
                    "of all documents in order) and NAME.offsets.npy (<u8, documents + 1 entries; "
                    "document i is ids[offsets[i]:offsets[i+1]]). '-' is standard input (NAME stdin).")
    encode.add_argument("--definition", required=True, metavar="DEF",
                        help="the tokenizer definition file (JSON)")
    encode.add_argument("--output-dir", required=True, metavar="OUT",
                        help="folder for the output files (created if missing; one run at a time)")
    encode.add_argument("--workers", type=_positive_int, metavar="N",
                        help=f"encoding threads (default: the usable CPUs, here {usable_cpus()})")
    formats = encode.add_mutually_exclusive_group()
    formats.add_argument("--jsonl-key", metavar="KEY",
                         help="inputs are JSON Lines: each line an object whose string field KEY is the document")
    formats.add_argument("--parquet-column", metavar="COL",
                         help="inputs are Parquet files: each row's string in column COL is the "
                              "document, a null one empty (needs pyarrow)")
    encode.add_argument("--dtype", choices=("uint32", "uint16"), default="uint32",
                        help="the ids file's items: <u4 (default) or <u2, refused when the "
                             "vocabulary has an id above 65535")
    encode.add_argument("--skip-errors", action="store_true",
                        help="write a document that fails to encode as empty and list it in "
                             "NAME.errors.tsv instead of stopping")
    encode.add_argument("--overwrite", action="store_true", help="replace existing output files")
    encode.add_argument("--quiet", action="store_true", help="no progress bar, no notes and no summary")
    encode.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="files (text, JSON Lines or Parquet), or - for standard input")
    parser.set_defaults(command_parser=None)
    encode.set_defaults(command_parser=encode)
    return parser


def parse(argv: list[str] | None) -> argparse.Namespace:
    """The arguments; a usage error exits 2 with the usage of the command it concerns."""
    parser = build_parser()
    arguments, unknown = parser.parse_known_args(argv)
    if unknown:
        (arguments.command_parser or parser).error(f"unrecognized arguments: {' '.join(unknown)}")
    return arguments


def main(argv: list[str] | None = None) -> int:
    arguments = parse(argv)
    previous = {number: signal.getsignal(number) for number in (signal.SIGINT, signal.SIGTERM)}
    signal.signal(signal.SIGINT, _stop_on(KeyboardInterrupt))
    signal.signal(signal.SIGTERM, _stop_on(_Terminated))
    try:
        return _encode(arguments)
    except KeyboardInterrupt:
        _fail("interrupted")
        return EXIT_INTERRUPTED
    except _Terminated:
        _fail("terminated")
        return EXIT_TERMINATED
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _encode(arguments: argparse.Namespace) -> int:
    from quillmere import Tokenizer

    try:
        tokenizer = Tokenizer(arguments.definition)
    except (OSError, ValueError) as error:
        return _fail(f"{arguments.definition}: {error}")
    show_progress = not arguments.quiet and sys.stderr.isatty()
    progress = ProgressBar(sys.stderr) if show_progress else None
    started = time.monotonic()
    try:
        summaries = encode_files(
            tokenizer, arguments.inputs, arguments.output_dir, workers=arguments.workers,
            skip_errors=arguments.skip_errors, overwrite=arguments.overwrite, progress=progress,
            jsonl_key=arguments.jsonl_key, parquet_column=arguments.parquet_column, dtype=arguments.dtype,
            _note=None if not arguments.quiet else lambda message: None)
    except OutputExistsError as error:
        return _fail(f"{error.path} exists already (use --overwrite to replace it)")
    except (EncodeFilesError, FolderInUseError, ValueError, ImportError, MemoryError) as error:
        return _fail("out of memory" if isinstance(error, MemoryError) else str(error))
    except OSError as error:
        return _fail(_os_error_text(error))
    finally:
        if progress is not None:
            progress.close()
    seconds = time.monotonic() - started
    if not arguments.quiet:
        for summary in summaries:
            if summary.skipped:
                print(f"{summary.input}: {summary.skipped} of {summary.documents} documents failed "
                      "to encode and were written empty (see its .errors.tsv)", file=sys.stderr)
        print(_summary_line(summaries, seconds), file=sys.stderr)
    return 0


def _summary_line(summaries: list[FileSummary], seconds: float) -> str:
    inputs = len(summaries)
    stored = sum(summary.bytes for summary in summaries)
    rate = stored / seconds / 1e6 if seconds > 0 else 0.0
    documents = sum(summary.documents for summary in summaries)
    ids = sum(summary.ids for summary in summaries)
    return (f"encoded {_counted(inputs, 'input')}: {_counted(documents, 'document')}, {_counted(ids, 'id')}, "
            f"{stored / 1e6:.1f} MB in {seconds:.2f} s ({rate:.1f} MB/s)")


def _counted(count: int, noun: str) -> str:
    return f"{count} {noun}{'' if count == 1 else 's'}"


def _os_error_text(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def _fail(message: str) -> int:
    print(f"{PROG} encode: error: {' '.join(message.splitlines())}", file=sys.stderr)
    return EXIT_FAILURE
