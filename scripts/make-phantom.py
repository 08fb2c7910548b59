#!/usr/bin/python3
"""Writes a synthetic CT-like trunk as a legacy VTK structured-points file.

128 x 128 x 96 voxels of 1 x 1 x 1.5 mm, big-endian int16 Hounsfield-like values: air around
a body of soft tissue under a layer of fat, two lungs, a liver, two kidneys, an aorta and a
spine with discs and a spinal canal, plus Gaussian noise from a fixed seed, so every run
writes the same bytes. Structures blend over about a millimetre, as partial volumes do in a
real scan, which gives the brushes soft edges to stop at.

Beside it, as NAME-truth.vtk (unsigned 8-bit, same grid), the truth: each voxel labelled with the
structure that holds at least half of it, the last one painted winning as in the values:
0 air, 1 fat, 2 soft tissue, 3 lung, 4 liver, 5 kidney, 6 aorta, 7 bone, 8 spinal canal, 9 disc.

Usage: /usr/bin/python3 scripts/make-phantom.py [output.vtk]   (default samples/phantom.vtk)
"""
import os
import sys

import numpy as np

DIMS = (128, 128, 96)          # x, y, z
SPACING = (1.0, 1.0, 1.5)      # mm
SEED = 20240607
EDGE = 0.8                     # mm over which a structure blends into its surroundings

HEADER = (
    "# vtk DataFile Version 3.0\n"
    "{}\n"
    "BINARY\n"
    "DATASET STRUCTURED_POINTS\n"
    "DIMENSIONS {} {} {}\n"
    "ORIGIN 0 0 0\n"
    "SPACING 1 1 1.5\n"
    "POINT_DATA {}\n"
    "SCALARS image_data {}\n"
    "LOOKUP_TABLE default\n"
)

LABELS = {"fat": 1, "soft tissue": 2, "lung": 3, "liver": 4, "kidney": 5, "aorta": 6, "bone": 7,
          "spinal canal": 8, "disc": 9}


def grid():
    """Voxel centre positions in millimetres, arrays of shape (nz, ny, nx): x varies fastest."""
    nx, ny, nz = DIMS
    z, y, x = np.meshgrid(np.arange(nz) * SPACING[2], np.arange(ny) * SPACING[1],
                          np.arange(nx) * SPACING[0], indexing="ij")
    return x, y, z


def weight(distance):
    """Share of a structure in a voxel from an approximate signed distance to its surface (mm)."""
    return np.clip(0.5 - distance / EDGE, 0.0, 1.0)


def ellipsoid(p, centre, axes, wobble=None):
    """Approximate signed distance to an ellipsoid; wobble(u, v, w) scales its radius."""
    u = [(p[i] - centre[i]) / axes[i] for i in range(3)]
    r = np.sqrt(u[0] ** 2 + u[1] ** 2 + u[2] ** 2)
    if wobble is not None:
        r = r / wobble(*u)
    return (r - 1.0) * min(axes)


def cylinder_z(p, centre_xy, radius):
    return np.hypot(p[0] - centre_xy[0], p[1] - centre_xy[1]) - radius


def make_volume():
    x, y, z = grid()
    p = (x, y, z)
    hu = np.full(x.shape, -1000.0)
    truth = np.zeros(x.shape, dtype=np.uint8)

    def put(distance, value, label):
        w = weight(distance)
        hu[...] = hu * (1.0 - w) + value * w
        truth[w >= 0.5] = LABELS[label]

    centre = (63.5, 64.0, 72.0)
    body = ellipsoid(p, centre, (58.0, 46.0, 92.0))
    put(body, -90.0, "fat")                     # subcutaneous fat
    put(body + 6.0, 40.0, "soft tissue")                  # soft tissue inside it

    # Lungs in the upper part, the liver's dome pushing into the right one from below.
    for side in (-1, 1):
        put(ellipsoid(p, (63.5 + side * 26.0, 58.0, 120.0), (17.0, 24.0, 42.0)), -820.0, "lung")
    liver_shape = lambda u, v, w: 1.0 + 0.08 * np.sin(3.0 * u + 1.0) * np.cos(2.0 * w) + 0.06 * np.sin(4.0 * v)
    put(ellipsoid(p, (40.0, 60.0, 66.0), (24.0, 27.0, 26.0), liver_shape), 80.0, "liver")

    # Kidneys beside the spine, lower down; the aorta in front of it.
    for side in (-1, 1):
        put(ellipsoid(p, (63.5 + side * 29.0, 84.0, 48.0), (7.5, 10.0, 17.0)), 150.0, "kidney")
    put(cylinder_z(p, (72.0, 72.0), 5.0), 200.0, "aorta")

    # Spine: vertebral bodies with a dense rim, discs between them, an arch around the canal.
    vertebra = cylinder_z(p, (63.5, 86.0), 8.0)
    put(vertebra, 1000.0, "bone")
    put(vertebra + 1.5, 700.0, "bone")
    arch = cylinder_z(p, (63.5, 99.0), 6.5)
    put(np.maximum(arch, -(vertebra - 0.5)), 800.0, "bone")
    put(cylinder_z(p, (63.5, 99.0), 3.5), 15.0, "spinal canal")
    disc_phase = np.abs(((z + 12.0) % 27.0) - 13.5)          # distance from a disc's mid-plane
    disc = np.maximum(vertebra, 10.5 - disc_phase)            # 6 mm thick slabs inside the body
    put(disc, 90.0, "disc")

    rng = np.random.default_rng(SEED)
    hu += rng.normal(0.0, 10.0, hu.shape)
    return np.clip(np.round(hu), -1024, 3071).astype(">i2"), truth


def write_vtk(path, data, title, kind):
    nx, ny, nz = DIMS
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    # Written beside the target and renamed at the end, so an interrupted run leaves no
    # half-written phantom that would later be taken for a finished one.
    tmp = path + ".partial"
    with open(tmp, "wb") as f:
        f.write(HEADER.format(title, nx, ny, nz, nx * ny * nz, kind).encode("ascii"))
        f.write(data.tobytes(order="C"))
    os.replace(tmp, path)


def truth_path(path):
    stem = path[:-4] if path.lower().endswith(".vtk") else path
    return stem + "-truth.vtk"


def main(argv):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    path = argv[0] if argv else os.path.join(root, "samples", "phantom.vtk")
    hu, truth = make_volume()
    names = ", ".join("%d %s" % (v, k) for k, v in LABELS.items())
    # The truth first: a phantom on disk always has its truth beside it.
    write_vtk(truth_path(path), truth, "Carvell CT phantom truth: 0 air, " + names, "unsigned_char")
    write_vtk(path, hu, "Carvell synthetic CT phantom", "short")


if __name__ == "__main__":
    main(sys.argv[1:])
