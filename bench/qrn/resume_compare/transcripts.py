# transcripts.py KIND OUT SESSION [PAD_TURNS]: a transcript of one of the kinds below, the same bytes on every run
import json, sys, random, uuid as uuidlib
kind, path, session = sys.argv[1], sys.argv[2], sys.argv[3]
pad = int(sys.argv[4]) if len(sys.argv) > 4 else 0
rng = random.Random(sum(map(ord, kind)))
def U():
    return str(uuidlib.UUID(int=rng.getrandbits(128), version=4))
OLD = "2026-12-17T10:00:00.000000000Z"
NEW = "2099-01-01T00:00:00.000Z"  # far future: never idle
out = open(path, "w")
def raw(text):
    out.write(text + "\n")
def line(rec):
    raw(json.dumps(rec, separators=(",", ":"), ensure_ascii=False))
    return rec.get("uuid")
def user(parent, text, stamp=OLD, **kw):
    r = {"message": {"content": text, "role": "user"}, "parentUuid": parent, "sessionId": session,
         "timestamp": stamp, "type": "user", "uuid": U(), "cwd": "/somewhere"}
    r.update(kw); return line(r)
def tool_use(parent, call, name="Bash", stamp=OLD, mid=None, inp=None, **kw):
    r = {"message": {"content": [{"type": "tool_use", "id": call, "name": name,
                                  "input": inp or {"command": f"cat {call}.txt", "description": "Show"}}],
                     "id": mid or ("msg_" + call), "model": "fake", "role": "assistant", "stop_reason": "tool_use",
                     "usage": {"input_tokens": 10, "output_tokens": 10}},
         "parentUuid": parent, "sessionId": session, "timestamp": stamp, "type": "assistant", "uuid": U()}
    r.update(kw); return line(r)
def tool_result(parent, call, body, stamp=OLD, **kw):
    r = {"message": {"content": [{"type": "tool_result", "tool_use_id": call, "content": body}], "role": "user"},
         "parentUuid": parent, "sessionId": session, "timestamp": stamp, "type": "user", "uuid": U()}
    r.update(kw); return line(r)
def answer(parent, text, stamp=OLD, mid=None, content=None, **kw):
    r = {"message": {"content": content or [{"type": "text", "text": text}], "id": mid or ("msg_" + U()[:8]),
                     "model": "fake", "role": "assistant", "stop_reason": "end_turn",
                     "usage": {"input_tokens": 10, "output_tokens": 10}},
         "parentUuid": parent, "sessionId": session, "timestamp": stamp, "type": "assistant", "uuid": U()}
    r.update(kw); return line(r)
turn_no = [0]
def turn(parent, stamp=OLD, size=450, name="Bash"):
    turn_no[0] += 1
    t = turn_no[0]
    p = user(parent, f"turn {t}: please look ünïcødé “quotes” \\ \t tab " * 3, stamp)
    call = f"toolu_{kind[:3]}_{t:06d}"
    p = tool_use(p, call, name, stamp)
    p = tool_result(p, call, (f"line of output {t} <tag> & \u2028 é\n") * size, stamp)
    return answer(p, f"The file {t} says what it says. ", stamp)
def turns(parent, n, stamp=OLD, size=450):
    for _ in range(n):
        parent = turn(parent, stamp, size)
    return parent

p = None
if kind == "plain":
    p = turns(None, 20 + pad)
elif kind == "recent":
    # results kept: never idle
    p = turns(None, 12 + pad, NEW)
elif kind == "branches":
    root = turns(None, 5 + pad)
    a = turns(root, 3)  # older branch
    s = user(root, "side", OLD, isSidechain=True, agentId="a1b2c3")
    s = answer(s, "side answer", OLD, isSidechain=True, agentId="a1b2c3")
    b = turns(root, 4)  # newer branch: the leaf
    m = user(b, "meta note", OLD, isMeta=True)  # meta leaf never chosen
    p = b
elif kind == "compact":
    p = turns(None, 8 + pad)
    b = {"type": "system", "subtype": "compact_boundary", "content": "Conversation compacted", "parentUuid": None,
         "logicalParentUuid": p, "sessionId": session, "timestamp": OLD, "uuid": U(), "level": "info",
         "compactMetadata": {"trigger": "manual", "preTokens": 12345}}
    p = line(b)
    p = user(p, "This session is being continued. Summary: stuff", OLD, isCompactSummary=True, isVisibleInTranscriptOnly=True)
    p = turns(p, 6)
elif kind == "preserved":
    p = turns(None, 4 + pad)
    anchor = p
    head = turn(p)
    tail = turns(head, 2)
    b = {"type": "system", "subtype": "compact_boundary", "content": "Conversation compacted", "parentUuid": None,
         "logicalParentUuid": tail, "sessionId": session, "timestamp": OLD, "uuid": U(), "level": "info",
         "compactMetadata": {"trigger": "auto", "preTokens": 999,
                             "preservedSegment": {"anchorUuid": None, "headUuid": None, "tailUuid": None}}}
    # the segment: head..tail kept, relinked after the summary
    s = U()
    b["compactMetadata"]["preservedSegment"] = {"anchorUuid": s, "headUuid": head, "tailUuid": tail}
    p = line(b)
    line({"message": {"content": "Summary of before", "role": "user"}, "parentUuid": p, "sessionId": session,
          "timestamp": OLD, "type": "user", "uuid": s, "isCompactSummary": True})
    p = turns(tail, 3)
