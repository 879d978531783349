# Sourced by test.sh and fuzz.sh: configures the folder build-asan, the build with AddressSanitizer
# and UndefinedBehaviorSanitizer that also holds the libFuzzer targets and the benchmarks.
# The sanitizers' own advice: -O1 keeps every report and runs the suite about twice as fast as
# -O0; assertions stay on. Line tables are all a backtrace and the sanitizers' reports need.
configure_sanitizer_build() {
  # CMake keeps the compiler a cache was made with: a folder configured with another one (gcc, as
  # this script once did) starts afresh.
  if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' build-asan/CMakeCache.txt; then
    rm -rf build-asan/CMakeCache.txt build-asan/CMakeFiles
  fi
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DARVOLIN_SANITIZE=ON -DARVOLIN_FUZZ=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
}
