#!/usr/bin/env bash
# Cross-compiles the C++ core and its unit tests for 64-bit Windows with Debian's MinGW-w64,
# GoogleTest built from Debian's source package with it, and runs the tests under Wine (file
# reading by UTF-8 paths of any length goes through the wide-character calls there). Then
# builds the extension modules themselves as Windows DLLs, _quillmere.pyd and _native.pyd,
# against CPython's Windows headers and python3.dll (tests/cross/python-windows-sdk.sh), and
# checks that each exports its own init function alone and needs no DLL beyond python3.dll
# and the system's.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/cross/packages.sh
jobs=${QUILLMERE_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build/cross-windows

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null 2>&1 || missing+=(wine wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
ensure_packages "Windows cross build" "${missing[@]}" || exit 0

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
mkdir -p "$build"
# A Wine prefix of the build's own; no Mono or Gecko: the tests are console programs.
export WINEPREFIX="$(pwd)/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
started=$SECONDS
wine wineboot --init >/dev/null 2>&1
wineserver -w
prefixed=$SECONDS

# A warning fails the build: the cross compilers see code that the native build does not.
cmake -S . -B "$build/tests" "${generator[@]}" -Wno-deprecated -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_BUILD_TESTS=ON -DQUILLMERE_BUILD_EXTENSION=OFF \
  -DQUILLMERE_GTEST_SOURCE_DIR=/usr/src/googletest >/dev/null
cmake --build "$build/tests" -j "$jobs"
built=$SECONDS
# One wineserver for every test, running before the first starts: wine processes that start
# it at the same moment, or while a server that has just lost its last client shuts down, can
# fail to connect ("recvmsg: Connection reset by peer"), as seen on 2 busy cores. The prefix's
# services start with it here, not in the first test, whose output they would hold open.
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine wineboot >/dev/null 2>&1
# Now and then a wine process ends with a failed status although its test passed: wine's own
# loader asserts on the way out ("Inconsistency detected by ld.so: dl-fini.c"), or the process
# dies at start with no output (seen three times in a day of runs of the suite, each time a
# different test, which passed when run again). A test that fails is run once more, so that
# only a failure that repeats fails the step.
bash tests/run-ctest.sh "$build/tests" --output-on-failure -j "$jobs" --repeat until-pass:2
tested=$SECONDS

# --- the extension as a Windows DLL ---------------------------------------------------
sdk=build/python-windows-sdk
if ! bash tests/cross/python-windows-sdk.sh "$sdk"; then
  if [ "${CI:-}" = true ]; then
    echo "Windows extension: FAILED, CPython's Windows headers cannot be had" >&2
    exit 1
  fi
  echo "Windows extension: skipped, CPython's Windows headers cannot be had"
  exit 0
fi
cmake -S . -B "$build/extension" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_BUILD_TYPE=Release -DPython_INCLUDE_DIR="$(pwd)/$sdk/include" \
  -DPython_SABI_LIBRARY="$(pwd)/$sdk/libs/libpython3.dll.a" >/dev/null
cmake --build "$build/extension" -j "$jobs"
for dll in "$build/extension/module/_quillmere.pyd" "$build/extension/module/_native.pyd"; do
  init=PyInit_$(basename "$dll" .pyd)
  table=$(x86_64-w64-mingw32-objdump -p "$dll")
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }' <<<"$table")
  needs=$(awk '/DLL Name:/ { print $NF }' <<<"$table" | sort | tr '\n' ' ')
  echo "$dll exports: $exports; needs: $needs"
  if [ "$exports" != "$init" ]; then
    echo "Windows extension: FAILED, the DLL must export $init alone" >&2
    exit 1
  fi
  for name in $needs; do
    case "$name" in
    python3.dll | KERNEL32.dll | msvcrt.dll) ;;
    *)
      echo "Windows extension: FAILED, the DLL needs $name" >&2
      exit 1
      ;;
    esac
  done
done
echo "Windows cross build: Wine prefix in $((prefixed - started)) s, tests built in $((built - prefixed)) s," \
  "tested in $((tested - built)) s, extension in $((SECONDS - tested)) s"
