#!/usr/bin/env bash
# Start-to-result times of one-shot turns against a loopback model server
# that answers with one Bash tool use of a given command, then with text:
# a text turn, a Bash `ls` turn, a Bash `true` turn and a sandboxed Bash
# `true` turn, in alternating rounds. Prints the median of each and the
# differences the Bash work is judged by, with the machine load.
#
#     bench/qrn/bash_turn_times.sh QRN [ROUNDS]
set -euo pipefail
qrn=$(realpath "${1:?usage: bash_turn_times.sh QRN [ROUNDS]}")
rounds=${2:-15}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/server.py" <<'EOF'
import http.server, itertools, json, sys
COMMAND = sys.argv[1] if len(sys.argv) > 1 else ""
COUNTER = itertools.count()
def sse(events):
    return "".join(f"event: {d['type']}\ndata: {json.dumps(d)}\n\n" for d in events).encode()
def start(n):
    return {"type": "message_start", "message": {"id": f"msg_{n}", "type": "message", "role": "assistant",
            "model": "fake", "content": [], "usage": {"input_tokens": 1, "output_tokens": 1}}}
def text(n):
    return [start(n), {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
            {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "ok"}},
            {"type": "content_block_stop", "index": 0},
            {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 1}},
            {"type": "message_stop"}]
def tool(n):
    return [start(n), {"type": "content_block_start", "index": 0,
             "content_block": {"type": "tool_use", "id": f"toolu_{n}", "name": "Bash", "input": {}}},
            {"type": "content_block_delta", "index": 0, "delta": {"type": "input_json_delta",
             "partial_json": json.dumps({"command": COMMAND, "description": "run"})}},
            {"type": "content_block_stop", "index": 0},
            {"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 1}},
            {"type": "message_stop"}]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))) or b"{}")
        last = (body.get("messages") or [{}])[-1].get("content")
        has_result = isinstance(last, list) and any(b.get("type") == "tool_result" for b in last)
        n = next(COUNTER)
        out = sse(text(n) if (not COMMAND or has_result) else tool(n))
        self.send_response(200); self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(out))); self.end_headers(); self.wfile.write(out)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
EOF

# One server per command ("" answers with text only).
start_server() {
  local name=$1 command=$2
  python3 "$work/server.py" "$command" > "$work/$name.port" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$name.port" ] && return; sleep 0.05; done
  echo "the $name server did not start" >&2
  exit 1
}
start_server text ""
start_server ls "ls"
start_server true "true"

mkdir -p "$work/home/.quarn" "$work/sandboxed/.quarn" "$work/project"
echo '{"sandbox":{"enabled":true}}' > "$work/sandboxed/.quarn/settings.json"

# Milliseconds from start to the result line of one turn.
turn() {
  local server=$1 home=$2 prompt=$3 start end
  start=$(date +%s%N)
  (cd "$work/project" && HOME=$home QUARN_CONFIG_DIR=$home/.quarn \
    DIREDIZAR_BASE_URL=http://127.0.0.1:$(head -1 "$work/$server.port") DIREDIZAR_API_KEY=k \
    DIREDIZAR_MODEL=zadivo-mezzo-4-6 "$qrn" -p "$prompt" --permission-mode bypassPermissions \
    </dev/null >"$work/out")
  end=$(date +%s%N)
  grep -q '"subtype":"success"' "$work/out" || { echo "a $server turn failed" >&2; exit 1; }
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

: > "$work/text.ms"; : > "$work/ls.ms"; : > "$work/true.ms"; : > "$work/sandboxed.ms"
turn text "$work/home" hi >/dev/null  # a first run warms the page cache
for _ in $(seq "$rounds"); do
  turn text "$work/home" hi >> "$work/text.ms"
  turn ls "$work/home" "list" >> "$work/ls.ms"
  turn true "$work/home" "run true" >> "$work/true.ms"
  turn true "$work/sandboxed" "run true" >> "$work/sandboxed.ms"
done
text=$(median < "$work/text.ms"); ls=$(median < "$work/ls.ms")
true_=$(median < "$work/true.ms"); sandboxed=$(median < "$work/sandboxed.ms")
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds, medians in ms"
echo "text turn            $text"
echo "Bash ls turn         $ls  (+$(awk -v a="$ls" -v b="$text" 'BEGIN {print a - b}') over the text turn)"
echo "Bash true turn       $true_"
echo "sandboxed Bash true  $sandboxed  (+$(awk -v a="$sandboxed" -v b="$true_" 'BEGIN {print a - b}') over unsandboxed)"
