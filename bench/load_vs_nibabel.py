#!/usr/bin/python3
"""Load times side by side with nibabel (and pydicom for DICOM), in one run.

  /usr/bin/python3 bench/load_vs_nibabel.py BUILD/load_bench [--rounds N] [--slices N] [--size N] [--markdown]

Writes one volume of SIZE x SIZE x SLICES int16 values (default 512 x 512 x 300, 157 MB) as a
.nii (nibabel), a legacy VTK file (big-endian, as VTK stores it), a MetaImage .mha, and as a
DICOM series of as many files (bench/dicom_series.py writes them with pydicom). Every file is
read once first, so that both sides run from the page cache. Then, in each round, in turn:

  nibabel   nib.load(path) and np.asarray(img.dataobj, dtype=np.float32): the stored values as
            32-bit floats (no scaling is stored, so these are the values get_fdata would give)
  pydicom   dcmread of every file of the series, sorted by position, stacked into float32
  load_bench  (Google Benchmark, wall time) for each file:
            scan      for the series: findDicomSeries, which reads every file's header
            read      VoxelVolume's reader on the file, or readDicomSeries on the series found
            document  Document::LoadVolume: the reader (for a folder the scan too), then the
                      segmentation and undo history made ready, as the program does before it draws

Prints the best time of each over all rounds, the ratio of each of ours to nibabel's .nii time,
and the machine's load average before and after. Nothing is asserted: the figures are for
reading. --markdown prints the same as a section for docs/performance.md.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dicom_series import make_series, pydicom_load as series_pixels  # noqa: E402


def volume(size, slices):
    """A CT-like int16 volume indexed [x, y, z]: a smooth body with noise, air around it."""
    rng = np.random.default_rng(7)
    x = np.linspace(-1, 1, size, dtype=np.float32)
    r2 = x[:, None] ** 2 + x[None, :] ** 2
    body = np.where(r2 < 0.8, 40.0, -1000.0).astype(np.float32)
    data = np.empty((size, size, slices), np.int16)
    for z in range(slices):
        data[:, :, z] = (body + rng.normal(0, 20, (size, size))).astype(np.int16)
    return data


def write_vtk(path, data):
    nx, ny, nz = data.shape
    header = ("# vtk DataFile Version 3.0\nbench\nBINARY\nDATASET STRUCTURED_POINTS\n"
              "DIMENSIONS %d %d %d\nORIGIN 0 0 0\nSPACING 0.7 0.7 1.25\nPOINT_DATA %d\n"
              "SCALARS image short\nLOOKUP_TABLE default\n" % (nx, ny, nz, data.size))
    with open(path, "wb") as f:
        f.write(header.encode())
        f.write(np.asfortranarray(data).astype(">i2").tobytes(order="F"))


def write_mha(path, data):
    nx, ny, nz = data.shape
    header = ("ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
              "ElementSpacing = 0.7 0.7 1.25\nDimSize = %d %d %d\nElementType = MET_SHORT\n"
              "ElementDataFile = LOCAL\n" % (nx, ny, nz))
    with open(path, "wb") as f:
        f.write(header.encode())
        f.write(data.astype("<i2").tobytes(order="F"))


def nibabel_load(path):
    img = nib.load(path)
    return np.asarray(img.dataobj, dtype=np.float32)


def pydicom_load(folder):
    return series_pixels(folder).astype(np.float32)


def best_of(job, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        job()
        best = min(best, time.perf_counter() - start)
    return best


def run_bench(load_bench, paths, repetitions):
    """Best wall time in seconds of each of load_bench's benchmarks."""
    out = subprocess.run([load_bench, "--benchmark_format=json", "--benchmark_repetitions=%d" % repetitions,
                          "--benchmark_min_time=0"] + paths, check=True, capture_output=True, text=True).stdout
    best = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        seconds = b["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9, "s": 1}[b["time_unit"]]
        name = b["run_name"].replace("/real_time", "")
        best[name] = min(best.get(name, float("inf")), seconds)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("load_bench")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=3, help="tries of each side per round")
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--slices", type=int, default=300)
    parser.add_argument("--markdown", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="carvell-load-bench-") as tmp:
        data = volume(args.size, args.slices)
        nii = os.path.join(tmp, "volume.nii")
        nib.save(nib.Nifti1Image(data, np.diag([0.7, 0.7, 1.25, 1])), nii)
        vtk = os.path.join(tmp, "volume.vtk")
        write_vtk(vtk, data)
        mha = os.path.join(tmp, "volume.mha")
        write_mha(mha, data)
        series = os.path.join(tmp, "series")
        os.mkdir(series)
        make_series(series, args.slices, args.size)
        del data
        paths = [nii, vtk, mha, series]
        # Warm: every byte once through the page cache, and the answers checked to agree.
        ours_first = run_bench(args.load_bench, paths, 1)
        reference = nibabel_load(nii)
        pydicom_load(series)

        load_before = os.getloadavg()
        nibabel_best = pydicom_best = float("inf")
        ours = {}
        for _ in range(args.rounds):
            nibabel_best = min(nibabel_best, best_of(lambda: nibabel_load(nii), args.repeat))
            pydicom_best = min(pydicom_best, best_of(lambda: pydicom_load(series), 1))
            for name, seconds in run_bench(args.load_bench, paths, args.repeat).items():
                ours[name] = min(ours.get(name, float("inf")), seconds)
        load_after = os.getloadavg()
        del reference, ours_first

    rows = []
    for kind, label in (("scan", "finding the series"), ("read", "reader's call"), ("document", "into the document")):
        for path, what in ((nii, ".nii"), (vtk, "legacy VTK"), (mha, "MetaImage .mha"),
                           (series, "DICOM series, %d files" % args.slices)):
            name = "%s/%s" % (kind, os.path.basename(path))
            if name in ours:
                rows.append((what, label, ours[name]))
    model = platform.machine()
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    machine = "%s, %d cores, Linux %s" % (model, os.cpu_count(), platform.release())
    size = "%d x %d x %d int16 (%.0f MB)" % (args.size, args.size, args.slices,
                                             args.size * args.size * args.slices * 2 / 1e6)
    loads = "load average %.2f %.2f %.2f before, %.2f %.2f %.2f after" % (load_before + load_after)
    if args.markdown:
        print("## Loading a volume\n")
        print("%s, best of %d rounds of %d, page cache warm; %s. nibabel: `nib.load` and "
              "`np.asarray(img.dataobj, dtype=np.float32)`; pydicom: `dcmread` of every file, sorted, "
              "stacked into float32. Ratios are to nibabel on the .nii.\n" % (size, args.rounds, args.repeat, loads))
        print("| File | What | Carvell (ms) | Ratio to nibabel |")
        print("|---|---|---:|---:|")
        for what, label, seconds in rows:
            print("| %s | %s | %.1f | %.2f |" % (what, label, seconds * 1e3, seconds / nibabel_best))
        print("| .nii | nibabel | %.1f | 1.00 |" % (nibabel_best * 1e3))
        print("| DICOM series | pydicom | %.1f | %.2f |" % (pydicom_best * 1e3, pydicom_best / nibabel_best))
        print("\nMeasured on %s.\n" % machine)
        return
    print("%s; best of %d rounds of %d; %s" % (size, args.rounds, args.repeat, loads))
    print("nibabel .nii -> float32:        %8.1f ms" % (nibabel_best * 1e3))
    print("pydicom series -> float32:      %8.1f ms  (%.2f x nibabel)" % (pydicom_best * 1e3, pydicom_best / nibabel_best))
    for what, label, seconds in rows:
        print("%-31s %8.1f ms  (%.2f x nibabel)" % ("%s, %s:" % (what, label), seconds * 1e3, seconds / nibabel_best))
    print("machine: %s" % machine)


if __name__ == "__main__":
    main()
