#!/usr/bin/env bash
# Counts the file look-ups of one one-shot text turn against
# scripts/fake_model_server.py under strace, in a project that is no git
# repository: the stat-family calls before the first program it starts and
# in the whole turn, the opens, and the paths looked up most before that
# program.
#
#     bench/qrn/startup_stats.sh build/release/qrn [TOP]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
qrn=$(realpath "${1:?usage: startup_stats.sh QRN [TOP]}")
top=${2:-12}
source "$root/bench/qrn/fake_server.sh"
startFakeServer python3 "$root/scripts/fake_model_server.py" ok
port=$server_line

mkdir -p "$work/home/.quarn" "$work/project/a/b"
(cd "$work/project/a/b" && env -i PATH=/usr/bin:/bin SHELL=/bin/bash HOME="$work/home" ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} \
  QUARN_MANAGED_SETTINGS_PATH="$work/home/managed.json" DIREDIZAR_BASE_URL=http://127.0.0.1:$port \
  DIREDIZAR_API_KEY=k DIREDIZAR_MODEL=zadivo-mezzo-4-6 \
  strace -f -qq -e trace=%file,%process -o "$work/trace" "$qrn" -p hi --permission-mode bypassPermissions \
  </dev/null >/dev/null)

python3 - "$work/trace" "$top" "$work" <<'PY'
import collections, re, sys
lines = open(sys.argv[1]).read().splitlines()
top, work = int(sys.argv[2]), sys.argv[3]
# The first program qrn starts (the guard process it forks at its start
# runs none).
cut = next((i for i, l in enumerate(lines) if i > 0 and re.search(r'\bexecve\(', l)), len(lines))
stat = re.compile(r'\b(newfstatat|fstatat64|statx|stat|lstat|access|faccessat2?)\(')
opens = re.compile(r'\bopenat2?\(')
total = sum(1 for l in lines if stat.search(l))
calls, paths = 0, collections.Counter()
nopen = 0
for l in lines[:cut]:
    m = stat.search(l)
    if m:
        calls += 1
        p = re.search(r'"([^"]*)"', l)
        if p and p.group(1):
            paths[p.group(1).replace(work, "$WORK")] += 1
    elif opens.search(l):
        nopen += 1
where = "before the first child" if cut < len(lines) else "(no child started)"
print(f"stat-family calls {where}: {calls}; opens: {nopen}; in the whole turn: {total}")
whole = collections.Counter()
for l in lines:
    p = re.search(r'"([^"]*)"', l) if stat.search(l) else None
    if p and re.search(r'settings(\.local)?\.json$', p.group(1)):
        whole[p.group(1).replace(work, "$WORK")] += 1
for p in sorted(whole):
    print(f"settings file {p}: {paths[p]} before the first child, {whole[p]} in the whole turn")
for p, n in paths.most_common(top):
    print(f"{n:5d} {p}")
PY
