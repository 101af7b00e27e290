#!/usr/bin/env bash
# Runs a command against the fake Diredizar server: the server's URL, a key,
# a model and a home of its own are in the command's environment (and no
# other provider or qrn setting), and the server ends with this script.
# Usage: with_fake_server.sh <fake server program> <command> [args...]
set -euo pipefail
fake=$1
shift
work=$(mktemp -d)
# The server serves until its standard input, this coprocess pipe, ends.
coproc FAKE { exec "$fake"; }
fake_pid=$FAKE_PID
trap 'kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r url <&"${FAKE[0]}"
mkdir -p "$work/home" "$work/project" "$work/tmp"
cd "$work/project"
env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" LANG=C.UTF-8 \
  ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
  QUARN_MANAGED_SETTINGS_PATH="$work/home/managed.json" QUARN_MAX_RETRIES=0 \
  DIREDIZAR_BASE_URL="$url" DIREDIZAR_API_KEY=test-key DIREDIZAR_MODEL=zadivo-mezzo-4-6 \
  "$@"
