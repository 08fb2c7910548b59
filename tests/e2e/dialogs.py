#!/usr/bin/python3
"""End-to-end test of the program's own dialogs and of a quiet start, driving the real Carvell
binary from outside (the test command runs under xvfb-run).

First, with no window manager and an environment as bare as a login without a desktop session
(no session bus, no GSETTINGS_BACKEND): starting, opening the file chooser and Preferences, and
quitting prints nothing on standard output or error.

Then under openbox (started by the script): each dialog opened by its key or menu (Ctrl-B
Brightness-Contrast, Ctrl-P Preferences, F1 Keys and mouse, Statistics > Details, and the
chooser that a folder of several DICOM series brings up) lies on the screen, and its row of
buttons lies inside its client area with the dialog's own margin below it: read from a
screenshot, a dialog cut short by its decorations has its buttons running off its bottom edge.

    dialogs.py <carvell binary> <output folder>
"""
import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xdrive import (Program, client_geometry, frame_extents, grab, key, menu_command, move, run,  # noqa: E402
                    screen_size, start_window_manager, title, wait_for, xdo)

CARVELL, OUT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PHANTOM = os.path.join(ROOT, "samples", "phantom.vtk")
# Several small series side by side: CT, MR and CR of three patients.
SERIES_FOLDER = "/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests"


def log(*args):
    print("[dialogs]", *args, flush=True)


