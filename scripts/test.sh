#!/usr/bin/env bash
# Sets up the machine, builds the system twice (normal, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite on both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

# The two builds and the fuzzing build take about 5 GB; say so before a full disk stops a link.
free_mb=$(df -Pm . | awk 'NR == 2 { print $4 }')
if [ "${free_mb:-0}" -lt 6000 ]; then
  echo "warning: only ${free_mb} MB free here; the builds need about 5 GB" >&2
fi

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

# Line tables are all a failing test's backtrace and the sanitizers' reports need; the full debug
# information would take a third of the optimised build's compile time.
lines_only=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
            -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1")
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}"
# The sanitizers' own advice: -O1 keeps every report and runs the suite about twice as fast as
# -O0; assertions stay on.
run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARVOLIN_SANITIZE=ON -DARVOLIN_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"

# The parsers of outside input also run under libFuzzer for a bounded time.
bash scripts/fuzz.sh
