#!/usr/bin/env bash
# Counts the programs qrn starts before its first model request: one
# one-shot text turn against scripts/fake_model_server.py under strace, in a
# project that is no git repository, in a repository's subdirectory and at a
# repository's top. Prints, per project, every program executed before the
# first connect() to the server's port and the git and uname counts.
#
#     bench/qrn/startup_processes.sh build/release/qrn
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
qrn=$(realpath "${1:?usage: startup_processes.sh QRN}")
source "$root/bench/qrn/fake_server.sh"
startFakeServer python3 "$root/scripts/fake_model_server.py" ok
port=$server_line

mkdir -p "$work/home" "$work/plain" "$work/repo/sub"
git -C "$work/repo" init -q
git -C "$work/repo" -c user.email=a@b -c user.name=a commit -q --allow-empty -m init

count() {
  local dir=$1 trace=$work/trace
  (cd "$dir" && HOME=$work/home QUARN_CONFIG_DIR=$work/home/.quarn DIREDIZAR_BASE_URL=http://127.0.0.1:$port \
    DIREDIZAR_API_KEY=k DIREDIZAR_MODEL=zadivo-mezzo-4-6 \
    strace -f -qq -e trace=execve,connect -o "$trace" "$qrn" -p hi --permission-mode bypassPermissions \
    </dev/null >/dev/null)
  # Everything up to the first connection to the model server.
  local before
  before=$(awk -v p="htons($port)" 'index($0, p) && /connect\(/ {exit} /execve\(/ && !/ENOENT/ {print}' "$trace" |
    sed -n 's/.*execve("\([^"]*\)".*/\1/p' | tail -n +2)
  echo "== $(basename "$dir"): $(printf '%s' "$before" | grep -c . || true) programs before the first request"
  printf '%s\n' "$before" | sed '/^$/d' | sort | uniq -c
  echo "git: $(printf '%s\n' "$before" | grep -c '/git$' || true), uname: $(printf '%s\n' "$before" | grep -c '/uname$' || true)"
}

count "$work/plain"
count "$work/repo/sub"
count "$work/repo"
