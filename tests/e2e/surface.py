#!/usr/bin/python3
"""End-to-end test of the 3-D view, from outside, on the brain MR: the real program is driven
with xdotool as a user's mouse and keyboard would. A structure painted in the XY view grows in
the 3-D pane stroke by stroke; a left drag turns it; a double-click on it moves the slices;
File > Export surface writes an STL, and File > Save segmentation the painted values. VTK's own
readers (python3-vtk9) then check the STL against the saved segmentation placed by nibabel's
affine of the brain: closed, over the painted voxels in the patient's LPS coordinates, holding
their volume.

    surface.py <carvell binary> <output folder>
"""
import gzip
import os
import shutil
import sys
import time

import numpy as np

try:
    import nibabel as nib
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy
except ImportError:
    print("nibabel or vtk is missing: skipped")
    sys.exit(0)

sys.dont_write_bytecode = True  # importing the module beside this script must leave the source tree clean
from xdrive import Program, at, choose_file, drag, find_surface_view, find_views, grab, key, main_window, \
    menu_command, move, title, wait_for, xdo  # noqa: E402

CARVELL, OUT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BRAIN_GZ = "/usr/share/mricron/templates/ch2better.nii.gz"


def log(*args):
    print("[surface]", *args, flush=True)


def label_pixels(pixels, box):
    """Pixels of the box in the label's (yellow) colour, lit: red and green well above blue."""
    x, y, w, h = box
    part = pixels[y:y + h, x:x + w].astype(int)
    return (part[..., 0] - part[..., 2] > 50) & (part[..., 1] - part[..., 2] > 50)


def main():
    if not os.path.exists(BRAIN_GZ):
        print("mricron-data is missing: skipped")
        return
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    brain = os.path.join(OUT, "ch2better.nii")
    with gzip.open(BRAIN_GZ) as source, open(brain, "wb") as target:
        shutil.copyfileobj(source, target)
    stl, seg = os.path.join(OUT, "structure.stl"), os.path.join(OUT, "structure-seg.vtk")
    with Program(CARVELL, cwd=ROOT, home=OUT) as program:
        drive(program, brain, stl, seg)
    check(brain, stl, seg)
    log("passed")


