# normalize.py DIR: the outputs of a run, with the ids and times made at run time named by their order
import os, re, sys
d = sys.argv[1]
inp = open(os.path.join(d, "input.jsonl"), encoding="utf-8", errors="replace").read()
known = set(re.findall(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", inp))
names = {}
def uu(m):
    s = m.group(0)
    if s in known: return s
    names.setdefault(s, "UUID%d" % (len(names) + 1))
    return names[s]
def norm(text):
    text = re.sub(r"/tmp/resume_case\.[A-Za-z0-9]+", "WORK", text)
    text = re.sub(r"-tmp-resume-case-[A-Za-z0-9]+", "-WORK", text)
    text = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", uu, text)
    text = re.sub(r"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", lambda m: m.group(0) if m.group(0) in inp else "TIME", text)
    text = re.sub(r"local-microcompact-boundary-\d+", lambda m: m.group(0) if m.group(0) in inp else "LMB", text)
    text = re.sub(r'"gapMinutes":\d+', '"gapMinutes":G', text)
    text = re.sub(r'"(duration_ms|duration_api_ms|durationMs|elapsed_time_seconds|elapsedTimeSeconds|total_cost_usd|costUSD)":[0-9.e-]+', r'"\1":N', text)
    text = re.sub(r"\b1[6-9]\d{11}\b", "MS", text)  # unix millis
    text = re.sub(r"(msg|toolu|req)_[A-Za-z0-9]{20,}", r"\1_ID", text)
    text = re.sub(r"(turn-attachment-[a-z-]+-\d+)-\d{10,}", r"\1-N", text)
    text = re.sub(r"(query-result|tool-use-summary)-[0-9a-f]{16}", r"\1-ID", text)
    return text
files = []
for root, _, fs in os.walk(d):
    for f in fs:
        p = os.path.join(root, f)
        if p.endswith("input.jsonl"): continue
        files.append(p)
for p in sorted(files):
    rel = os.path.relpath(p, d)
    rel = re.sub(r"-tmp-resume-case-[A-Za-z0-9]+", "-WORK", rel)
    print("=== " + rel)
    print(norm(open(p, encoding="utf-8", errors="replace").read()))
