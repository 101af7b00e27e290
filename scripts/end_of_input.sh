#!/usr/bin/env bash
# Pipes a batch of user lines into qrn, lets the input end, and counts the
# result lines: every user line must get exactly one. Repeats this RUNS times
# for each batch size and prints, per size, the runs that lost answers and the
# answers missing, doubled or unexpected (other lines, such as a session's
# init message, are counted apart). Exits 1 when any run fell short.
#
#   scripts/end_of_input.sh [--model] [QRN_BINARY] [RUNS] [SIZES...]
#
# Defaults: build/bench/qrn (what scripts/bench.sh builds), 30 runs, 1000 and
# 10000 lines. Without --model no line reaches a model and every answer is an
# error result; with --model a loopback model server
# (scripts/fake_model_server.py) answers every turn, and every answer must be
# a real turn's success result (defaults then: 3 runs, 100 and 1000 lines).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
model=0
if [ "${1:-}" = "--model" ]; then
  model=1
  shift
fi
qrn=${1:-$root/build/bench/qrn}
runs=${2:-$((model ? 3 : 30))}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
if [ ${#sizes[@]} -eq 0 ]; then
  if [ "$model" -eq 1 ]; then sizes=(100 1000); else sizes=(1000 10000); fi
fi
[ -x "$qrn" ] || { echo "end_of_input: no qrn binary at $qrn" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

base_url=http://127.0.0.1:1
model_env=()
if [ "$model" -eq 1 ]; then
  mkfifo "$work/port"
  python3 "$root/scripts/fake_model_server.py" >"$work/port" &
  server_pid=$!
  read -r port <"$work/port"
  base_url=http://127.0.0.1:$port
  model_env=(DIREDIZAR_API_KEY=end-of-input DIREDIZAR_MODEL=zadivo-mezzo-4-6)
fi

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
    cat "$input" | timeout 600 env -i PATH="$PATH" HOME="$work/home" DIREDIZAR_BASE_URL="$base_url" \
      "${model_env[@]}" "$qrn" >"$out" 2>/dev/null
    code=${PIPESTATUS[1]}
    set -e
    [ "$code" -eq 0 ] || failed_exits=$((failed_exits + 1))
    # missing doubled other: one line.
    # With a model, a result that is not a success counts as missing.
    read -r m d o < <(awk -v n="$lines" -v model="$model" '
      /"type":"result"/ && match($0, /"session_id":"s[0-9]+"/) {
        id = substr($0, RSTART + 15, RLENGTH - 16)
        if (model && !/"subtype":"success"/) { other++; next }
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