elif kind == "parallel":
    p = turns(None, 4 + pad)
    u = user(p, "do two things")
    a1 = tool_use(u, "toolu_par_a", mid="msg_par")
    a2 = tool_use(a1, "toolu_par_b", "Read", mid="msg_par", inp={"file_path": "/tmp/x"})
    r1 = tool_result(a1, "toolu_par_a", "result a\n" * 300)  # off the chain: parent a1
    r2 = tool_result(a2, "toolu_par_b", "result b\n" * 300)
    p = answer(r2, "both done")
    p = turns(p, 6)
elif kind == "microcompacted":
    p = turns(None, 10 + pad)
    ids = [f"toolu_{kind[:3]}_{i:06d}" for i in range(1, 6)]
    p = line({"type": "system", "subtype": "microcompact_boundary", "content": "Context microcompacted",
              "level": "info", "parentUuid": p, "sessionId": session, "timestamp": OLD,
              "uuid": "local-microcompact-boundary-1234", "isMeta": False,
              "microcompactMetadata": {"trigger": "time_based", "triggers": ["time_based"], "projection": "tool_results",
                                       "tokensSaved": 100, "compactedToolIds": ids, "clearedAttachmentUUIDs": []}})
    p = turns(p, 4, NEW)
elif kind == "interrupted":
    p = turns(None, 6 + pad)
    u = user(p, "think")
    t = answer(u, "", OLD, mid="msg_think", content=[{"type": "thinking", "thinking": "hmm", "signature": "sig"}])
    w = answer(t, "", OLD, mid="msg_ws", content=[{"type": "text", "text": "   \n "}])
    x = tool_use(w, "toolu_unresolved", mid="msg_unres")
    p = user(x, "next question")
    call = "toolu_last"
    p = tool_use(p, call)
    p = tool_result(p, call, "partial\n" * 100)  # interrupted turn: continuation prompt
elif kind == "metadata":
    line({"type": "custom-title", "customTitle": " My Title ", "sessionId": session})
    raw('{"type":"\\u0074ag","tag":"escaped-tag","sessionId":"%s"}' % session)
    line({"type": "mode", "mode": "normal", "sessionId": session})
    line({"type": "agent-setting", "agentSetting": "nobody", "sessionId": session})
    line({"type": "pr-link", "prNumber": 12, "prUrl": "http://x/pr/12", "prRepository": "o/r", "sessionId": session})
    p = turns(None, 3 + pad)
    pr = line({"type": "progress", "parentUuid": p, "uuid": U(), "sessionId": session, "timestamp": OLD, "data": {}})
    raw('{"type":"user","broken')  # a line that does not decode
    p = user(pr, "after progress", OLD, slug="my-plan")
    line({"type": "summary", "summary": "A summary", "leafUuid": "none"})
    line({"type": "content-replacement", "sessionId": session,
          "replacements": [{"kind": "tool-result", "toolUseId": "toolu_met_000001", "replacement": "short"}]})
    line({"type": "file-history-snapshot", "messageId": p, "snapshot": {"messageId": p, "trackedFileBackups": {},
          "timestamp": OLD}, "isSnapshotUpdate": False})
    line({"type": "attachment", "attachment": {"type": "invoked_skills", "skills": [
        {"name": "myskill", "path": "/x/SKILL.md", "content": "Skill body"}]}, "parentUuid": p, "uuid": U(),
        "sessionId": session, "timestamp": OLD})
    q = answer(p, "numbers", OLD)
    q = tool_use(q, "toolu_num", "Bash", inp={"command": "echo", "timeout": 1.50000000000000000001, "n": 12345678901234567890})
    q = tool_result(q, "toolu_num", "ok")
    snipped = user(q, "snip me")
    s2 = answer(snipped, "snipped answer")
    p = user(s2, "after snip", OLD, snipMetadata={"removedUuids": [snipped, s2]})
    p = answer(p, "done")
    p = turns(p, 3)
    line({"type": "custom-title", "customTitle": "Newer title", "sessionId": session})
elif kind == "todo":
    p = turns(None, 3 + pad)
    q = user(p, "todos")
    q = tool_use(q, "toolu_todo", "TodoWrite", inp={"todos": [{"content": "a", "status": "pending", "activeForm": "doing a"}]})
    q = tool_result(q, "toolu_todo", "ok")
    q = tool_use(q, "toolu_read", "Read", inp={"file_path": "/etc/hostname"})
    q = tool_result(q, "toolu_read", "     1\thost\n")
    p = answer(q, "ok")
    p = turns(p, 6)
out.close()
