#!/usr/bin/python3
"""Where the real program's start goes, from the launch to a drawn empty window.

  xvfb-run -a -s "-screen 0 1600x1200x24" /usr/bin/python3 bench/start_to_drawn.py BUILD/carvell \
      [--trace BUILD/libstart_trace.so] [--rounds N]

Starts `carvell` with no file, N times, with the preload library bench/start/StartTrace.cpp
(the `start_trace` target, by default the one beside `carvell`), which stamps the milestones of the start on the monotonic clock:
libraries loaded and constructed (main), toolkit set up, main window built, event loop entered,
first frame drawn. The clock starts just before the launch. Prints the best and the median of
each milestone and of each phase between them, and the machine's load average before and after;
other work on the machine slows every figure.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

MILESTONES = ["main", "toolkit", "frame", "loop", "drawn"]
PHASES = [
    ("launch to main: libraries loaded, relocated, constructed", None, "main"),
    ("toolkit set up (gtk_init_check)", "main", "toolkit"),
    ("main window built", "toolkit", "frame"),
    ("shown and placed, until the event loop", "frame", "loop"),
    ("first frame drawn", "loop", "drawn"),
]


def one_start(carvell, trace, env, timeout=30.0):
    env = dict(env, LD_PRELOAD=trace)
    start = time.clock_gettime(time.CLOCK_MONOTONIC)
    process = subprocess.Popen([carvell], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seen = {}
    try:
        deadline = time.monotonic() + timeout
        while "drawn" not in seen and time.monotonic() < deadline:
            line = process.stderr.readline()
            if not line:
                break
            parts = line.split()
            if len(parts) == 3 and parts[0] == "START-TRACE" and parts[2] not in seen:
                seen[parts[2]] = (float(parts[1]) - start) * 1e3
    finally:
        process.kill()
        process.wait()
    missing = [m for m in MILESTONES if m not in seen]
    if missing:
        sys.exit("the start never reached %s (is the display up? is %s the start_trace library?)"
                 % (", ".join(missing), trace))
    return seen


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("carvell")
    parser.add_argument("--trace", help="the start_trace preload library (default: beside carvell)")
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    trace = os.path.abspath(args.trace or os.path.join(os.path.dirname(args.carvell), "libstart_trace.so"))
    with tempfile.TemporaryDirectory(prefix="carvell-start-") as tmp:
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   XDG_DATA_HOME=os.path.join(tmp, "data"))
        one_start(args.carvell, trace, env)  # page cache warm
        before = os.getloadavg()
        runs = [one_start(args.carvell, trace, env) for _ in range(args.rounds)]
        after = os.getloadavg()
    print("carvell, empty start, %d rounds; load average %.2f %.2f %.2f before, %.2f %.2f %.2f after"
          % ((args.rounds,) + before + after))
    print("%-58s %9s %9s" % ("phase", "best ms", "median ms"))
    for name, a, b in PHASES:
        spans = [r[b] - (r[a] if a else 0.0) for r in runs]
        print("%-58s %9.1f %9.1f" % (name, min(spans), statistics.median(spans)))
    drawn = [r["drawn"] for r in runs]
    print("%-58s %9.1f %9.1f" % ("launch to a drawn empty window", min(drawn), statistics.median(drawn)))


if __name__ == "__main__":
    main()
