#!/usr/bin/python3
"""End-to-end test of the main window under a window manager: starts openbox on the caller's
X display (the test command runs under xvfb-run), then the real Carvell binary on the phantom,
and checks what a desktop user expects of a window: maximised at every first start (fresh
preferences, with a volume, a folder of series or nothing to open); a title bar and borders,
resize and maximise offered; a double-click on the title bar and a drag of
the frame's corner resize it, and the views follow (read from screenshots); after Quit the next
start puts the window back where it was, and a window left maximised starts maximised and
restores to its size and place from before.

    window.py <carvell binary> <output folder>
"""
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xdrive import (Program, client_geometry, find_views, frame_extents, grab, key, maximised, move, prop,  # noqa: E402
                    run, screen_size, settled, start_window_manager, title, wait_for, xdo)

CARVELL, OUT = sys.argv[1], os.path.abspath(sys.argv[2])
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PHANTOM = os.path.join(ROOT, "samples", "phantom.vtk")


def log(*args):
    print("[window]", *args, flush=True)


def views_in(wid, name):
    """The three views' rectangles, in screen pixels, from a screenshot cut to the client area."""
    x, y, w, h = client_geometry(wid)
    pixels = grab(os.path.join(OUT, name + ".png"))[y:y + h, x:x + w]
    return [(vx + x, vy + y, vw, vh) for vx, vy, vw, vh in find_views(pixels)]


def check_views_fill(wid, views, what):
    """The views lie inside the client area, and the fitted views fill its width or its height."""
    x, y, w, h = client_geometry(wid)
    for vx, vy, vw, vh in views:
        assert x <= vx and vx + vw <= x + w and y <= vy and vy + vh <= y + h, f"{what}: a view outside the window"
    # In a row or in the grid, the views together span the width or the height.
    across = max(v[0] + v[2] for v in views) - min(v[0] for v in views)
    down = max(v[1] + v[3] for v in views) - min(v[1] for v in views)
    # Margins, captions, the tool strip, the menu bar and the status bar take less than 200 pixels.
    assert across > w - 100 or down > h - 200, f"{what}: views {views} do not fill a {w} x {h} window"


def carvell_window():
    wid = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
    wait_for(lambda: title(wid) == "Carvell - phantom", "the phantom to load")
    return wid


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    if not os.path.exists(PHANTOM):
        run("/usr/bin/python3", os.path.join(ROOT, "scripts", "make-phantom.py"), PHANTOM)
    wm = start_window_manager()
    try:
        fresh_starts()
        with Program(CARVELL, cwd=ROOT, home=OUT, args=[PHANTOM]) as program:
            first_run(program)
        with Program(CARVELL, cwd=ROOT, home=OUT, args=[PHANTOM]) as program:
            second_run(program)
        with Program(CARVELL, cwd=ROOT, home=OUT, args=[PHANTOM]) as program:
            third_run(program)
    finally:
        wm.terminate()
        wm.wait(timeout=10)
    log("passed")


