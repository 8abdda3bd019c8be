#!/usr/bin/env bash
# Builds the wheels that are published, for x86-64 and 64-bit Arm Linux: the same sources and
# CMake build as `pip install .`, but compiled by the C++ toolchain of the `ziglang` PyPI
# package against the symbols of glibc 2.28, with LLVM's C++ runtime linked in statically and
# hidden. Each runs on any Linux of its architecture with glibc 2.28 or newer and needs no C++
# runtime from the system. The script then checks every native library of each wheel (built
# for the wheel's architecture, abi3 name, one exported symbol: its own init function, nothing
# newer than GLIBC_2.28, no C++ runtime needed), has auditwheel confirm the platform, tags the
# wheel for it and prints the wheels' paths.
#
#   bash tools/build-release-wheel.sh [OUTPUT_DIR]     (default: dist/)
#
# Everything it installs (pinned below) goes into build/release/venv; zig keeps its compiled
# C++ runtime in build/release/zig-cache, so later runs skip that step. It runs on x86-64
# Linux. Exit status 2: the toolchain could not be installed (nothing was built).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-dist}")

zig_version=0.17.1
auditwheel_version=6.8.2
wheel_version=0.48.0
glibc=2.28
architectures=(x86_64 aarch64)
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
zig=$("$venv/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
export ZIG_GLOBAL_CACHE_DIR=$work/zig-cache ZIG_LOCAL_CACHE_DIR=$work/zig-cache

fail() { echo "build-release-wheel: $*" >&2; exit 1; }

# build ARCH: the wheel for ARCH, built in build/release/ARCH; prints its path. CMake wants one
# executable per tool: small wrappers around the zig binary that the package ships (called
# directly: the build's isolated environment hides the venv's packages). For another
# architecture than this machine's, CMake is told it cross-compiles, so that it runs nothing it
# built and takes the interpreter's headers alone (Debian's Arm64 and x86-64 pyconfig.h differ
# in nothing that the stable ABI's declarations depend on). A warning of this other compiler fails the build.
build() {
  local arch=$1 dir=$work/$1
  local bin=$dir/toolchain tool args
  mkdir -p "$bin"
  for tool in c++ ar ranlib; do
    case $tool in
      c++) args="c++ -target $arch-linux-gnu.$glibc -mcpu=baseline -fno-sanitize=all" ;;
      *) args=$tool ;;
    esac
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$args" >"$bin/$tool"
    chmod +x "$bin/$tool"
  done
  local cross=()
  [ "$arch" = "$(uname -m)" ] ||
    cross=(-C cmake.define.CMAKE_SYSTEM_NAME=Linux -C cmake.define.CMAKE_SYSTEM_PROCESSOR="$arch")
  rm -rf "$dir/raw" "$dir/cmake"
  # The platform the build backend names in the wheel's tag (linux_ARCH), and auditwheel reads.
  _PYTHON_HOST_PLATFORM=linux-$arch "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps -w "$dir/raw" "$root" \
    -C build-dir="$dir/cmake" \
    -C cmake.define.CMAKE_CXX_COMPILER="$bin/c++" \
    -C cmake.define.CMAKE_AR="$bin/ar" \
    -C cmake.define.CMAKE_RANLIB="$bin/ranlib" \
    -C cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON \
    "${cross[@]}" >&2
  echo "$dir"/raw/*.whl
}

# check_library ARCH LIBRARY: one native library of the ARCH wheel, checked from its ELF data
# alone (readelf reads every architecture).
check_library() {
  local arch=$1 library=$2
  local name module machine loader
  name=$(basename "$library")
  case $arch in
    x86_64) machine="Advanced Micro Devices X86-64" loader=ld-linux-x86-64.so.2 ;;
    aarch64) machine=AArch64 loader=ld-linux-aarch64.so.1 ;;
  esac
  [ "$(readelf -h "$library" | sed -n 's/^ *Machine: *//p')" = "$machine" ] ||
    fail "$name is not built for $arch: $(readelf -h "$library" | sed -n 's/^ *Machine: *//p')"
  case $name in
    *.abi3.so) module=${name%%.*} ;;
    *) fail "$name is not named for the stable ABI (NAME.abi3.so)" ;;
  esac

  # Defined dynamic symbols (section index not UND), without their version suffix.
  local exports
  exports=$(readelf -W --dyn-syms "$library" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u)
  [ "$exports" = "PyInit_$module" ] ||
    fail "$name exports more or other than PyInit_$module: $(echo $exports)"

  local needed lib
  needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
  for lib in $needed; do
    case $lib in
      libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | "$loader") ;;
      *) fail "$name needs $lib (only glibc's own libraries are allowed)" ;;
    esac
  done

  # The versions of the symbols it takes from other libraries.
  local versions newest
  versions=$(readelf -W -V "$library" | grep -oE 'Name: (GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+' | cut -d' ' -f2 | sort -uV)
  printf '%s\n' "$versions" | grep -qvE '^GLIBC_' &&
    fail "$name needs a C++ or GCC runtime from the system: $(printf '%s\n' "$versions" | grep -vE '^GLIBC_' | tr '\n' ' ')"
  newest=$(printf '%s\n' "$versions" | grep '^GLIBC_' | sort -V | tail -n 1)
  [ "$(printf '%s\n' "$newest" "GLIBC_$glibc" | sort -V | tail -n 1)" = "GLIBC_$glibc" ] ||
    fail "$name needs $newest, newer than GLIBC_$glibc"
  echo "build-release-wheel: $arch $name: exports PyInit_$module alone, needs $(echo $needed), symbol versions up to $newest"
}

