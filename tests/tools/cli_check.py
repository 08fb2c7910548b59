#!/usr/bin/python3
"""carvell-cli from outside, against pydicom as the independent reader.

  cli_check.py PATH/TO/carvell-cli

Lists pydicom's dicomdirtests series and compares every one that loads (dims, spacing, origin,
direction, range and every voxel through --raw) with pydicom's files stacked along the slice
normal; checks that the others fail with a reason; the same for single files; and the exit
status and error output of failures. Exit status 0 when all match; skips (status 0 with a
message) when pydicom or numpy is missing.
"""
import os
import subprocess
import sys
import tempfile
import unittest
import warnings

try:
    import numpy as np
    import pydicom
except ImportError:
    print("pydicom or numpy is missing: skipped")
    sys.exit(0)

CLI = None
SAMPLES = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
DIRTESTS = os.path.join(SAMPLES, "dicomdirtests")


def run(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True)


def parse_info(text):
    info = {}
    for line in text.splitlines():
        key, *values = line.split()
        info[key] = values
    return info


def image_files(folder):
    found = []
    for base, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(base, n)
            try:
                ds = pydicom.dcmread(path)
            except Exception:
                continue
            if "PixelData" in ds:
                found.append((path, ds))
    return found


def stacked(datasets):
    """pydicom's reading of a series: sorted along the normal, stacked [x, y, z]."""
    iop = np.array(datasets[0].ImageOrientationPatient, float)
    normal = np.cross(iop[:3], iop[3:])
    datasets = sorted(datasets, key=lambda d: float(np.dot(np.array(d.ImagePositionPatient, float), normal)))
    volume = np.stack([d.pixel_array for d in datasets])  # [z, row, column]
    positions = [float(np.dot(np.array(d.ImagePositionPatient, float), normal)) for d in datasets]
    return datasets, np.transpose(volume, (2, 1, 0)), positions, np.concatenate([iop, normal])


