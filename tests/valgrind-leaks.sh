#!/usr/bin/env bash
# Local only: takes every construction and encode path of tests/test_leaks.py a few times under
# valgrind memcheck. Fails when memory is lost for good ("definitely lost"), or on any memory
# error reported inside the module (the interpreter's own reports, e.g. about its small-int
# checks, are not the module's and are left aside). Needs valgrind and the module importable,
# e.g. built in place:
#   PYTHONPATH=build/robust/module bash tests/valgrind-leaks.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind-leaks: valgrind is not installed" >&2
  exit 1
fi
python=$(python3 -c 'import sys; print(sys.executable)')  # the interpreter itself, not a wrapper
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --num-callers=40 --log-file="$work/memcheck.log" "$python" tests/test_leaks.py "$work"

# Error records are the blocks of lines between blank report lines.
findings=$(awk '/^==[0-9]+== $/ { if (block ~ /quillmere/) print block; block = ""; next }
                { block = block "\n" $0 }' "$work/memcheck.log")
lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$work/memcheck.log" | tr -d ,)
grep -E 'ERROR SUMMARY|definitely lost|possibly lost' "$work/memcheck.log" || true
if [ -n "$findings" ] || [ "${lost:-0}" != 0 ]; then
  echo "valgrind-leaks: findings in the module:"
  printf '%s\n' "$findings"
  exit 1
fi
echo "valgrind-leaks: nothing lost, no memory error in the module"
