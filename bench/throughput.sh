#!/usr/bin/env bash
# The queue program's throughput figures in one run, each beside its anchor: queued uploads and
# flag changes against a plain client, synchronisation against a raw UID FETCH (10,000 and
# 40,000 messages), bus Append of 1 and 12 KiB against a bare call, and a pop at the head of a
# backlog of 1,000,000 entries against SQLite in WAL mode. The machine's load is printed before
# and after: the figures mean little on a busy machine. Needs root (Cyrus) and a normal build.
#
#   bench/throughput.sh [build folder, default build] [rounds, default 3]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/arvolin-throughput-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "load before: $(uptime)"
echo
echo "== uploads, flag changes, synchronisation (Cyrus) =="
"$build/bench/queue_worker/queue_worker_throughput_bench" "$rounds"
echo
echo "== bus Append =="
"$build/bench/queue_app/bench_queue_app" 20000
echo
echo "== queue store: pop at the head of a backlog =="
"$build/bench/queue/queue_store_bench" "$work/store" 1000000 head
echo "load after: $(uptime)"
