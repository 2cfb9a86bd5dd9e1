#!/usr/bin/env bash
# Resident memory and CPU of the client while connected and idle: the loopback demo
# (scripts/run, the optimised tree with the test seams), proven, then left alone. Each run
# starts the demo afresh; the CPU is the client's own (user and system time apart, from
# /proc), so other work on the machine does not count, and the system calls are counted by
# perf over the same window when the kernel lets it.
#   tests/bench/app/connected_idle.sh [idle seconds, default 60] [runs, default 2]
set -euo pipefail
cd "$(dirname "$0")/../../.."
idle=${1:-60}
runs=${2:-2}
out=build/bench/results
mkdir -p "$out"
hz=$(getconf CLK_TCK)
results="$out/connected_idle.txt"
: >"$results"

one_run() {
  local n=$1 log="$out/connected_idle.$1.log" perf_out="$out/connected_idle.$1.perf"
  scripts/run --stay-connected $(((idle + 10) * 1000)) >"$log" 2>&1 &
  local run_pid=$!
  trap 'kill -INT "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true' EXIT

  local proven=0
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
  local pid
  pid=$(pgrep -f "$PWD/build/run/bin/velk_vpn" | head -n1)

  # utime and stime, in clock ticks.
  local u0 s0 u1 s1
  read -r u0 s0 < <(awk '{ print $14, $15 }' "/proc/$pid/stat")
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  if ! perf stat -x, -e raw_syscalls:sys_enter -p "$pid" -o "$perf_out" -- sleep "$idle" \
    2>/dev/null; then
    rm -f "$perf_out"
    sleep "$idle"
  fi
  read -r u1 s1 < <(awk '{ print $14, $15 }' "/proc/$pid/stat")
  local rss_kb hwm_kb calls
  rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  hwm_kb=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
  calls=$(awk -F, '/raw_syscalls:sys_enter/ { print $1 }' "$perf_out" 2>/dev/null || true)
  wait "$run_pid"
  trap - EXIT

  awk -v n="$n" -v u="$((u1 - u0))" -v s="$((s1 - s0))" -v hz="$hz" -v t="$idle" \
    -v rss="$rss_kb" -v hwm="$hwm_kb" -v calls="${calls:-}" -v load="$load" 'BEGIN {
    sc = calls ~ /^[0-9]+$/ ? sprintf("%.0f", calls / t) : "n/a"
    printf "run %d: connected and idle for %d s: CPU %.3f%% of a core (user %.3f%%, system %.3f%%; goal < 0.5%%), %s system calls/s, resident %.1f MB (peak %.1f MB; goal < 60 MB), load average %s\n",
      n, t, 100 * (u + s) / hz / t, 100 * u / hz / t, 100 * s / hz / t, sc, rss / 1024, hwm / 1024, load
  }' | tee -a "$results"
}

for n in $(seq "$runs"); do
  one_run "$n"
done
# The spread of the runs.
awk '{ for (i = 1; i <= NF; i++) if ($i == "CPU") { v = $(i + 1); sub("%", "", v); print v } }' \
  "$results" | sort -n | awk -v runs="$runs" '
  { v[NR] = $1 }
  END { if (NR > 0) printf "connected idle CPU over %d runs: %.3f%% to %.3f%% of a core\n", runs, v[1], v[NR] }' |
  tee -a "$results"
