#!/usr/bin/python3
"""carvell-cli interpolate from outside, against known truths and a scipy baseline.

  interpolate_check.py PATH/TO/carvell-cli

Known truths: regions of mricron's AAL atlas (hippocampus, caudate, cerebellum) and synthetic
shapes drawn here with numpy (a sphere, a tilted ellipsoid, a torus, a Y-shaped branching tube,
two blobs that merge). Every fifth slice of a truth is kept, carvell-cli fills the slices between,
and nibabel reads the result back. The Dice coefficient of the filled slices against the truth is
set beside the baseline of interpolating each key slice's signed distance map (scipy's exact
Euclidean distance transform) linearly between neighbouring keys, with no pairing of regions.
Exit status 0 when all hold; skips (status 0 with a message) when nibabel, numpy, scipy or the
atlas is missing.
"""
import os
import subprocess
import sys
import tempfile
import unittest

try:
    import nibabel as nib
    import numpy as np
    from scipy import ndimage
except ImportError:
    print("nibabel, numpy or scipy is missing: skipped")
    sys.exit(0)

CLI = None
ATLAS = "/usr/share/mricron/templates/aal.nii.gz"
ATLAS_NAMES = "/usr/share/mricron/templates/aal.nii.txt"
REGIONS = ["Hippocampus_L", "Hippocampus_R", "Caudate_L", "Cerebelum_Crus1_L", "Cerebelum_4_5_L"]
EVERY = 5
AXES = "xyz"


def run(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True)


def keep_every_fifth(truth, axis):
    keys = np.zeros_like(truth)
    index = [slice(None)] * 3
    index[axis] = slice(0, None, EVERY)
    keys[tuple(index)] = truth[tuple(index)]
    return keys


def key_slices(mask, axis):
    other = tuple(a for a in range(3) if a != axis)
    return np.flatnonzero(mask.any(axis=other))


def filled_slices(keys, axis):
    """The slices between the first and the last key that hold no voxel of the label."""
    k = key_slices(keys, axis)
    return [s for s in range(k[0] + 1, k[-1]) if s not in set(k)]


def dice(result, truth, keys, axis):
    both = total = 0
    for s in filled_slices(keys, axis):
        a = np.take(result, s, axis=axis)
        b = np.take(truth, s, axis=axis)
        both += np.count_nonzero(a & b)
        total += np.count_nonzero(a) + np.count_nonzero(b)
    return 2.0 * both / total


def scipy_sdf_fill(keys, axis, sampling):
    """The baseline: each key slice's signed distance (negative inside), blended linearly."""
    out = keys.copy()
    k = key_slices(keys, axis)
    plane = tuple(sampling[a] for a in range(3) if a != axis)

    def sdf(s):
        m = np.take(keys, s, axis=axis)
        return ndimage.distance_transform_edt(~m, sampling=plane) - ndimage.distance_transform_edt(m, sampling=plane)

    for a, b in zip(k[:-1], k[1:]):
        if b - a < 2:
            continue
        da, db = sdf(a), sdf(b)
        for s in range(a + 1, b):
            t = (s - a) / (b - a)
            index = [slice(None)] * 3
            index[axis] = s
            out[tuple(index)] = (1 - t) * da + t * db < 0
    return out


def write(array, affine, path, dtype):
    img = nib.Nifti1Image(array.astype(dtype), affine)
    img.header.set_sform(affine, 1)
    img.header.set_qform(affine, 1)
    nib.save(img, path)


def carvell_fill(keys, like, affine, axis, tmp, name, dtype=np.float32):
    """carvell-cli's fill of `keys` (written as float32 probabilities, or as a uint8 label map),
    read back by nibabel: (values, image)."""
    seg = os.path.join(tmp, name + "-keys.nii.gz")
    out = os.path.join(tmp, name + "-filled.nii.gz")
    write(keys, affine, seg, dtype)
    result = run("interpolate", seg, "--like", like, out, "--axis", AXES[axis])
    assert result.returncode == 0, result.stderr
    img = nib.load(out)
    return np.asarray(img.dataobj), img


def atlas_labels():
    labels = {}
    with open(ATLAS_NAMES) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2:
                labels[parts[1]] = int(parts[0])
    return labels


