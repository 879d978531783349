#!/usr/bin/env bash
# Builds the libFuzzer targets in the sanitizer build (clang) and runs each for a bounded time
# (the ctest tests labelled "fuzz"). Crashing inputs are reported by the failing test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer-build.sh
configure_sanitizer_build
cmake --build build-asan -j "$(nproc)" --target fuzzers
ctest --test-dir build-asan -L fuzz --output-on-failure -j "$(nproc)"
