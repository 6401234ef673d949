#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite:
#   0. the include structure of the code (scripts/check_layers.py),
#   1. every test under AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. every core test (all but the window's) under ThreadSanitizer,
#   3. the fuzzers (clang, libFuzzer) of the package readers and of what the
#      card sends, for a bounded time each, two at a time,
#   4. the Release configuration (-O3) with the benchmarks, built only, as packagers build it.
# Every build treats compiler warnings as errors (VKM_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS="${JOBS:-2}"

# The include structure: every include points down the floors, no circles.
python3 scripts/check_layers.py

cmake -S . -B build/asan -G Ninja -DVKM_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKM_WERROR=ON \
  -DVKM_BUILD_BENCH=OFF
cmake --build build/asan -j"$JOBS"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
(cd build/asan && ctest --output-on-failure -j"$JOBS")

cmake -S . -B build/tsan -G Ninja -DVKM_SANITIZE=thread -DVKM_BUILD_GUI=OFF -DVKM_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKM_WERROR=ON
cmake --build build/tsan -j"$JOBS"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
(cd build/tsan && ctest --output-on-failure -j"$JOBS")

if [ -d fuzz ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVKM_FUZZ=ON -DVKM_BUILD_GUI=OFF \
    -DVKM_BUILD_BENCH=OFF -DVKM_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKM_WERROR=ON
  cmake --build build/fuzz -j"$JOBS" --target fuzzers
  (cd build/fuzz && ctest --output-on-failure -j"$JOBS" -L fuzz)
fi

# The Release configuration builds clean at -O3 (the tests above cover the code).
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVKM_WERROR=ON -DVKM_BUILD_TESTS=OFF
cmake --build build/rel -j"$JOBS"
