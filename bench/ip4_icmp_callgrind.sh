#!/usr/bin/env bash
# Instructions per echo request answered (1,000 and 65,000 payload bytes),
# counted by callgrind only while a request is handled in ip4_icmp_bench
# (host preset, -O2 with debug info): the frames from the wire through the
# receive path, reassembly and ICMP to the reply's frames handed to MNP and
# completed, simulated firmware included; the driver's own share beside it.
# Then the payload bytes the driver copies per byte answered.
# Usage: bench/ip4_icmp_callgrind.sh [build dir]
set -euo pipefail
build=${1:-build/host}
bench=$build/bench/ip4_icmp_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# valgrind's reader does not take clang's DWARF 5; totals need no debug info.
objcopy --strip-debug "$bench" "$out/bench"
bench=$out/bench

run() {
  local case=$1 iterations=$2
  local units ir driver
  units=$(valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/$case.out" \
            "$bench" --callgrind="$case" --iterations="$iterations" 2>/dev/null | awk '/^units/ {print $2}')
  ir=$(awk '/^summary:/ {print $2}' "$out/$case.out")
  # The driver's own share: the IPv4 layer and the packet library.
  driver=$(callgrind_annotate --threshold=100 "$out/$case.out" 2>/dev/null |
           awk '/^ *[0-9,]+ +\(/ { n = $1; gsub(",", "", n); f = $0; sub(/^[^:]*:/, "", f);
                                   sub(/^\(anonymous namespace\)::/, "", f);
                                   if (f ~ /^(Ip|Nbuf|TokenMap|NetUtil|NetItem)/) t += n } END { print t + 0 }')
  printf '%-10s %10.0f instructions per request answered (driver code %8.0f)\n' "$case" \
         "$(echo "$ir / $units" | bc -l)" "$(echo "$driver / $units" | bc -l)"
}

run echo1000 200
run echo65000 20
"$bench" --callgrind=copies
