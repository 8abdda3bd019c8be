"""`python -m quillmere`: the command line."""

from .files.command.cli import main

raise SystemExit(main())
