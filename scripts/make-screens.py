#!/usr/bin/python3
"""Makes the screenshots of docs/screens/ from the real program, driven from outside with
xdotool as a user's mouse and keyboard would (run it on an X display with no window manager):

    xvfb-run -a -s "-screen 0 1600x1200x24" /usr/bin/python3 scripts/make-screens.py build/carvell

The program runs with HOME in a temporary folder, so the user's preferences stay untouched.
"""
import gzip
import os
import shutil
import sys
import subprocess
import tempfile
import time

import numpy as np

CARVELL = os.path.abspath(sys.argv[1])
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The driving machinery is shared with the end-to-end test; importing it must leave no
# __pycache__ behind in the source tree.
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True
from xdrive import Program, all_visible, at, click, choose_file, drag, find_views, grab, key, \
    main_window, menu_command, move, strip_top, title, tool_button, visible, wait_for, window_box, xdo  # noqa: E402

OUT = os.path.join(ROOT, "docs", "screens")
PHANTOM = os.path.join(ROOT, "samples", "phantom.vtk")
BRAIN = os.path.join(ROOT, "samples", "ch2better.nii")
# A real MR of 128 x 128 x 62 voxels of 2 x 2 x 3 mm, shipped by Debian's ITK examples.
ANISOTROPIC = "/usr/share/doc/insighttoolkit5-examples/examples/Data/KmeansTest_T1UCharRaw.nii.gz"
TOOLS = ["paint", "clone", "fill", "smooth", "target"]  # the tool strip, left to right
WINDOW = (1280, 800)  # the frame, as a user on a laptop would have it
TMP = tempfile.mkdtemp(prefix="carvell-screens-")


def log(*args):
    print("[screens]", *args, flush=True)


