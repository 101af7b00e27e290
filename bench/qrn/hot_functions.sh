#!/usr/bin/env bash
# Writes src/cmd/qrn/hot_functions.txt: the functions of qrn that one-shot
# turns and a session's first turns run, in the order they are first met
# (the text turn's first, then what each further run adds), as the Release
# link's symbol ordering.
#
#     bench/qrn/hot_functions.sh build/rel    (a Release build with QUARN_BENCH)
#
# The text turn, two Reads, a Read and Edit (through qrn_turns, qrn's forked
# helpers included) and twelve turns of qrn_bench's long session run under
# callgrind. callgrind refuses the pidfd_open a command's start needs, so
# the Bash turns run a qrn built beside the build (<build>-hot) with
# -finstrument-functions and hot_functions_recorder.cpp; of what that build
# records only the functions the Release build defines are kept (it also
# counts functions that the Release build inlines everywhere).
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

hot=$build-hot
mkdir -p "$hot/runs"
g++ -O2 -c -DQRN_HOT_OUT="\"$hot/runs\"" "$root/bench/qrn/hot_functions_recorder.cpp" -o "$hot/recorder.o"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$hot" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTS=OFF "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS=-finstrument-functions -DCMAKE_EXE_LINKER_FLAGS="$hot/recorder.o" >/dev/null
cmake --build "$hot" --target qrn >/dev/null
printf '#!/bin/sh\nshift\nexec %s "$@"\n' "$hot/qrn" >"$work/hot.sh"
chmod +x "$work/hot.sh"
for turn in bash_ls bash_true bash_true_sandboxed; do
  rm -f "$hot/runs"/*
  QRN_TURNS_WRAPPER="$work/hot.sh" "$build/bench/qrn/qrn_turns" 1 "$turn" >/dev/null
  mkdir -p "$work/$turn"
  while IFS= read -r f; do
    mv "$hot/runs/$f" "$work/$turn/hot.$f"
    files+=("$work/$turn/hot.$f")
  done < <(cd "$hot/runs" && ls | sort -n)
done
nm --defined-only "$hot/qrn" >"$work/hot.nm"
nm --defined-only "$qrn" >"$work/release.nm"

python3 - "$(basename "$qrn")" "$out" "$work/hot.nm" "$work/release.nm" "${files[@]}" <<'PY'
import os, re, sys
binary, out, hotNm, releaseNm, paths = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]

def functions(nm):
    for line in open(nm):
        parts = line.split()
        if len(parts) == 3 and parts[1] in 'tTwW':
            yield int(parts[0], 16), parts[2]

hotNames = {}
for address, name in functions(hotNm):
    hotNames.setdefault(address, name)
defined = {name for _, name in functions(releaseNm)}
order, have = [], set()

def add(name):
    if name and not name.startswith('0x') and name not in have:
        have.add(name)
        order.append(name)

for path in paths:
    if os.path.basename(path).startswith('hot.'):
        for line in open(path):
            name = hotNames.get(int(line, 16))
            if name in defined:
                add(name)
        continue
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
        add(re.sub(r"'\d+$", '', names.get(i, '')))
with open(out, 'w') as f:
    f.write(''.join(n + '\n' for n in order))
print(f'{out}: {len(order)} functions')
PY
