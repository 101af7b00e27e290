# server.py OUTDIR [tool]: a model server on a free loopback port (printed first) that keeps each request body;
# a main request (one with tools) gets a text answer, the first one a Bash call with "tool"; others get "side".
# OUTDIR "-" keeps no body and writes each request's arrival (wall time) and size to stderr instead.
import http.server, json, sys, os, threading, time
outdir = sys.argv[1]
tool_first = len(sys.argv) > 2 and sys.argv[2] == "tool"
counts = {}
lock = threading.Lock()
def events_text(text):
    return [("message_start", {"type": "message_start", "message": {"id": "msg_r", "type": "message", "role": "assistant", "model": "fake", "content": [], "stop_reason": None, "usage": {"input_tokens": 1, "output_tokens": 1}}}),
            ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 1}}),
            ("message_stop", {"type": "message_stop"})]
def events_tool():
    return [("message_start", {"type": "message_start", "message": {"id": "msg_t", "type": "message", "role": "assistant", "model": "fake", "content": [], "stop_reason": None, "usage": {"input_tokens": 1, "output_tokens": 1}}}),
            ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "tool_use", "id": "toolu_live_1", "name": "Bash", "input": {}}}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "input_json_delta", "partial_json": "{\"command\": \"echo hi\", \"description\": \"Say hi\"}"}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 1}}),
            ("message_stop", {"type": "message_stop"})]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        if outdir == "-":
            sys.stderr.write("request %.6f %d\n" % (time.time(), n))
        body = b""
        while len(body) < n:
            body += self.rfile.read(n - len(body))
        try:
            j = json.loads(body)
            main = bool(j.get("tools"))
        except Exception:
            main = False
        with lock:
            key = "main" if main else "side"
            counts[key] = counts.get(key, 0) + 1
            i = counts[key]
        if outdir != "-":
            with open(os.path.join(outdir, "%s-%02d.json" % (key, i)), "wb") as f:
                f.write(body)
        if main:
            ev = events_tool() if (tool_first and i == 1) else events_text("ok %d" % i)
        else:
            ev = events_text("side")
        data = "".join("event: %s\ndata: %s\n\n" % (e, json.dumps(d)) for e, d in ev).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
