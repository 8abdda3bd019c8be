"""The command line: `python -m quillmere encode ...`.

Exit status 0 on success, 1 on any failure (one line on standard error), 130 when
interrupted (SIGINT), 143 when terminated (SIGTERM); either signal stops the workers and
removes the temporary files first.
"""

import argparse
import pickle
import signal
import sys
from typing import NoReturn

from ._chunk_runner import WorkerError, usable_cpus
from ._encode_files import EncodeFilesError, encode_files
from ._progress import ProgressBar

PROG = "python -m quillmere"
EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143


class _Terminated(BaseException):
    """SIGTERM, raised where the program is, so that it cleans up as after SIGINT (not an
    Exception, so that no `except Exception` takes it for a failure)."""


def _raise_terminated(signal_number: int, frame: object) -> None:
    raise _Terminated


class _Parser(argparse.ArgumentParser):
    """Usage errors are failures like any other: one line, exit status 1."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_FAILURE, f"{self.prog}: error: {message}\n")


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Text tokenizer: encode files of documents into token ids.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=_Parser)
    encode = commands.add_parser(
        "encode", help="encode every line of each input into NAME.ids.npy and NAME.offsets.npy",
        description="Encode every line of each UTF-8 input as one document. For an input named "
                    "NAME, OUT gets NAME.ids.npy (<u4, the ids of all documents in order) and "
                    "NAME.offsets.npy (<u8, documents + 1 entries; document i is "
                    "ids[offsets[i]:offsets[i+1]]).")
    encode.add_argument("--definition", required=True, metavar="DEF",
                        help="the tokenizer definition file (JSON)")
    encode.add_argument("--output-dir", required=True, metavar="OUT",
                        help="folder for the output files (created if missing)")
    encode.add_argument("--workers", type=_positive_int, metavar="N",
                        help=f"worker processes (default: the usable CPUs, here {usable_cpus()})")
    encode.add_argument("--skip-errors", action="store_true",
                        help="write a document that fails to encode as empty and list it in "
                             "NAME.errors.tsv instead of stopping")
    encode.add_argument("--overwrite", action="store_true", help="replace existing output files")
    encode.add_argument("--quiet", action="store_true", help="no progress bar and no notes")
    encode.add_argument("inputs", nargs="+", metavar="INPUT", help="text files, one document per line")
    return parser


def main(argv: list[str] | None = None) -> int:
    arguments = build_parser().parse_args(argv)
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        return _encode(arguments)
    except KeyboardInterrupt:
        _fail("interrupted")
        return EXIT_INTERRUPTED
    except _Terminated:
        _fail("terminated")
        return EXIT_TERMINATED
    finally:
        signal.signal(signal.SIGTERM, previous)


def _encode(arguments: argparse.Namespace) -> int:
    from quillmere import Tokenizer

    try:
        tokenizer = Tokenizer(arguments.definition)
    except (OSError, ValueError) as error:
        return _fail(f"{arguments.definition}: {error}")
    show_progress = not arguments.quiet and sys.stderr.isatty()
    progress = ProgressBar(sys.stderr) if show_progress else None
    try:
        summaries = encode_files(
            tokenizer, arguments.inputs, arguments.output_dir, workers=arguments.workers,
            skip_errors=arguments.skip_errors, overwrite=arguments.overwrite, progress=progress)
    except (EncodeFilesError, WorkerError, OSError, ValueError, pickle.PicklingError) as error:
        return _fail(str(error))
    finally:
        if progress is not None:
            progress.close()
    if not arguments.quiet:
        for summary in summaries:
            if summary.skipped:
                print(f"{summary.input}: {summary.skipped} of {summary.documents} documents failed "
                      "to encode and were written empty (see its .errors.tsv)", file=sys.stderr)
    return 0


def _fail(message: str) -> int:
    print(f"{PROG} encode: error: {' '.join(message.splitlines())}", file=sys.stderr)
    return EXIT_FAILURE