# ---- synthetic shapes, the same as the unit tests' (u, v across the slice, w along z) ----

def segment_distance(p, a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    d = b - a
    t = np.clip(np.tensordot(p - a[:, None, None, None], d, axes=(0, 0)) / d.dot(d), 0, 1)
    return np.linalg.norm(p - a[:, None, None, None] - t[None] * d[:, None, None, None], axis=0)


def rotate(x, y, z, a, b):
    x1, z1 = np.cos(a) * x + np.sin(a) * z, -np.sin(a) * x + np.cos(a) * z
    return np.cos(b) * x1 - np.sin(b) * y, np.sin(b) * x1 + np.cos(b) * y, z1


def synthetic_shapes():
    u, v, w = np.meshgrid(np.arange(80.0), np.arange(72.0), np.arange(61.0), indexing="ij")
    p = np.stack([u, v, w])
    x, y, z = rotate(u - 40, v - 36, w - 30, 0.6, 0.35)
    tx, ty, tz = rotate(u - 40, v - 36, w - 30, 1.0, 0.3)
    return {
        "sphere": np.sqrt((u - 40) ** 2 + (v - 36) ** 2 + (w - 30) ** 2) < 24,
        "tilted ellipsoid": (x / 30) ** 2 + (y / 14) ** 2 + (z / 12) ** 2 < 1,
        "torus": np.hypot(np.hypot(tx, ty) - 19, tz) < 8,
        "Y-shaped branching tube": (segment_distance(p, (40, 36, 3), (40, 36, 28)) < 7)
        | (segment_distance(p, (40, 36, 28), (20, 28, 57)) < 7) | (segment_distance(p, (40, 36, 28), (60, 44, 57)) < 7),
        "two blobs that merge": (segment_distance(p, (20, 30, 8), (38, 36, 40)) < 10)
        | (segment_distance(p, (60, 42, 8), (42, 36, 40)) < 10),
    }


class Interpolate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        img = nib.load(ATLAS)
        cls.atlas = np.asarray(img.dataobj)
        cls.affine = img.affine
        cls.zooms = img.header.get_zooms()[:3]
        cls.labels = atlas_labels()
        cls.figures = []

    @classmethod
    def tearDownClass(cls):
        print("\nDice of the filled slices (every %dth slice kept):" % EVERY)
        print("  %-34s %-5s %10s %10s" % ("truth", "axis", "carvell", "scipy SDF"))
        for name, axis, ours, baseline in cls.figures:
            print("  %-34s %-5s %10.4f %10.4f" % (name, AXES[axis], ours, baseline))
        cls.tmp.cleanup()

    def compare(self, name, truth, like, affine, axis, sampling, minimum):
        keys = keep_every_fifth(truth, axis)
        values, img = carvell_fill(keys, like, affine, axis, self.tmp.name, name.replace(" ", "_") + AXES[axis])
        ours = dice(values > 0.5, truth, keys, axis)
        baseline = dice(scipy_sdf_fill(keys, axis, sampling), truth, keys, axis)
        self.figures.append((name, axis, ours, baseline))
        self.assertGreaterEqual(ours, baseline, name)
        self.assertGreaterEqual(ours, minimum, name)
        return keys, values, img

    def test_atlas_regions_fill_at_least_as_well_as_scipy_sdf(self):
        for region in REGIONS:
            with self.subTest(region):
                truth = self.atlas == self.labels[region]
                for axis in ([0, 1, 2] if region == "Hippocampus_L" else [2]):
                    self.compare("AAL " + region, truth, ATLAS, self.affine, axis, self.zooms,
                                 0.85 if region == "Hippocampus_L" and axis == 2 else 0.0)

    def test_synthetic_shapes_fill_above_nine_tenths_along_every_axis(self):
        like = os.path.join(self.tmp.name, "grey.nii")
        shapes = synthetic_shapes()
        write(np.zeros(next(iter(shapes.values())).shape), np.eye(4), like, np.float32)
        for name, truth in shapes.items():
            for axis in range(3):
                with self.subTest(name, axis=AXES[axis]):
                    self.compare(name, truth, like, np.eye(4), axis, (1, 1, 1), 0.9)

    def test_keys_and_outer_slices_stay_and_filled_edges_are_soft(self):
        truth = self.atlas == self.labels["Caudate_L"]
        keys = keep_every_fifth(truth, 2)
        values, img = carvell_fill(keys, ATLAS, self.affine, 2, self.tmp.name, "caudate-soft")
        self.assertEqual(values.dtype, np.float32)
        np.testing.assert_allclose(img.affine, self.affine, atol=1e-5)
        k = key_slices(keys, 2)
        filled = filled_slices(keys, 2)
        outside = [s for s in range(keys.shape[2]) if s < k[0] or s > k[-1]]
        np.testing.assert_array_equal(values[:, :, k], keys[:, :, k].astype(np.float32))
        np.testing.assert_array_equal(values[:, :, outside], 0)
        soft = values[:, :, filled]
        self.assertTrue(((soft > 0) & (soft < 1)).any(), "no soft values on the filled edges")
        # A ramp one unit of the blended distance wide: the soft voxels lie at the filled
        # shape's edge (wider only where the blend is shallow, at thin parts and branch ends).
        near = far = 0
        for s in range(soft.shape[2]):
            inside = soft[:, :, s] > 0.5
            edge = inside ^ ndimage.binary_erosion(inside, border_value=1)
            if not edge.any():
                continue
            away = ndimage.distance_transform_edt(~edge)[(soft[:, :, s] > 0) & (soft[:, :, s] < 1)]
            near += np.count_nonzero(away <= 1.5)
            far += np.count_nonzero(away > 5)
        self.assertGreater(near, 0)
        self.assertEqual(far, 0, "soft values away from the edge")
        self.assertGreaterEqual(near / np.count_nonzero((soft > 0) & (soft < 1)), 0.98)

    def test_a_label_map_fills_the_same_shape_and_stays_a_label_map(self):
        truth = self.atlas == self.labels["Hippocampus_L"]
        keys = keep_every_fifth(truth, 2)
        soft, _ = carvell_fill(keys, ATLAS, self.affine, 2, self.tmp.name, "hippo-soft")
        label, _ = carvell_fill(keys, ATLAS, self.affine, 2, self.tmp.name, "hippo-label", np.uint8)
        self.assertEqual(label.dtype, np.uint8)
        np.testing.assert_array_equal(label, (soft > 0.5).astype(np.uint8))
        # Voxels of another value are not the label.
        other = keys.astype(np.uint8) * 2
        values, _ = carvell_fill(other, ATLAS, self.affine, 2, self.tmp.name, "hippo-two", np.uint8)
        self.assertFalse(values.any())

    def test_refusals_say_why(self):
        seg = os.path.join(self.tmp.name, "refuse.nii.gz")
        write(keep_every_fifth(self.atlas == 37, 2), self.affine, seg, np.float32)
        out = os.path.join(self.tmp.name, "refused.nii.gz")
        rows = [
            (["--label", "2"], "one label, 1"),
            (["--axis", "w"], "--axis takes x, y or z"),
            (["--label", "one"], "whole number"),
        ]
        for extra, reason in rows:
            with self.subTest(extra):
                result = run("interpolate", seg, "--like", ATLAS, out, *extra)
                self.assertEqual(result.returncode, 1)
                self.assertIn(reason, result.stderr)
                self.assertFalse(os.path.exists(out))
        result = run("interpolate", seg, out)
        self.assertIn("needs --like", result.stderr)
        result = run("interpolate", seg, "--like", ATLAS, os.path.join(self.tmp.name, "out.vtk"))
        self.assertIn(".nii, .nii.gz or .nrrd", result.stderr)
        small = os.path.join(self.tmp.name, "small.nii")
        write(np.zeros((4, 4, 4)), np.eye(4), small, np.float32)
        result = run("interpolate", small, "--like", ATLAS, out)
        self.assertIn("differ from the volume's", result.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    CLI = os.path.abspath(sys.argv.pop(1))
    if not os.path.exists(ATLAS):
        print("mricron's atlas is missing: skipped")
        sys.exit(0)
    unittest.main(verbosity=2)
