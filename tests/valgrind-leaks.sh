#!/usr/bin/env bash
# Local only: takes every construction and encode path of tests/test_leaks.py a few times under
# valgrind memcheck, with the given interpreter (default python3; 3.11 or later):
#
#   bash tests/valgrind-leaks.sh [PYTHON]      e.g. /root/.pyenv/versions/3.12.1/bin/python
#
# Needs valgrind (`apt-get install valgrind`) and what `pip install .` needs (a C++20 compiler,
# network for the build requirements). The script builds what it runs itself: a venv for that
# interpreter in build/valgrind/venv-X.Y with the module (built with debug information, so that
# reports name source lines) and pytest, through `pip install '.[test]'`.
#
# It fails on any memory error or definitely lost block whose stack has a frame of the module
# (its library, or its source files), and when the memory definitely lost elsewhere exceeds, by
# more than a small margin, what the bare interpreter loses on the same imports without the
# module: some interpreters lose memory of their own (3.12 loses its interned strings), and the
# interpreter's reports about itself (e.g. its small-int checks) are not the module's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
margin=65536  # bytes lost outside the module's frames beyond the bare interpreter's

if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind-leaks: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi
python=$("${1:-python3}" -c 'import sys; print(sys.executable)')  # the interpreter, not a wrapper
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

venv=$root/build/valgrind/venv-$version
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
echo "valgrind-leaks: installing the module and pytest into $venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check \
  -C cmake.build-type=RelWithDebInfo -C install.strip=false \
  -C build-dir="$root/build/valgrind/cmake-$version" "$root[test]"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
memcheck() {
  local log=$1
  shift
  # Source paths below the repository are printed relative to it (module/extension.cpp:12).
  PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --num-callers=40 --fullpath-after="$root/" --log-file="$log" "$venv/bin/python" "$@"
}
echo "valgrind-leaks: the bare interpreter ($python)"
memcheck "$work/baseline.log" -c 'import gc, json, os, sys, tempfile, pytest'
echo "valgrind-leaks: every path of tests/test_leaks.py"
memcheck "$work/memcheck.log" tests/test_leaks.py "$work" >/dev/null

# A record is a block of lines between blank report lines; it is the module's when one of its
# frames lies in the module's library or in one of its source files.
own_frame='\((in [^)]*/(_quillmere|_native)[^/)]*\.so|(module|walker|trie-builder|bulk)/[^):]+:[0-9]+)\)$'
findings=$(awk -v own="$own_frame" '/^==[0-9]+== $/ { if (module) print block; block = ""; module = 0; next }
                                    { block = block "\n" $0; if ($0 ~ own) module = 1 }' "$work/memcheck.log")
lost_of() { sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$1" | tr -d , | tail -n 1; }
lost=$(lost_of "$work/memcheck.log")
baseline=$(lost_of "$work/baseline.log")
grep -E 'ERROR SUMMARY|definitely lost:' "$work/memcheck.log" || true
echo "valgrind-leaks: definitely lost: ${lost:-0} bytes; the bare interpreter: ${baseline:-0} bytes"

status=0
if [ -n "$findings" ]; then
  echo "valgrind-leaks: findings in the module:"
  printf '%s\n' "$findings"
  status=1
fi
if [ "${lost:-0}" -gt $((${baseline:-0} + margin)) ]; then
  echo "valgrind-leaks: $((lost - baseline)) bytes more lost than by the bare interpreter"
  status=1
fi
[ "$status" = 0 ] && echo "valgrind-leaks: nothing lost, no memory error in the module"
exit "$status"
