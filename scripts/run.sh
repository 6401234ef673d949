#!/usr/bin/env bash
# Installs what is needed, builds, and starts the program on a simulated
# cartridge (no hardware needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS="${JOBS:-2}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKM_BUILD_TESTS=OFF -DVKM_BUILD_BENCH=OFF
cmake --build build/release -j"$JOBS" --target vkm vkm-sim
BIN=build/release
MODEL="${VKM_SIM_MODEL:-0x84}"
# Start a simulated cartridge on a pseudo-terminal; its first line is the port.
coproc SIM { exec "$BIN/sim/vkm-sim" --model "$MODEL"; }
trap 'kill "$SIM_PID" 2>/dev/null || true' EXIT
read -r PORT <&"${SIM[0]}"
echo "Simulated cartridge ($MODEL) on $PORT"
"$BIN/cli/vkm" --port "$PORT" detect "$@"
