#!/usr/bin/env bash
# examples/host.py against the fake server: the model asks for a Bash
# command that changes a file, qrn asks the host, the example's policy
# allows it, and the example prints the answer that quotes the tool's result.
# Usage: host_example.sh <source dir> <qrn> <fake server program>
set -euo pipefail
src=$1 qrn=$2 fake=$3
err=$(mktemp)
trap 'rm -f "$err"' EXIT
out=$("$src/tests/install/with_fake_server.sh" "$fake" python3 "$src/examples/host.py" --qrn "$qrn" "please use a tool" 2>"$err")
asked='[allow] Bash {"command": "touch greeting.txt", "description": "Create greeting.txt"}'
if [[ "$out" != "The tool said: "* ]] || ! grep -qxF "$asked" "$err"; then
  echo "host.py printed: $out"
  cat "$err"
  exit 1
fi
# A prompt without a tool: the plain answer.
out=$("$src/tests/install/with_fake_server.sh" "$fake" python3 "$src/examples/host.py" --qrn "$qrn" "hello")
[[ "$out" == "Hello from the fake server." ]] || { echo "host.py printed: $out"; exit 1; }
