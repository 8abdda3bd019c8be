#!/usr/bin/env bash
# Builds the wheel that is published: the same sources and CMake build as `pip install .`, but
# compiled by the C++ toolchain of the `ziglang` PyPI package against the symbols of glibc 2.28,
# with LLVM's C++ runtime linked in statically and hidden. The result runs on any x86-64 Linux
# with glibc 2.28 or newer and needs no C++ runtime from the system. The script then checks
# every native library (one exported symbol, nothing newer than GLIBC_2.28, no C++ runtime
# needed, abi3 name), has auditwheel confirm the platform, tags the wheel for it and prints the
# wheel's path.
#
#   bash tools/build-release-wheel.sh [OUTPUT_DIR]     (default: dist/)
#
# Everything it installs (pinned below) goes into build/release/venv; zig keeps its compiled
# C++ runtime in build/release/zig-cache, so later runs skip that step. Only x86-64 Linux is
# built here. Exit status 2: the toolchain could not be installed (nothing was built).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-dist}")

zig_version=0.17.1
auditwheel_version=6.8.2
wheel_version=0.48.0
glibc=2.28
platform=manylinux_2_28_x86_64
work=$root/build/release

if [ "$(uname -sm)" != "Linux x86_64" ]; then
  echo "build-release-wheel: builds on x86-64 Linux only (this is $(uname -sm))" >&2
  exit 2
fi

# --- the toolchain, in a venv of its own ------------------------------------------------
venv=$work/venv
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
if ! "$venv/bin/python" -m pip install -q --disable-pip-version-check \
     "ziglang==$zig_version" "auditwheel==$auditwheel_version" "wheel==$wheel_version"; then
  echo "build-release-wheel: could not install ziglang $zig_version, auditwheel $auditwheel_version" \
    "and wheel $wheel_version" >&2
  exit 2
fi

# CMake wants one executable per tool: small wrappers around the zig binary that the package
# ships (called directly: the build's isolated environment hides the venv's packages).
zig=$("$venv/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
bin=$work/toolchain
mkdir -p "$bin"
for tool in c++ ar ranlib; do
  case $tool in
    c++) args="c++ -target x86_64-linux-gnu.$glibc -mcpu=baseline -fno-sanitize=all" ;;
    *) args=$tool ;;
  esac
  printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$args" >"$bin/$tool"
  chmod +x "$bin/$tool"
done
export ZIG_GLOBAL_CACHE_DIR=$work/zig-cache ZIG_LOCAL_CACHE_DIR=$work/zig-cache

# --- the wheel ----------------------------------------------------------------------------
raw=$work/raw
rm -rf "$raw" "$work/cmake"
"$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps -w "$raw" "$root" \
  -C build-dir="$work/cmake" \
  -C cmake.define.CMAKE_CXX_COMPILER="$bin/c++" \
  -C cmake.define.CMAKE_AR="$bin/ar" \
  -C cmake.define.CMAKE_RANLIB="$bin/ranlib"
wheel=$(echo "$raw"/*.whl)

# --- checks on the libraries ----------------------------------------------------------
fail() { echo "build-release-wheel: $*" >&2; exit 1; }
unpacked=$work/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked"
"$venv/bin/python" -m zipfile -e "$wheel" "$unpacked"
case $(basename "$wheel") in
  *-cp311-abi3-*) ;;
  *) fail "the wheel is not tagged cp311-abi3: $(basename "$wheel")" ;;
esac

# Every native library of the wheel: _quillmere at the top, _native inside the package.
libraries=$(cd "$unpacked" && find . -name '*.so' | sed 's|^\./||' | sort)
[ "$(printf '%s\n' "$libraries" | tr '\n' ' ')" = "_quillmere.abi3.so quillmere/_native.abi3.so " ] ||
  fail "the wheel's native libraries are not _quillmere.abi3.so and quillmere/_native.abi3.so: $libraries"

for relative in $libraries; do
  library=$unpacked/$relative
  name=$(basename "$relative" .abi3.so)

  exports=$(nm -D --defined-only "$library" | awk '{ print $NF }')
  [ "$exports" = "PyInit_$name" ] || fail "$relative exports more than PyInit_$name: $exports"

  needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  for lib in $needed; do
    case $lib in
      libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | ld-linux-x86-64.so.2) ;;
      *) fail "$relative needs $lib (only glibc's own libraries are allowed)" ;;
    esac
  done

  versions=$(objdump -T "$library" | grep -oE '\((GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+\)' | tr -d '()' | sort -uV)
  newest=$(printf '%s\n' "$versions" | grep '^GLIBC_' | sort -V | tail -n 1)
  printf '%s\n' "$versions" | grep -qvE '^GLIBC_' &&
    fail "$relative needs a C++ or GCC runtime from the system: $(printf '%s\n' "$versions" | grep -vE '^GLIBC_' | tr '\n' ' ')"
  [ "$(printf '%s\n' "$newest" "GLIBC_$glibc" | sort -V | tail -n 1)" = "GLIBC_$glibc" ] ||
    fail "$relative needs $newest, newer than GLIBC_$glibc"
done

# --- platform check by auditwheel, then the tag ---------------------------------------
"$venv/bin/auditwheel" show "$wheel" 2>/dev/null | tee "$work/auditwheel-show.txt"
shown=$(tr '\n' ' ' <"$work/auditwheel-show.txt" | grep -oE 'platform tag: "manylinux_2_[0-9]+_x86_64"' |
  grep -oE '2_[0-9]+' | tr _ .)
[ -n "$shown" ] || fail "auditwheel show names no manylinux platform"
[ "$(printf '%s\n' "$shown" "$glibc" | sort -V | tail -n 1)" = "$glibc" ] ||
  fail "auditwheel show gives manylinux_${shown/./_}, newer than $platform"

# Tagged for the glibc the toolchain targets, which auditwheel has just confirmed (it may name
# an older one: that only says which symbol versions happen to be used).
mkdir -p "$out"
rm -f "$out"/quillmere-*.whl
cp "$wheel" "$out/"
"$venv/bin/wheel" tags --remove --platform-tag "$platform" "$out/$(basename "$wheel")" >/dev/null
release=$(echo "$out"/quillmere-*-cp311-abi3-"$platform".whl)
[ -f "$release" ] || fail "no wheel tagged cp311-abi3-$platform in $out"
echo "build-release-wheel: $release"
