#!/usr/bin/env bash
# Builds the sanitizer build (ASan + UBSan) and runs every test.
#   scripts/test.sh [ctest args]   the whole suite
#   scripts/test.sh --tsan         the environment, task, socket, sandbox and client tests under ThreadSanitizer
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh"

if [[ "${1:-}" == "--tsan" ]]; then
  shift
  build="$root/build/tsan"
  targets=(platform_env_test platform_task_test platform_queue_test platform_context_test platform_process_test
           platform_net_test sandboxexec_test client_test)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_TSAN=ON -DQUARN_TESTS=ON
  cmake --build "$build" --target "${targets[@]}"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  for t in "${targets[@]}"; do
    exe=$(find "$build/tests" -type f -name "$t" | head -n1)
    "$exe" "$@"
  done
  exit 0
fi

build="$root/build/test"
# The budget: a clean run stays well under 30 minutes on 2 cores. Each step
# says how long it took, so a change that costs build time shows at once.
timed() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  printf 'test.sh: %s took %d s\n' "$name" $((SECONDS - start)) >&2
  return $rc
}
# The benchmarks are built too, not run, so that none of them stops building.
timed configure cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_TESTS=ON \
  -DQUARN_BENCH=ON
timed build cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
rc=0
# A test waits on its children more than it computes (about 0.4 of a core
# each, measured over the suite), so twice as many tests as cores run at once.
timed tests ctest --output-on-failure -j"$(($(nproc) * 2))" "$@" || rc=$?
# ctest counts a test program's shards; the programs' closing lines count
# the cases they ran.
cases=$({ grep -hoE '^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\.' Testing/Temporary/LastTest.log ||
          true; } | awk '{n += $2} END {print n + 0}')
printf 'test.sh: %d test cases ran\n' "$cases" >&2
exit $rc
