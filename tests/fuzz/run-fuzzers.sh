#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ (every library instrumented, with AddressSanitizer,
# UndefinedBehaviorSanitizer and leak detection) and runs each for QUILLMERE_FUZZ_SECONDS
# seconds (default 45) from a copy of its committed seed corpus. Exits non-zero on any finding
# (crash, failed check, leak, timeout, out-of-memory); skips with exit 0 only when clang++ or
# libFuzzer is missing.
#
# Longer local runs, e.g. an hour on 4 cores, keeping what the fuzzer learns between runs:
#   QUILLMERE_FUZZ_SECONDS=3600 QUILLMERE_FUZZ_WORKERS=4 QUILLMERE_FUZZ_KEEP_CORPUS=1 \
#     bash tests/fuzz/run-fuzzers.sh
# QUILLMERE_FUZZ_TARGETS="fuzz_encode" runs one target only. Working corpora live in
# build/fuzz/corpus/<target>, crashing inputs in build/fuzz/findings/, logs in build/fuzz/logs/;
# nothing is written into the repository's corpus. Replay a finding with
#   build/fuzz/tests/fuzz/<target> build/fuzz/findings/<file>
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${QUILLMERE_FUZZ_SECONDS:-45}
workers=${QUILLMERE_FUZZ_WORKERS:-1}
targets=${QUILLMERE_FUZZ_TARGETS:-"fuzz_definition fuzz_encode fuzz_bulk"}
build=build/fuzz

if ! command -v clang++ >/dev/null 2>&1; then
  echo "run-fuzzers: clang++ is not installed; skipping the fuzz targets"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "run-fuzzers: clang++ cannot link libFuzzer (-fsanitize=fuzzer); skipping the fuzz targets"
  exit 0
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMERE_BUILD_FUZZERS=ON -DQUILLMERE_BUILD_EXTENSION=OFF -DQUILLMERE_BUILD_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "${QUILLMERE_FUZZ_BUILD_JOBS:-6}" --target $targets

max_len_of() {
  case "$1" in
    fuzz_definition) echo 4096 ;;
    *) echo 2048 ;;
  esac
}

mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in $targets; do
  seeds="tests/fuzz/corpus/${target#fuzz_}"
  corpus="$build/corpus/$target"
  if [ "${QUILLMERE_FUZZ_KEEP_CORPUS:-0}" != 1 ] || [ ! -d "$corpus" ]; then
    rm -rf "$corpus"
    mkdir -p "$corpus"
    cp "$seeds"/* "$corpus"/
  fi
  options=(-max_total_time="$seconds" -max_len="$(max_len_of "$target")" -timeout=10
           -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings/$target-")
  [ -f "tests/fuzz/$target.dict" ] && options+=(-dict="tests/fuzz/$target.dict")
  [ "$workers" -gt 1 ] && options+=(-fork="$workers")
  log="$build/logs/$target.log"
  echo "run-fuzzers: $target for ${seconds}s ($workers worker(s)), log in $log"
  if "$build/tests/fuzz/$target" "${options[@]}" "$corpus" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" || grep -E '^#[0-9]+: cov' "$log" | tail -n 1
  else
    status=1
    echo "run-fuzzers: $target FOUND A PROBLEM; the end of its log:"
    tail -n 80 "$log"
  fi
done
exit "$status"
