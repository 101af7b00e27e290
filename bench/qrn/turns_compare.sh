#!/usr/bin/env bash
# Two qrn binaries over the one-shot turns of qrn_turns (a text turn, Bash
# `ls` and `true`, sandboxed `true`, two Reads, a Read and an Edit of 1 MB),
# in bash and in zsh: every request body, emitted line and file left in the
# home and project must be the same once the ids, times and paths made at
# run time are named by their order.
#
#   bench/qrn/turns_compare.sh BUILD_DIR BEFORE_QRN [TURN ...]
# BUILD_DIR holds bench/qrn/qrn_turns, whose own qrn is the second program.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1; before=$(realpath "$2"); shift 2
turns=${*:-text bash_ls bash_true bash_true_sandboxed two_reads_1mb read_edit_1mb}
out=$(mktemp -d /tmp/turns_compare.XXXXXX)
fail=0
for shell in /bin/bash /usr/bin/zsh; do
  [ -x "$shell" ] || continue
  rec=$out/$(basename "$shell")
  # shellcheck disable=SC2086
  QRN_TURNS_SHELL=$shell QRN_TURNS_RECORD=$rec QRN_TURNS_BEFORE=$before "$build/bench/qrn/qrn_turns" 1 $turns \
    >"$rec.log" 2>&1 || { echo "qrn_turns failed: $rec.log"; fail=1; continue; }
  for turn in $turns; do
    python3 "$here/turns_normalize.py" "$rec/before/$turn" >"$rec/$turn.before.txt"
    python3 "$here/turns_normalize.py" "$rec/after/$turn" >"$rec/$turn.after.txt"
    if cmp -s "$rec/$turn.before.txt" "$rec/$turn.after.txt"; then
      echo "same  $(basename "$shell") $turn ($(ls "$rec/after/$turn" | grep -c '^request-') requests)"
    else
      echo "DIFF  $(basename "$shell") $turn: diff $rec/$turn.before.txt $rec/$turn.after.txt"
      fail=1
    fi
  done
done
# The records stay only when something differs.
[ "$fail" = 0 ] && rm -rf "$out"
exit "$fail"