def drive(program, brain, stl, seg):
    window = main_window((1400, 1100), pointer=(700, 1050))
    key("ctrl+o", pause=1.0)
    choose_file(brain)
    wait_for(lambda: title(window) == "Carvell - ch2better", "the brain to load")
    time.sleep(1.0)
    key("ctrl+4", pause=1.5)
    pixels = grab(os.path.join(OUT, "01-grid.png"))
    xy, xz, yz = find_views(pixels)
    pane = find_surface_view(pixels)
    assert pane, "the 3-D view is not in the grid"
    log("views", xy, xz, yz, "3-D view", pane)
    assert label_pixels(pixels, pane).sum() == 0, "the 3-D view shows a surface before any painting"

    counts = []
    for i, fy in enumerate((0.40, 0.44, 0.48)):
        drag([at(xy, fx, fy) for fx in list(np.linspace(0.42, 0.58, 12)) * 4])
        move(700, 1050)
        time.sleep(1.5)  # the surface follows within half a second
        pixels = grab(os.path.join(OUT, "%02d-stroke-%d.png" % (2 + i, i + 1)))
        counts.append(int(label_pixels(pixels, pane).sum()))
    log("label pixels in the 3-D view after each stroke", counts)
    assert counts[0] > 20, "the first stroke does not show in the 3-D view"
    assert counts[2] > counts[0], "the structure does not grow in the 3-D view"

    front = label_pixels(pixels, pane)
    cx, cy = pane[0] + pane[2] // 2, pane[1] + pane[3] // 2
    drag([(cx + dx, cy + dx // 3) for dx in range(0, 130, 10)])
    move(700, 1050)
    time.sleep(1.0)
    pixels = grab(os.path.join(OUT, "05-turned.png"))
    turned = label_pixels(pixels, pane)
    assert turned.sum() > 20, "the structure is gone after a turn"
    assert (turned != front).sum() > 20, "a left drag did not turn the 3-D view"

    # A double-click on the surface moves the slices there: the XZ and YZ views change.
    ys, xs = np.nonzero(turned)
    target = (pane[0] + int(np.median(xs)), pane[1] + int(np.median(ys)))
    before = pixels[xz[1]:xz[1] + xz[3], xz[0]:xz[0] + xz[2]].copy(), pixels[yz[1]:yz[1] + yz[3], yz[0]:yz[0] + yz[2]].copy()
    move(*target)
    xdo("click", "--repeat", "2", "--delay", "60", "1")
    move(700, 1050)
    time.sleep(1.0)
    pixels = grab(os.path.join(OUT, "06-double-click.png"))
    after = pixels[xz[1]:xz[1] + xz[3], xz[0]:xz[0] + xz[2]], pixels[yz[1]:yz[1] + yz[3], yz[0]:yz[0] + yz[2]]
    changed = [int((a != b).any(axis=2).sum()) for a, b in zip(before, after)]
    log("pixels changed in XZ and YZ by the double-click", changed)
    assert max(changed) > 100, "a double-click on the surface did not move the slices"

    menu_command("f", "f")  # File > Export surface...
    time.sleep(1.0)
    choose_file(stl)
    wait_for(lambda: os.path.exists(stl), "the exported surface")
    key("ctrl+s", pause=1.0)
    choose_file(seg)
    wait_for(lambda: os.path.exists(seg), "the saved segmentation")
    time.sleep(1.0)
    program.check_running("the checks")


def check(brain, stl, seg):
    reader = vtk.vtkSTLReader()
    reader.SetFileName(stl)
    reader.Update()
    clean = vtk.vtkCleanPolyData()
    clean.SetInputConnection(reader.GetOutputPort())
    clean.SetTolerance(0.0)
    clean.Update()
    poly = clean.GetOutput()
    edges = vtk.vtkFeatureEdges()
    edges.SetInputData(poly)
    edges.BoundaryEdgesOn()
    edges.NonManifoldEdgesOn()
    edges.FeatureEdgesOff()
    edges.ManifoldEdgesOff()
    edges.Update()
    assert poly.GetNumberOfCells() > 500, "the STL holds %d triangles" % poly.GetNumberOfCells()
    assert edges.GetOutput().GetNumberOfCells() == 0, "the STL is not closed"
    mass = vtk.vtkMassProperties()
    mass.SetInputData(poly)
    mass.Update()

    values = vtk.vtkStructuredPointsReader()
    values.SetFileName(seg)
    values.Update()
    image = values.GetOutput()
    nx, ny, nz = image.GetDimensions()
    soft = vtk_to_numpy(image.GetPointData().GetScalars()).reshape(nz, ny, nx).transpose(2, 1, 0)
    affine = nib.load(brain).affine
    to_lps = np.diag([-1.0, -1.0, 1.0])
    voxel = abs(np.linalg.det(affine[:3, :3]))
    soft_volume = float(soft.sum()) * voxel
    counted = float((soft > 0.5).sum()) * voxel
    log("enclosed volume %.1f mm3; the statistics' volume (voxels above 0.5) %.1f mm3 (ratio %.3f); soft-weighted "
        "volume %.1f mm3 (ratio %.3f)" % (mass.GetVolume(), counted, mass.GetVolume() / counted, soft_volume,
                                          mass.GetVolume() / soft_volume))
    # A brush's faint fringe below 0.5 reaches far past the border and adds to the soft-weighted
    # volume, not to the surface's; the cut at 0.5 keeps the volume the statistics count.
    assert abs(mass.GetVolume() / counted - 1) < 0.02, "the surface's volume is not the painted volume"

    # The mesh's centre (of its enclosed volume) over the painted voxels' centre, in LPS.
    points = vtk_to_numpy(poly.GetPoints().GetData()).astype(float)
    cells = vtk_to_numpy(poly.GetPolys().GetData()).reshape(-1, 4)[:, 1:]
    a, b, c = points[cells[:, 0]], points[cells[:, 1]], points[cells[:, 2]]
    signed = np.einsum("ij,ij->i", a, np.cross(b, c)) / 6.0
    centre = (signed[:, None] * (a + b + c) / 4.0).sum(axis=0) / signed.sum()
    index = np.argwhere(soft > 0.5).astype(float)
    weights = soft[soft > 0.5]
    painted = ((index @ affine[:3, :3].T + affine[:3, 3]) @ to_lps * weights[:, None]).sum(axis=0) / weights.sum()
    log("mesh centre (LPS)", np.round(centre, 2), "painted centre (LPS)", np.round(painted, 2))
    assert np.linalg.norm(centre - painted) < 1.0, "the surface does not lie over the painted voxels"
    # Every vertex within one voxel of a painted voxel's centre.
    lps = (np.argwhere(soft > 0.25) @ affine[:3, :3].T + affine[:3, 3]) @ to_lps
    lo, hi = lps.min(axis=0) - 0.5, lps.max(axis=0) + 0.5
    assert (points >= lo).all() and (points <= hi).all(), "vertices lie outside the painted region"


if __name__ == "__main__":
    main()
