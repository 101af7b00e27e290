#!/usr/bin/env bash
# examples/host.py against the fake server: the model asks for a Bash
# command, the example's policy allows it, and the example prints the
# answer that quotes the command's output.
# Usage: host_example.sh <source dir> <qrn> <fake server program>
set -euo pipefail
src=$1 qrn=$2 fake=$3
out=$("$src/tests/install/with_fake_server.sh" "$fake" python3 "$src/examples/host.py" --qrn "$qrn" "please use a tool")
want='The tool said: hello from the tool'
if [[ "$out" != "$want"* ]]; then
  echo "host.py printed: $out"
  echo "expected:        $want"
  exit 1
fi
# A prompt without a tool: the plain answer.
out=$("$src/tests/install/with_fake_server.sh" "$fake" python3 "$src/examples/host.py" --qrn "$qrn" "hello")
[[ "$out" == "Hello from the fake server." ]] || { echo "host.py printed: $out"; exit 1; }
