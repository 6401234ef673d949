#!/usr/bin/env bash
# Installs what is needed, builds, and starts the file manager window on a
# simulated cartridge (no hardware needed). Arguments go to velkora-fm, for
# example --edition 0 --lang 3 or --simulate 0x8C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS="${JOBS:-2}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKM_BUILD_TESTS=OFF -DVKM_BUILD_BENCH=OFF
cmake --build build/release -j"$JOBS" --target velkora-fm vkm vkm-sim
ARGS=("$@")
case " ${ARGS[*]-} " in *" --simulate"*) ;; *) ARGS=(--simulate "${ARGS[@]}") ;; esac
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop session: the window runs on a virtual screen instead
  # (scripts/screenshots.sh takes pictures of it).
  echo "No display found: the window runs on a virtual screen (xvfb-run); close it with Ctrl+C." >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" build/release/gui/velkora-fm "${ARGS[@]}"
fi
exec build/release/gui/velkora-fm "${ARGS[@]}"
