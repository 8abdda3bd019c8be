"""The command line of `python -m quillmere` and its progress bar."""
