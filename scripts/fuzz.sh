#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS each, default 30). Crashes are left in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARVOLIN_FUZZ=ON
cmake --build build-fuzz -j "$(nproc)"
mkdir -p build-fuzz/artifacts
status=0
while IFS= read -r fuzzer; do
  name=$(basename "$fuzzer")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  src_dir=$(dirname "$fuzzer" | sed "s#^build-fuzz/##")
  [ -d "$src_dir/corpus" ] && seeds+=("$src_dir/corpus")
  echo "fuzz: $name for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix=build-fuzz/artifacts/"$name"- \
       "$corpus" "${seeds[@]}" > build-fuzz/"$name".log 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 build-fuzz/"$name".log; status=1
  fi
done < <(find build-fuzz/fuzz -type f -executable -name 'fuzz_*' | sort)
exit $status
