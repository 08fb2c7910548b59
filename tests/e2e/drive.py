#!/usr/bin/python3
"""End-to-end test: starts the real Carvell binary on the X display of the caller (the test
command runs under xvfb-run), drives it with xdotool as a user's mouse and keyboard would,
takes a screenshot after every step, and checks the saved segmentation with the program's
own volume library (through volume_probe).

    drive.py <carvell binary> <volume_probe binary> <output folder>
"""
import os
import shutil
import sys
import time

import numpy as np

sys.dont_write_bytecode = True  # importing the module beside this script must leave the source tree clean
from xdrive import Program, at, overlay_pixels, click, choose_file, drag, find_views, grab, key, main_window, move, \
    run, title, tool_button, wait_for, xdo  # noqa: E402

CARVELL, PROBE, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PHANTOM = os.path.join(ROOT, "samples", "phantom.vtk")
SEG_FILE = os.path.join(OUT, "painted.vtk")


def log(*args):
    print("[e2e]", *args, flush=True)


class Steps:
    """Numbers the screenshots in the order they are taken, so that the output folder reads as
    the run went."""

    def __init__(self, program):
        self.program = program
        self.count = 0

    def screenshot(self, name):
        """Saves a PNG of the screen for people and returns the pixels for the checks."""
        self.program.check_running(f"step {name}")
        self.count += 1
        return grab(os.path.join(OUT, f"{self.count:02d}-{name}.png"))


def probe(path):
    raw = os.path.join(OUT, "probe.raw")
    info = dict(line.split(" ", 1) for line in run(PROBE, path, raw).splitlines())
    dims = tuple(int(v) for v in info["dims"].split())
    spacing = tuple(float(v) for v in info["spacing"].split())
    voxels = np.fromfile(raw, "<f4").reshape(dims[2], dims[1], dims[0])  # [z, y, x]
    return dims, spacing, voxels


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    if not os.path.exists(PHANTOM):
        run("/usr/bin/python3", os.path.join(ROOT, "scripts", "make-phantom.py"))
    with Program(CARVELL, cwd=ROOT, home=OUT) as program:
        drive(program)


def cursor_width(pixels, view, pointer):
    """Width in pixels of the brush ellipse along the pointer's row (interface colour 150, 230, 150)."""
    x, y, w, h = view
    px, py = int(pointer[0]), int(pointer[1])
    rows = pixels[py - 1:py + 2, x:x + w].astype(int)
    green = (abs(rows[..., 0] - 150) < 40) & (rows[..., 1] > 180) & (abs(rows[..., 2] - 150) < 40)
    columns = np.nonzero(green.any(axis=0))[0] + x
    left, right = columns[columns < px - 8], columns[columns > px + 8]
    assert len(left) and len(right), "no brush outline on the pointer's row"
    return right.max() - left.min()


