#!/usr/bin/python3
"""carvell-cli mesh from outside, read back by VTK's own STL, PLY and OBJ readers.

  mesh_check.py PATH/TO/carvell-cli

Synthetic soft labels drawn here with numpy (a sphere and a tilted ellipsoid on grids with
anisotropic spacing and tilted axes, written by nibabel with the affine in RAS) and the real
k-means label map of ITK's examples (six labels, permuted axes, 2 x 2 x 3 mm). Each mesh must be
closed and manifold as VTK sees it (vtkFeatureEdges), enclose the soft-weighted volume within 2 %
(vtkMassProperties), and lie where the label lies in the patient's LPS coordinates. Exit status 0
when all hold; skips (status 0 with a message) when nibabel, numpy, scipy or vtk is missing.
"""
import os
import subprocess
import sys
import tempfile
import unittest

try:
    import nibabel as nib
    import numpy as np
    from scipy import spatial
    import vtk
except ImportError:
    print("nibabel, numpy, scipy or vtk is missing: skipped")
    sys.exit(0)

CLI = None
KMEANS = "/usr/share/doc/insighttoolkit5-examples/examples/Data/KmeansTest_T1KmeansPrelimSegmentation.nii.gz"
RAS_TO_LPS = np.diag([-1.0, -1.0, 1.0])


def run(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True)


def rotation(ax, ay, az):
    cx, sx, cy, sy, cz, sz = np.cos(ax), np.sin(ax), np.cos(ay), np.sin(ay), np.cos(az), np.sin(az)
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return rz @ ry @ rx


def read_mesh(path):
    """The mesh as VTK reads it, its points merged so that shared corners are one point."""
    reader = {".stl": vtk.vtkSTLReader, ".ply": vtk.vtkPLYReader, ".obj": vtk.vtkOBJReader}[os.path.splitext(path)[1]]()
    reader.SetFileName(path)
    reader.Update()
    clean = vtk.vtkCleanPolyData()
    clean.SetInputConnection(reader.GetOutputPort())
    clean.SetTolerance(0.0)
    clean.Update()
    return clean.GetOutput()


def open_edges(poly):
    edges = vtk.vtkFeatureEdges()
    edges.SetInputData(poly)
    edges.BoundaryEdgesOn()
    edges.NonManifoldEdgesOn()
    edges.FeatureEdgesOff()
    edges.ManifoldEdgesOff()
    edges.Update()
    return edges.GetOutput().GetNumberOfCells()


def enclosed_volume(poly):
    mass = vtk.vtkMassProperties()
    mass.SetInputData(poly)
    mass.Update()
    return mass.GetVolume()


def points(poly):
    return np.array([poly.GetPoint(i) for i in range(poly.GetNumberOfPoints())])