def fresh_starts():
    """A first start, with no preferences yet, is maximised every time: with a volume on the
    command line, a folder of several series (whose chooser must come up in front of the
    window), and nothing."""
    screen_w, screen_h = screen_size()
    series = "/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests"
    # A real brain MR that takes long enough to load for its progress dialog to show.
    brain = "/usr/share/mricron/templates/ch2better.nii.gz"
    starts = [("ch2better", [brain])] * 5 + [("series", [series])] * 2 + [("nothing", [])] * 3
    for number, (what, args) in enumerate(starts):
        home = os.path.join(OUT, f"fresh-{number}")
        os.makedirs(home)
        with Program(CARVELL, cwd=ROOT, home=home, args=args) as program:
            wid = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
            if what == "ch2better":
                wait_for(lambda: title(wid) == "Carvell - ch2better", "the brain to load", timeout=60)
            elif what == "series":
                chooser = wait_for(lambda: run("xdotool", "search", "--onlyvisible", "--name", "^Load DICOM series$",
                                               check=False).split(), "the series chooser")[0]
            time.sleep(1.0)  # time for a late resize to undo the maximising
            left, right, top, bottom = frame_extents(wid)
            x, y, w, h = settled(wid)
            log(f"fresh start {number} with {what}: {w} x {h} at {x}, {y}")
            grab(os.path.join(OUT, f"00-fresh-{number}.png"))
            assert maximised(wid), f"fresh start {number} with {what}: not maximised, {w} x {h}"
            assert w == screen_w - left - right and h > screen_h - top - bottom - 20, \
                f"fresh start {number} with {what}: {w} x {h} does not fill the {screen_w} x {screen_h} screen"
            if what == "series":
                # The window manager lists its windows bottom to top.
                stack = [int(w, 16) for w in run("xprop", "-root", "_NET_CLIENT_LIST_STACKING").split("#")[-1].split(",")]
                assert stack.index(int(chooser)) > stack.index(int(wid)), "the series chooser is behind the window"
                xdo("windowactivate", "--sync", chooser)
                key("Escape")
            move(x + w // 2, y + h // 2)
            xdo("windowactivate", "--sync", wid)
            key("ctrl+q")
            assert program.wait_end(timeout=10) == 0


# Where the first run leaves the window, for the second to find it there again.
LEFT_AT = {}


def first_run(program):
    wid = carvell_window()
    screen_w, screen_h = screen_size()

    log("decorations and the functions the window manager offers")
    left, right, top, bottom = frame_extents(wid)
    assert top >= 10, f"no title bar: frame extents {(left, right, top, bottom)}"
    actions = prop(wid, "_NET_WM_ALLOWED_ACTIONS")
    for action in ("RESIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT", "MOVE"):
        assert "_NET_WM_ACTION_" + action in actions, f"the window manager does not offer {action}: {actions}"

    log("maximised at the first start")
    wait_for(lambda: maximised(wid), "the window to be maximised")
    x, y, w, h = settled(wid)
    assert w == screen_w - left - right, f"maximised width {w} on a {screen_w}-pixel screen"
    assert h > screen_h - top - bottom - 20, f"maximised height {h} on a {screen_h}-pixel screen"
    big = views_in(wid, "01-maximised")
    check_views_fill(wid, big, "maximised")

    log("a double-click on the title bar restores the window")
    title_point = (x + w // 2, y - top // 2)
    move(*title_point)
    xdo("click", "--repeat", "2", "--delay", "80", 1)
    wait_for(lambda: not maximised(wid), "the window to leave the maximised state")
    restored = settled(wid)
    assert restored[2] < w, f"restored width {restored[2]} is not below the maximised {w}"
    views = views_in(wid, "02-restored")
    check_views_fill(wid, views, "restored")

    log("a drag of the bottom-right corner makes the window smaller")
    rx, ry, rw, rh = restored
    corner = (rx + rw + right // 2, ry + rh + bottom // 2)
    if right == 0 or bottom == 0:  # openbox's theme may draw no border: the corner handle is inside
        corner = (rx + rw - 2, ry + rh - 2)
    move(*corner)
    xdo("mousedown", 1)
    time.sleep(0.2)
    for step in range(1, 11):
        move(corner[0] - 30 * step, corner[1] - 20 * step)
    xdo("mouseup", 1)
    smaller = settled(wid)
    assert smaller[2] < rw - 200 and smaller[3] < rh - 100, f"the drag left the window at {smaller}, was {restored}"
    small_views = views_in(wid, "03-smaller")
    check_views_fill(wid, small_views, "after the drag")
    assert small_views[0][2] < views[0][2] or small_views[0][3] < views[0][3], \
        f"the views did not follow: {small_views} after {views}"

    log("a double-click maximises it again; the views grow with it")
    sx, sy, sw, sh = smaller
    move(sx + sw // 2, sy - top // 2)
    xdo("click", "--repeat", "2", "--delay", "80", 1)
    wait_for(lambda: maximised(wid), "the window to be maximised again")
    settled(wid)
    again = views_in(wid, "04-maximised-again")
    check_views_fill(wid, again, "maximised again")
    assert again[0][2] > small_views[0][2], f"the views did not grow: {again} after {small_views}"

    log("restored once more and moved by its title bar, then Quit: the size and place are kept")
    move(*title_point)
    xdo("click", "--repeat", "2", "--delay", "80", 1)
    wait_for(lambda: not maximised(wid), "the window to leave the maximised state")
    before_move = settled(wid)
    grip = (before_move[0] + before_move[2] // 2, before_move[1] - top // 2)
    move(*grip)
    xdo("mousedown", 1)
    time.sleep(0.2)
    for step in range(1, 11):
        move(grip[0] + 25 * step, grip[1] + 18 * step)
    xdo("mouseup", 1)
    LEFT_AT["geometry"] = settled(wid)
    assert LEFT_AT["geometry"][:2] != before_move[:2], f"the title bar drag did not move the window: {before_move}"
    move(LEFT_AT["geometry"][0] + 50, LEFT_AT["geometry"][1] + 20)  # over the tool strip
    xdo("windowactivate", "--sync", wid)
    key("ctrl+q")
    code = program.wait_end(timeout=10)
    assert code == 0, f"the program ended with code {code}"


def second_run(program):
    wid = carvell_window()
    time.sleep(0.5)
    now = settled(wid)
    grab(os.path.join(OUT, "05-second-start.png"))
    log(f"left at {LEFT_AT['geometry']}, back at {now}")
    assert not maximised(wid), "the window was left restored, not maximised"
    assert now == LEFT_AT["geometry"], f"the window came back at {now}, was left at {LEFT_AT['geometry']}"
    check_views_fill(wid, views_in(wid, "06-views-second-start"), "second start")
    log("maximised, then Quit: the next start is maximised")
    top = frame_extents(wid)[2]
    move(now[0] + now[2] // 2, now[1] - top // 2)
    xdo("click", "--repeat", "2", "--delay", "80", 1)
    wait_for(lambda: maximised(wid), "the window to be maximised")
    settled(wid)
    xdo("windowactivate", "--sync", wid)
    key("ctrl+q")
    assert program.wait_end(timeout=10) == 0


def third_run(program):
    wid = carvell_window()
    wait_for(lambda: maximised(wid), "the window to start maximised")
    x, y, w, h = settled(wid)
    check_views_fill(wid, views_in(wid, "07-third-start-maximised"), "third start")
    log("restoring it gives back the size and place it had before it was maximised")
    move(x + w // 2, y - frame_extents(wid)[2] // 2)
    xdo("click", "--repeat", "2", "--delay", "80", 1)
    wait_for(lambda: not maximised(wid), "the window to leave the maximised state")
    now = settled(wid)
    assert now == LEFT_AT["geometry"], f"restored to {now}, was {LEFT_AT['geometry']} before maximising"
    xdo("windowactivate", "--sync", wid)
    key("ctrl+q")
    assert program.wait_end(timeout=10) == 0


if __name__ == "__main__":
    main()
