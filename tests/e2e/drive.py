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
    subprocess.run(["xclip", "-selection", "clipboard"], input=path, text=True, check=True)
    time.sleep(0.3)
    key("ctrl+l")
    key("ctrl+a", "ctrl+v")
    key("Return")


def find_views(pixels):
    """The three views' screen rectangles (x, y, w, h), left to right: XY, XZ, YZ."""
    bg = np.all(pixels == BACKGROUND, axis=2)
    column = bg[:, 1]
    top = int(np.argmax(column))  # first row of the view area
    assert column[top], "view area not found"
    row_y = top + 4 + 20 + 1  # margin, caption bar, one row into the views
    row = ~bg[row_y]
    views, x = [], 0
    width = pixels.shape[1]
    while x < width and len(views) < 3:
        if row[x]:
            start = x
            while x < width and row[x]:
                x += 1
            y = row_y
            while y < pixels.shape[0] and not bg[y, start]:
                y += 1
            views.append((start, row_y - 1, x - start, y - row_y + 1))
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
    program = subprocess.Popen([CARVELL], cwd=ROOT, env=env)
    try:
        drive(program)
    finally:
        if program.poll() is None:
            program.kill()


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

    log("paint a stroke in the XY view across the body, at y = 60 %")
    stroke = [to_screen(xy, fx, 0.6) for fx in np.linspace(0.3, 0.7, 12)]
    drag(stroke)
    pixels = screenshot("stroke")

    log("erase its right end with the right button")
    drag([to_screen(xy, fx, 0.6) for fx in np.linspace(0.66, 0.72, 4)], button=3)
    screenshot("erase")

    log("shrink the brush with Ctrl and the wheel: 20 -> 10")
    move(*to_screen(xy, 0.5, 0.3))
    xdo("keydown", "ctrl")
    for _ in range(5):
        xdo("click", 5)
        time.sleep(0.1)
    screenshot("radius-cursor")
    xdo("keyup", "ctrl")

    log("undo, then undo again to redo")
    key("ctrl+z")
    screenshot("undo")
    key("ctrl+z")
    screenshot("redo")

    log("2-D mode, paint in the XZ view")
    key("ctrl+m")
    xz_stroke = [to_screen(xz, fx, 0.35) for fx in np.linspace(0.4, 0.6, 6)]
    drag(xz_stroke)
    screenshot("stroke-2d")

    log("bucket fill in the YZ view")
    # The third button of the tool strip (40 x 40 buttons from the left edge of the window).
    strip_top = find_views(pixels)[0][1] - 4 - 20 - 43
    click(2 * 40 + 20 + 4, strip_top + 21)
    screenshot("bucket-selected")
    click(*to_screen(yz, 0.3, 0.8))
    screenshot("fill")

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
    log("saved", dims, spacing, "segmented voxels", int((seg > 0.5).sum()))
    assert dims == (128, 128, 96), dims
    assert spacing == (1.0, 1.0, 1.5), spacing
    assert np.all(np.isfinite(seg)) and seg.min() >= 0 and seg.max() <= 1
    segmented = seg > 0.5
    # The stroke: its middle is painted, the far corners of the volume are not.
    assert segmented[:, 77, 64].any(), "the middle of the stroke is painted"
    assert not segmented[:, :5, :5].any() and not segmented[:, -5:, -5:].any()
    log("end-to-end checks passed")


if __name__ == "__main__":
    main()