# release ARCH: builds, checks and tags the ARCH wheel into OUTPUT_DIR.
release() {
  local arch=$1 dir=$work/$1 platform=manylinux_2_28_$1
  local wheel
  wheel=$(build "$arch")
  [ -f "$wheel" ] || fail "the build left no wheel in $dir/raw"
  case $(basename "$wheel") in
    *-cp311-abi3-*) ;;
    *) fail "the wheel is not tagged cp311-abi3: $(basename "$wheel")" ;;
  esac

  local unpacked=$dir/unpacked libraries library
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  "$venv/bin/python" -m zipfile -e "$wheel" "$unpacked"
  # Every native library of the wheel: _quillmere at the top, _native inside the package.
  libraries=$(cd "$unpacked" && find . -name '*.so*' -type f | sed 's|^\./||' | sort)
  [ "$(printf '%s\n' "$libraries" | tr '\n' ' ')" = "_quillmere.abi3.so quillmere/_native.abi3.so " ] ||
    fail "the $arch wheel's native libraries are not _quillmere.abi3.so and quillmere/_native.abi3.so: $(echo $libraries)"
  for library in $libraries; do
    check_library "$arch" "$unpacked/$library"
  done

  # Platform check by auditwheel, then the tag: the glibc the toolchain targets, which
  # auditwheel has just confirmed (it may name an older one: that only says which symbol
  # versions happen to be used).
  local shown
  "$venv/bin/auditwheel" show "$wheel" 2>/dev/null | tee "$dir/auditwheel-show.txt"
  shown=$(tr '\n' ' ' <"$dir/auditwheel-show.txt" | grep -oE "platform tag: \"manylinux_2_[0-9]+_$arch\"" |
    grep -oE '2_[0-9]+' | tr _ .)
  [ -n "$shown" ] || fail "auditwheel show names no manylinux platform for $arch"
  [ "$(printf '%s\n' "$shown" "$glibc" | sort -V | tail -n 1)" = "$glibc" ] ||
    fail "auditwheel show gives manylinux_${shown/./_}_$arch, newer than $platform"

  mkdir -p "$out"
  rm -f "$out"/quillmere-*-"$platform".whl "$out/$(basename "$wheel")"
  cp "$wheel" "$out/"
  "$venv/bin/wheel" tags --remove --platform-tag "$platform" "$out/$(basename "$wheel")" >/dev/null
  local tagged
  tagged=$(echo "$out"/quillmere-*-cp311-abi3-"$platform".whl)
  [ -f "$tagged" ] || fail "no wheel tagged cp311-abi3-$platform in $out"
  echo "build-release-wheel: $tagged"
}

for arch in "${architectures[@]}"; do
  release "$arch"
done
