#!/usr/bin/python3
"""End-to-end test of drops: another program (drag_source, standing in for a file manager) drags
a compressed NIfTI file, then a folder of DICOM files, onto the real program's window over the
X drag-and-drop protocol. Each opens as a volume that fills the views; a file that is no volume
shows the reason and leaves the volume as it was.

    drop.py <carvell binary> <drag_source binary> <output folder>
"""
import gzip
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xdrive import (Program, all_visible, find_views, grab, key, main_window, move, run, title, visible,  # noqa: E402
                    wait_for, window_box, xdo)

CARVELL, SOURCE, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE_AT = (1300, 60)  # beside the main window, which takes 1200 x 900 at the top-left corner
# nibabel's own test volume, 33 x 41 x 25 voxels of 2 mm, big-endian.
ANATOMICAL = "/usr/lib/python3/dist-packages/nibabel/tests/data/anatomical.nii"


def log(*args):
    print("[drop]", *args, flush=True)


def drop(*paths, at=(600, 450)):
    """Drags the paths from a fresh source window and drops them at a point of the main window;
    returns what the source heard of the drop."""
    source = subprocess.Popen([SOURCE, *map(str, SOURCE_AT), *paths], stdout=subprocess.PIPE, text=True)
    try:
        run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Drag source$")
        time.sleep(0.5)
        start = (SOURCE_AT[0] + 60, SOURCE_AT[1] + 50)
        move(*start)
        xdo("mousedown", 1)
        time.sleep(0.2)
        # GTK starts a drag after a few pixels of motion and follows it one event at a time.
        steps = 25
        for i in range(1, steps + 1):
            move(start[0] + (at[0] - start[0]) * i / steps, start[1] + (at[1] - start[1]) * i / steps)
        time.sleep(0.3)
        xdo("mouseup", 1)
        out, _ = source.communicate(timeout=20)
        return out.strip()
    finally:
        if source.poll() is None:
            source.kill()


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    home = os.path.join(OUT, "home")
    os.makedirs(home)
    brain = os.path.join(OUT, "brain.nii.gz")
    with open(ANATOMICAL, "rb") as src, gzip.open(brain, "wb") as dst:
        shutil.copyfileobj(src, dst)
    series = os.path.join(OUT, "series")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "tools", "make_dicom_series.py"), series],
                   check=True, stdout=subprocess.DEVNULL)

    with Program(CARVELL, ROOT, home) as program:
        window = main_window((1200, 900), (600, 450))

        log("a compressed NIfTI file")
        heard = drop(brain)
        assert heard == "drag ended: copied", heard
        wait_for(lambda: title(window) == "Carvell - brain", "the dropped volume's title")
        time.sleep(1.0)
        views = find_views(grab(os.path.join(OUT, "brain.png")))
        assert len(views) == 3, views
        # The views fill the window: 33 voxels of 2 mm would be 66 pixels at one per millimetre.
        assert min(w for _, _, w, _ in views) > 200, views

        log("a folder of DICOM files, in random order and without extensions")
        heard = drop(os.path.join(series, "jitter"))
        assert heard == "drag ended: copied", heard
        # Named by the series' description.
        wait_for(lambda: title(window) == "Carvell - test series", "the dropped series' title")

        log("a file that is no volume")
        junk = os.path.join(OUT, "notes.txt")
        with open(junk, "w") as f:
            f.write("not a volume\n")
        before = all_visible()
        heard = drop(junk)
        assert heard == "drag ended: copied", heard
        message, _ = window_box("Message", before)
        grab(os.path.join(OUT, "failure.png"))
        key("Return", pause=0.8)
        program.check_running("the failure message was closed")
        assert title(window) == "Carvell - test series", title(window)
        assert not visible(message), "the message stays"
    log("passed")


if __name__ == "__main__":
    main()
