#!/usr/bin/python3
"""Export speed side by side with nibabel, in one run, on mricron's 301 x 370 x 316 brain.

  export_vs_nibabel.py PATH/TO/carvell-cli [REPEATS]

For each output, the whole job from files to file: carvell-cli export (reads the volume and
the segmentation, writes the export) against nibabel doing the same (loads both, clamps,
thresholds for a label map, saves with the volume's affine and header). Prints the median
wall time of each. Nothing is asserted: the figures are for reading.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

SOURCE = "/usr/share/mricron/templates/ch2better.nii.gz"


def nibabel_export(seg_path, out, probability):
    src = nib.load(SOURCE)
    seg = np.asanyarray(nib.load(seg_path).dataobj).astype(np.float32)
    seg = np.clip(np.nan_to_num(seg, nan=0.0), 0, 1)
    data = seg if probability else (seg > 0.5).astype(np.uint8)
    header = src.header.copy()
    header.set_data_dtype(data.dtype)
    nib.save(nib.Nifti1Image(data, src.affine, header), out)


def median_time(job, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        job()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cli = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    shape = nib.load(SOURCE).shape
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as tmp:
        # A soft blob: mostly 0, a sphere of values rising to 1, as a painted segmentation is.
        z, y, x = np.ogrid[:shape[0], :shape[1], :shape[2]]
        r = np.sqrt((z - shape[0] / 2) ** 2 + (y - shape[1] / 2) ** 2 + (x - shape[2] / 2) ** 2)
        seg = np.clip((80 - r) / 10, 0, 1).astype(np.float32) + rng.random(shape, np.float32) * 1e-3
        seg_path = os.path.join(tmp, "seg.nii")
        nib.save(nib.Nifti1Image(seg, np.eye(4)), seg_path)
        print("%s, %d voxels, median of %d" % (os.path.basename(SOURCE), int(np.prod(shape)), repeats))
        for name, probability in (("label.nii.gz", False), ("probability.nii.gz", True), ("label.nii", False),
                                  ("probability.nii", True)):
            out = os.path.join(tmp, name)
            args = [cli, "export", seg_path, "--like", SOURCE, out] + (["--probability"] if probability else [])
            ours = median_time(lambda: subprocess.run(args, check=True), repeats)
            size_ours = os.path.getsize(out)
            theirs = median_time(lambda: nibabel_export(seg_path, out, probability), repeats)
            print("%-20s carvell-cli %6.2f s (%6.1f MB)   nibabel %6.2f s (%6.1f MB)"
                  % (name, ours, size_ours / 1e6, theirs, os.path.getsize(out) / 1e6))


if __name__ == "__main__":
    main()
