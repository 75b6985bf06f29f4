#!/usr/bin/env bash
# Instructions per received datagram and per reassembled fragment, counted by
# callgrind only inside the measured regions of ip4_receive_bench (host
# preset, -O2 with debug info). Usage: bench/ip4_receive_callgrind.sh [build dir]
set -euo pipefail
build=${1:-build/host}
bench=$build/bench/ip4_receive_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# valgrind's reader does not take clang's DWARF 5; totals need no debug info.
objcopy --strip-debug "$bench" "$out/bench"
bench=$out/bench
# FILL_POOL=1: with the simulated pool's fill patterns on, as the tests run.
fill=()
[[ ${FILL_POOL:-0} == 1 ]] && fill=(--fill-pool)

run() {
  local case=$1 iterations=$2
  local units
  units=$(valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/$case.out" \
            "$bench" --callgrind="$case" --iterations="$iterations" "${fill[@]}" 2>/dev/null | awk '/^units/ {print $2}')
  local ir
  ir=$(awk '/^summary:/ {print $2}' "$out/$case.out")
  printf '%-22s %8.0f instructions per %s\n' "$case" "$(echo "$ir / $units" | bc -l)" \
         "$( [[ $case == udp ]] && echo datagram || echo fragment )"
}

run udp 200
for n in 2 8 44; do
  run "reasm-$n-inorder" 50
  run "reasm-$n-reverse" 50
done
