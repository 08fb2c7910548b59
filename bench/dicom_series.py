#!/usr/bin/python3
"""Times loading a DICOM series: pydicom plus numpy against carvell-cli, in one run.

  /usr/bin/python3 bench/dicom_series.py [path/to/carvell-cli] [--slices N] [--size N] [--repeat N]

Writes a series of N slices of SIZE x SIZE int16 (default 300 of 512 x 512) with pydicom into a
temporary folder under random names, then alternates: pydicom reads every file, orders the
slices by their position along the slice normal and stacks them with numpy; `carvell-cli info
FOLDER` finds, orders and loads the same series (and prints its range, one more pass over the
volume). The files are read once first so that both run from the page cache. Prints the best
and the median time of each and the ratio of the medians.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid


def make_series(folder, slices, size):
    rng = np.random.default_rng(1)
    uid = generate_uid()
    names = ["%08x" % random.Random(i).getrandbits(32) for i in range(slices)]
    base = rng.integers(-1024, 2000, size=(size, size)).astype(np.int16)
    for z in range(slices):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        path = os.path.join(folder, names[z])
        ds = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
        ds.is_little_endian, ds.is_implicit_VR = True, False
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.SeriesInstanceUID = uid
        ds.Modality = "CT"
        ds.InstanceNumber = z + 1
        ds.ImagePositionPatient = [-250, -250, "%.6g" % (-z * 0.625)]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing = [0.9765625, 0.9765625]
        ds.Rows = ds.Columns = size
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = ds.BitsStored = 16
        ds.HighBit = 15
        ds.PixelRepresentation = 1
        ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
        ds.PixelData = np.roll(base, z, axis=1).tobytes()
        ds.save_as(path, write_like_original=False)


def pydicom_load(folder):
    datasets = [pydicom.dcmread(os.path.join(folder, f)) for f in os.listdir(folder)]
    iop = np.array(datasets[0].ImageOrientationPatient, float)
    normal = np.cross(iop[:3], iop[3:])
    datasets.sort(key=lambda d: float(np.dot(np.array(d.ImagePositionPatient, float), normal)))
    return np.stack([d.pixel_array for d in datasets])


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("cli", nargs="?", default=os.path.join(here, "..", "build", "carvell-cli"))
    parser.add_argument("--slices", type=int, default=300)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if not os.access(args.cli, os.X_OK):
        sys.exit("carvell-cli not found at %s (build the carvell-cli target)" % args.cli)

    folder = tempfile.mkdtemp(prefix="carvell-bench-series-")
    try:
        make_series(folder, args.slices, args.size)
        reference = pydicom_load(folder)  # also warms the page cache
        command = [args.cli, "info", folder]

        def run_cli():
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit("carvell-cli failed: " + done.stderr)
            return done.stdout

        out = run_cli()
        dims = next(line for line in out.splitlines() if line.startswith("dims")).split()[1:]
        if [int(d) for d in dims] != [args.size, args.size, args.slices]:
            sys.exit("carvell-cli read dims %s" % dims)
        times = {"pydicom+numpy": [], "carvell-cli": []}
        for _ in range(args.repeat):  # alternated, so that both see the same machine load
            t, volume = timed(lambda: pydicom_load(folder))
            assert volume.shape == reference.shape
            times["pydicom+numpy"].append(t)
            t, _ = timed(run_cli)
            times["carvell-cli"].append(t)
        print("series: %d slices of %d x %d int16, %d runs each" % (args.slices, args.size, args.size, args.repeat))
        for name, values in times.items():
            print("%-14s best %.3f s  median %.3f s" % (name, min(values), statistics.median(values)))
        ratio = statistics.median(times["carvell-cli"]) / statistics.median(times["pydicom+numpy"])
        print("ratio carvell-cli / pydicom+numpy (medians): %.2f" % ratio)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
