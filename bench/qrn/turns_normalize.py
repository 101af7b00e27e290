# turns_normalize.py DIR: one recorded turn of qrn_turns (stdout, request
# bodies, the files left), with the ids, times and paths made at run time
# named by their order of appearance.
import os, re, sys
d = sys.argv[1]
names = {}
def by_order(prefix):
    def name(m):
        key = (prefix, m.group(0))
        names.setdefault(key, "%s%d" % (prefix, len([k for k in names if k[0] == prefix]) + 1))
        return names[key]
    return name
def norm(text):
    text = re.sub(r"/tmp/qrn-turns-[A-Za-z0-9]+", "WORK", text)
    text = re.sub(r"-tmp-qrn-turns-[A-Za-z0-9]+", "-WORK", text)
    text = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", by_order("UUID"), text)
    text = re.sub(r"quarn-bash-(snapshot|output)-[A-Za-z0-9]+", lambda m: "quarn-bash-%s-ID" % m.group(1), text)
    text = re.sub(r"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", "TIME", text)
    text = re.sub(r'"(duration_ms|duration_api_ms|durationMs|elapsed_time_seconds|elapsedTimeSeconds|total_cost_usd|costUSD|durationSeconds|mtime|mtimeMs|timestamp|backupTime)":[0-9.e-]+', r'"\1":N', text)
    text = re.sub(r"\b1[6-9]\d{11}\b", "MS", text)
    text = re.sub(r"\b1[6-9]\d{8}\b", "SECS", text)
    text = re.sub(r"(msg|toolu|req)_[A-Za-z0-9]{20,}", r"\1_ID", text)
    text = re.sub(r"(turn-attachment-[a-z-]+-\d+)-\d{10,}", r"\1-N", text)
    text = re.sub(r"(query-result|tool-use-summary)-[0-9a-f]{16}", r"\1-ID", text)
    text = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", text)
    return text
files = []
for root, _, fs in os.walk(d):
    for f in fs:
        files.append(os.path.join(root, f))
# Sorted by their names with every id blanked, so both runs read them in the
# same order whatever ids they got.
blank = lambda p: re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "U", os.path.relpath(p, d))
for p in sorted(files, key=blank):
    print("=== " + norm(os.path.relpath(p, d)))
    print(norm(open(p, encoding="utf-8", errors="replace").read()))
