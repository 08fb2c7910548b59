#!/usr/bin/python3
"""End-to-end test: starts the real Carvell binary on the X display of the caller (the test
command runs under xvfb-run), drives it with xdotool as a user's mouse and keyboard would,
takes a screenshot after every step, and checks the saved segmentation with the program's
own volume library (through volume_probe).

    drive.py <carvell binary> <volume_probe binary> <output folder>
"""
import os
import shutil
import subprocess
import sys
import time

import numpy as np

CARVELL, PROBE, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PHANTOM = os.path.join(ROOT, "samples", "phantom.vtk")
BACKGROUND = (48, 48, 48)  # the view area around the views
SEG_FILE = os.path.join(OUT, "painted.vtk")

step_number = 0
PROGRAM = None


def log(*args):
    print("[e2e]", *args, flush=True)


def run(*cmd, check=True, text_input=None):
    result = subprocess.run(cmd, input=text_input, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{cmd} failed: {result.stderr}")
    return result.stdout.strip()


def xdo(*args):
    return run("xdotool", *[str(a) for a in args])


def screenshot(name):
    """Saves a PNG of the screen for people and returns the pixels as an array for the checks."""
    global step_number
    if PROGRAM.poll() is not None and name != "ended":
        raise AssertionError(f"the program ended with code {PROGRAM.returncode} before step {name}")
    step_number += 1
    png = os.path.join(OUT, f"{step_number:02d}-{name}.png")
    ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
    subprocess.run(["convert", "ppm:-", png], input=ppm, check=True)
    # P6 header: magic, width, height, maxval, each followed by whitespace.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not ppm[pos:pos + 1].isspace():
            pos += 1
        fields.append(ppm[start:pos])
    width, height = int(fields[1]), int(fields[2])
    return np.frombuffer(ppm[pos + 1:pos + 1 + width * height * 3], np.uint8).reshape(height, width, 3)


def wait_for(condition, what, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def title(window):
    return run("xdotool", "getwindowname", str(window), check=False)


def key(*keys):
    xdo("key", "--delay", "60", *keys)
    time.sleep(0.4)


def move(x, y):
    xdo("mousemove", int(x), int(y))
    time.sleep(0.06)


def drag(points, button=1, modifiers=()):
    """A stroke: press at the first point, separate motions, release at the last."""
    move(*points[0])
    for m in modifiers:
        xdo("keydown", m)
    xdo("mousedown", button)
    time.sleep(0.08)
    for p in points[1:]:
        move(*p)
    xdo("mouseup", button)
    for m in modifiers:
        xdo("keyup", m)
    time.sleep(0.5)


def click(x, y, button=1):
    drag([(x, y)], button)


def choose_file(path):
    """Types a path into the GTK file chooser through the clipboard (typing races with completion)."""
    # xclip stays behind to serve the selection: it must not hold the test runner's output open.
    subprocess.run(["xclip", "-selection", "clipboard"], input=path, text=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    key("ctrl+l")
    key("ctrl+a", "ctrl+v")
    key("Return")


def find_views(pixels):
    """The three views' screen rectangles (x, y, w, h), left to right: XY, XZ, YZ. Each view
    hangs under a caption bar as wide as the view; a view ends at the first row that is all
    background across its width."""
    bg = np.all(pixels == BACKGROUND, axis=2)
    column = bg[:, 1]
    top = int(np.argmax(column))  # first row of the view area
    assert column[top], "view area not found"
    caption = ~bg[top + 4 + 10]
    view_top = top + 4 + 20
    views, x, width = [], 0, pixels.shape[1]
    while x < width and len(views) < 3:
        if caption[x]:
            start = x
            while x < width and caption[x]:
                x += 1
            y = view_top
            while y < pixels.shape[0] and not bg[y, start:x].all():
                y += 1
            views.append((start, view_top, x - start, y - view_top))
        x += 1
    assert len(views) == 3, f"found {len(views)} views"
    return views


def to_screen(view, fx, fy):
    """A point at fractions (fx, fy) of a view's width and height."""
    x, y, w, h = view
    return (x + fx * w, y + fy * h)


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
    env = dict(os.environ, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", HOME=OUT)
    global PROGRAM
    PROGRAM = program = subprocess.Popen([CARVELL], cwd=ROOT, env=env)
    try:
        drive(program)
    finally:
        if program.poll() is None:
            program.kill()


def overlay_pixels(pixels, view):
    """Pixels of a view that carry the (yellow) overlay: red and green well above blue."""
    x, y, w, h = view
    part = pixels[y:y + h, x:x + w].astype(int)
    return (part[..., 0] - part[..., 2] > 40) & (part[..., 1] - part[..., 2] > 40)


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
    window = int(run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0])
    wait_for(lambda: title(window) == "Carvell - None", "the start title")
    # Without a window manager nothing maximises the frame; give it the screen as one would.
    xdo("windowmove", window, 0, 0)
    xdo("windowsize", window, 1600, 1150)
    time.sleep(0.8)
    move(700, 500)
    xdo("windowfocus", window)
    time.sleep(0.3)
    screenshot("start")

    log("load the phantom through Ctrl-O and the file chooser")
    key("ctrl+o")
    time.sleep(1.0)
    screenshot("file-chooser")
    choose_file(PHANTOM)
    wait_for(lambda: title(window) == "Carvell - phantom", "the title after loading")
    time.sleep(0.8)
    log("enlarge the views with Ctrl and + (twice)")
    move(700, 500)
    key("ctrl+equal")
    key("ctrl+equal")
    pixels = screenshot("loaded")
    xy, xz, yz = find_views(pixels)
    log("views", xy, xz, yz)
    assert xy[2] > 128 and xy[2] == xy[3], "the XY view of the 128 x 128 phantom is square and enlarged"
    assert not overlay_pixels(pixels, xy).any(), "a fresh load shows no segmentation"

    # One dab moves a value at most 5 % of the way, so a stroke that turns voxels over needs
    # a few dozen motion events: the pointer scrubs back and forth as a user's hand does.
    log("paint a stroke in the XY view across the body, at y = 60 %")
    drag([to_screen(xy, fx, 0.6) for fx in list(np.linspace(0.35, 0.65, 15)) * 3])
    pixels = screenshot("stroke")
    painted = overlay_pixels(pixels, xy)
    log("overlay pixels after the stroke", int(painted.sum()))
    assert painted.sum() > 500, "the stroke shows in the XY view"
    assert overlay_pixels(pixels, xz).any() and overlay_pixels(pixels, yz).any(), "and in the other two"
    width_before = cursor_width(pixels, xy, to_screen(xy, 0.65, 0.6))

    log("erase its right end with the right button")
    drag([to_screen(xy, fx, 0.6) for fx in list(np.linspace(0.62, 0.7, 8)) * 4], button=3)
    pixels = screenshot("erase")
    erased = overlay_pixels(pixels, xy)
    log("overlay pixels after erasing", int(erased.sum()))
    right_end = (slice(None), slice(int(0.62 * xy[2]), int(0.7 * xy[2])))
    assert erased[right_end].sum() < painted[right_end].sum() / 4, "the right end is erased"
    assert erased[:, int(0.4 * xy[2])].any(), "the left end stays"

    log("shrink the brush with Ctrl and the wheel: 20 -> 10")
    pointer = to_screen(xy, 0.5, 0.3)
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

    log("undo, then undo again to redo")
    key("ctrl+z")
    pixels = screenshot("undo")
    # The brush outline hides a few overlay pixels wherever the pointer happens to be.
    assert abs(int(overlay_pixels(pixels, xy).sum()) - int(painted.sum())) < 0.1 * painted.sum(), \
        "undo brings the stroke back"
    key("ctrl+z")
    pixels = screenshot("redo")
    assert abs(int(overlay_pixels(pixels, xy).sum()) - int(erased.sum())) < 0.1 * erased.sum(), \
        "the second undo redoes the erase"

    log("2-D mode, paint in the XZ view")
    key("ctrl+m")
    drag([to_screen(xz, fx, 0.2) for fx in list(np.linspace(0.4, 0.6, 10)) * 4])
    screenshot("stroke-2d")

    log("bucket fill in the YZ view")
    # The third button of the tool strip, 40 x 40 buttons from the left edge of the window.
    strip_top = xy[1] - 20 - 4 - 43
    click(2 * 40 + 20, strip_top + 21)
    screenshot("bucket-selected")
    before = int(overlay_pixels(screenshot("before-fill"), yz).sum())
    click(*to_screen(yz, 0.25, 0.75))
    pixels = screenshot("fill")
    assert overlay_pixels(pixels, yz).sum() > before + 100, "the fill shows in the YZ view"

    log("save with Ctrl-S")
    key("ctrl+s")
    time.sleep(1.0)
    screenshot("save-dialog")
    choose_file(SEG_FILE)
    wait_for(lambda: os.path.exists(SEG_FILE), "the saved file")
    screenshot("saved")

    log("quit with Ctrl-Q, answering No")
    key("ctrl+q")
    time.sleep(1.0)
    screenshot("quit-question")
    key("alt+n")
    wait_for(lambda: program.poll() is not None, "the program to end", timeout=10)
    assert program.returncode == 0, f"exit code {program.returncode}"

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
