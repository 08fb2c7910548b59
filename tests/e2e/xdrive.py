"""Drives the real Carvell binary from outside on an X display with no window manager, as a
user's mouse and keyboard would: xdotool for the pointer, keys and windows, xclip for the file
chooser, ImageMagick's import for the screen. Used by the end-to-end test (tests/e2e/drive.py)
and by the screenshots (scripts/make-screens.py); each keeps its own steps.

Window ids are kept as the strings xdotool prints. Points are screen pixels (x, y); boxes and
views are (x, y, w, h).
"""
import os
import re
import subprocess
import tempfile
import time

import numpy as np

BACKGROUND = (48, 48, 48)  # the view area around the views
READOUT_PANE = (32, 32, 32)  # the readouts pane (the grid's fourth pane without a 3-D view)
SURFACE_PANE = (31, 31, 36)  # the 3-D view's background, below its caption "3D"
TOOL_BUTTON = 40  # the tool strip's buttons are squares this wide, from the window's left edge


def run(*cmd, check=True):
    """Runs a command and returns its standard output without the trailing newline."""
    result = subprocess.run([str(c) for c in cmd], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{cmd} failed: {result.stderr}")
    return result.stdout.strip()


def xdo(*args):
    return run("xdotool", *args)


class Program:
    """The program under test, with HOME in a folder of the caller's so that the user's own
    preferences are neither read nor written. Use it in a with block: a failed run must not
    leave the program behind on the display."""

    def __init__(self, binary, cwd, home, args=()):
        env = dict(os.environ, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", HOME=home)
        env.pop("XDG_DATA_HOME", None)  # autosaves under HOME too
        self.process = subprocess.Popen([binary, *args], cwd=cwd, env=env)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        return False

    def check_running(self, before):
        """Raises when the program has ended: a screenshot of whatever remains would only
        mislead the checks that follow."""
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended with code {self.process.returncode} before {before}")

    def wait_end(self, timeout=10):
        """Waits for the program to end and returns its exit code."""
        wait_for(lambda: self.process.poll() is not None, "the program to end", timeout=timeout)
        return self.process.returncode


def main_window(size, pointer):
    """Finds the main frame once it shows its start title, places it at the top-left corner
    with the given size and focuses it. Without a window manager nothing maximises the frame,
    and keys go to the window under the pointer, so the pointer is parked at pointer first."""
    window = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
    wait_for(lambda: title(window) == "Carvell - None", "the start title")
    xdo("windowmove", window, 0, 0)
    xdo("windowsize", window, *size)
    time.sleep(0.8)
    move(*pointer)
    xdo("windowfocus", window)  # windowactivate would need a window manager
    time.sleep(0.3)
    return window


def wait_for(condition, what, timeout=20.0):
    """Polls condition until it returns something true and returns that; a fixed sleep would be
    too short on a busy machine and needlessly long on an idle one."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def title(window):
    """The window's title, or an empty string once the window is gone."""
    return run("xdotool", "getwindowname", window, check=False)


def key(*keys, pause=0.4):
    """Presses keys one after another, then leaves the program time to act on them."""
    xdo("key", "--delay", "60", *keys)
    time.sleep(pause)


def move(x, y):
    """One pointer motion. GTK merges motions and delivers at most about one per frame, and
    several moves chained in one xdotool call arrive as none at all: each move is its own call,
    followed by a pause."""
    xdo("mousemove", int(x), int(y))
    time.sleep(0.06)


def drag(points, button=1):
    """A stroke: press at the first point, one motion event per further point, release at the
    last."""
    move(*points[0])
    xdo("mousedown", button)
    time.sleep(0.08)
    for p in points[1:]:
        move(*p)
    xdo("mouseup", button)
    time.sleep(0.5)


def click(x, y, button=1):
    drag([(x, y)], button)


def menu_command(menu_letter, item_letter):
    """Opens a menu with Alt and its letter, then picks the item by its letter."""
    key("alt+" + menu_letter, pause=0.6)
    key(item_letter, pause=0.8)


def choose_file(path):
    """Enters a path in the open GTK file chooser. Typing the path races with the chooser's
    completion, which rewrites the text between keys; pasting it in one piece does not."""
    # xclip stays behind to serve the selection: it must not hold the caller's output open.
    subprocess.run(["xclip", "-selection", "clipboard"], input=path, text=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    key("ctrl+l")
    key("ctrl+a", "ctrl+v")
    key("Return")


def grab(png=None):
    """The whole screen as an array of pixels [y, x, rgb]; with png, also saved there."""
    ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True,
                         check=True).stdout
    if png:
        subprocess.run(["convert", "ppm:-", png], input=ppm, check=True)
    # P6 header: magic, width, height, maxval, each followed by one whitespace character.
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


def all_visible():
    """Ids of every visible window."""
    return run("xdotool", "search", "--onlyvisible", "--name", "", check=False).split()


def visible(wid):
    return wid in run("xdotool", "search", "--onlyvisible", "--name", ".", check=False).split()


def geometry(wid):
    """The window's (x, y, w, h) on the screen."""
    fields = dict(line.split("=") for line in run("xdotool", "getwindowgeometry", "--shell", wid).splitlines())
    return (int(fields["X"]), int(fields["Y"]), int(fields["WIDTH"]), int(fields["HEIGHT"]))


def window_box(name, before=None):
    """Id and geometry of the visible top-level window whose title is exactly name. For a window
    whose title may differ (message boxes, questions), pass before, the ids visible before it
    was asked for: a new window other than the main frame is then taken instead. On a timeout
    the screen is saved to the temporary folder for the post-mortem."""
    def find():
        ids = run("xdotool", "search", "--onlyvisible", "--name", f"^{name}$", check=False).split()
        if not ids and before is not None:
            ids = [w for w in all_visible() if w not in before and "Carvell" not in title(w)
                   and geometry(w)[2] > 50]
        return ids[-1] if ids else None
    try:
        wid = wait_for(find, f"the window {name}", timeout=10)
    except AssertionError as error:
        shot = os.path.join(tempfile.gettempdir(), "xdrive-failed.png")
        subprocess.run(["import", "-window", "root", shot])
        raise AssertionError(f"{error} (screen in {shot})") from None
    time.sleep(0.6)  # the dialog's first paint
    return wid, geometry(wid)


def caption_views(pixels, bg, caption_row, most):
    """Up to `most` views whose caption bars cross caption_row, left to right. The readouts
    pane has no caption and its own dark grey; the 3-D view has a caption over its own dark
    background; both are passed over."""
    views, x, width = [], 0, pixels.shape[1]
    view_top = caption_row + 10
    while x < width and len(views) < most:
        if not bg[caption_row, x]:
            start = x
            while x < width and not bg[caption_row, x]:
                x += 1
            # Neither the readouts pane nor the bare screen beside a window smaller than it.
            surface = tuple(pixels[view_top + 2, start + 2]) == SURFACE_PANE
            if tuple(pixels[caption_row, start]) not in (READOUT_PANE, (0, 0, 0)) and x - start > 20 and not surface:
                y = view_top
                while y < pixels.shape[0] and not bg[y, start:x].all():
                    y += 1
                views.append((start, view_top, x - start, y - view_top))
        x += 1
    return views


def find_views(pixels):
    """The three views' screen rectangles (x, y, w, h): XY, XZ, YZ. Each view hangs under a
    caption bar as wide as the view; a view ends at the first row that is all background across
    its width. In a row the three captions share one line; in the grid XY stands alone above
    XZ and YZ."""
    bg = np.all(pixels == BACKGROUND, axis=2)
    column = bg[:, 1]
    top = int(np.argmax(column))  # first row of the view area
    assert column[top], "view area not found"
    views = caption_views(pixels, bg, top + 4 + 10, 3)
    if len(views) == 1:
        x, y, w, h = views[0]
        below = y + h
        while below < pixels.shape[0] and bg[below, x:x + w].all():
            below += 1
        views += caption_views(pixels, bg, below + 10, 2)
    assert len(views) == 3, f"found {len(views)} views"
    return views


def find_surface_view(pixels):
    """The 3-D view's screen rectangle (x, y, w, h), found by its background below a caption
    bar, or None when it is not shown."""
    pane = np.all(pixels == SURFACE_PANE, axis=2)
    ys, xs = np.nonzero(pane)
    if len(xs) < 1000:
        return None
    x0, y0, x1, y1 = xs.min(), ys.min(), xs.max(), ys.max()
    return (int(x0), int(y0), int(x1 - x0 + 1), int(y1 - y0 + 1))


def at(view, fx, fy):
    """The point at fractions (fx, fy) of a view's width and height."""
    x, y, w, h = view
    return (x + fx * w, y + fy * h)


def strip_top(xy):
    """The top of the tool strip, found from the XY view: the strip sits above the view area's
    margin and the view's caption."""
    return xy[1] - 20 - 4 - 43


def tool_button(xy, index):
    """The centre of the tool strip's button at index (0 is the leftmost)."""
    return (index * TOOL_BUTTON + TOOL_BUTTON // 2, strip_top(xy) + 21)


def overlay_pixels(pixels, view):
    """Pixels of a view that carry the (yellow) overlay: red and green well above blue."""
    x, y, w, h = view
    part = pixels[y:y + h, x:x + w].astype(int)
    return (part[..., 0] - part[..., 2] > 40) & (part[..., 1] - part[..., 2] > 40)


# ---- Under a window manager (openbox started inside the X server) ----

def start_window_manager():
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # xprop prints "_NET_SUPPORTING_WM_CHECK(WINDOW): window id # 0x..." once a manager runs.
    wait_for(lambda: "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False), "openbox to start")
    return wm


def prop(wid, name):
    """A property of a window as xprop prints it after the '=' (empty when unset)."""
    text = run("xprop", "-id", wid, name, check=False)
    return text.split("=", 1)[1].strip() if "=" in text else ""


def frame_extents(wid):
    """(left, right, top, bottom) of the decorations the window manager put around the window."""
    text = prop(wid, "_NET_FRAME_EXTENTS")
    return tuple(int(v) for v in text.split(",")) if text else (0, 0, 0, 0)


def client_geometry(wid):
    """(x, y, w, h) of the program's own window on the screen, decorations excluded."""
    info = run("xwininfo", "-id", wid)
    field = lambda name: int(re.search(name + r":\s+(-?\d+)", info).group(1))  # noqa: E731
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))


def maximised(wid):
    state = prop(wid, "_NET_WM_STATE")
    return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state


def screen_size():
    match = re.search(r"dimensions:\s+(\d+)x(\d+)", run("xdpyinfo"))
    return int(match.group(1)), int(match.group(2))


def settled(wid):
    """Waits until the window's geometry stops changing (the window manager and the program
    answer a resize in several steps) and returns it."""
    last, same = None, 0
    for _ in range(60):
        now = client_geometry(wid)
        same = same + 1 if now == last else 0
        if same >= 3:
            return now
        last = now
        time.sleep(0.1)
    return last
