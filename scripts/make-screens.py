#!/usr/bin/python3
"""Makes the screenshots of docs/screens/ from the real program, driven from outside with
xdotool as a user's mouse and keyboard would (run it on an X display with no window manager):

    xvfb-run -a -s "-screen 0 1600x1200x24" /usr/bin/python3 scripts/make-screens.py build/carvell

The program runs with HOME in a temporary folder, so the user's preferences stay untouched.
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

CARVELL = os.path.abspath(sys.argv[1])
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "docs", "screens")
PHANTOM = os.path.join(ROOT, "samples", "phantom.vtk")
BRAIN = os.path.join(ROOT, "samples", "ch2better.nii")
# A real MR of 128 x 128 x 62 voxels of 2 x 2 x 3 mm, shipped by Debian's ITK examples.
ANISOTROPIC = "/usr/share/doc/insighttoolkit5-examples/examples/Data/KmeansTest_T1UCharRaw.nii.gz"
BACKGROUND = (48, 48, 48)  # the view area around the views
TOOLS = ["paint", "clone", "fill", "smooth", "target"]  # the tool strip, left to right
WINDOW = (1280, 800)  # the frame, as a user on a laptop would have it
TMP = tempfile.mkdtemp(prefix="carvell-screens-")
PROGRAM = None


def log(*args):
    print("[screens]", *args, flush=True)


def run(*cmd, check=True):
    result = subprocess.run([str(c) for c in cmd], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{cmd} failed: {result.stderr}")
    return result.stdout.strip()


def xdo(*args):
    return run("xdotool", *args)


def key(*keys, pause=0.4):
    xdo("key", "--delay", "60", *keys)
    time.sleep(pause)


def move(x, y):
    xdo("mousemove", int(x), int(y))
    time.sleep(0.06)


def drag(points, button=1):
    move(*points[0])
    xdo("mousedown", button)
    time.sleep(0.08)
    for p in points[1:]:
        move(*p)
    xdo("mouseup", button)
    time.sleep(0.5)


def click(x, y, button=1):
    drag([(x, y)], button)


def grab():
    """The whole screen as an array of pixels."""
    ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True,
                         check=True).stdout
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


def save(name, box=None, scale=None, colours=256):
    """Writes docs/screens/<name>.png: the screen cropped to box (x, y, w, h), scaled down by
    the percentage scale, and reduced to a palette so that the file stays small."""
    if PROGRAM.poll() is not None:
        raise AssertionError(f"the program ended before the screenshot {name}")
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


def wait_for(condition, what, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def title(window):
    return run("xdotool", "getwindowname", window, check=False)


def all_visible():
    return run("xdotool", "search", "--onlyvisible", "--name", "", check=False).split()


def window_box(name, before=None):
    """Geometry (x, y, w, h) of the visible top-level window whose title is exactly name."""
    def find():
        ids = run("xdotool", "search", "--onlyvisible", "--name", f"^{name}$", check=False).split()
        if not ids and before is not None:
            ids = [w for w in all_visible() if w not in before and "Carvell" not in title(w)
                   and geometry(w)[2] > 50]
        return ids[-1] if ids else None
    try:
        wid = wait_for(find, f"the window {name}", timeout=10)
    except AssertionError:
        subprocess.run(["import", "-window", "root", os.path.join(tempfile.gettempdir(), "screens-failed.png")])
        raise
    time.sleep(0.6)
    return wid, geometry(wid)


def geometry(wid):
    fields = dict(line.split("=") for line in run("xdotool", "getwindowgeometry", "--shell", wid).splitlines())
    return (int(fields["X"]), int(fields["Y"]), int(fields["WIDTH"]), int(fields["HEIGHT"]))


def choose_file(path):
    """Types a path into the GTK file chooser through the clipboard (typing races with completion)."""
    # xclip stays behind to serve the selection: it must not hold the caller's output open.
    subprocess.run(["xclip", "-selection", "clipboard"], input=path, text=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    key("ctrl+l")
    key("ctrl+a", "ctrl+v")
    key("Return")


def find_views(pixels):
    """The three views' screen rectangles (x, y, w, h), left to right: XY, XZ, YZ. Each view
    hangs under a caption bar as wide as the view."""
    bg = np.all(pixels == BACKGROUND, axis=2)
    column = bg[:, 1]
    top = int(np.argmax(column))
    assert column[top], "view area not found"
    caption = ~bg[top + 4 + 10]
    view_top = top + 4 + 20
    views, x, width = [], 0, pixels.shape[1]
    while x < width and len(views) < 3:
        if caption[x]:
            start = x
            while x < width and caption[x]:
                x += 1
            y = view_top
            while y < pixels.shape[0] and not bg[y, start:x].all():
                y += 1
            views.append((start, view_top, x - start, y - view_top))
        x += 1
    assert len(views) == 3, f"found {len(views)} views"
    return views


def at(view, fx, fy):
    x, y, w, h = view
    return (x + fx * w, y + fy * h)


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


def visible(wid):
    return wid in run("xdotool", "search", "--onlyvisible", "--name", ".", check=False).split()


def close_dialog(wid, box=None, ok=None):
    """Escape; when the dialog stays, a click on its OK button at ok (x, y inside box)."""
    key("Escape", pause=0.6)
    if visible(wid) and ok:
        log("Escape left the dialog open: OK is clicked")
        click(box[0] + ok[0], box[1] + ok[1])
    if visible(wid):
        key("Return", pause=0.6)
    assert not visible(wid), "the dialog closes"


def menu_command(menu_letter, item_letter):
    key("alt+" + menu_letter, pause=0.6)
    key(item_letter, pause=0.8)


def main():
    global PROGRAM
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
    env = dict(os.environ, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", HOME=home)
    PROGRAM = subprocess.Popen([CARVELL], cwd=ROOT, env=env)
    try:
        drive(anisotropic, bad)
    finally:
        if PROGRAM.poll() is None:
            PROGRAM.kill()
        shutil.rmtree(TMP, ignore_errors=True)


def drive(anisotropic, bad):
    window = run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Carvell").split()[0]
    wait_for(lambda: title(window) == "Carvell - None", "the start title")
    # Without a window manager nothing maximises the frame; give it the screen as one would.
    xdo("windowmove", window, 0, 0)
    xdo("windowsize", window, *WINDOW)
    time.sleep(0.8)
    move(700, 1000)
    xdo("windowfocus", window)
    time.sleep(0.3)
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

    log("the phantom")
    load(window, PHANTOM, "phantom")
    menu_command("d", "f")
    xy, xz, yz = views = find_views(grab())
    log("views", views)
    save("views-phantom", views_box(views), scale=75)

    log("the tool strip: the paint brush selected, the pointer over the bucket")
    strip_top = xy[1] - 20 - 4 - 43
    strip = (0, strip_top - 2, 5 * 40 + 20, 47)
    move(2 * 40 + 20, strip_top + 21)
    time.sleep(0.4)
    save("toolstrip-hover", strip)
    click(4 * 40 + 20, strip_top + 21)
    move(2 * 40 + 20, strip_top + 21)
    time.sleep(0.4)
    save("toolstrip-target-selected", strip)

    log("the cursors")
    pointer = at(xy, 0.5, 0.45)
    crop = (pointer[0] - 130, pointer[1] - 150, 260, 280)
    for index, tool in enumerate(TOOLS):
        click(index * 40 + 20, strip_top + 21)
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
    click(20, strip_top + 21)  # the paint brush
    for fy in (0.55, 0.6, 0.65):
        drag([at(xy, fx, fy) for fx in list(np.linspace(0.38, 0.62, 15)) * 3])
    click(2 * 40 + 20, strip_top + 21)  # the bucket
    click(*at(yz, 0.3, 0.7))
    click(20, strip_top + 21)
    move(*at(xy, 0.8, 0.25))
    time.sleep(0.4)
    save("painted", views_box(views), scale=75)
    save("main", (0, 0) + WINDOW, scale=70)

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

    log("a file that cannot be read")
    key("ctrl+o")
    time.sleep(1.0)
    before = all_visible()
    choose_file(bad)
    wid, box = window_box("Message", before)
    save("load-failed", box)
    close_dialog(wid)
    assert title(window) == "Carvell - phantom", "a failed load keeps the volume"

    log("quit without saving")
    before = all_visible()
    key("ctrl+q", pause=1.0)
    wid, box = window_box("Save", before)
    save("quit-question", box)
    key("alt+n")
    wait_for(lambda: PROGRAM.poll() is not None, "the program to end", timeout=10)
    total = sum(os.path.getsize(os.path.join(OUT, f)) for f in os.listdir(OUT))
    log("total", total // 1024, "KB")


if __name__ == "__main__":
    main()
