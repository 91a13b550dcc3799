#!/usr/bin/env bash
# Builds our own code with AddressSanitizer and UndefinedBehaviorSanitizer into ./build-asan (or
# $BUILD_DIR) and runs the whole test suite there. Generated protobuf and gRPC code stays
# uninstrumented (compiled as in the Release build). Any report ends the test that triggered it.
#
# LeakSanitizer is off: gRPC and protobuf keep process-wide objects on purpose until exit.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-asan}
# Set before the build too: test discovery runs every test binary once.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
BUILD_TYPE=${BUILD_TYPE:-Release} bash scripts/build.sh -DTARNIX_SANITIZE=ON -DTARNIX_BUILD_BENCHMARKS=OFF
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 1200 -j "${JOBS:-$(nproc)}" "$@"