class Ellipsoids(unittest.TestCase):
    CASES = [
        # name, dims, spacing, axes rotation, semi-axes (mm), shape rotation
        ("sphere", (50, 44, 30), (0.7, 0.9, 1.6), (0.3, -0.2, 0.5), (13, 13, 13), (0, 0, 0)),
        ("tilted ellipsoid", (60, 48, 34), (0.6, 0.8, 1.4), (-0.25, 0.4, 0.15), (16, 11, 8), (0.6, 0.3, -0.4)),
    ]

    def make(self, folder, dims, spacing, axes, semi, frame):
        affine = np.eye(4)
        affine[:3, :3] = rotation(*axes) @ np.diag(spacing)
        affine[:3, 3] = (20.0, -35.0, 60.0)
        centre = affine[:3, :3] @ ((np.array(dims) - 1) / 2.0) + affine[:3, 3]
        index = np.stack(np.meshgrid(*[np.arange(n) for n in dims], indexing="ij"), axis=-1).astype(float)
        ras = index @ affine[:3, :3].T + affine[:3, 3]
        local = (ras - centre) @ rotation(*frame)
        radial = np.sqrt(((local / np.array(semi)) ** 2).sum(axis=-1))
        soft = np.clip(0.5 - (radial - 1) * np.mean(semi) / 2.0, 0, 1).astype(np.float32)
        volume = os.path.join(folder, "volume.nii.gz")
        seg = os.path.join(folder, "soft.nii.gz")
        nib.save(nib.Nifti1Image((soft * 1000).astype(np.int16), affine), volume)
        nib.save(nib.Nifti1Image(soft, affine), seg)

        def distance_bound(lps):
            """Upper bound on the distance to the true surface, through the centre's ray."""
            q = (lps @ RAS_TO_LPS - centre) @ rotation(*frame)
            r = np.sqrt(((q / np.array(semi)) ** 2).sum(axis=-1))
            return np.linalg.norm(q, axis=-1) * np.abs(1 - 1 / r)

        soft_volume = float(soft.sum()) * abs(np.linalg.det(affine[:3, :3]))
        return volume, seg, soft_volume, distance_bound, 4.0 / 3.0 * np.pi * np.prod(semi)

    def test_every_format_closed_in_place_with_its_volume(self):
        for name, dims, spacing, axes, semi, frame in self.CASES:
            with tempfile.TemporaryDirectory() as folder:
                volume, seg, soft_volume, distance_bound, analytic = self.make(folder, dims, spacing, axes, semi, frame)
                for suffix in (".stl", ".ply", ".obj"):
                    with self.subTest(shape=name, format=suffix):
                        out = os.path.join(folder, "mesh" + suffix)
                        r = run("mesh", seg, "--like", volume, out)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        poly = read_mesh(out)
                        self.assertGreater(poly.GetNumberOfCells(), 1000)
                        self.assertEqual(open_edges(poly), 0)
                        self.assertAlmostEqual(enclosed_volume(poly) / soft_volume, 1, delta=0.02)
                        self.assertAlmostEqual(enclosed_volume(poly) / analytic, 1, delta=0.02)
                        self.assertLess(distance_bound(points(poly)).max(), 0.5 * min(spacing))

    def test_smoothing_keeps_it_closed_and_its_volume(self):
        name, dims, spacing, axes, semi, frame = self.CASES[1]
        with tempfile.TemporaryDirectory() as folder:
            volume, seg, soft_volume, _, _ = self.make(folder, dims, spacing, axes, semi, frame)
            out = os.path.join(folder, "smooth.stl")
            r = run("mesh", seg, "--like", volume, out, "--smooth", "10")
            self.assertEqual(r.returncode, 0, r.stderr)
            poly = read_mesh(out)
            self.assertEqual(open_edges(poly), 0)
            self.assertAlmostEqual(enclosed_volume(poly) / soft_volume, 1, delta=0.02)

    def test_refusals_leave_no_file(self):
        name, dims, spacing, axes, semi, frame = self.CASES[0]
        with tempfile.TemporaryDirectory() as folder:
            volume, seg, _, _, _ = self.make(folder, dims, spacing, axes, semi, frame)
            other = os.path.join(folder, "other.nii")
            nib.save(nib.Nifti1Image(np.zeros((5, 6, 7), np.float32), np.eye(4)), other)
            empty = os.path.join(folder, "empty.nii")
            nib.save(nib.Nifti1Image(np.zeros(dims, np.float32), np.eye(4)), empty)
            out = os.path.join(folder, "out.stl")
            cases = [
                (["mesh", seg, "--like", volume, os.path.join(folder, "out.vtk")], "must end in .stl, .ply or .obj"),
                (["mesh", seg, out], "needs --like VOLUME"),
                (["mesh", other, "--like", volume, out], "differ from the volume's"),
                (["mesh", seg, "--like", volume, out, "--label", "2"], "--label takes 1"),
                (["mesh", seg, "--like", volume, out, "--smooth", "x"], "--smooth takes"),
                (["mesh", empty, "--like", volume, out], "The surface is empty"),
            ]
            for args, message in cases:
                with self.subTest(message=message):
                    r = run(*args)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(out))


@unittest.skipUnless(os.path.exists(KMEANS), "insighttoolkit5-examples is missing")
class RealLabelMap(unittest.TestCase):
    def test_each_label_closed_and_over_its_voxels(self):
        image = nib.load(KMEANS)
        labels = np.asanyarray(image.dataobj)
        affine = image.affine
        voxel = np.linalg.norm(affine[:3, :3], axis=0)
        with tempfile.TemporaryDirectory() as folder:
            for label in (1, 4, 6):
                with self.subTest(label=label):
                    out = os.path.join(folder, "label%d.ply" % label)
                    r = run("mesh", KMEANS, "--like", KMEANS, out, "--label", str(label))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    poly = read_mesh(out)
                    self.assertEqual(open_edges(poly), 0)
                    # Every vertex lies on a grid edge out of a voxel of the label, within half
                    # that edge of the voxel's centre, in LPS.
                    centres = np.argwhere(labels == label) @ affine[:3, :3].T + affine[:3, 3]
                    tree = spatial.cKDTree(centres @ RAS_TO_LPS)
                    nearest, _ = tree.query(points(poly))
                    self.assertLessEqual(nearest.max(), 0.5 * np.linalg.norm(voxel) + 1e-3)
                    # The cut halfway between voxels keeps a region's size to within its border.
                    count = int((labels == label).sum())
                    self.assertGreater(enclosed_volume(poly), 0.5 * count * np.prod(voxel))
                    self.assertLess(enclosed_volume(poly), count * np.prod(voxel))


if __name__ == "__main__":
    CLI = sys.argv.pop(1)
    unittest.main(verbosity=2)
