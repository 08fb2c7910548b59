#!/usr/bin/python3
"""The gigavoxel run in the real program, as a user would do it: start Carvell on a 1024^3 8-bit
volume, paint three strokes in the XY view, undo one, save the segmentation, quit. Prints the time
each step took until its effect showed (title, overlay pixels) and the program's peak memory.

  xvfb-run -a -s "-screen 0 1600x1200x24" /usr/bin/python3 bench/gigavoxel_program.py path/to/carvell [VOLUME.nii]

Without VOLUME the phantom of bench/gigavoxel.py is written to a folder of its own and deleted at
the end (about 1 GB; bench/gigavoxel.py --keep leaves one to reuse). The segmentation (4 GB) is
written beside the volume and deleted at the end.
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from xdrive import (Program, at, choose_file, drag, find_views, grab, key, move, overlay_pixels, run,  # noqa: E402
                    title, wait_for, xdo)


# A point of the frame outside the views: no brush outline there, and Ctrl keys still reach the frame.
PARK = (1000, 900)


def peak_gb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024 / 1e9
    return float("nan")


def main():
    carvell = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2:
        run_on(carvell, os.path.abspath(sys.argv[2]))
        return
    from gigavoxel import make_phantom
    folder = tempfile.mkdtemp(prefix="carvell-giga-volume-")
    try:
        volume = os.path.join(folder, "giga.nii")
        t = time.monotonic()
        make_phantom(volume, 1024)
        print("phantom 1024^3 uint8 written in %.1f s" % (time.monotonic() - t))
        run_on(carvell, volume)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_on(carvell, volume):
    name = os.path.splitext(os.path.basename(volume))[0]
    saved = os.path.join(os.path.dirname(volume), name + "-program-seg.vtk")
    home = tempfile.mkdtemp(prefix="carvell-giga-home-")
    with Program(carvell, cwd=os.path.dirname(volume), home=home, args=[volume]) as program:
        start = time.monotonic()
        window = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
        wait_for(lambda: title(window) == "Carvell - " + name, "the volume's title", timeout=1200)
        print("start and load until the title shows it: %.1f s, peak %.2f GB" %
              (time.monotonic() - start, peak_gb(program.process.pid)))
        xdo("windowmove", window, 0, 0)
        xdo("windowsize", window, 1600, 1150)
        time.sleep(2)
        move(700, 500)
        xdo("windowfocus", window)
        time.sleep(1)
        shot = os.path.join(tempfile.gettempdir(), "carvell-giga-loaded.png")

        def views():
            try:
                return find_views(grab(shot))
            except AssertionError:
                return None
        # The first paint of the XZ and YZ views reads a page of the segmentation in every
        # 2 MB of it, which is when the kernel gives the segmentation its memory.
        try:
            xy = wait_for(views, "the three views drawn", timeout=300)[0]
        except AssertionError as e:
            raise AssertionError("%s; the screen is in %s" % (e, shot)) from None
        print("start until the three views are drawn: %.1f s" % (time.monotonic() - start))
        counts = [int(overlay_pixels(grab(), xy).sum())]
        for s in range(3):
            t = time.monotonic()
            # A dab moves a value at most 5 % of the way: the pointer scrubs back and forth over
            # a short stretch, as a hand does, until the voxels turn over.
            drag([at(xy, 0.40 + 0.005 * i, 0.35 + 0.15 * s) for i in list(range(10)) * 6])
            move(*PARK)  # the brush outline would hide some of the overlay
            counts.append(int(overlay_pixels(grab(), xy).sum()))
            print("stroke %d: %.2f s from press to release handled, overlay pixels %d" %
                  (s + 1, time.monotonic() - t, counts[-1]))
        assert counts[3] > counts[2] > counts[1] > counts[0] == 0, "each stroke shows in the XY view"
        t = time.monotonic()
        key("ctrl+z", pause=0.2)
        seen = []

        def back():
            seen.append(int(overlay_pixels(grab(os.path.join(home, "undo.png")), xy).sum()))
            return abs(seen[-1] - counts[2]) < 0.1 * counts[2]
        try:
            wait_for(back, "the third stroke to go", timeout=60)
        except AssertionError:
            raise AssertionError("overlay pixels after undo %s, title %r, screen in %s" %
                                 (seen[-3:], title(window), os.path.join(home, "undo.png"))) from None
        print("undo: %.2f s until the overlay went back (%d pixels)" % (time.monotonic() - t, seen[-1]))
        t = time.monotonic()
        key("ctrl+s", pause=1.0)
        choose_file(saved)
        wait_for(lambda: not title(window).endswith("*") and os.path.exists(saved), "the save", timeout=300)
        print("save: %.1f s, %.2f GB written" % (time.monotonic() - t, os.path.getsize(saved) / 1e9))
        print("program peak memory %.2f GB" % peak_gb(program.process.pid))
        key("ctrl+q")
        print("exit code", program.wait_end(timeout=60))
    if os.path.exists(saved):
        os.remove(saved)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    main()
