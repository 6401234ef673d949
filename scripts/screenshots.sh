#!/usr/bin/env bash
# Builds the window and the simulator, then starts velkora-fm under Xvfb for
# every edition and language on its default simulated card (generation VI
# with a few files) and saves a screenshot of each:
#   build/screenshots/edition<E>-lang<L>-<W>x<H>-<STAGE>.png
# STAGE is "burn" (a sample package loaded and burnt; the customer edition
# with its "Program OK!" box up), "load" (loaded only) or "detect" (the BMW
# installer, which has no file manager). The screen is 1024x768 for the
# customer edition and 1280x1024 for the others; the customer edition is
# also taken at 800x600 and 640x480.
# Usage: bash scripts/screenshots.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
OUT=build/screenshots
JOBS="${JOBS:-2}"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKM_BUILD_TESTS=OFF -DVKM_BUILD_BENCH=OFF
fi
cmake --build "$BUILD" -j"$JOBS" --target velkora-fm vkm-sim package_samples
mkdir -p "$OUT"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"

shoot() {  # edition lang width height stage
  local file="$OUT/edition$1-lang$2-$3x$4-$5.png"
  xvfb-run -a -s "-screen 0 $3x$4x24" \
    "$BUILD/gui/velkora-fm" --simulate --edition "$1" --lang "$2" --screenshot "$file" \
    --screenshot-after "$5" 2>/dev/null
  echo "$file"
}

for lang in 0 1 2 3; do
  shoot 2 "$lang" 1024 768 burn
  for edition in 0 1; do shoot "$edition" "$lang" 1280 1024 burn; done
  shoot 3 "$lang" 1280 1024 detect
done
shoot 2 0 1024 768 load
shoot 2 0 800 600 burn
shoot 2 0 640 480 burn
