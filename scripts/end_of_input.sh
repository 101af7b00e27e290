#!/usr/bin/env bash
# Pipes a batch of user lines into qrn, lets the input end, and counts the
# result lines: every user line must get exactly one. Repeats this RUNS times
# for each batch size and prints, per size, the runs that lost answers and the
# answers missing, doubled or unexpected (other lines, such as a session's
# init message, are counted apart). Exits 1 when any run fell short.
#
#   scripts/end_of_input.sh [QRN_BINARY] [RUNS] [SIZES...]
#
# Defaults: build/bench/qrn (what scripts/bench.sh builds), 30 runs, 1000 and
# 10000 lines.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qrn=${1:-$root/build/bench/qrn}
runs=${2:-30}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)
[ -x "$qrn" ] || { echo "end_of_input: no qrn binary at $qrn" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for lines in "${sizes[@]}"; do
  input="$work/lines-$lines"
  awk -v n="$lines" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "{\"type\":\"user\",\"session_id\":\"s%d\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n", i
  }' >"$input"
  short_runs=0 missing=0 doubled=0 other=0 failed_exits=0
  for ((run = 0; run < runs; run++)); do
    out="$work/out"
    set +e
    # A pipe that ends once every line is in it, as a host piping a batch.
    # The caller's environment is left out: no provider, model or key of
    # theirs is used, so no line ever reaches a real model.
    cat "$input" | timeout 120 env -i PATH="$PATH" HOME=/nonexistent DIREDIZAR_BASE_URL=http://127.0.0.1:1 \
      "$qrn" >"$out" 2>/dev/null
    code=${PIPESTATUS[1]}
    set -e
    [ "$code" -eq 0 ] || failed_exits=$((failed_exits + 1))
    # missing doubled other: one line.
    read -r m d o < <(awk -v n="$lines" '
      /"type":"result"/ && match($0, /"session_id":"s[0-9]+"/) {
        id = substr($0, RSTART + 15, RLENGTH - 16)
        if (id + 0 < n) { seen[id + 0]++; next }
      }
      { other++ }
      END {
        for (i = 0; i < n; i++) {
          if (!(i in seen)) missing++
          else if (seen[i] > 1) doubled += seen[i] - 1
        }
        print missing + 0, doubled + 0, other + 0
      }' "$out")
    missing=$((missing + m)) doubled=$((doubled + d)) other=$((other + o))
    [ "$m" -eq 0 ] || short_runs=$((short_runs + 1))
  done
  echo "$lines lines x $runs runs: $short_runs runs with missing answers, $missing missing, $doubled doubled, $other other lines, $failed_exits non-zero exits"
  if [ "$short_runs" -ne 0 ] || [ "$doubled" -ne 0 ] || [ "$failed_exits" -ne 0 ]; then status=1; fi
done
exit $status
