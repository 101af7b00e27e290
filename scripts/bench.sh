#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each of them.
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
exit $status
