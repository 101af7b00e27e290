#!/usr/bin/env python3
"""A loopback model server for scripts and first tries: answers every POST
with one short streamed text answer (a fresh message id each time), in the
format the path asks for:

    .../messages            the Messages API
    .../chat/completions    Chat Completions
    .../responses           Responses

Any other path gets a 404. Prints its port on the first line of standard
output once it listens, and serves until killed.

    scripts/fake_model_server.py [--port N] [TEXT]

Without --port (or with 0) the system picks a free port. TEXT is the
answer, "ok" by default.
"""
import argparse
import http.server
import itertools
import json

COUNTER = itertools.count()
TEXT = "ok"


def messages_events(n):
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


def messages_body(n):
    return "".join(f"event: {e}\ndata: {json.dumps(d)}\n\n" for e, d in messages_events(n))


def chat_body(n):
    def chunk(delta, finish):
        return {"id": f"chatcmpl-{n}", "object": "chat.completion.chunk", "created": 1700000000,
                "model": "fake", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    chunks = [chunk({"role": "assistant", "content": ""}, None),
              chunk({"content": TEXT}, None),
              chunk({}, "stop"),
              {"id": f"chatcmpl-{n}", "object": "chat.completion.chunk", "created": 1700000000,
               "model": "fake", "choices": [],
               "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}]
    return "".join(f"data: {json.dumps(c)}\n\n" for c in chunks) + "data: [DONE]\n\n"


def responses_body(n):
    rid, item = f"resp_{n}", f"msg_{n}"

    def response(status, output):
        return {"id": rid, "object": "response", "created_at": 1700000000, "status": status,
                "model": "fake", "output": output}
    done_item = {"id": item, "type": "message", "status": "completed", "role": "assistant",
                 "content": [{"type": "output_text", "text": TEXT, "annotations": []}]}
    completed = response("completed", [done_item])
    completed["usage"] = {"input_tokens": 1, "input_tokens_details": {"cached_tokens": 0},
                          "output_tokens": 1, "output_tokens_details": {"reasoning_tokens": 0},
                          "total_tokens": 2}
    events = [
        ("response.created", {"response": response("in_progress", [])}),
        ("response.output_item.added", {"output_index": 0, "item": {
            "id": item, "type": "message", "status": "in_progress", "role": "assistant", "content": []}}),
        ("response.output_text.delta", {"output_index": 0, "item_id": item, "content_index": 0, "delta": TEXT}),
        ("response.output_item.done", {"output_index": 0, "item": done_item}),
        ("response.completed", {"response": completed}),
    ]
    out = []
    for seq, (kind, data) in enumerate(events):
        data = dict(data, type=kind, sequence_number=seq)
        out.append(f"event: {kind}\ndata: {json.dumps(data)}\n\n")
    return "".join(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        path = self.path.split("?", 1)[0].rstrip("/")
        if path.endswith("/messages"):
            body = messages_body(next(COUNTER))
        elif path.endswith("/chat/completions"):
            body = chat_body(next(COUNTER))
        elif path.endswith("/responses"):
            body = responses_body(next(COUNTER))
        else:
            self.send_error(404)
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    global TEXT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("text", nargs="?", default="ok")
    args = parser.parse_args()
    TEXT = args.text
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