class CliAgainstPydicom(unittest.TestCase):
    def check_geometry(self, info, first, direction, dz):
        ps = [float(v) for v in first.PixelSpacing]
        self.assertEqual([float(v) for v in info["spacing"][:2]], [ps[1], ps[0]])
        self.assertAlmostEqual(float(info["spacing"][2]), dz, places=6)
        # Printed to round-trip: the file's own decimal values come back exactly.
        self.assertEqual([float(v) for v in info["origin"]], [float(v) for v in first.ImagePositionPatient])
        np.testing.assert_allclose([float(v) for v in info["direction"]], direction, atol=1e-6)

    def test_series_listing_matches_pydicom_grouping(self):
        out = run("series", DIRTESTS)
        self.assertEqual(out.returncode, 0, out.stderr)
        listed = {}
        for line in out.stdout.splitlines():
            index, uid, description, modality, size, files = line.split("\t")
            listed[uid] = (int(index), description, modality, size, int(files))
        groups = {}
        for path, ds in image_files(DIRTESTS):
            groups.setdefault(ds.SeriesInstanceUID, []).append(ds)
        self.assertEqual(set(listed), set(groups))
        for uid, datasets in groups.items():
            index, description, modality, size, files = listed[uid]
            self.assertEqual(files, len(datasets))
            self.assertEqual(modality, datasets[0].Modality)
            self.assertEqual(description, str(datasets[0].get("SeriesDescription", "")).strip())
            self.assertTrue(size.startswith("%dx%dx" % (datasets[0].Columns, datasets[0].Rows)), size)
        # Largest first.
        counts = [int(v[3].split("x")[2]) for v in sorted(listed.values())]
        self.assertEqual(counts, sorted(counts, reverse=True))

    def test_every_listed_series_loads_as_pydicom_reads_it_or_fails_with_a_reason(self):
        out = run("series", DIRTESTS)
        groups = {}
        for path, ds in image_files(DIRTESTS):
            groups.setdefault(ds.SeriesInstanceUID, []).append(ds)
        loaded = 0
        with tempfile.TemporaryDirectory() as tmp:
            for line in out.stdout.splitlines():
                index, uid = line.split("\t")[:2]
                raw = os.path.join(tmp, index + ".f32")
                result = run("info", DIRTESTS, "--series", index, "--raw", raw)
                datasets = groups[uid]
                with self.subTest(series=index, uid=uid):
                    if result.returncode != 0:
                        self.assertEqual(result.returncode, 1)
                        lines = result.stderr.splitlines()
                        self.assertEqual(lines[0], "Could not load volume.")
                        self.assertTrue(lines[1].endswith("."), lines)
                        continue
                    loaded += 1
                    info = parse_info(result.stdout)
                    if "ImagePositionPatient" in datasets[0]:
                        datasets, volume, positions, direction = stacked(datasets)
                        dz = positions[1] - positions[0] if len(positions) > 1 else 1.0
                        self.check_geometry(info, datasets[0], direction, dz)
                    else:
                        volume = np.transpose(datasets[0].pixel_array[np.newaxis], (2, 1, 0))
                    self.assertEqual([int(v) for v in info["dims"]], list(volume.shape))
                    self.assertEqual(info["type"], ["INT16" if volume.dtype == np.int16 else "UINT16"])
                    self.assertEqual([float(v) for v in info["range"]], [float(volume.min()), float(volume.max())])
                    written = np.fromfile(raw, "<f4")
                    np.testing.assert_array_equal(written, volume.astype(np.float32).ravel(order="F"))
        self.assertGreaterEqual(loaded, 8)  # the CT stack, the one-slice series

    def test_single_files_match_pydicom(self):
        for name, dz in (("CT_small.dcm", 1.0), ("MR_small.dcm", 1.0), ("rtdose.dcm", 5.0)):
            with self.subTest(file=name):
                path = os.path.join(SAMPLES, name)
                result = run("info", path)
                self.assertEqual(result.returncode, 0, result.stderr)
                info = parse_info(result.stdout)
                ds = pydicom.dcmread(path)
                frames = int(ds.get("NumberOfFrames", 1) or 1)
                self.assertEqual([int(v) for v in info["dims"]], [ds.Columns, ds.Rows, frames])
                iop = np.array(ds.ImageOrientationPatient, float)
                self.check_geometry(info, ds, np.concatenate([iop, np.cross(iop[:3], iop[3:])]), dz)

    def test_failures_exit_1_with_the_reason(self):
        cases = (
            (["info", "/nonexistent/volume.dcm"], "The file /nonexistent/volume.dcm does not exist."),
            (["info", os.path.join(SAMPLES, "SC_rgb_rle.dcm")], "3 samples per pixel (colour) are not supported."),
            (["info", os.path.join(DIRTESTS, "98892003", "MR700")], "The series has slices of different orientations."),
        )
        for args, reason in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "Could not load volume.\n" + reason + "\n")
        for args in ([], ["frobnicate"], ["info"], ["info", DIRTESTS, "--series", "99"], ["info", DIRTESTS, "--bogus", "1"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn("usage", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_help_asked_for_is_the_answer_on_standard_output(self):
        whole = run("--help")
        for args in (["--help"], ["-h"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, "")
                self.assertEqual(result.stdout, whole.stdout)
        for command in ("info", "series", "convert", "export", "stats"):
            self.assertIn("  carvell-cli " + command + " ", whole.stdout)
        # The same text an error explains itself with.
        self.assertEqual(run().stderr, whole.stdout)
        for args in (["stats", "--help"], ["info", "-h"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, "")
                self.assertTrue(result.stdout.startswith("usage: carvell-cli " + args[0] + " "), result.stdout)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CLI = sys.argv.pop(1)
    warnings.simplefilter("ignore")  # pydicom's notes on its own odd test files
    if not os.path.isdir(DIRTESTS):
        print("pydicom's test files are missing: skipped")
        sys.exit(0)
    unittest.main(verbosity=1)