class Screens:
    """Saves the screenshots, refusing to once the program has ended: a picture of an empty
    screen in the user guide would go unnoticed."""

    def __init__(self, program):
        self.program = program

    def save(self, name, box=None, scale=None, colours=256):
        """Writes docs/screens/<name>.png: the screen cropped to box (x, y, w, h), scaled down by
        the percentage scale, and reduced to a palette so that the file stays small."""
        self.program.check_running(f"the screenshot {name}")
        pixels = grab()
        if box:
            x, y, w, h = (int(v) for v in box)
            x, y = max(x, 0), max(y, 0)
            pixels = pixels[y:y + h, x:x + w]
        path = os.path.join(OUT, name + ".png")
        args = ["convert", "-size", f"{pixels.shape[1]}x{pixels.shape[0]}", "-depth", "8", "rgb:-"]
        if scale:
            args += ["-filter", "Lanczos", "-resize", f"{scale}%"]
        args += ["-strip", "+dither", "-colors", str(colours), "-define", "png:compression-level=9", "PNG8:" + path]
        subprocess.run(args, input=pixels.tobytes(), check=True)
        log(name, pixels.shape[1], "x", pixels.shape[0], os.path.getsize(path) // 1024, "KB")
        return pixels


def views_box(views, margin=8):
    """From the window's top-left corner (menu bar and tool strip) to the views' far corner."""
    right = max(v[0] + v[2] for v in views) + margin
    bottom = max(v[1] + v[3] for v in views) + margin
    return (0, 0, right, bottom)


def load(window, path, name):
    key("ctrl+o")
    time.sleep(1.0)
    choose_file(path)
    wait_for(lambda: title(window) == "Carvell - " + name, f"the title after loading {name}")
    time.sleep(1.0)
    move(700, 1000)


def close_dialog(wid, box=None, ok=None):
    """Escape; when the dialog stays, a click on its OK button at ok (x, y inside box)."""
    key("Escape", pause=0.6)
    if visible(wid) and ok:
        log("Escape left the dialog open: OK is clicked")
        click(box[0] + ok[0], box[1] + ok[1])
    if visible(wid):
        key("Return", pause=0.6)
    assert not visible(wid), "the dialog closes"


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    anisotropic = os.path.join(TMP, "KmeansTest_T1UCharRaw.nii")
    with gzip.open(ANISOTROPIC) as source, open(anisotropic, "wb") as target:
        shutil.copyfileobj(source, target)
    bad = os.path.join(TMP, "bad.vtk")
    open(bad, "w").close()
    home = os.path.join(TMP, "home")
    os.makedirs(home)
    try:
        with Program(CARVELL, cwd=ROOT, home=home) as program:
            drive(program, anisotropic, bad)
        with Program(CARVELL, cwd=ROOT, home=home) as program:
            soft_tissue(program)
    finally:
        shutil.rmtree(TMP, ignore_errors=True)


def drive(program, anisotropic, bad):
    window = main_window(WINDOW, pointer=(700, 1000))
    save = Screens(program).save
    save("main-empty", (0, 0) + WINDOW, scale=50)

    # The menus, opened from the keyboard.
    for letter, name, width in (("f", "file", 330), ("e", "edit", 420), ("d", "display", 520)):
        key("alt+" + letter, pause=0.8)
        save("menu-" + name, (0, 0, width, 300))
        key("Escape", pause=0.4)

    log("the anisotropic MR")
    load(window, anisotropic, "KmeansTest_T1UCharRaw")
    views = find_views(grab())
    save("views-anisotropic-as-loaded", views_box(views))
    menu_command("d", "f")
    views = find_views(grab())
    save("views-anisotropic", views_box(views), scale=75)

    log("the brain MR")
    load(window, BRAIN, "ch2better")
    menu_command("d", "f")
    views = find_views(grab())
    save("views-brain", views_box(views), scale=75)

    log("the 3-D view: two structures painted on the brain, each label in its colour, in the grid's fourth pane")
    xy = views[0]
    for fy in (0.40, 0.44, 0.48):
        drag([at(xy, fx, fy) for fx in list(np.linspace(0.42, 0.58, 12)) * 4])
    move(*at(xy, 0.5, 0.9))
    key("ctrl+n", pause=1.0)  # a second label, made active
    for fy in (0.58, 0.62):
        drag([at(xy, fx, fy) for fx in list(np.linspace(0.36, 0.50, 12)) * 4])
    key("ctrl+4", pause=2.5)
    # Turned a quarter from the front, so that the two structures stand side by side.
    # The 3-D pane is the grid's top right, beside the axial view, left of the label panel.
    pane = (int(WINDOW[0] * 0.35), int(WINDOW[1] * 0.22))
    drag([(pane[0] + dx, pane[1]) for dx in range(0, 161, 20)])
    time.sleep(1.5)
    save("surface-view", (0, 0) + WINDOW, scale=70)
    for _ in range(6):  # one undo step per stroke and one for the new label: the brain is unmodified again
        key("ctrl+z", pause=0.8)
    key("ctrl+3", pause=1.0)

    log("the phantom")
    load(window, PHANTOM, "phantom")
    menu_command("d", "f")
    xy, xz, yz = views = find_views(grab())
    log("views", views)
    save("views-phantom", views_box(views), scale=75)

    log("the tool strip: the paint brush selected, the pointer over the bucket")
    strip = (0, strip_top(xy) - 2, 5 * 40 + 20, 47)
    move(*tool_button(xy, 2))
    time.sleep(0.4)
    save("toolstrip-hover", strip)
    click(*tool_button(xy, 4))
    move(*tool_button(xy, 2))
    time.sleep(0.4)
    save("toolstrip-target-selected", strip)

    log("the cursors")
    pointer = at(xy, 0.5, 0.45)
    crop = (pointer[0] - 130, pointer[1] - 150, 260, 280)
    for index, tool in enumerate(TOOLS):
        click(*tool_button(xy, index))
        move(*pointer)
        move(pointer[0] + 1, pointer[1])
        time.sleep(0.3)
        save(f"cursor-{tool}", crop)
        if tool == "target":
            continue
        xdo("keydown", "ctrl")
        time.sleep(0.4)
        # No motion after the key: the label must follow the key alone.
        save(f"cursor-{tool}-ctrl", crop)
        xdo("keyup", "ctrl")
        xdo("keydown", "shift")
        time.sleep(0.4)
        move(pointer[0] + 1, pointer[1])
        time.sleep(0.3)
        save(f"cursor-{tool}-shift", crop)
        xdo("keyup", "shift")
        time.sleep(0.3)
        if tool == "clone":
            xdo("keydown", "alt")
            time.sleep(0.3)
            move(pointer[0], pointer[1])
            time.sleep(0.3)
            save("cursor-clone-alt", crop)
            xdo("keyup", "alt")
            time.sleep(0.3)
            key("Escape")  # a lone Alt can leave the menu bar armed

    log("a painted segmentation")
    click(*tool_button(xy, 0))  # the paint brush
    for fy in (0.55, 0.6, 0.65):
        drag([at(xy, fx, fy) for fx in list(np.linspace(0.38, 0.62, 15)) * 3])
    click(*tool_button(xy, 2))  # the bucket
    click(*at(yz, 0.3, 0.7))
    click(*tool_button(xy, 0))
    move(*at(xy, 0.8, 0.25))
    time.sleep(0.4)
    save("painted", views_box(views), scale=75)
    save("main", (0, 0) + WINDOW, scale=70)

    log("a second label, filled beside the first: the label table appears beside the views")
    key("ctrl+n", pause=1.5)
    xy, xz, yz = views = find_views(grab())
    click(*tool_button(xy, 2))  # the bucket
    click(*at(xy, 0.5, 0.42))
    click(*tool_button(xy, 0))
    move(*at(xy, 0.8, 0.25))
    time.sleep(0.4)
    save("labels", (0, 0) + WINDOW, scale=70)

    log("export: the file dialog, then label or probability map")
    before = all_visible()
    key("ctrl+e", pause=1.5)
    wid, box = window_box("Export segmentation", before)
    save("export-file", box, scale=60)
    before = all_visible()
    choose_file(os.path.join(TMP, "phantom-label.nii.gz"))
    wait_for(lambda: not visible(wid), "the file dialog to close")
    wid, box = window_box("Export segmentation", before)
    save("export-kind", box)
    key("Return", pause=1.0)
    wait_for(lambda: os.path.exists(os.path.join(TMP, "phantom-label.nii.gz")), "the exported file")

    menu_command("s", "d")
    wid, box = window_box("Statistics details")
    save("statistics-details", box)
    close_dialog(wid)

    log("the dialogs")
    key("ctrl+b", pause=1.0)
    wid, box = window_box("Brightness-Contrast")
    save("brightness-contrast", box)
    close_dialog(wid, box, ok=(box[2] - 190, box[3] - 22))

    key("ctrl+p", pause=1.0)
    wid, box = window_box("Preferences")
    save("preferences", box)
    close_dialog(wid)

    menu_command("s", "h")
    wid, box = window_box("Statistics")
    save("statistics", box)
    close_dialog(wid)

    menu_command("a", "b")
    wid, box = window_box("About")
    save("about", box)
    close_dialog(wid)

    log("loading over unsaved changes asks first; then a file that cannot be read")
    before = all_visible()
    key("ctrl+o", pause=1.0)
    wid, box = window_box("Save", before)
    save("discard-question", box)
    key("alt+d", pause=1.0)
    before = all_visible()
    choose_file(bad)
    wid, box = window_box("Message", before)
    save("load-failed", box)
    close_dialog(wid)
    assert title(window) == "Carvell - phantom *", "a failed load keeps the volume and the unsaved painting"

    log("quit without saving")
    before = all_visible()
    key("ctrl+q", pause=1.0)
    wid, box = window_box("Save", before)
    save("quit-question", box)
    key("alt+n")
    program.wait_end(timeout=10)
    total = sum(os.path.getsize(os.path.join(OUT, f)) for f in os.listdir(OUT))
    log("total", total // 1024, "KB")


def soft_tissue(program):
    """The tools in the soft-tissue window, then over the whole range, on the phantom's liver
    (voxel 40, 60 of the middle slice) and aorta (72, 72)."""
    log("the tools in the soft-tissue window")
    window = main_window(WINDOW, pointer=(700, 1000))
    load(window, PHANTOM, "phantom")
    save = Screens(program).save
    xy, xz, yz = views = find_views(grab())
    key("ctrl+b", pause=1.0)
    wid, box = window_box("Brightness-Contrast")
    click(box[0] + box[2] * 0.6, box[1] + 147)  # the preset list, in use "Full range"
    time.sleep(0.8)
    for _ in range(3):  # Automatic, Brain, Soft tissue
        key("Down", pause=0.2)
    key("Return", pause=0.6)
    close_dialog(wid, box, ok=(140, box[3] - 24))
    strip = (0, strip_top(xy) - 2, 700, 47)
    liver = [at(xy, fx, 60 / 128) for fx in np.linspace(0.27, 0.35, 8)]
    aorta = at(xy, 72 / 128, 72 / 128)

    def paint_and_fill(name):
        click(*tool_button(xy, 0))
        drag(liver)
        click(*tool_button(xy, 2))
        click(*aorta)
        time.sleep(0.8)
        move(*at(xy, 0.95, 0.05))
        time.sleep(0.4)
        save(name, strip[:2] + (views[1][0] + views[1][2], views[0][1] + views[0][3] - strip[1]), scale=75)
        key("ctrl+z", pause=0.5)
        key("ctrl+z", pause=0.5)

    paint_and_fill("tools-soft-tissue")
    log("the same over the whole range")
    click(strip[0] + 285, strip[1] + 23)  # the weighting choice
    time.sleep(0.8)
    key("Down", pause=0.2)
    key("Return", pause=0.6)
    paint_and_fill("tools-whole-range")

    log("fill between slices: three key slices of the liver, 5 apart, in 2-D paint mode")
    click(*tool_button(xy, 0))
    move(*liver[0])
    key("ctrl+m", pause=0.4)
    for k in range(3):
        drag(liver * 4)
        move(*liver[0])
        time.sleep(0.2)
        if k < 2:
            for _ in range(5):
                key("Up", pause=0.15)
    for _ in range(8):
        key("Down", pause=0.15)  # to slice 50, between the first two keys, where the fill shows
    before = all_visible()
    key("ctrl+j", pause=1.5)
    wid, box = window_box("Fill between slices", before)
    move(*at(xy, 0.95, 0.05))
    time.sleep(0.4)
    views = find_views(grab())
    save("fill-between-preview", (0, views[0][1] - 22, WINDOW[0], views[1][1] + views[1][3] - views[0][1] + 22), scale=75)
    key("Return", pause=1.0)
    assert not visible(wid), "Apply closes the small window"
    before = all_visible()
    key("ctrl+q", pause=1.0)
    window_box("Save", before)
    key("alt+n")
    program.wait_end(timeout=10)


if __name__ == "__main__":
    main()