def quiet_start():
    """Starts and quits the program with nothing but the display, HOME and PATH set, as on a
    machine without a desktop session; whatever GTK or the settings store would say to such a
    user must not reach the terminal."""
    home = os.path.join(OUT, "quiet-home")
    os.makedirs(home)
    env = {"DISPLAY": os.environ["DISPLAY"], "HOME": home, "PATH": "/usr/bin:/bin"}
    if "XAUTHORITY" in os.environ:
        env["XAUTHORITY"] = os.environ["XAUTHORITY"]
    process = subprocess.Popen([CARVELL, PHANTOM], cwd=ROOT, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        wid = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
        wait_for(lambda: title(wid) == "Carvell - phantom", "the phantom to load")
        move(300, 300)
        xdo("windowfocus", wid)
        time.sleep(0.3)
        # The file chooser reads and writes GTK's settings; Preferences shows colour pickers.
        key("ctrl+o", pause=1.5)
        wait_for(lambda: any(title(w) == "Select volume" for w in visible_windows()), "the file chooser")
        key("Escape", pause=0.8)
        xdo("windowfocus", wid)
        key("ctrl+p", pause=1.0)
        key("Escape", pause=0.5)
        xdo("windowfocus", wid)
        key("ctrl+q")
        out, err = process.communicate(timeout=15)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 0, f"the program ended with code {process.returncode}: {err}"
    assert out == "" and err == "", f"the program printed:\n--- stdout\n{out}\n--- stderr\n{err}"


def visible_windows():
    return run("xdotool", "search", "--onlyvisible", "--name", "", check=False).split()


def dialog_window(name):
    wid = wait_for(lambda: (run("xdotool", "search", "--onlyvisible", "--name", f"^{name}$", check=False).split()
                            or [None])[-1], f"the dialog {name}")
    # The size the dialog settles at: GTK and the window manager agree on it in several steps.
    last, same = None, 0
    for _ in range(40):
        now = client_geometry(wid)
        same = same + 1 if now == last else 0
        if same >= 3:
            break
        last = now
        time.sleep(0.1)
    time.sleep(0.3)  # the first paint
    return wid


def button_row(pixels):
    """Reads the bottom of a dialog's client area: returns (rows of plain background under the
    lowest row of controls, that row's height, the number of pieces it has side by side, whether it
    holds dark text). The background is the most common colour of the area's left and right
    edges, which every layout leaves as margins."""
    edges = np.concatenate([pixels[:, :2], pixels[:, -2:]], axis=1)
    colours, counts = np.unique(edges.reshape(-1, 3), axis=0, return_counts=True)
    background = colours[np.argmax(counts)]
    plain = np.all(pixels == background, axis=2)
    busy_rows = np.where(~plain.all(axis=1))[0]
    assert busy_rows.size, "the dialog shows nothing"
    bottom = int(busy_rows[-1])
    margin = pixels.shape[0] - 1 - bottom
    top = bottom
    while top > 0 and not plain[top - 1].all():
        top -= 1
    # Runs of columns that the row touches, each at least a button wide: a button's border
    # crosses every column of it, while its face may match the background.
    columns = plain[top:bottom + 1].all(axis=0)
    pieces, run_length = 0, 0
    for is_plain in list(columns) + [True]:
        if is_plain:
            pieces += run_length >= 30
            run_length = 0
        else:
            run_length += 1
    band = pixels[top:bottom + 1].astype(int)
    text = bool(np.any(band.max(axis=2) < 110))
    return margin, bottom - top + 1, pieces, text


def check_dialog(name, buttons, shot):
    """The dialog lies on the screen with its decorations, and its lowest row holds its buttons,
    whole, above the dialog's margin."""
    wid = dialog_window(name)
    x, y, w, h = client_geometry(wid)
    left, right, top, bottom = frame_extents(wid)
    screen_w, screen_h = screen_size()
    log(f"{name}: client area {w} x {h} at {x}, {y}; decorations {left, right, top, bottom}")
    assert top > 0, f"{name}: no title bar, so this is not the window manager's dialog"
    assert x - left >= 0 and y - top >= 0 and x + w + right <= screen_w and y + h + bottom <= screen_h, \
        f"{name}: the dialog reaches off the screen"
    pixels = grab(os.path.join(OUT, shot + ".png"))[y:y + h, x:x + w]
    margin, height, pieces, text = button_row(pixels)
    log(f"{name}: bottom row {height} pixels high in {pieces} pieces, {margin} plain rows below it")
    assert margin >= 3, f"{name}: the buttons run off the dialog's bottom edge ({margin} plain rows below them)"
    assert 20 <= height <= 60 and pieces == buttons and text, \
        f"{name}: the bottom row ({height} pixels high, {pieces} pieces, text {text}) is not {buttons} buttons"
    return wid


def dialogs_fit():
    with Program(CARVELL, cwd=ROOT, home=os.path.join(OUT, "home"), args=[PHANTOM]) as program:
        wid = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
        wait_for(lambda: title(wid) == "Carvell - phantom", "the phantom to load")
        time.sleep(1.0)  # maximised, under the window manager

        def to_frame():
            x, y, w, h = client_geometry(wid)
            move(x + w // 2, y + h // 2)
            xdo("windowactivate", "--sync", wid)
            time.sleep(0.3)

        # The dialogs that close with Escape; Keys and mouse stays open beside the views.
        for name, keys, buttons, shot in (("Brightness-Contrast", ["ctrl+b"], 2, "01-brightness-contrast"),
                                          ("Preferences", ["ctrl+p"], 2, "02-preferences"),
                                          ("Keys and mouse", ["F1"], 1, "03-keys-and-mouse"),
                                          ("Statistics details", None, 3, "04-statistics-details")):
            log(f"{name}")
            to_frame()
            if keys:
                key(*keys, pause=0.8)
            else:
                menu_command("s", "d")
            program.check_running(f"the dialog {name}")
            dialog = check_dialog(name, buttons, shot)
            xdo("windowactivate", "--sync", dialog)
            key("Escape", pause=0.6)
            wait_for(lambda: dialog not in visible_windows(), f"the dialog {name} to close")
        to_frame()
        key("ctrl+q")
        assert program.wait_end(timeout=10) == 0

    log("the chooser of a folder of several DICOM series")
    with Program(CARVELL, cwd=ROOT, home=os.path.join(OUT, "home"), args=[SERIES_FOLDER]) as program:
        dialog = check_dialog("Load DICOM series", 2, "05-series-chooser")
        xdo("windowactivate", "--sync", dialog)
        key("Escape", pause=0.6)
        wid = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
        xdo("windowactivate", "--sync", wid)
        key("ctrl+q")
        assert program.wait_end(timeout=10) == 0


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    if not os.path.exists(PHANTOM):
        run("/usr/bin/python3", os.path.join(ROOT, "scripts", "make-phantom.py"), PHANTOM)
    # Both parts run, so that a failure of one does not hide the state of the other.
    failures = []
    log("a start with no session bus prints nothing")
    try:
        quiet_start()
    except AssertionError as error:
        failures.append(f"quiet start: {error}")
    wm = start_window_manager()
    try:
        dialogs_fit()
    except AssertionError as error:
        failures.append(f"dialogs: {error}")
    finally:
        wm.terminate()
        wm.wait(timeout=10)
    assert not failures, "\n".join(failures)
    log("passed")


if __name__ == "__main__":
    main()
