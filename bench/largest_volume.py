#!/usr/bin/python3
"""The largest volume the real program opens on this machine, for each kind of voxel (8-bit,
16-bit, float), measured by opening it: 1024 x 1024 x N NIfTI files (sparse on disk, so that
writing them costs nothing) given on the command line, N found by bisection to 16 slices. A
volume that fits shows its name in the title; one that does not is refused with a message
before anything is allocated for it. Prints N, the voxels and the sizes either side, and the
memory the kernel called available before each kind.

  xvfb-run -a -s "-screen 0 1600x1200x24" /usr/bin/python3 bench/largest_volume.py path/to/carvell

Run it on a quiet machine: it holds most of the memory for a few seconds at a time.
"""
import os
import shutil
import sys
import tempfile
import time

import numpy as np
import nibabel as nib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from xdrive import Program, run, title  # noqa: E402

NX = NY = 1024
STEP = 16


def available_gb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024 / 1e9
    return float("nan")


def write_sparse(path, dtype, nz):
    header = nib.Nifti1Header()
    header.set_data_shape((NX, NY, nz))
    header.set_data_dtype(dtype)
    header["vox_offset"] = 352
    with open(path, "wb") as f:
        f.write(header.binaryblock)
        f.write(b"\0" * 4)
        f.truncate(352 + NX * NY * nz * np.dtype(dtype).itemsize)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def dialog_shown():
    """A window of the program without a name is up: under bare Xvfb its message boxes have none."""
    for w in run("xdotool", "search", "--onlyvisible", "--class", "carvell", check=False).split():
        if not title(w):
            return True
    return False


def opens(carvell, path):
    """True when the program shows the volume, False when it refuses it with a message (a dialog up
    while the program sits idle: the progress dialog of a load under way comes with work)."""
    name = os.path.splitext(os.path.basename(path))[0]
    home = tempfile.mkdtemp(prefix="carvell-largest-home-")
    try:
        with Program(carvell, cwd=os.path.dirname(path), home=home, args=[path]) as program:
            pid = program.process.pid
            deadline = time.time() + 300
            idle = 0
            while time.time() < deadline:
                if program.process.poll() is not None:
                    raise AssertionError("the program ended with code %d on %s" % (program.process.returncode, path))
                # The frame's other windows bear the program's name too: only the title says.
                if run("xdotool", "search", "--onlyvisible", "--name", "^Carvell - %s$" % name, check=False).strip():
                    return True
                ticks = cpu_ticks(pid)
                time.sleep(0.5)
                idle = idle + 1 if cpu_ticks(pid) == ticks and dialog_shown() else 0
                if idle >= 3:
                    return False
            raise AssertionError("neither the volume nor a message after 300 s: " + path)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    carvell = os.path.abspath(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="carvell-largest-")
    try:
        for dtype, kind in ((np.uint8, "8-bit"), (np.int16, "16-bit"), (np.float32, "float")):
            before = available_gb()
            lo, hi = 1024, 1024 * 8

            def attempt(nz):
                # A name of its own each time: the window of the program before may still be on
                # the display for a moment, showing the name of the file it had.
                path = os.path.join(folder, "largest-%s-%d.nii" % (kind, nz))
                write_sparse(path, dtype, nz)
                try:
                    return opens(carvell, path)
                finally:
                    os.remove(path)
            if not attempt(lo):
                print("%s: even 1024^3 is refused" % kind)
                continue
            while hi - lo > STEP:
                mid = (lo + hi) // 2 // STEP * STEP
                if attempt(mid):
                    lo = mid
                else:
                    hi = mid
            voxels = NX * NY * lo
            # The image keeps the file's width (8- and 16-bit) or holds floats.
            width = np.dtype(dtype).itemsize
            print("%-6s largest opened: 1024 x 1024 x %d = %.2f G voxels (%.1f GB of image in memory, "
                  "%.1f GB on disk); 1024 x 1024 x %d refused; %.1f GB available before" %
                  (kind, lo, voxels / 1e9, voxels * width / 1e9, voxels * width / 1e9, hi, before))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    main()
