#!/usr/bin/env bash
# Installs what the tests need, then runs the whole suite: the C++ unit tests (plain, then
# under AddressSanitizer and UndefinedBehaviorSanitizer), the fuzz targets for a bounded
# time, and the Python tests against the installed module. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# --- system packages: GoogleTest, and clang with libFuzzer for the fuzz targets --------
packages=()
[ -f /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)
command -v clang++ >/dev/null 2>&1 || packages+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
  compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/*/libclang_rt.fuzzer*.a" >/dev/null ||
  packages+=(libclang-rt-14-dev)
if [ ${#packages[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${packages[@]}" >/dev/null
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

# --- C++ unit tests ---------------------------------------------------------------------
cmake -S . -B build/tests "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMERE_BUILD_TESTS=ON -DQUILLMERE_BUILD_EXTENSION=OFF >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

cmake -S . -B build/tests-sanitized "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DQUILLMERE_BUILD_TESTS=ON -DQUILLMERE_BUILD_EXTENSION=OFF -DQUILLMERE_SANITIZE=ON >/dev/null
cmake --build build/tests-sanitized -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/tests-sanitized --output-on-failure -j "$jobs"

# --- cross builds: the C++ unit tests for other platforms, run under an emulator --------
# Each script installs its toolchain; where it cannot, CI fails and elsewhere it skips.
bash tests/cross/run-aarch64.sh

# --- fuzz targets, a bounded time each from the committed seed corpus -------------------
if [ -x tests/fuzz/run-fuzzers.sh ]; then
  QUILLMERE_FUZZ_SECONDS="${QUILLMERE_FUZZ_SECONDS:-45}" bash tests/fuzz/run-fuzzers.sh
fi

# --- Python tests against the installed module ----------------------------------------
python3 -m venv build/venv
build/venv/bin/python -m pip install -q --upgrade pip >/dev/null
build/venv/bin/python -m pip install -q "$root[test]"
# -P: the tests import the installed package, not the source tree in the working directory.
build/venv/bin/python -P -m pytest tests -q
