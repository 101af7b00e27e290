#!/usr/bin/env python3
"""A small qrn host: starts qrn, sends one prompt, answers the permission
questions qrn asks from a small policy, and prints the turn's result.

Standard library only. Usage:

    examples/host.py [--qrn PATH] [--cwd DIR] PROMPT...

qrn finds its model server in the environment (DIREDIZAR_BASE_URL,
DIREDIZAR_API_KEY, DIREDIZAR_MODEL). The exit code is 0 when the turn
succeeded and 1 otherwise. See docs/host-protocol.md for the lines each way.
"""

import argparse
import json
import shutil
import subprocess
import sys

# The policy answers the questions qrn asks: reading tools are allowed; Bash
# runs one simple command (no shell syntax at all) of these programs; every
# other question is denied with a message the model reads. qrn asks only
# what its mode leaves open: in the default mode the model reads, searches,
# writes and edits inside the project and runs read-only commands without a
# question (docs/tools-and-permissions.md, "Modes").
READ_ONLY_TOOLS = {"Read", "Glob", "Grep"}
ALLOWED_PROGRAMS = {"echo", "ls", "pwd", "touch", "mkdir"}
SHELL_SYNTAX = set(";&|<>$`(){}[]*?~!#'\"\\\n")


def decide(request):
    """The answer to one "can_use_tool" request."""
    tool = request.get("tool_name", "")
    tool_input = request.get("input") or {}
    if tool in READ_ONLY_TOOLS:
        return {"behavior": "allow", "updatedInput": tool_input}
    if tool == "Bash":
        command = str(tool_input.get("command", ""))
        words = command.split()
        if words and words[0] in ALLOWED_PROGRAMS and not SHELL_SYNTAX & set(command):
            return {"behavior": "allow", "updatedInput": tool_input}
    return {"behavior": "deny", "message": f"the host's policy does not allow this {tool} call"}


class Qrn:
    """One qrn process and its two pipes, one JSON object per line."""

    def __init__(self, binary, cwd):
        self.proc = subprocess.Popen(
            # stdio: qrn asks this host, over its own stdout, before a tool runs.
            [binary, "--permission-prompt-tool", "stdio"],
            cwd=cwd,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        self.next_id = 0

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def lines(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line:
                yield json.loads(line)

    def control(self, request):
        """Sends a control request; returns its id (the answer comes as a line)."""
        self.next_id += 1
        request_id = f"host-{self.next_id}"
        self.send({"type": "control_request", "request_id": request_id, "request": request})
        return request_id

    def answer(self, request_id, response):
        self.send({
            "type": "control_response",
            "response": {"subtype": "success", "request_id": request_id, "response": response},
        })

    def close(self):
        """Ends the session and waits for qrn to exit."""
        self.control({"subtype": "end_session"})
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qrn", default=shutil.which("qrn") or "qrn", help="the qrn binary")
    parser.add_argument("--cwd", default=None, help="the project directory")
    parser.add_argument("prompt", nargs="+")
    args = parser.parse_args()

    qrn = Qrn(args.qrn, args.cwd)
    # initialize first: with "--permission-prompt-tool stdio" a turn waits
    # for it, so that no tool can run before the host is ready to answer.
    init_id = qrn.control({"subtype": "initialize"})
    result = None
    for message in qrn.lines():
        kind = message.get("type")
        if kind == "control_response" and message["response"].get("request_id") == init_id:
            qrn.send({"type": "user", "message": {"role": "user", "content": " ".join(args.prompt)}})
        elif kind == "control_request":
            request = message.get("request", {})
            if request.get("subtype") == "can_use_tool":
                decision = decide(request)
                shown = json.dumps(request.get("input"))
                print(f"[{decision['behavior']}] {request.get('tool_name')} {shown}", file=sys.stderr)
                qrn.answer(message["request_id"], decision)
            else:
                # Hooks, elicitations and the rest: this host declines them.
                qrn.answer(message["request_id"], {"action": "decline"})
        elif kind == "assistant":
            for block in message["message"].get("content", []):
                if block.get("type") == "tool_use":
                    print(f"[tool] {block.get('name')} {json.dumps(block.get('input'))}", file=sys.stderr)
        elif kind == "result":
            result = message
            break
    code = qrn.close()
    if result is None:
        print(f"qrn ended without a result (exit code {code})", file=sys.stderr)
        return 1
    if result.get("is_error"):
        print("error: " + "; ".join(result.get("errors") or [result.get("subtype", "")]), file=sys.stderr)
        return 1
    print(result.get("result", ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
