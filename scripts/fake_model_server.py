#!/usr/bin/env python3
"""A loopback model server for scripts: answers every POST to .../v1/messages
with one short streamed text answer (a fresh message id each time). Prints
its port on the first line of standard output and serves until killed.

    scripts/fake_model_server.py [TEXT]
"""
import http.server
import itertools
import json
import sys

TEXT = sys.argv[1] if len(sys.argv) > 1 else "ok"
COUNTER = itertools.count()


def events(n):
    yield "message_start", {"type": "message_start", "message": {
        "id": f"msg_{n}", "type": "message", "role": "assistant", "model": "fake", "content": [],
        "usage": {"input_tokens": 1, "output_tokens": 1}}}
    yield "content_block_start", {"type": "content_block_start", "index": 0,
                                  "content_block": {"type": "text", "text": ""}}
    yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                  "delta": {"type": "text_delta", "text": TEXT}}
    yield "content_block_stop", {"type": "content_block_stop", "index": 0}
    yield "message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                            "usage": {"output_tokens": 1}}
    yield "message_stop", {"type": "message_stop"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        body = "".join(f"event: {e}\ndata: {json.dumps(d)}\n\n" for e, d in events(next(COUNTER))).encode()
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
