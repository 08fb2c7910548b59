#!/usr/bin/python3
"""Writes a synthetic CT-like trunk as a legacy VTK structured-points file.

128 x 128 x 96 voxels of 1 x 1 x 1.5 mm, big-endian int16 Hounsfield-like values: air around
a body of soft tissue under a layer of fat, two lungs, a liver, two kidneys, an aorta and a
spine with discs and a spinal canal, plus Gaussian noise from a fixed seed, so every run
writes the same bytes. Structures blend over about a millimetre, as partial volumes do in a
real scan, which gives the brushes soft edges to stop at.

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
    "Carvell synthetic CT phantom\n"
    "BINARY\n"
    "DATASET STRUCTURED_POINTS\n"
    "DIMENSIONS {} {} {}\n"
    "ORIGIN 0 0 0\n"
    "SPACING 1 1 1.5\n"
    "POINT_DATA {}\n"
    "SCALARS image_data short\n"
    "LOOKUP_TABLE default\n"
)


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

    def put(distance, value):
        w = weight(distance)
        hu[...] = hu * (1.0 - w) + value * w

    centre = (63.5, 64.0, 72.0)
    body = ellipsoid(p, centre, (58.0, 46.0, 92.0))
    put(body, -90.0)                       # subcutaneous fat
    put(body + 6.0, 40.0)                  # soft tissue inside it

    # Lungs in the upper part, the liver's dome pushing into the right one from below.
    for side in (-1, 1):
        put(ellipsoid(p, (63.5 + side * 26.0, 58.0, 120.0), (17.0, 24.0, 42.0)), -820.0)
    liver_shape = lambda u, v, w: 1.0 + 0.08 * np.sin(3.0 * u + 1.0) * np.cos(2.0 * w) + 0.06 * np.sin(4.0 * v)
    put(ellipsoid(p, (40.0, 60.0, 66.0), (24.0, 27.0, 26.0), liver_shape), 80.0)

    # Kidneys beside the spine, lower down; the aorta in front of it.
    for side in (-1, 1):
        put(ellipsoid(p, (63.5 + side * 29.0, 84.0, 48.0), (7.5, 10.0, 17.0)), 150.0)
    put(cylinder_z(p, (72.0, 72.0), 5.0), 200.0)

    # Spine: vertebral bodies with a dense rim, discs between them, an arch around the canal.
    vertebra = cylinder_z(p, (63.5, 86.0), 8.0)
    put(vertebra, 1000.0)
    put(vertebra + 1.5, 700.0)
    arch = cylinder_z(p, (63.5, 99.0), 6.5)
    put(np.maximum(arch, -(vertebra - 0.5)), 800.0)
    put(cylinder_z(p, (63.5, 99.0), 3.5), 15.0)
    disc_phase = np.abs(((z + 12.0) % 27.0) - 13.5)          # distance from a disc's mid-plane
    disc = np.maximum(vertebra, 10.5 - disc_phase)            # 6 mm thick slabs inside the body
    put(disc, 90.0)

    rng = np.random.default_rng(SEED)
    hu += rng.normal(0.0, 10.0, hu.shape)
    return np.clip(np.round(hu), -1024, 3071).astype(">i2")


def write_vtk(path, data):
    nx, ny, nz = DIMS
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    # Written beside the target and renamed at the end, so an interrupted run leaves no
    # half-written phantom that would later be taken for a finished one.
    tmp = path + ".partial"
    with open(tmp, "wb") as f:
        f.write(HEADER.format(nx, ny, nz, nx * ny * nz).encode("ascii"))
        f.write(data.tobytes(order="C"))
    os.replace(tmp, path)


def main(argv):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    path = argv[0] if argv else os.path.join(root, "samples", "phantom.vtk")
    write_vtk(path, make_volume())


if __name__ == "__main__":
    main(sys.argv[1:])
