#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each of them (arguments go to
# every benchmark), then the end-of-input check of the built qrn
# (scripts/end_of_input.sh: 30 runs each of 1,000 and 10,000 piped user lines,
# then 3 runs each of 100 and 1,000 real turns against a loopback model server).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTS=OFF -DQUARN_BENCH=ON >&2
cmake --build "$build" >&2
status=0
for b in $(find "$build/bench" -type f -name '*_bench' -perm -u+x | sort); do
  echo "== $(basename "$b")"
  "$b" "$@" || status=1
done
echo "== end_of_input"
"$root/scripts/end_of_input.sh" "$build/qrn" || status=1
"$root/scripts/end_of_input.sh" --model "$build/qrn" || status=1
exit $status
