"""`python -m quillmere`: the command line."""

from ._cli import main

raise SystemExit(main())
