#!/usr/bin/env bash
# Two qrn binaries resumed over the same table of transcripts (branches and
# sidechains, compact boundaries with and without a preserved segment,
# split messages, an earlier microcompact boundary, results kept and
# cleared, interrupted turns, metadata and broken lines), each small and
# over 5 MB, with a text answer and with a Bash call: every request body,
# emitted line and file left must be the same once ids and times made at
# run time are named by their order.
#
#   bench/qrn/resume_compare/compare.sh BEFORE AFTER [KIND ...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=$1; after=$2; shift 2
kinds=${*:-plain recent branches compact preserved parallel microcompacted interrupted metadata todo}
out=$(mktemp -d /tmp/resume_compare.XXXXXX)
fail=0
for kind in $kinds; do
  for pad in 0 400; do
    for mode in text tool; do
      c=$out/$kind-$pad-$mode
      "$here/run_case.sh" "$before" "$kind" "$pad" "$mode" "$c/before" &
      "$here/run_case.sh" "$after" "$kind" "$pad" "$mode" "$c/after" &
      wait
      python3 "$here/normalize.py" "$c/before" >"$c/before.txt"
      python3 "$here/normalize.py" "$c/after" >"$c/after.txt"
      if cmp -s "$c/before.txt" "$c/after.txt"; then
        echo "same  $kind $pad $mode ($(ls "$c/before/req" | wc -l) requests)"
      else
        echo "DIFF  $kind $pad $mode: diff $c/before.txt $c/after.txt"
        fail=1
      fi
    done
  done
done
# The outputs stay only when something differs.
[ "$fail" = 0 ] && rm -rf "$out"
exit "$fail"
