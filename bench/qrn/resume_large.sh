#!/usr/bin/env bash
# Time from starting `qrn --resume ID -p ...` to the model server's first
# request, over a transcript of about SIZE_MB megabytes (default 100) in a
# fresh home, and qrn's peak resident set.
#
#   bench/qrn/resume_large.sh QRN_BINARY [SIZE_MB] [ROUNDS]
#
# The transcript is a chain of turns as a session writes them: a user line,
# an assistant Bash call, its 8 KiB result and an assistant answer. The
# server (resume_compare/server.py) answers with a short text and prints
# the wall time at which each request arrived.
set -euo pipefail
qrn=$(realpath "$1")
size_mb=${2:-100}
rounds=${3:-5}
source "$(dirname "$0")/fake_server.sh"

mkdir -p "$work/home/.quarn" "$work/project"
session=0b1e2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
key=$(printf '%s' "$work/project" | sed 's/[^A-Za-z0-9]/-/g')
mkdir -p "$work/home/.quarn/projects/$key"
python3 - "$work/home/.quarn/projects/$key/$session.jsonl" "$session" "$size_mb" <<'EOF'
import json, sys, uuid
path, session, size_mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
limit = size_mb * 1000 * 1000
parent = None
written = 0
turn = 0
def line(record):
    global written, parent
    text = json.dumps(record, separators=(",", ":"), ensure_ascii=False) + "\n"
    out.write(text)
    written += len(text.encode())
    parent = record["uuid"]
with open(path, "w") as out:
    while written < limit:
        turn += 1
        stamp = "2026-12-17T10:00:00.000000000Z"
        line({"message": {"content": f"turn {turn}: " + "please look at the files " * 40, "role": "user"},
              "parentUuid": parent, "sessionId": session, "timestamp": stamp, "type": "user", "uuid": str(uuid.uuid4())})
        call = f"toolu_{turn:08d}"
        line({"message": {"content": [{"type": "tool_use", "id": call, "name": "Bash",
                                        "input": {"command": f"cat file{turn}.txt", "description": "Show"}}],
                          "id": f"msg_{turn}a", "model": "fake", "role": "assistant", "stop_reason": "tool_use",
                          "usage": {"input_tokens": 10, "output_tokens": 10}},
              "parentUuid": parent, "sessionId": session, "timestamp": stamp, "type": "assistant", "uuid": str(uuid.uuid4())})
        line({"message": {"content": [{"type": "tool_result", "tool_use_id": call,
                                        "content": ("line of output %d\n" % turn) * 450}], "role": "user"},
              "parentUuid": parent, "sessionId": session, "timestamp": stamp, "type": "user", "uuid": str(uuid.uuid4())})
        line({"message": {"content": [{"type": "text", "text": "The file says what it says. " * 20}],
                          "id": f"msg_{turn}b", "model": "fake", "role": "assistant", "stop_reason": "end_turn",
                          "usage": {"input_tokens": 10, "output_tokens": 10}},
              "parentUuid": parent, "sessionId": session, "timestamp": stamp, "type": "assistant", "uuid": str(uuid.uuid4())})
EOF
ls -l "$work/home/.quarn/projects/$key/$session.jsonl" | awk '{printf "transcript: %.1f MB\n", $5 / 1e6}'

startFakeServer python3 -u "$(dirname "$0")/resume_compare/server.py" - 2>>"$work/server.err"
port=$server_line
cp -r "$work/home/.quarn/projects/$key" "$work/pristine"

for round in $(seq "$rounds"); do
  : >"$work/server.err"
  start=$(date +%s.%N)
  ${QRN_RESUME_WRAPPER:-} /usr/bin/time -f '%M %U %S' -o "$work/rss" env -i PATH=/usr/bin:/bin HOME="$work/home" SHELL=/bin/bash \
    QUARN_MANAGED_SETTINGS_PATH="$work/home/managed.json" DIREDIZAR_BASE_URL="http://127.0.0.1:$port" \
    DIREDIZAR_API_KEY=test-key DIREDIZAR_MODEL=zadivo-mezzo-4-6 \
    bash -c 'cd "$1" && exec "$2" --resume "$3" -p "next" --permission-mode bypassPermissions' _ \
    "$work/project" "$qrn" "$session" >"$work/out" 2>"$work/err" || true
  end=$(date +%s.%N)
  first=$(awk '/^request/ {print $2; exit}' "$work/server.err")
  bytes=$(awk '/^request/ {print $3; exit}' "$work/server.err")
  if [ -z "$first" ]; then
    echo "round $round: no request reached the server: $(tail -c 300 "$work/err") $(tail -c 300 "$work/out")" >&2
    exit 1
  fi
  awk -v s="$start" -v f="$first" -v e="$end" -v r="$(cut -d' ' -f1 "$work/rss")" -v cpu="$(awk '{print $2 + $3}' "$work/rss")" -v n="$round" -v b="$bytes" \
    'BEGIN {printf "round %d: first request %.0f ms, exit %.0f ms, peak %.1f MiB, CPU %.0f ms, first body %.1f MB\n", n, (f - s) * 1000, (e - s) * 1000, r / 1024, cpu * 1000, b / 1e6}'
  # Each round resumes the same transcript: put back what the round changed.
  rm -rf "$work/home/.quarn/projects/$key"
  cp -r "$work/pristine" "$work/home/.quarn/projects/$key"
done
