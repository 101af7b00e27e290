#!/usr/bin/env bash
# Writes src/cmd/qrn/hot_functions.txt: the functions of qrn that one-shot
# turns and a session's first turns run, in the order they are first met
# (the text turn's first, then what each further run adds), as the Release
# link's symbol ordering. Each run is under callgrind: the one-shot turns
# through qrn_turns, qrn's forked helpers included, then twelve turns of
# qrn_bench's long session. The Bash turns are left out, since callgrind
# refuses the pidfd_open a command's start needs (their own functions are
# laid out after the list).
#
#     bench/qrn/hot_functions.sh build/rel    (a Release build with QUARN_BENCH)
#
# Every code page of qrn that a turn touches stays resident, and the kernel
# maps the file's cached pages around each fault in 64 KiB runs: spread over
# the whole binary, the 2 MiB a text turn runs kept nearly all of its 8 MiB of
# code resident. Functions missing from the list (new or renamed since it
# was written) are laid out after it, so a stale list costs memory, never
# correctness; run this again when a turn's peak grows.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath "${1:?usage: hot_functions.sh BUILD_DIR [OUT]}")
qrn=$build/qrn
out=${2:-$root/src/cmd/qrn/hot_functions.txt}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

files=()
for turn in text two_reads_1mb read_edit_1mb; do
  mkdir -p "$work/$turn"
  # Runs the given qrn under callgrind in place of the harness's own binary
  # (the harness hands qrn an environment of its own).
  printf '#!/bin/sh\nshift\nexec valgrind -q --tool=callgrind --demangle=no --callgrind-out-file=%s/cg.%%p %s "$@"\n' \
    "$work/$turn" "$qrn" >"$work/$turn/wrap.sh"
  chmod +x "$work/$turn/wrap.sh"
  QRN_TURNS_WRAPPER="$work/$turn/wrap.sh" "$build/bench/qrn/qrn_turns" 1 "$turn" >/dev/null
done
mkdir -p "$work/session"
QRN_BENCH_TURNS=12 QRN_BENCH_WRAPPER="valgrind -q --tool=callgrind --demangle=no --callgrind-out-file=$work/session/cg.%p" \
  "$build/bench/qrn/qrn_bench" --benchmark_filter=BM_LongSession >/dev/null
for run in text two_reads_1mb read_edit_1mb session; do
  # qrn's own process first (the lowest pid), then its forked children.
  while IFS= read -r f; do files+=("$work/$run/$f"); done < <(cd "$work/$run" && ls cg.* | sort -t. -k2 -n)
done

python3 - "$(basename "$qrn")" "$out" "${files[@]}" <<'PY'
import os, re, sys
binary, out, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
order, have = [], set()
for path in paths:
    objects, names, current, ran = {}, {}, None, []
    for line in open(path, errors='replace'):
        line = line.rstrip('\n')
        m = re.match(r'^(c?ob)=\((\d+)\)(?: (.*))?$', line)
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3)
            if m.group(1) == 'ob':
                current = objects.get(m.group(2))
            continue
        # A function's name is given where it first appears, as a cost line's
        # function or as a callee; later mentions carry only its number.
        m = re.match(r'^(c?fn)=\((\d+)\)(?: (.*))?$', line)
        if m:
            if m.group(3):
                names[m.group(2)] = m.group(3)
            if m.group(1) == 'fn' and current and os.path.basename(current) == binary:
                ran.append(m.group(2))
    for i in ran:
        name = re.sub(r"'\d+$", '', names.get(i, ''))
        if name and not name.startswith('0x') and name not in have:
            have.add(name)
            order.append(name)
with open(out, 'w') as f:
    f.write(''.join(n + '\n' for n in order))
print(f'{out}: {len(order)} functions')
PY
