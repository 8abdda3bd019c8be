#!/usr/bin/env bash
# Cross-compiles the C++ core and its unit tests for 64-bit Arm Linux with Debian's cross
# compiler, GoogleTest built from Debian's source package with it, and runs the tests under
# qemu-user. There the plain code stands in for every SSE2 path, and char is unsigned.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/cross/packages.sh
jobs=${QUILLMERE_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build/cross-aarch64

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null 2>&1 || missing+=(qemu-user)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
ensure_packages "aarch64 cross build" "${missing[@]}" || exit 0

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
started=$SECONDS
# A warning fails the build: the cross compilers see code that the native build does not.
cmake -S . -B "$build" "${generator[@]}" -Wno-deprecated -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_BUILD_TESTS=ON -DQUILLMERE_BUILD_EXTENSION=OFF \
  -DQUILLMERE_GTEST_SOURCE_DIR=/usr/src/googletest >/dev/null
cmake --build "$build" -j "$jobs"
built=$SECONDS
bash tests/run-ctest.sh "$build" --output-on-failure -j "$jobs"
echo "aarch64 cross build: built in $((built - started)) s, tested in $((SECONDS - built)) s"
