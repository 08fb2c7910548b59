#!/usr/bin/python3
"""How long the real program takes to load a volume given on its command line, beside nibabel.

  xvfb-run -a -s "-screen 0 1600x1200x24" /usr/bin/python3 bench/load_in_program.py BUILD/carvell [--rounds N]

Writes a 512 x 512 x 300 int16 .nii, then in each round, in turn:
  empty    `carvell` alone: from the start of the process until its frame shows the start title
  loaded   `carvell volume.nii`: from the start until the title names the volume, which the frame
           sets when the document tells it the volume is in (read, segmentation and undo history
           ready, the views set up); the views' first paint follows on the next pass of the loop
  nibabel  nib.load and np.asarray(img.dataobj, dtype=np.float32) of the same file
The load in the program is loaded - empty. Prints the best of each over the rounds, the ratio of
the load to nibabel, and the machine's load average. The title is polled with xdotool every few
milliseconds, which bounds the resolution.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_vs_nibabel import nibabel_load, volume  # noqa: E402


def window_title_seen(title, timeout=60.0):
    """Seconds until a window with exactly this title exists; None on timeout."""
    start = time.perf_counter()
    while time.perf_counter() - start < timeout:
        found = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True)
        if found.returncode == 0 and found.stdout.strip():
            return time.perf_counter()
        time.sleep(0.002)
    return None


def timed_start(binary, args, title, env):
    start = time.perf_counter()
    process = subprocess.Popen([binary] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        seen = window_title_seen(title)
    finally:
        process.kill()
        process.wait()
    if seen is None:
        sys.exit("the title %r never appeared" % title)
    return seen - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("carvell")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="carvell-load-program-") as tmp:
        path = os.path.join(tmp, "volume.nii")
        nib.save(nib.Nifti1Image(volume(512, 300), np.diag([0.7, 0.7, 1.25, 1])), path)
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   XDG_DATA_HOME=os.path.join(tmp, "data"), GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        nibabel_load(path)
        before = os.getloadavg()
        empty = loaded = nibabel = float("inf")
        for _ in range(args.rounds):
            empty = min(empty, timed_start(args.carvell, [], "Carvell - None", env))
            loaded = min(loaded, timed_start(args.carvell, [path], "Carvell - volume", env))
            start = time.perf_counter()
            nibabel_load(path)
            nibabel = min(nibabel, time.perf_counter() - start)
        after = os.getloadavg()
    load = loaded - empty
    print("512 x 512 x 300 int16 .nii; best of %d rounds; load average %.2f %.2f %.2f before, %.2f %.2f %.2f after"
          % ((args.rounds,) + before + after))
    print("carvell start, empty:        %7.1f ms" % (empty * 1e3))
    print("carvell start with the file: %7.1f ms" % (loaded * 1e3))
    print("load in the program:         %7.1f ms  (%.2f x nibabel)" % (load * 1e3, load / nibabel))
    print("nibabel .nii -> float32:     %7.1f ms" % (nibabel * 1e3))


if __name__ == "__main__":
    main()
