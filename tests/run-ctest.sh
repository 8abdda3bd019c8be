#!/usr/bin/env bash
# Runs ctest on a build folder, then prints why each test that skipped itself (GTEST_SKIP)
# skipped: ctest's summary names them alone. Exits with ctest's status.
#
#   bash tests/run-ctest.sh BUILD_DIR [CTEST_OPTION...]
set -uo pipefail
build=$1
shift
results=$(realpath -m "$build")/ctest-results.xml
rm -f "$results"
ctest --test-dir "$build" --output-junit "$results" "$@"
status=$?
[ ! -f "$results" ] || python3 "$(dirname "$0")/ctest_skips.py" "$results"
exit $status
