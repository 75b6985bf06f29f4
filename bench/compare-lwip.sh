#!/usr/bin/env bash
# Our IPv4 child's datapath beside lwIP 2.1 (Debian's liblwip, bench/
# lwip_bench.c) on the same work, in one run under callgrind, host build
# (-O2, the simulated pool's fill patterns off): instructions per datagram,
# per frame or per fragment, with the ratios, and our firmware calls per
# datagram in the steady state. Usage: bench/compare-lwip.sh [build dir]
#
#   whole     everything in the measured region: for lwIP malloc and free
#             included, for us the simulated firmware (pool, events, TPL,
#             DPC), its MNP and ARP
#   own       lwIP: the functions of liblwip; us: the driver's own code
#             (Ip..., Nbuf..., TokenMap..., NetUtil...)
#   calls     ours per datagram: pool allocations / frees / events created /
#             TPL raises, counted over the child's whole round (Transmit and
#             completion; Receive, the frames' arrival and the recycle)
#
# The reassembly row is the inclusive cost of the reassembly function alone
# (ip4_reass, IpRxReassemble) per fragment of the 8-fragment receive.
set -euo pipefail
build=${1:-build/host}
ours_bin=$build/bench/ip4_instance_bench
lwip_bin=$build/bench/lwip_bench
if [[ ! -x $lwip_bin ]]; then
  echo "compare-lwip: $lwip_bin is missing (script/bootstrap installs liblwip-dev; then rebuild)" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# valgrind's reader does not take clang's DWARF 5; totals need no debug info.
objcopy --strip-debug "$ours_bin" "$out/ours"
objcopy --strip-debug "$lwip_bin" "$out/lwip"

# Self cost per function, one "count name [object]" line each.
flat() { callgrind_annotate --threshold=100 "$1" 2>/dev/null | awk '/^ *[0-9,]+ +\(/'; }
sum_where() {  # file, awk condition on the function text f
  flat "$1" | awk -v cond="$2" '{ n = $1; gsub(",", "", n); f = $0; sub(/^[^:]*:/, "", f);
                                  sub(/^\(anonymous namespace\)::/, "", f);
                                  if ((cond == "lwip" && f ~ /liblwip/) ||
                                      (cond == "ours" && f ~ /^(Ip|Nbuf|TokenMap|NetUtil|NetItem)/)) t += n }
                                END { print t + 0 }'
}
inclusive() {  # file, function-name regex
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
    awk -v re="$2" '/^ *[0-9,]+ +\(/ { f = $0; sub(/^[^:]*:/, "", f); if (f ~ re) { n = $1; gsub(",", "", n); print n; exit } }'
}
total() { awk '/^summary:/ {print $2}' "$1"; }
div() { echo "scale=0; ($1 + $2 / 2) / $2" | bc; }

declare -A W O U
run_ours() {  # key case iterations [valgrind options]
  local key=$1 case=$2 it=$3
  shift 3
  U[o$key]=$(valgrind --tool=callgrind --collect-atstart=no "$@" --callgrind-out-file="$out/o$key.out" \
               "$out/ours" --callgrind="$case" --iterations="$it" 2>/dev/null | awk '/^units/ {print $2}')
  W[o$key]=$(div "$(total "$out/o$key.out")" "${U[o$key]}")
  O[o$key]=$(div "$(sum_where "$out/o$key.out" ours)" "${U[o$key]}")
}
run_lwip() {  # key case iterations
  local key=$1 case=$2 it=$3
  U[l$key]=$(valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/l$key.out" \
               "$out/lwip" "$case" "$it" 2>/dev/null | awk '/^units/ {print $2}')
  W[l$key]=$(div "$(total "$out/l$key.out")" "${U[l$key]}")
  O[l$key]=$(div "$(sum_where "$out/l$key.out" lwip)" "${U[l$key]}")
}
calls() {  # case -> "alloc / free / events / raises"
  "$ours_bin" --counts="$1" --iterations=100 |
    awk '/^calls/ { printf "%g / %g / %g / %g", $4, $6, $8, $12 }'
}

rx_toggles=(--toggle-collect='*IpLinkOnFrameReceived*' --toggle-collect='*IpLinkFrameReceivedDpc*')
run_ours send tx1472-send 200
run_lwip send tx1472-send 200
run_ours tx tx1472 200
run_lwip tx tx1472 200
run_ours big tx65000 40
run_lwip big tx65000 40
run_ours rx rx1472 200 "${rx_toggles[@]}"
run_lwip rx rx1472 200
run_ours frag rx11840 100 "${rx_toggles[@]}"
run_lwip frag rx11840 100
ours_reass=$(div "$(inclusive "$out/ofrag.out" '^IpRxReassemble')" "${U[ofrag]}")
lwip_reass=$(div "$(inclusive "$out/lfrag.out" '^ip4_reass ')" "${U[lfrag]}")

ratio() { if [[ $2 -gt 0 ]]; then echo "scale=2; $1 / $2" | bc; else echo "-"; fi; }
printf '%-44s %12s %12s %12s %12s %8s %8s   %s\n' "case (instructions)" "lwIP whole" "lwIP own" "ours whole" \
       "ours own" "own x" "whole x" "ours' calls: alloc / free / events / TPL raises"
row() {  # label key calls-case
  printf '%-44s %12s %12s %12s %12s %8s %8s   %s\n' "$1" "${W[l$2]}" "${O[l$2]}" "${W[o$2]}" "${O[o$2]}" \
         "$(ratio "${O[o$2]}" "${O[l$2]}")" "$(ratio "${W[o$2]}" "${W[l$2]}")" "${3:+$(calls "$3")}"
}
row "send 1472 B, the send call" send
row "send 1472 B, with completion" tx tx1472
row "send 65,000 B, per frame (44 frames)" big tx65000
row "receive 1472 B, with the buffer's recycle" rx rx1472
row "receive 8 fragments, per fragment" frag rx11840
printf '%-44s %12s %12s %12s %12s %8s\n' "reassembly alone, 8 fragments, per fragment" "$lwip_reass" "" "" \
       "$ours_reass" "$(ratio "$ours_reass" "$lwip_reass")"
printf '%-44s %12s %12s %12s %12s %8s %8s   %s\n' "(ours) receive 65,000 B, per datagram" "" "" "" "" "" "" \
       "$(calls rx65000)"
printf '%-44s %12s %12s %12s %12s %8s %8s   %s\n' "(ours) Receive call and recycle, 1472 B" "" "" "" "" "" "" \
       "$(calls rx1472-app)"
