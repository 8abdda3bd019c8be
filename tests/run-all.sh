#!/usr/bin/env bash
# Installs what the tests need, then runs the whole suite: the C++ unit tests (plain, then
# under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded ones also under
# ThreadSanitizer), the fuzz targets for a bounded time, and the Python tests against the
# installed module, then against the release wheels (tools/build-release-wheel.sh; the Arm64
# one under qemu-user). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# --- system packages: GoogleTest, and clang with its sanitizer and libFuzzer runtime ----
# A toolchain that cannot be installed is a failure in CI (CI=true) and a printed skip
# elsewhere; the steps that need it then skip themselves with a message.
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
apt_updated=0
apt_update_once() {
  [ "$apt_updated" = 1 ] || { $sudo apt-get update -qq && apt_updated=1; }
}
apt_install() {
  apt_update_once && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}
toolchain_missing() {
  if [ "${CI:-}" = true ]; then
    echo "run-all: $1" >&2
    exit 1
  fi
  echo "run-all: $1; skipping what needs it"
}
links_libfuzzer() {
  local probe
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  local status=0
  clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 ||
    status=1
  rm -rf "$probe"
  return $status
}

[ -f /usr/include/gtest/gtest.h ] || apt_install libgtest-dev
command -v clang++ >/dev/null 2>&1 || apt_install clang || toolchain_missing "clang could not be installed"
if command -v clang++ >/dev/null 2>&1 && ! links_libfuzzer; then
  # The runtime comes with the clang package on some releases and as libclang-rt-N-dev on
  # others, N being the major version of the clang that is installed.
  clang_major=$(clang++ -dumpversion | cut -d. -f1)
  if apt_update_once && apt-cache show "libclang-rt-$clang_major-dev" >/dev/null 2>&1; then
    apt_install "libclang-rt-$clang_major-dev" || true
  fi
  links_libfuzzer ||
    toolchain_missing "clang++ $clang_major cannot link libFuzzer with the sanitizers, even with libclang-rt-$clang_major-dev where it exists"
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

# --- C++ unit tests, and the C++ benchmarks for the benchmark smoke test ---------------
cmake -S . -B build/tests "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMERE_BUILD_TESTS=ON -DQUILLMERE_BUILD_EXTENSION=OFF -DQUILLMERE_BUILD_BENCH=ON >/dev/null
cmake --build build/tests -j "$jobs"
bash tests/run-ctest.sh build/tests --output-on-failure -j "$jobs"

cmake -S . -B build/tests-sanitized "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DQUILLMERE_BUILD_TESTS=ON -DQUILLMERE_BUILD_EXTENSION=OFF -DQUILLMERE_SANITIZE=ON >/dev/null
cmake --build build/tests-sanitized -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  bash tests/run-ctest.sh build/tests-sanitized --output-on-failure -j "$jobs"

# --- the threaded bulk encoder's tests under ThreadSanitizer ------------------------------
cmake -S . -B build/tests-thread "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMERE_BUILD_TESTS=ON -DQUILLMERE_BUILD_EXTENSION=OFF -DQUILLMERE_SANITIZE_THREAD=ON >/dev/null
cmake --build build/tests-thread -j "$jobs" --target quillmere_bulk_tests
for test in build/tests-thread/bulk/tests/*_test; do
  echo "run-all: $(basename "$test") under ThreadSanitizer"
  TSAN_OPTIONS=halt_on_error=1 "$test" --gtest_brief=1
done

# --- cross builds: the C++ unit tests for other platforms, run under an emulator --------
# Each script installs its toolchain; where it cannot, CI fails and elsewhere it skips.
bash tests/cross/run-aarch64.sh
bash tests/cross/run-windows.sh

# --- fuzz targets, a bounded time each from the committed seed corpus -------------------
if [ -x tests/fuzz/run-fuzzers.sh ]; then
  QUILLMERE_FUZZ_SECONDS="${QUILLMERE_FUZZ_SECONDS:-45}" QUILLMERE_FUZZ_BUILD_JOBS="$jobs" \
    bash tests/fuzz/run-fuzzers.sh
fi

# --- Python tests against the installed module ----------------------------------------
python3 -m venv build/venv
build/venv/bin/python -m pip install -q --upgrade pip >/dev/null
build/venv/bin/python -m pip install -q "$root[test,dask]"
# -P: the tests import the installed package, not the source tree in the working directory.
build/venv/bin/python -P -m pytest tests -q -rs

# --- the release wheels: built as they are published and checked, each compared with the ----
# local build on the shared texts, so that the other toolchain cannot change a result
# unnoticed; the smoke tests run against the Arm64 one under qemu-user, the Python tests
# against the x86-64 one in a venv of its own.
started=$SECONDS
release_status=0
bash tools/build-release-wheel.sh build/release/dist || release_status=$?
if [ "$release_status" = 2 ]; then
  toolchain_missing "the release toolchain could not be installed"
elif [ "$release_status" != 0 ]; then
  exit "$release_status"
else
  release_wheel=$(echo build/release/dist/quillmere-*-cp311-abi3-manylinux_2_28_x86_64.whl)
  [ -f "$release_wheel" ] || { echo "run-all: no cp311-abi3-manylinux_2_28_x86_64 wheel" >&2; exit 1; }
  arm64_wheel=$(echo build/release/dist/quillmere-*-cp311-abi3-manylinux_2_28_aarch64.whl)
  [ -f "$arm64_wheel" ] || { echo "run-all: no cp311-abi3-manylinux_2_28_aarch64 wheel" >&2; exit 1; }
  python3 -m venv build/venv-release
  build/venv-release/bin/python -m pip install -q --force-reinstall --no-deps "$root/$release_wheel"
  build/venv-release/bin/python -m pip install -q "$root/$release_wheel[test,dask]"  # the extras of build/venv
  build/venv-release/bin/python -P -c 'import sys, _quillmere
assert _quillmere.__file__.startswith(sys.prefix), _quillmere.__file__'
  echo "run-all: release wheels built, the x86-64 one installed in $((SECONDS - started)) s: $release_wheel"
  # Ids and messages on every line of the shared texts, from each build (or a printed skip
  # where ../shared is absent; in CI that fails).
  build/venv/bin/python -P tests/ids_digest.py >build/release/ids-local.txt
  build/venv-release/bin/python -P tests/ids_digest.py --against build/release/ids-local.txt "the x86-64 release wheel"
  bash tests/cross/run-aarch64-wheel.sh "$arm64_wheel" build/release/ids-local.txt
  build/venv-release/bin/python -P -m pytest tests -q -rs
fi
