#!/bin/bash
# Runs the queue store crash test for many rounds (default 20000) against a build folder.
#   tests/queue/store/crash_soak.sh [build folder] [rounds]
set -euo pipefail
build=${1:-build}
rounds=${2:-20000}
exec env QUEUE_CRASH_ROUNDS="$rounds" "$build/tests/queue/store/queue_store_crash_test"
