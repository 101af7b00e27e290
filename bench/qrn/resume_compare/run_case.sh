#!/usr/bin/env bash
# run_case.sh QRN KIND PAD MODE OUTDIR: one `qrn --resume ID -p next` over the
# transcript KIND (transcripts.py, PAD more turns in front), against a server
# that answers the first request with a Bash call when MODE is "tool"; its
# requests, standard output and error and the files it left in its home go
# to OUTDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qrn=$(realpath "$1"); kind=$2; pad=$3; mode=$4; outdir=$5
rm -rf "$outdir"; mkdir -p "$outdir/req"
work=$(mktemp -d /tmp/resume_case.XXXXXX)
spid=
cleanup() { [ -n "$spid" ] && kill "$spid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/home/.quarn" "$work/project"
session=0b1e2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
key=$(printf '%s' "$work/project" | sed 's/[^A-Za-z0-9]/-/g')
mkdir -p "$work/home/.quarn/projects/$key"
python3 "$here/transcripts.py" "$kind" "$work/home/.quarn/projects/$key/$session.jsonl" "$session" "$pad"
cp "$work/home/.quarn/projects/$key/$session.jsonl" "$outdir/input.jsonl"
coproc SRV { exec python3 -u "$here/server.py" "$outdir/req" "$mode"; }
spid=$SRV_PID
read -r port <&"${SRV[0]}"
env -i PATH=/usr/bin:/bin HOME="$work/home" SHELL=/bin/bash \
    QUARN_MANAGED_SETTINGS_PATH="$work/home/managed.json" DIREDIZAR_BASE_URL="http://127.0.0.1:$port" \
    DIREDIZAR_API_KEY=test-key DIREDIZAR_MODEL=zadivo-mezzo-4-6 \
    bash -c 'cd "$1" && shift && exec "$@"' _ "$work/project" "$qrn" --resume "$session" -p "next" \
    --permission-mode bypassPermissions >"$outdir/stdout" 2>"$outdir/stderr" || echo "exit $?" >"$outdir/exit"
kill "$spid" 2>/dev/null || true; spid=
(cd "$work/home" && find . -type f | sort | while read -r f; do
   case "$f" in
     ./.quarn/projects/*|./.quarn/plans/*) mkdir -p "$outdir/files/$(dirname "$f")"; cp "$f" "$outdir/files/$f";;
     *) echo "$f" >>"$outdir/otherfiles";;
   esac
 done)
