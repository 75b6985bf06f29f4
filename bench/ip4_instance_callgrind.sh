#!/usr/bin/env bash
# Instructions per datagram (or per frame) of a child's sends and receives,
# counted by callgrind only inside the measured regions of
# ip4_instance_bench (host preset, -O2 with debug info), and the payload
# bytes copied. Usage: bench/ip4_instance_callgrind.sh [build dir]
#
#   tx*        Transmit down to MNP and the frame's completion up to the
#              child's token (tx*-send: the Transmit call alone)
#   rx*        our receive notify and deferred procedure: from MNP's
#              completion to the child's token signalled, and the child's
#              recycle (rx11840: 8 fragments, rx65000: 44)
#   rx1472-app posting Receive and recycling, per datagram
#   route1000  a cached route answer among 1,000 routes
set -euo pipefail
build=${1:-build/host}
bench=$build/bench/ip4_instance_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# valgrind's reader does not take clang's DWARF 5; totals need no debug info.
objcopy --strip-debug "$bench" "$out/bench"
bench=$out/bench
# FILL_POOL=1: with the simulated pool's fill patterns on, as the tests run.
fill=()
[[ ${FILL_POOL:-0} == 1 ]] && fill=(--fill-pool)

run() {
  local case=$1 iterations=$2 per=$3
  shift 3
  local units
  units=$(valgrind --tool=callgrind --collect-atstart=no "$@" --callgrind-out-file="$out/$case.out" \
            "$bench" --callgrind="$case" --iterations="$iterations" "${fill[@]}" 2>/dev/null | awk '/^units/ {print $2}')
  local ir driver
  ir=$(awk '/^summary:/ {print $2}' "$out/$case.out")
  # The driver's own share: functions of the IPv4 layer and the packet
  # library (Ip..., Nbuf..., TokenMap..., NetUtil...); the rest is the
  # simulated firmware (pool, events, DPC), its MNP and ARP, and libc.
  driver=$(callgrind_annotate --threshold=100 "$out/$case.out" 2>/dev/null |
           awk '/^ *[0-9,]+ +\(/ { n = $1; gsub(",", "", n); f = $0; sub(/^[^:]*:/, "", f);
                                   sub(/^\(anonymous namespace\)::/, "", f);
                                   if (f ~ /^(Ip|Nbuf|TokenMap|NetUtil|NetItem)/) t += n } END { print t + 0 }')
  printf '%-14s %8.0f instructions per %-9s (driver code %5.0f)\n' "$case" "$(echo "$ir / $units" | bc -l)" "$per" \
         "$(echo "$driver / $units" | bc -l)"
}

rx_toggles=(--toggle-collect='*IpLinkOnFrameReceived*' --toggle-collect='*IpLinkFrameReceivedDpc*')
run tx1472 200 datagram
run tx1472-send 200 datagram
run tx65000 40 frame
run tx65000-send 40 frame
run rx1472 200 datagram "${rx_toggles[@]}"
run rx11840 100 fragment "${rx_toggles[@]}"
run rx65000 40 fragment "${rx_toggles[@]}"
run rx1472-app 200 datagram
run route1000 1000 lookup
"$bench" --callgrind=copies
