#!/usr/bin/python3
"""The gigavoxel run: a 1024^3 8-bit volume (1 GB as .nii) through Carvell's document, with
nibabel's load of the same file as the yardstick, in one run.

  /usr/bin/python3 bench/gigavoxel.py path/to/benchmarks [--size 1024] [--folder /tmp/carvell-gigavoxel] [--keep]

Writes a phantom (a bright ball in a darker one, with noise) as FOLDER/giga.nii, times nibabel
reading it into 32-bit floats in a process of its own, then runs the `Gigavoxel` benchmark of the
benchmarks program on it: load, three paint strokes, a smoothing pass, a fill, five undos and
five redos, Clear all and its undo, and a save of the 4 GB segmentation as .vtk. Prints each
step's seconds, each process's peak memory, and the machine's load and memory. Deletes the
files at the end unless --keep. Needs about 6 GB free in FOLDER and 18 GB of memory: run one at a
time.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np
import nibabel as nib


def make_phantom(path, n):
    data = np.empty((n, n, n), dtype=np.uint8)  # x, y, z as nibabel indexes it
    rng = np.random.default_rng(7)
    c = (n - 1) / 2.0
    xy = (np.arange(n)[:, None] - c) ** 2 + (np.arange(n)[None, :] - c) ** 2
    for z in range(n):
        r2 = xy + (z - c) ** 2
        slab = np.where(r2 < (0.45 * n) ** 2, 90, 10) + np.where(r2 < (0.25 * n) ** 2, 80, 0)
        data[:, :, z] = slab + rng.integers(0, 12, size=(n, n))
    nib.Nifti1Image(data, np.eye(4)).to_filename(path)


def run(cmd, env=None):
    """Runs cmd; returns (seconds, peak resident GB, stdout, stderr, status)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    out, err = proc.communicate()
    seconds = time.monotonic() - start
    # communicate() has reaped the child; its peak comes from the children's totals, which
    # hold only this one when each run is measured before the next starts.
    import resource
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024 / 1e9
    return seconds, peak, out, err, proc.returncode


def mem_available_gb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024 / 1e9
    return float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("benchmarks")
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--folder", default="/tmp/carvell-gigavoxel")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()

    os.makedirs(a.folder, exist_ok=True)
    volume = os.path.join(a.folder, "giga.nii")
    saved = os.path.join(a.folder, "giga-seg.vtk")
    try:
        if not os.path.exists(volume):
            t = time.monotonic()
            make_phantom(volume, a.size)
            print("phantom %d^3 uint8 written in %.1f s (%.2f GB)" % (a.size, time.monotonic() - t,
                                                                     os.path.getsize(volume) / 1e9))
        with open(volume, "rb") as f:  # into the page cache, for both readers alike
            while f.read(1 << 26):
                pass
        print("machine: load %.2f %.2f %.2f, %d cores, %.1f GB available" %
              (*os.getloadavg(), os.cpu_count(), mem_available_gb()))

        nibabel = [sys.executable, "-c",
                   "import sys, time, numpy as np, nibabel as nib\n"
                   "t = time.monotonic()\n"
                   "v = np.asarray(nib.load(sys.argv[1]).dataobj, dtype=np.float32)\n"
                   "print('%.3f %d' % (time.monotonic() - t, v.size))\n", volume]
        secs, peak, out, err, rc = run(nibabel)
        if rc != 0:
            sys.exit("nibabel failed: " + err)
        nib_load = float(out.split()[0])
        print("nibabel load as float32   %8.3f s   peak %.2f GB" % (nib_load, peak))

        env = dict(os.environ, CARVELL_GIGAVOXEL=volume, CARVELL_GIGAVOXEL_OUT=saved)
        secs, peak, out, err, rc = run([a.benchmarks, "--benchmark_filter=^Gigavoxel/",
                                        "--benchmark_format=json"], env=env)
        sys.stdout.write(err)
        if rc != 0:
            sys.exit("the benchmark failed (status %d)" % rc)
        result = json.loads(out)["benchmarks"][0]
        if result.get("error_occurred"):
            sys.exit("the benchmark failed: " + result.get("error_message", ""))
        print("Carvell peak %.2f GB; load %.3f s = %.2f x nibabel's; %d voxels segmented; history %.1f MB" %
              (peak, result["load_s"], result["load_s"] / nib_load, result["segmented_voxels"],
               result["history_MB"]))
        if os.path.exists(saved):
            print("saved segmentation: %.2f GB" % (os.path.getsize(saved) / 1e9))
        print("machine after: load %.2f %.2f %.2f" % os.getloadavg())
    finally:
        if not a.keep:
            shutil.rmtree(a.folder, ignore_errors=True)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    main()
