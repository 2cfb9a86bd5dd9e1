#!/usr/bin/env bash
# Resident memory and CPU of the client while connected and idle: the loopback demo
# (scripts/run, the optimised tree with the test seams), proven, then left alone.
#   tests/bench/app/connected_idle.sh [idle seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/../../.."
idle=${1:-60}
out=build/bench/results
mkdir -p "$out"
log="$out/connected_idle.log"

scripts/run --stay-connected $(((idle + 10) * 1000)) >"$log" 2>&1 &
run_pid=$!
trap 'kill -INT "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true' EXIT

proven=0
for _ in $(seq 1200); do
  if grep -q '^velk_vpn: tunnel proven' "$log"; then
    proven=1
    break
  fi
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.5
done
if [ "$proven" != 1 ]; then
  echo "connected_idle: the demo never proved its tunnel; see $log" >&2
  exit 1
fi
pid=$(pgrep -f "$PWD/build/run/bin/velk_vpn" | head -n1)

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
t0=$(ticks)
sleep "$idle"
t1=$(ticks)
rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
hwm_kb=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
hz=$(getconf CLK_TCK)
wait "$run_pid"
trap - EXIT

awk -v t="$((t1 - t0))" -v hz="$hz" -v s="$idle" -v rss="$rss_kb" -v hwm="$hwm_kb" 'BEGIN {
  printf "connected and idle for %d s: CPU %.3f%% of a core (goal < 1%%), resident %.1f MB (peak %.1f MB; goal < 60 MB)\n",
    s, 100 * t / hz / s, rss / 1024, hwm / 1024
}' | tee "$out/connected_idle.txt"
