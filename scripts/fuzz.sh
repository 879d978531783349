#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (the ctest tests
# labelled "fuzz" in the fuzzing build). Crashing inputs are reported by the failing test.
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARVOLIN_FUZZ=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build-fuzz -j "$(nproc)" --target fuzzers
ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$(nproc)"
