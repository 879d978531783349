#!/usr/bin/env bash
# Sets up the machine, builds the system with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang; with its benchmarks, the libFuzzer targets and the check that every header compiles
# alone) and runs the whole test suite on that build, the parsers of outside input under
# libFuzzer for a bounded time among it.
set -euo pipefail
# Its words are its header's: it takes no arguments.
case "${1:-}" in
  "") ;;
  -h|--help) sed -n '2,/^set -euo pipefail$/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
  *) echo "usage: bash scripts/test.sh   (no arguments; --help says what it does)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

# The build takes about 3 GB; say so before a full disk stops a link.
free_mb=$(df -Pm . | awk 'NR == 2 { print $4 }')
if [ "${free_mb:-0}" -lt 4000 ]; then
  echo "warning: only ${free_mb} MB free here; the build needs about 3 GB" >&2
fi

jobs=$(nproc)
source scripts/sanitizer-build.sh
configure_sanitizer_build
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
