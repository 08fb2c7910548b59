#!/usr/bin/python3
"""End-to-end test of recovery: the real program, started on the phantom from the command line,
paints a stroke, autosaves after the pause in painting, and is killed with SIGKILL. Started
again on the same volume it offers the autosave; Yes brings the stroke back as unsaved changes.

    recover.py <carvell binary> <output folder>
"""
import os
import shutil
import signal
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xdrive import Program, at, drag, find_views, grab, key, move, overlay_pixels, run, title, wait_for, xdo  # noqa: E402

CARVELL, OUT = sys.argv[1], sys.argv[2]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PHANTOM = os.path.join(ROOT, "samples", "phantom.vtk")
AUTOSAVES = os.path.join(OUT, ".local", "share", "Carvell", "autosave")


def log(*args):
    print("[recover]", *args, flush=True)


def frame(expected_title):
    """The main frame once it shows the title, at the top-left corner and focused."""
    window = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
    wait_for(lambda: title(window) == expected_title, f"the title {expected_title!r}")
    xdo("windowmove", window, 0, 0)
    xdo("windowsize", window, 1600, 1150)
    time.sleep(1.0)
    move(700, 900)
    xdo("windowfocus", window)
    time.sleep(0.3)
    return window


def autosaves():
    return [f for f in os.listdir(AUTOSAVES) if f.endswith(".autosave")] if os.path.isdir(AUTOSAVES) else []


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    if not os.path.exists(PHANTOM):
        run("/usr/bin/python3", os.path.join(ROOT, "scripts", "make-phantom.py"), PHANTOM)

    with Program(CARVELL, cwd=ROOT, home=OUT, args=[PHANTOM]) as program:
        window = frame("Carvell - phantom")
        xy = find_views(grab())[0]
        log("paint a stroke, then pause so that the autosave is written")
        drag([at(xy, fx, 0.6) for fx in [0.35 + 0.02 * k for k in range(16)] * 3])
        wait_for(lambda: title(window) == "Carvell - phantom *", "the title marking unsaved changes")
        move(700, 900)  # the brush cursor off the view
        time.sleep(0.5)
        painted = int(overlay_pixels(grab(os.path.join(OUT, "1-painted.png")), xy).sum())
        log("overlay pixels", painted)
        assert painted > 500, "the stroke shows"
        wait_for(lambda: autosaves(), "an autosave", timeout=30)
        time.sleep(1.5)  # past the rename; a torn temporary would be refused anyway
        log("kill the program with SIGKILL")
        os.kill(program.process.pid, signal.SIGKILL)
        program.process.wait()

    with Program(CARVELL, cwd=ROOT, home=OUT, args=[PHANTOM]) as program:
        question = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Recover$").split()[0]
        log("the recovery question appears")
        grab(os.path.join(OUT, "2-question.png"))
        xdo("windowfocus", question)
        time.sleep(0.3)
        key("Return")  # Yes is the default
        window = frame("Carvell - phantom *")
        # The pointer passes through the axial view as the stroke's did, so that it is the active
        # view again, which draws no slice band across the stroke.
        move(*at(xy, 0.5, 0.97))
        time.sleep(0.3)
        move(700, 900)
        time.sleep(0.5)
        recovered = int(overlay_pixels(grab(os.path.join(OUT, "3-recovered.png")), xy).sum())
        log("overlay pixels after recovery", recovered)
        assert abs(recovered - painted) <= 0.02 * painted, "the recovered stroke is the one painted"
        program.process.kill()
    print("[recover] recovery checks passed", flush=True)


if __name__ == "__main__":
    main()
