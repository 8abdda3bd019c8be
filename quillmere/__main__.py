"""`python -m quillmere`: the command line."""

from quillmere._cli import main

raise SystemExit(main())
