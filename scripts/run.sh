#!/usr/bin/env bash
# Builds qrn (Release) and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh" --run
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTS=OFF >&2
cmake --build "$root/build/release" --target qrn >&2
exec "$root/build/release/qrn" "$@"
