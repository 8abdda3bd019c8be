#!/usr/bin/env bash
# Tests the Arm64 release wheel in Debian's Arm64 CPython under qemu-user: the wheel installed
# into a folder of its own, then its ids and messages on every line of the shared texts
# compared with the local build's (tests/ids_digest.py), then the smoke tests of both native
# modules, with pytest and numpy installed from their Arm64 wheels.
#
#   bash tests/cross/run-aarch64-wheel.sh WHEEL LOCAL_DIGEST
#
# LOCAL_DIGEST is what `python tests/ids_digest.py` printed with the local build. qemu-user
# comes from Debian's packages, the interpreter from tests/cross/debian-arm64-python.sh;
# where either cannot be had, CI (CI=true) fails and elsewhere the step is skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source tests/cross/packages.sh
wheel=$(realpath "$1")
local_digest=$(realpath "$2")
work=$root/build/cross-aarch64-python
label="aarch64 wheel"
started=$SECONDS

skip_or_fail() {
  if [ "${CI:-}" = true ]; then
    echo "$label: FAILED, $1" >&2
    exit 1
  fi
  echo "$label: skipped, $1"
  exit 0
}

missing=()
command -v qemu-aarch64 >/dev/null 2>&1 || missing+=(qemu-user)
ensure_packages "$label" "${missing[@]}" || exit 0
status=0
bash tests/cross/debian-arm64-python.sh "$work/sysroot" || status=$?
[ "$status" = 0 ] || { [ "$status" = 2 ] && skip_or_fail "Debian's Arm64 CPython could not be unpacked"; exit "$status"; }

python=$work/sysroot/usr/bin/python3.11-qemu

# pip of this machine installs Arm64 wheels into a folder for that interpreter.
pip_arm64=(python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore
  --platform manylinux_2_28_aarch64 --python-version 3.11 --implementation cp --only-binary=:all:)
if [ ! -f "$work/test-packages/.complete" ]; then
  rm -rf "$work/test-packages"
  "${pip_arm64[@]}" --target "$work/test-packages" pytest numpy ||
    skip_or_fail "pytest and numpy could not be installed for Arm64"
  touch "$work/test-packages/.complete"
fi
rm -rf "$work/site"
"${pip_arm64[@]}" --no-deps --target "$work/site" "$wheel"
export PYTHONPATH=$work/site:$work/test-packages
"$python" -P -c 'import sys, platform, _quillmere, quillmere._native as native
assert platform.machine() == "aarch64", platform.machine()
assert _quillmere.__file__.startswith(sys.path[0]) and native.__file__.startswith(sys.path[0])'
echo "$label: installed into Debian's $("$python" -c 'import sys; print(sys.version.split()[0])') for Arm64 in $((SECONDS - started)) s"

"$python" -P tests/ids_digest.py --against "$local_digest" "the $label"

# The smoke tests: those of both native modules and of the file encoder on them, run from a
# copy of tests/ and examples/ with no ../shared beside it, so that the tests on the shared
# data skip (the digest above has covered that data). Left out also: tests that time
# themselves (names with "quickly" or "fast": emulation is several times slower), and those
# that start child processes of their own ("child_process", the "spawn" and "forkserver" start
# methods): qemu-user breaks forking a process that runs threads, and every child is another
# emulated interpreter. The package's pure-Python layers are the same code as on x86-64.
tested=$SECONDS
rm -rf "$work/repo"
mkdir -p "$work/repo/tests"
cp tests/*.py "$work/repo/tests/"
cp -r examples "$work/repo/"
echo "$label: smoke tests from a copy of tests/ without ../shared: the tests on the shared data skip"
(cd "$work/repo" && "$python" -P -m pytest -q -rs -p no:cacheprovider --rootdir . -m "not slow" \
  -k "not quickly and not fast and not child_process and not spawn and not forkserver" \
  tests/test_module_surface.py tests/test_load_errors.py tests/test_result_list.py \
  tests/test_encode_wordpiece.py tests/test_encode_unigram.py tests/test_encode_bpe.py \
  tests/test_native_surface.py tests/test_native_bulk.py tests/test_encode_files.py)
echo "$label: smoke tests run under qemu-user in $((SECONDS - tested)) s, $((SECONDS - started)) s in all"
