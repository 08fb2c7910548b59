#!/usr/bin/python3
"""End-to-end test of recovering several labels: the real program, started on the phantom,
paints a stroke of label 1 and autosaves after the pause, adds label 2 with Ctrl-N, paints a
stroke of it, autosaves again (the journal grows by a second commit of the changed blocks) and
is killed with SIGKILL. The autosave, read from outside (its layout replayed with zlib and
numpy by autosave_journal.py), holds both labels. Started again, Yes brings them back, and the
.cseg the recovered document saves with Ctrl-S holds the very table and soft values of the
autosave, bit for bit, as h5py reads them.

    recover_labels.py <carvell binary> <output folder>
"""
import os
import shutil
import signal
import sys
import time

import h5py
import numpy as np

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import autosave_journal  # noqa: E402
from xdrive import (BACKGROUND, Program, at, caption_views, choose_file, drag, find_views, grab, key, move, run,  # noqa: E402
                    title, wait_for, xdo)

CARVELL, OUT = sys.argv[1], sys.argv[2]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PHANTOM = os.path.join(ROOT, "samples", "phantom.vtk")
AUTOSAVES = os.path.join(OUT, ".local", "share", "Carvell", "autosave")
SAVED = os.path.join(OUT, "recovered.cseg")


def log(*args):
    print("[recover-labels]", *args, flush=True)


def frame(expected_title):
    window = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
    wait_for(lambda: title(window) == expected_title, f"the title {expected_title!r}")
    xdo("windowmove", window, 0, 0)
    xdo("windowsize", window, 1600, 1150)
    time.sleep(1.0)
    move(700, 900)
    xdo("windowfocus", window)
    time.sleep(0.3)
    return window


def axial_view(pixels):
    """The XY view, the first under the view area's top, whatever the layout beside it (the
    label panel and the 3-D view come with a second label)."""
    bg = np.all(pixels == BACKGROUND, axis=2)
    top = int(np.argmax(bg[:, 1]))
    return caption_views(pixels, bg, top + 4 + 10, 1)[0]


def autosave_file():
    if not os.path.isdir(AUTOSAVES):
        return None
    names = [f for f in os.listdir(AUTOSAVES) if f.endswith(".autosave")]
    return os.path.join(AUTOSAVES, names[0]) if names else None


def journal(path):
    """(commits, table, soft values) of the autosave as its layout says."""
    data = open(path, "rb").read()
    commits = autosave_journal.replay(data)[0]
    table, soft = autosave_journal.soft_values(data)
    return commits, table, soft


def labels_of(h5):
    """The table and each label's soft values of a Carvell segmentation file."""
    values = list(h5["labels/value"][()])
    names = [n.decode() if isinstance(n, bytes) else n for n in h5["labels/name"][()]]
    colours = h5["labels/colour"][()].tolist()
    soft = h5["soft"][()]
    return values, names, colours, soft


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    if not os.path.exists(PHANTOM):
        run("/usr/bin/python3", os.path.join(ROOT, "scripts", "make-phantom.py"), PHANTOM)

    with Program(CARVELL, cwd=ROOT, home=OUT, args=[PHANTOM]) as program:
        window = frame("Carvell - phantom")
        xy = find_views(grab(os.path.join(OUT, "0-loaded.png")))[0]
        log("label 1: a stroke across the axial view")
        drag([at(xy, fx, 0.6) for fx in [0.35 + 0.02 * k for k in range(16)] * 3])
        wait_for(lambda: title(window) == "Carvell - phantom *", "the title marking unsaved changes")
        move(700, 1100)
        first_at = time.time()
        wait_for(lambda: autosave_file() and os.path.getmtime(autosave_file()) > first_at and
                 journal(autosave_file())[0] >= 1, "the first autosave", timeout=40)
        first_bytes = os.path.getsize(autosave_file())
        log("first autosave", first_bytes, "bytes")
        log("Ctrl-N, then label 2: a stroke a little higher")
        key("ctrl+n", pause=1.5)
        xy = axial_view(grab(os.path.join(OUT, "1-panel.png")))
        drag([at(xy, fx, 0.5) for fx in [0.35 + 0.02 * k for k in range(16)] * 3])
        move(700, 1100)
        painted_at = time.time()

        def two_label_autosave():
            f = autosave_file()
            return f and os.path.getmtime(f) > painted_at and len(journal(f)[1]) == 2

        wait_for(two_label_autosave, "an autosave of both labels", timeout=40)
        time.sleep(1.5)
        commits, table, soft = journal(autosave_file())
        log("journal of", commits, "commits,", os.path.getsize(autosave_file()), "bytes")
        assert commits >= 2, "the second autosave was added to the first"
        log("kill the program with SIGKILL")
        os.kill(program.process.pid, signal.SIGKILL)
        program.process.wait()

    values = [row[1] for row in table]
    names = [row[2] for row in table]
    autosaved = (values, names, [list(row[3]) for row in table], soft)
    log("autosaved labels", values, names, "voxels above 0.1:", [int((s > 0.1).sum()) for s in soft])
    assert values == [1, 2], "the autosave holds both labels"
    assert all((s > 0.1).sum() > 20 for s in soft), "both strokes are in the autosave"

    with Program(CARVELL, cwd=ROOT, home=OUT, args=[PHANTOM]) as program:
        question = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Recover$").split()[0]
        log("the recovery question appears")
        xdo("windowfocus", question)
        time.sleep(0.3)
        key("Return")  # Yes is the default
        window = frame("Carvell - phantom *")
        grab(os.path.join(OUT, "2-recovered.png"))
        log("save the recovered labels with Ctrl-S")
        key("ctrl+s", pause=1.0)
        choose_file(SAVED)
        wait_for(lambda: os.path.exists(SAVED) and not title(window).endswith("*"), "the saved file")
        program.process.kill()

    with h5py.File(SAVED, "r") as h5:
        recovered = labels_of(h5)
    assert recovered[0] == autosaved[0] and recovered[1] == autosaved[1] and recovered[2] == autosaved[2], \
        "the table comes back"
    assert recovered[3].shape == autosaved[3].shape
    assert np.array_equal(recovered[3].view(np.uint32), autosaved[3].view(np.uint32)), \
        "every soft value comes back bit for bit"
    print("[recover-labels] recovery of both labels passed", flush=True)


if __name__ == "__main__":
    main()
