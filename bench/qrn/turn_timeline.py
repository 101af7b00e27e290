#!/usr/bin/env python3
"""When each program of a one-shot turn starts and ends, from outside.

    bench/qrn/turn_timeline.py BUILD_DIR ROUNDS TURN

Runs `qrn_turns ROUNDS TURN` of BUILD_DIR with every qrn under
`perf record` of the scheduler's exec, fork and exit events (no sampling,
so the programs run at nearly their own speed), then prints, for each
program the turn started (numbered in the order they appear: bash, bash#2,
...), the median over the rounds of its exec and its end in ms after qrn's
own exec, with each round's value. The gaps between them are where a
turn's time goes: a program's end to the next one's start is qrn's own work
(or a wait) in between. QRN_TURNS_SHELL and the other qrn_turns variables
pass through. Needs perf and the sched tracepoints (root, or
perf_event_paranoid -1).
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile

EVENTS = "sched:sched_process_exec,sched:sched_process_fork,sched:sched_process_exit"
LINE = re.compile(r"^\s*(.+?)\s+(\d+)/(\d+)\s+([\d.]+):\s+sched:(\w+):\s*(.*)$")


def events(path):
    out = subprocess.run(["perf", "script", "-i", path, "-F", "comm,pid,tid,time,event,trace"],
                         capture_output=True, text=True, check=False).stdout
    found = []
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            found.append((float(m.group(4)) * 1000, m.group(1), int(m.group(2)), int(m.group(3)), m.group(5),
                          m.group(6)))
    return found


def moments(found):
    """Each program's exec and end, in ms after the first event (qrn's exec)."""
    if not found:
        return {}
    start = found[0][0]
    named = {}  # pid -> the program's name in this run
    out = {}
    for t, comm, pid, tid, kind, rest in found:
        t -= start
        if kind == "sched_process_exec":
            base = re.search(r"filename=(\S+)", rest).group(1).split("/")[-1]
            name, n = base, 1
            while name + " exec" in out:
                n += 1
                name = f"{base}#{n}"
            named[pid] = name
            out[name + " exec"] = t
        elif kind == "sched_process_exit" and "group_dead=true" in rest and pid in named:
            out[named[pid] + " end"] = t
    return out


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    build, rounds, turn = sys.argv[1], sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory(prefix="turn-timeline-") as work:
        wrapper = os.path.join(work, "wrap.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"exec perf record -q -e {EVENTS} -o \"{work}/$(date +%s%N).data\" -- \"$@\"\n")
        os.chmod(wrapper, 0o755)
        env = dict(os.environ, QRN_TURNS_WRAPPER=wrapper)
        subprocess.run([os.path.join(build, "bench/qrn/qrn_turns"), rounds, turn], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        runs = [moments(events(os.path.join(work, f))) for f in sorted(os.listdir(work)) if f.endswith(".data")]
    keys = sorted({k for r in runs for k in r}, key=lambda k: statistics.median([r[k] for r in runs if k in r]))
    print(f"{turn}, {len(runs)} rounds, load {os.getloadavg()[0]:.1f}: ms after qrn's exec, median (each round)")
    for k in keys:
        values = [r[k] for r in runs if k in r]
        print(f"{k:30s} {statistics.median(values):8.1f}   " + " ".join(f"{v:.1f}" for v in values))


if __name__ == "__main__":
    main()