def drive(program):
    window = main_window((1600, 1150), pointer=(700, 500))
    screenshot = Steps(program).screenshot
    screenshot("start")

    log("load the phantom through Ctrl-O and the file chooser")
    key("ctrl+o")
    time.sleep(1.0)
    screenshot("file-chooser")
    choose_file(PHANTOM)
    wait_for(lambda: title(window) == "Carvell - phantom", "the title after loading")
    time.sleep(0.8)
    log("magnify with Ctrl and + (twice), then fit the views again with Ctrl and 0")
    move(700, 500)
    key("ctrl+equal")
    key("ctrl+equal")
    key("ctrl+0")
    pixels = screenshot("loaded")
    xy, xz, yz = find_views(pixels)
    log("views", xy, xz, yz)
    assert xy[2] > 128 and xy[2] == xy[3], "the XY view of the 128 x 128 phantom is square and enlarged"
    assert not overlay_pixels(pixels, xy).any(), "a fresh load shows no segmentation"

    # One dab moves a value at most 5 % of the way, so a stroke that turns voxels over needs
    # a few dozen motion events: the pointer scrubs back and forth as a user's hand does.
    log("paint a stroke in the XY view across the body, at y = 60 %")
    drag([at(xy, fx, 0.6) for fx in list(np.linspace(0.35, 0.65, 15)) * 3])
    pixels = screenshot("stroke")
    painted = overlay_pixels(pixels, xy)
    log("overlay pixels after the stroke", int(painted.sum()))
    assert painted.sum() > 500, "the stroke shows in the XY view"
    assert overlay_pixels(pixels, xz).any() and overlay_pixels(pixels, yz).any(), "and in the other two"
    width_before = cursor_width(pixels, xy, at(xy, 0.65, 0.6))

    log("erase its right end with the right button")
    drag([at(xy, fx, 0.6) for fx in list(np.linspace(0.62, 0.7, 8)) * 4], button=3)
    pixels = screenshot("erase")
    erased = overlay_pixels(pixels, xy)
    log("overlay pixels after erasing", int(erased.sum()))
    right_end = (slice(None), slice(int(0.62 * xy[2]), int(0.7 * xy[2])))
    assert erased[right_end].sum() < painted[right_end].sum() / 4, "the right end is erased"
    assert erased[:, int(0.4 * xy[2])].any(), "the left end stays"

    log("shrink the brush with Ctrl and the wheel: 20 -> 10")
    pointer = at(xy, 0.5, 0.3)
    move(*pointer)
    xdo("keydown", "ctrl")
    time.sleep(0.2)
    for _ in range(5):
        xdo("click", 5)
        time.sleep(0.15)
    pixels = screenshot("radius-cursor")
    xdo("keyup", "ctrl")
    width_after = cursor_width(pixels, xy, pointer)
    log("brush outline width", width_before, "->", width_after)
    assert abs(width_after - width_before / 2) <= 3, "the radius halved"

    log("undo, undo, redo, redo")
    near = lambda pixels, reference: abs(int(overlay_pixels(pixels, xy).sum()) - int(reference.sum())) < 0.1 * max(reference.sum(), 10)
    key("ctrl+z")
    # The brush outline hides a few overlay pixels wherever the pointer happens to be.
    assert near(screenshot("undo-erase"), painted), "the first undo brings back the erased end"
    key("ctrl+z")
    assert not overlay_pixels(screenshot("undo-stroke"), xy).any(), "the second undo takes back the stroke"
    key("ctrl+y")
    assert near(screenshot("redo-stroke"), painted), "redo paints the stroke again"
    key("ctrl+shift+z")
    assert near(screenshot("redo-erase"), erased), "and the second redo erases its end again"

    log("2-D mode, paint in the XZ view")
    key("ctrl+m")
    drag([at(xz, fx, 0.2) for fx in list(np.linspace(0.4, 0.6, 10)) * 4])
    screenshot("stroke-2d")

    log("bucket fill in the YZ view")
    click(*tool_button(xy, 2))
    screenshot("bucket-selected")
    before = int(overlay_pixels(screenshot("before-fill"), yz).sum())
    click(*at(yz, 0.25, 0.75))
    pixels = screenshot("fill")
    assert overlay_pixels(pixels, yz).sum() > before + 100, "the fill shows in the YZ view"

    log("save with Ctrl-S")
    key("ctrl+s")
    time.sleep(1.0)
    screenshot("save-dialog")
    choose_file(SEG_FILE)
    wait_for(lambda: os.path.exists(SEG_FILE), "the saved file")
    screenshot("saved")

    log("the title loses its mark once saved")
    assert not title(window).endswith("*"), "saved: no unsaved changes"

    log("one more dab, then quit with Ctrl-Q, answering No")
    click(*tool_button(xy, 0))
    click(*at(xy, 0.2, 0.2))
    wait_for(lambda: title(window).endswith("*"), "the title marks the unsaved dab")
    key("ctrl+q")
    time.sleep(1.0)
    screenshot("quit-question")
    key("alt+n")
    code = program.wait_end(timeout=10)
    assert code == 0, f"exit code {code}"

    check_saved()


def check_saved():
    dims, spacing, seg = probe(SEG_FILE)
    segmented = seg > 0.5  # [z, y, x]
    log("saved", dims, spacing, "segmented voxels", int(segmented.sum()))
    assert dims == (128, 128, 96), dims
    assert spacing == (1.0, 1.0, 1.5), spacing
    assert np.all(np.isfinite(seg)) and seg.min() >= 0 and seg.max() <= 1

    # The 3-D stroke ran along y = 0.6 * 128 on the XY view's middle slice z = 48, x from 45 to
    # 83, with its right end erased; a ball reaches slices above and below.
    assert segmented[48, 77, 50], "the stroke's left part is painted"
    assert segmented[44, 77, 50] and segmented[52, 77, 50], "a 3-D stroke paints a ball"
    assert not segmented[48, 77, 84:].any(), "the erased end stays empty"
    assert not segmented[:, :, :3].any() and not segmented[:, :, -3:].any(), "nothing at the sides"

    # The 2-D stroke in the XZ view at z = 95 - 0.2 * 96: one y slice only.
    top = segmented[70:90]
    ys = np.unique(np.nonzero(top)[1])
    log("2-D stroke y slices", ys)
    assert len(ys) == 1, "the 2-D stroke stays in one y slice"

    # The fill in the YZ view at y = 32, z = 23, far from both strokes.
    assert segmented[10:35, 20:45, :].any(), "the fill is saved"
    log("end-to-end checks passed")


if __name__ == "__main__":
    main()
