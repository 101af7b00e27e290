#!/usr/bin/env bash
# Counts the programs one one-shot turn with a single Bash call starts: the
# fake Diredizar program of tests/support answers "a tool" with one Bash use
# of `touch greeting.txt`, then with text. Prints every program executed
# during the turn (qrn itself left out), by name.
#
#     bench/qrn/first_bash_processes.sh QRN FAKE_DIREDIZAR
set -euo pipefail
qrn=$(realpath "${1:?usage: first_bash_processes.sh QRN FAKE_DIREDIZAR}")
fake=$(realpath "${2:?usage: first_bash_processes.sh QRN FAKE_DIREDIZAR}")
source "$(dirname "${BASH_SOURCE[0]}")/fake_server.sh"
startFakeServer "$fake"
url=$server_line

mkdir -p "$work/home" "$work/project"
printf 'alias ll="ls -l"\nshopt -s globstar\n' > "$work/home/.bashrc"
(cd "$work/project" && HOME=$work/home SHELL=/bin/bash QUARN_CONFIG_DIR=$work/home/.quarn DIREDIZAR_BASE_URL=$url \
  DIREDIZAR_API_KEY=k DIREDIZAR_MODEL=zadivo-mezzo-4-6 \
  strace -f -qq -e trace=execve -o "$work/trace" "$qrn" -p "please use a tool" --permission-mode bypassPermissions \
  </dev/null >"$work/out")
grep -q greeting "$work/out" || { echo "the turn did not run the tool" >&2; exit 1; }
programs=$(grep 'execve(' "$work/trace" | grep -v ENOENT | sed -n 's/.*execve("\([^"]*\)".*/\1/p' | tail -n +2)
echo "$(printf '%s\n' "$programs" | grep -c .) programs in the turn"
printf '%s\n' "$programs" | sort | uniq -c | sort -rn
