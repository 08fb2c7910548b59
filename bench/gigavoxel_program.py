#!/usr/bin/python3
"""The gigavoxel run in the real program, as a user would do it: start Carvell, open a 1024^3
8-bit volume (or, with --kind 16, a 1024 x 1024 x 2000 16-bit one) with File > Load volume,
paint ten strokes in the axial view, let the autosave write, smooth, fill, undo five times, let
the autosave write again, save the segmentation as .cseg, quit. Prints the time each step took
until its effect showed (views drawn, title, files written) and the program's peak memory; then,
given the motion benchmark, runs it on the same volume for the motion events of a radius-20
stroke and the time each tool takes to choose, in the same real window.

  xvfb-run -a -s "-screen 0 1600x1200x24" /usr/bin/python3 bench/gigavoxel_program.py \\
      path/to/carvell [--kind 8|16] [--volume VOLUME.nii] [--motion-bench path/to/motion_bench]

Without --volume the phantom is written to a folder of its own and deleted at the end (1 GB for
8-bit, 4 GB for 16-bit). The targets printed at the end: views drawn within 2 s of the load's
start, each tool chosen in under 0.1 s, a motion event's 95th percentile under 8 ms, each
autosave and the save under 1 s, peak memory at most 4.5 bytes per voxel.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from xdrive import (Program, at, click, drag, find_views, grab, key, move, overlay_pixels, run,  # noqa: E402
                    title, tool_button, wait_for, xdo)


# A point of the frame outside the views: no brush outline there, and Ctrl keys still reach the frame.
PARK = (1000, 900)
SMOOTH, BUCKET = 3, 2  # the tool strip's buttons


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_gb(pid):
    return status_kb(pid, "VmHWM") * 1024 / 1e9


def make_phantom16(path, nx, ny, nz):
    """A 16-bit phantom (a bright ball in a darker one, with noise) at 0.5 mm, written slice by
    slice so that it never needs the whole volume in memory."""
    import nibabel as nib
    header = nib.Nifti1Header()
    header.set_data_shape((nx, ny, nz))
    header.set_data_dtype(np.int16)
    affine = np.diag([0.5, 0.5, 0.5, 1.0])
    header.set_sform(affine, code=1)
    header.set_qform(affine, code=1)
    header["vox_offset"] = 352
    rng = np.random.default_rng(7)
    yy, xx = np.mgrid[0:ny, 0:nx]
    xy = ((xx - (nx - 1) / 2) / nx) ** 2 + ((yy - (ny - 1) / 2) / ny) ** 2
    with open(path, "wb") as f:
        f.write(header.binaryblock)
        f.write(b"\0" * 4)
        for z in range(nz):
            r2 = xy + ((z - (nz - 1) / 2) / nz) ** 2
            slab = np.where(r2 < 0.45 ** 2, 900, 100) + np.where(r2 < 0.25 ** 2, 800, 0)
            f.write((slab + rng.integers(0, 120, size=(ny, nx))).astype("<i2").tobytes())


def read_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def reading_starts(pid, timeout=30):
    """The moment the program's reads pass 8 MB more than when called: its load has begun."""
    base = read_bytes(pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if read_bytes(pid) > base + (8 << 20):
            return time.monotonic()
        time.sleep(0.005)
    raise AssertionError("the program never started reading the volume")


def enter_path(path):
    """Enters a path in the open file chooser as xdrive's choose_file does, and returns the moment
    just before the Return that starts the load or the save."""
    subprocess.run(["xclip", "-selection", "clipboard"], input=path, text=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    key("ctrl+l")
    key("ctrl+a", "ctrl+v")
    start = time.monotonic()
    xdo("key", "Return")
    return start


def voxels_of(path):
    import nibabel as nib
    shape = nib.load(path).shape
    return int(np.prod(shape[:3])), "x".join(str(n) for n in shape[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("carvell")
    ap.add_argument("--kind", choices=["8", "16"], default="8")
    ap.add_argument("--volume")
    ap.add_argument("--motion-bench")
    a = ap.parse_args()
    carvell = os.path.abspath(a.carvell)
    folder = None
    try:
        if a.volume:
            volume = os.path.abspath(a.volume)
        else:
            folder = tempfile.mkdtemp(prefix="carvell-giga-volume-")
            volume = os.path.join(folder, "giga.nii")
            t = time.monotonic()
            if a.kind == "8":
                from gigavoxel import make_phantom
                make_phantom(volume, 1024)
            else:
                make_phantom16(volume, 1024, 1024, 2000)
            print("phantom written in %.1f s" % (time.monotonic() - t))
        results = run_on(carvell, volume)
        if a.motion_bench:
            results.update(motion(os.path.abspath(a.motion_bench), volume))
        report(results)
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)


def autosave_folder(home):
    return os.path.join(home, ".local", "share", "Carvell", "autosave")


def journal_state(folder):
    """(file, inode, size, mtime, whole commits) of the autosave in the folder, or None."""
    from autosave_journal import replay
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        if name.endswith(".autosave"):
            path = os.path.join(folder, name)
            try:
                st = os.stat(path)
                with open(path, "rb") as f:
                    commits = replay(f.read())[0]
            except (OSError, AssertionError):
                return None
            return (path, st.st_ino, st.st_size, st.st_mtime_ns, commits)
    return None


def wait_autosave(home, before, what):
    """Waits for an autosave whole commit other than `before` (a journal_state). Returns (first sign
    of the write: a temporary file or the journal growing, the commit readable, the state); a
    write seen only once done is taken to have begun at the look before, an upper bound."""
    folder = autosave_folder(home)
    started = None
    deadline = time.monotonic() + 300
    previous = time.monotonic()
    while time.monotonic() < deadline:
        poll = time.monotonic()
        names = os.listdir(folder) if os.path.isdir(folder) else []
        state = journal_state(folder)
        moving = any(not n.endswith(".autosave") for n in names) or (
            state is not None and before is not None and state[1:4] != before[1:4])
        if started is None and (moving or (state is not None and before is None)):
            started = time.monotonic()
        if state is not None and state[4] > 0 and (before is None or state[1] != before[1] or state[4] > before[4]):
            # Begun and done between two looks: it took at most the time between them.
            return (started if started < poll else previous), time.monotonic(), state
        previous = poll
        time.sleep(0.01)
    raise AssertionError("no %s after 300 s" % what)


def run_on(carvell, volume):
    voxels, dims = voxels_of(volume)
    name = os.path.splitext(os.path.basename(volume))[0]
    saved = os.path.join(os.path.dirname(volume), name + "-program-seg.cseg")
    home = tempfile.mkdtemp(prefix="carvell-giga-home-")
    r = {"voxels": voxels, "dims": dims}
    print("volume %s, %s voxels, load before: %s" % (dims, voxels, os.getloadavg()))
    with Program(carvell, cwd=os.path.dirname(volume), home=home) as program:
        pid = program.process.pid
        window = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
        wait_for(lambda: title(window) == "Carvell - None", "the empty window")
        time.sleep(2)  # placed and drawn
        move(*PARK)
        xdo("windowfocus", window)
        key("ctrl+o", pause=1.0)
        # The file chooser takes a while to hand the choice over after the Return: the load's
        # start is when the program begins reading the file.
        returned = enter_path(volume)
        start = reading_starts(pid)
        shot = os.path.join(home, "loaded.png")
        # The views count as drawn when a grab of the screen that shows them has returned, and
        # not later, when the grab has been searched: a poll is a grab, so the figure is late by
        # at most one grab's time, which is printed beside it.
        polls = {}

        def views():
            began = time.monotonic()
            pixels = grab()
            grabbed = time.monotonic()
            try:
                found = find_views(pixels)
            except AssertionError:
                return None
            polls["seen"] = (began, grabbed)
            return found
        deadline = time.monotonic() + 600
        found = None
        while not found and time.monotonic() < deadline:
            found = views()  # back to back: a grab takes long enough not to load the machine
        if not found:
            grab(shot)
            raise AssertionError("timed out waiting for the three views drawn; the screen is in %s" % shot)
        xy = found[0]
        began, grabbed = polls["seen"]
        r["views"] = grabbed - start
        r["views_grab"] = grabbed - began
        wait_for(lambda: title(window) == "Carvell - " + name, "the volume's title", timeout=60)
        print("views drawn %.2f s after the load's start (on a grab of %.2f s; %.2f s after the file chooser's "
              "Return); peak %.2f GB" % (r["views"], r["views_grab"], r["views"] + start - returned, peak_gb(pid)))

        counts = [int(overlay_pixels(grab(), xy).sum())]
        for s in range(10):
            # A dab moves a value at most 5 % of the way: the pointer scrubs back and forth over
            # a short stretch, as a hand does, until the voxels turn over.
            fy = 0.30 + 0.04 * s
            drag([at(xy, 0.40 + 0.01 * i, fy) for i in list(range(8)) * 3])
        move(*PARK)  # the brush outline would hide some of the overlay
        last_stroke = time.monotonic()
        counts.append(int(overlay_pixels(grab(), xy).sum()))
        print("ten strokes: overlay pixels %d; peak %.2f GB" % (counts[-1], peak_gb(pid)))
        assert counts[-1] > counts[0] == 0, "the strokes show in the XY view"

        began, done, state = wait_autosave(home, None, "first autosave")
        r["autosave1"] = done - began
        print("autosave after ten strokes: %.2f s (at most) from its first write to its commit readable, "
              "begun %.1f s after the last stroke (it waits for a 4 s pause), %.1f MB" %
              (r["autosave1"], began - last_stroke, state[2] / 1e6))

        click(*tool_button(xy, SMOOTH))
        click(*at(xy, 0.45, 0.40))
        click(*tool_button(xy, BUCKET))
        click(*at(xy, 0.55, 0.55))
        move(*PARK)
        after_fill = int(overlay_pixels(grab(), xy).sum())
        print("smoothing pass and fill: overlay pixels %d; peak %.2f GB" % (after_fill, peak_gb(pid)))
        t = time.monotonic()
        for _ in range(5):
            key("ctrl+z", pause=0.3)
        undone = int(overlay_pixels(grab(), xy).sum())
        print("five undos: %.2f s, overlay pixels %d" % (time.monotonic() - t, undone))
        last_edit = time.monotonic()
        began, done, state = wait_autosave(home, state, "second autosave")
        r["autosave2"] = done - began
        print("autosave after the undos: %.2f s (at most) from its first write to its commit readable, "
              "begun %.1f s after the last undo, %.1f MB" % (r["autosave2"], began - last_edit, state[2] / 1e6))

        key("ctrl+s", pause=1.0)
        t = enter_path(saved)
        wait_for(lambda: not title(window).endswith("*") and os.path.exists(saved), "the save", timeout=600)
        r["save"] = time.monotonic() - t
        print("save: %.2f s from the file chooser's Return to the title unmarked, %.1f MB written" %
              (r["save"], os.path.getsize(saved) / 1e6))
        r["peak"] = peak_gb(pid)
        print("program peak memory %.2f GB = %.2f bytes per voxel" % (r["peak"], r["peak"] * 1e9 / voxels))
        key("ctrl+q")
        print("exit code", program.wait_end(timeout=120))
    print("load after:", os.getloadavg())
    if os.path.exists(saved):
        os.remove(saved)
    shutil.rmtree(home, ignore_errors=True)
    return r


def motion(bench, volume):
    """The motion events of a radius-20 stroke and the choice of every tool, in the real window
    (bench/gui/MotionBench.cpp) on the same volume."""
    out = subprocess.run([bench, volume, "--benchmark_counters_tabular=false"], capture_output=True, text=True,
                         check=True).stdout
    r = {}
    for line in out.splitlines():
        values = {k: float(v) * {"": 1, "m": 1e-3, "u": 1e-6, "n": 1e-9, "k": 1e3}[u]
                  for k, v, u in re.findall(r"(\w+)=([0-9.]+)([munk]?)(?=\s|$)", line)}
        if line.startswith("MotionEvent"):
            r["p95"], r["p50"] = values.get("p95", float("nan")), values.get("p50", float("nan"))
        elif line.startswith("ToolChoice"):
            r["tools"] = {k: values[k] for k in ("clone", "bucket", "smooth", "target") if k in values}
    print("motion event p50 %.2f ms, p95 %.2f ms; tools chosen (slowest of 5, ms): %s" %
          (r.get("p50", float("nan")), r.get("p95", float("nan")),
           ", ".join("%s %.2f" % kv for kv in r.get("tools", {}).items())))
    return r


def report(r):
    def line(what, value, target, unit, ok):
        print("  %-44s %10.2f %-3s target %s%s" % (what, value, unit, target, "" if ok else "   MISSED"))
    print("targets on %s:" % r["dims"])
    line("views drawn after the load's start", r["views"], "< 2 s", "s", r["views"] < 2)
    if "tools" in r:
        worst = max(r["tools"].values())
        line("slowest tool choice", worst, "< 100 ms", "ms", worst < 100)
    if "p95" in r:
        line("motion event, 95th percentile", r["p95"], "< 8 ms", "ms", r["p95"] < 8)
    line("autosave after ten strokes", r["autosave1"], "< 1 s", "s", r["autosave1"] < 1)
    line("autosave after the undos", r["autosave2"], "< 1 s", "s", r["autosave2"] < 1)
    line("save after the session", r["save"], "< 1 s", "s", r["save"] < 1)
    per_voxel = r["peak"] * 1e9 / r["voxels"]
    line("peak memory per voxel", per_voxel, "<= 4.5 B", "B", per_voxel <= 4.5)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    main()
