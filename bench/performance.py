#!/usr/bin/python3
"""Runs Carvell's benchmarks in one go and writes docs/performance.md from what they measure.

  /usr/bin/python3 bench/performance.py [BUILD] [--out docs/performance.md] [--repetitions N]
                                        [--quick]

BUILD (default: build) holds `benchmarks`, `motion_bench`, `surface_bench`, `surface_latency_bench` and
`carvell-cli`. The motion-event
benchmark opens the real main window: without a DISPLAY it runs under xvfb-run. Every script in
bench/ that times the program against a peer reader (load_vs_nibabel.py, dicom_series.py, ...)
runs too: with `--markdown` when it has that option, otherwise its printed report is quoted.
The machine (CPU, cores, memory) and its load average before and after are part of the page,
since other work on a shared machine moves every figure.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

KINDS = {0: "8-bit", 1: "16-bit", 2: "float", 3: "scaled float"}


def run(cmd, timeout=1800, env=None):
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout,
                          env=env, cwd=ROOT)
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-4000:])
        raise RuntimeError("%s failed with status %d" % (cmd[0], done.returncode))
    return done.stdout


def google_benchmark(binary, pattern, repetitions, extra=(), wrap=(), min_time=None):
    """Median over repetitions of each benchmark matching `pattern`, keyed by its name."""
    cmd = list(wrap) + [binary, "--benchmark_filter=" + pattern, "--benchmark_format=json"]
    if repetitions > 1:
        cmd += ["--benchmark_repetitions=%d" % repetitions, "--benchmark_report_aggregates_only=true"]
    if min_time:
        cmd += ["--benchmark_min_time=%g" % min_time]
    cmd += list(extra)
    report = json.loads(run(cmd))
    results = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError("%s: %s" % (b["name"], b.get("error_message", "")))
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        results[b.get("run_name", b["name"])] = b
    return results


def ms(b):
    """A benchmark's time per iteration in milliseconds."""
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale


def fmt(value):
    if value is None:
        return "–"
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    if value >= 1:
        return "%.2f" % value
    return "%.3f" % value


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    memory = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = int(line.split()[1]) / 1024 / 1024
    return model, os.cpu_count(), memory


def first_touch_seconds():
    """Seconds numpy takes to fill 1 GB of freshly allocated memory, in a process of its own. A
    virtual machine's host may hand the guest memory only at the guest's first write to it, and
    take back what the guest frees (free page reporting): then every large new allocation costs
    this much per gigabyte, in Carvell and in nibabel alike, and it is worth knowing when reading
    the load and gigavoxel figures."""
    code = ("import time, numpy as np\n"
            "t = time.perf_counter(); a = np.ones(1 << 30, dtype=np.uint8); print(time.perf_counter() - t)\n")
    done = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, check=False)
    try:
        return float(done.stdout.strip())
    except ValueError:
        return float("nan")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def brushes_at_radius_20(results):
    names = [("Paint dab", "PaintBrushDab"), ("Clone dab", "CloneBrushDab"), ("Smoothing pass", "SmoothingPass")]
    rows = []
    # The second argument: 1 holds 8- and 16-bit values in their width, as the program's image does.
    kinds = [(kind, 0) for kind in range(4)] + [(0, 1), (1, 1)]
    for label, name in names:
        for kind, kept in kinds:
            plain = results.get("%s<true>/%d/%d" % (name, kind, kept))
            fast = results.get("%s<false>/%d/%d" % (name, kind, kept))
            if not plain or not fast:
                continue
            grey = KINDS[kind] + (", kept in its width (the program)" if kept else "")
            rows.append([label, grey, fmt(ms(plain)), fmt(ms(fast)), "%.1f ×" % (ms(plain) / ms(fast))])
    return table(["Operation", "Grey values", "Plain form (ms)", "Program (ms)", "Speed-up"], rows)


def brushes_across_radii(results):
    names = [("Paint dab", "PaintDabAtRadius"), ("Clone dab", "CloneDabAtRadius"), ("Smoothing pass", "SmoothAtRadius")]
    radii = [5, 10, 20]
    rows = []
    for label, name in names:
        for kind in range(3):
            cells = [fmt(ms(results[key])) if key in results else "–"
                     for key in ("%s/%d/%d" % (name, kind, r) for r in radii)]
            rows.append([label, KINDS[kind]] + cells)
    header = ["Operation", "Grey values"] + ["radius %d (%d³ box)" % (r, 4 * r) for r in radii]
    return table(header, rows)


def fills(results, tools):
    rows = []
    for r in (10, 20, 40):
        b = results.get("FillAtRadius/%d" % r)
        if b:
            rows.append(["radius %d" % r, "%d" % b.get("turned", 0), fmt(ms(b))])
    return table(["Bucket fill (uniform region, spacing 1)", "Voxels filled", "Time (ms)"], rows)


def renders(results):
    rows = []
    # A volume without directions: the axial view shows XY, the sagittal YZ, the coronal XZ.
    names = {0: "Axial (XY)", 1: "Sagittal (YZ)", 2: "Coronal (XZ)"}
    for orientation in range(3):
        for side in (512, 1024):
            cells = []
            for linear in (1, 0):
                b = results.get("BM_FullViewRender/%d/%d/%d/real_time" % (orientation, side, linear))
                cells.append(fmt(ms(b)) if b else "–")
            rows.append([names[orientation], "%d × %d" % (side, side)] + cells)
    # The same voxels stored as a coronal acquisition: every view permutes or flips its axes.
    permuted = {0: "Axial of a coronal acquisition", 1: "Coronal of a coronal acquisition",
                2: "Sagittal of a coronal acquisition"}
    for view in range(3):
        cells = []
        for linear in (1, 0):
            b = results.get("BM_PermutedViewRender/%d/%d/real_time" % (view, linear))
            cells.append(fmt(ms(b)) if b else "–")
        rows.append([permuted[view], "512 × 512"] + cells)
    return table(["View", "Pixels", "Trilinear (ms)", "Nearest (ms)"], rows)


def undo(results):
    rows = []
    labels = [("RecordDab", "Record one radius-40-voxel dab"),
              ("RecordStroke30Dabs", "Record a stroke of 30 dabs"),
              ("UndoRedoStroke/1/20", "Undo and redo a 1-dab stroke, radius 20 voxels"),
              ("UndoRedoStroke/30/20", "Undo and redo a 30-dab stroke, radius 20 voxels"),
              ("UndoRedoStroke/1/40", "Undo and redo a 1-dab stroke, radius 40 voxels"),
              ("UndoRedoStroke/30/40", "Undo and redo a 30-dab stroke, radius 40 voxels"),
              ("FullCopySnapshot", "Full copy of the segmentation (the old way, for comparison)")]
    for name, label in labels:
        b = results.get(name)
        if b:
            rows.append([label, fmt(ms(b))])
    # Clear all is timed inside one iteration (the step, its undo and its redo): its counters.
    for name, what in [("ClearAllAndUndo/0", "over ten strokes"),
                       ("ClearAllAndUndo/1", "of a segmentation soft everywhere (nothing compresses away)")]:
        # Its run name carries the fixed iteration count ("ClearAllAndUndo/0/iterations:3").
        b = next((v for k, v in results.items() if k == name or k.startswith(name + "/")), None)
        if b:
            rows.append(["Clear all %s: the step" % what, fmt(b.get("clear_step_ms"))])
            rows.append(["Clear all %s: its undo" % what, fmt(b.get("undo_ms"))])
            rows.append(["Clear all %s: its redo" % what, fmt(b.get("redo_ms"))])
    return table(["Undo history on a 512 × 512 × 300 segmentation", "Time (ms)"], rows)


def fill_between(results):
    rows = []
    for name, label in (("FillSixtySlices<false>", "Fill between slices (the program's kernel, in parallel over slices)"),
                        ("FillSixtySlices<true>", "The plain form (the yardstick, one thread, no shortcuts)")):
        b = next((v for k, v in results.items() if k.startswith(name)), None)
        rows.append([label, fmt(ms(b)) if b else "–"])
    return table(["Filling 60 slices between keys every 5th slice, 512 × 512, an organ-sized shape", "Time (ms)"], rows)


def motion(results, repetitions):
    b = next((v for k, v in results.items() if k.startswith("MotionEvent")), None)
    if not b:
        return "(the motion-event benchmark did not run)", None
    parts = [("history", "Undo history copies the blocks the dab will write"),
             ("dab", "Paint kernel"),
             ("render", "Resampling the changed rectangles of the views"),
             ("composite", "Overlaying the segmentation"),
             ("convert", "Bringing the toolkit's images up to date"),
             ("draw", "Drawing image, band, counter and cursor"),
             ("blit", "Rest of the paint handlers (buffer to window)")]
    rows = [[label, fmt(b.get(key, 0))] for key, label in parts]
    summary = table(["Event to views drawn, per motion event", "Value"],
                    [["Mean (ms)", fmt(ms(b))],
                     ["Median (ms)", fmt(b.get("p50"))],
                     ["95th percentile (ms)", fmt(b.get("p95"))],
                     ["Slowest (ms)", fmt(b.get("max"))],
                     ["CPU time of the whole process, all threads (ms)", fmt(b.get("cpu"))],
                     ["Views painted per event", "%.2f" % b.get("views", 0)],
                     ["Sent to the X server → drawn (ms)", fmt(b.get("roundtrip"))]])
    breakdown = table(["Where the time goes (mean per event)", "ms"], rows)
    return summary + "\n\n" + breakdown, b.get("label", "")


SURFACE_INTRO = (
    "An organ-like soft label on a 512 × 512 × 300 grid (0.7 × 0.7 × 1 mm; a sphere of about 110 voxels' radius "
    "with a lobed border, soft across two voxels), by `surface_bench` (bench/surface, the program's extraction and "
    "VTK 9.1's, which is linked into that benchmark only) and `surface_latency_bench` (bench/gui, the real main "
    "window in the grid layout under Xvfb with Mesa's software OpenGL, strokes made through the paint brush's own "
    "code). Carvell keeps its own extraction: a stroke rebuilds only the blocks it touched, in a few milliseconds, "
    "and the blocks share their vertices exactly, so the surface is closed without stitching; VTK's flying edges "
    "is several times faster over the whole volume but gives a region cut out of it no seam with the rest, and "
    "linking VTK's rendering into the window would bring a second toolkit for what a few hundred lines of OpenGL do. "
    "Marching tetrahedra make about three times the triangles of flying edges; where a voxel is smaller than a pixel "
    "the view draws blocks cut in cells of 2 × 2 × 2 samples, a quarter of them.")


def surfaces(extraction, latency):
    """The surface in 3-D: the program's extraction against VTK's, and the window's rebuild."""
    def get(name):
        return extraction.get(name)

    def row(label, name, counter="triangles"):
        b = get(name)
        if not b:
            return [label, "(not run)", ""]
        return [label, fmt(ms(b)), "%.0f" % b.get(counter, 0) if counter in b else ""]

    whole = table(["Whole 512 × 512 × 300 label at 0.5", "ms", "Triangles"],
                  [row("Carvell: marching tetrahedra over 16³ blocks, both cores, joined into one closed mesh",
                       "BM_OwnWholeVolume/real_time"),
                   row("Carvell: the same through the 3-D view's path (one worker thread)",
                       "BM_ViewFirstBuild/real_time"),
                   row("VTK 9.1 vtkFlyingEdges3D, no normals", "BM_VtkFlyingEdgesWholeVolume/0/real_time"),
                   row("VTK 9.1 vtkFlyingEdges3D with normals", "BM_VtkFlyingEdgesWholeVolume/1/real_time"),
                   row("VTK 9.1 vtkDiscreteFlyingEdges3D on the label map",
                       "BM_VtkDiscreteFlyingEdgesWholeVolume/real_time")])
    region = table(["The region one changed box touches", "ms", "Triangles"],
                   [row("Carvell: the blocks a 16³ box touches, copied and built on one thread",
                        "BM_OwnChangedRegion/16/real_time"),
                    row("Carvell: the blocks a 40³ box (a dab of radius 20) touches", "BM_OwnChangedRegion/40/real_time"),
                    row("VTK: the 16³ box cut out (vtkExtractVOI) and run through flying edges",
                        "BM_VtkFlyingEdgesChangedRegion/16/real_time"),
                    row("VTK: the same for the 40³ box", "BM_VtkFlyingEdgesChangedRegion/40/real_time")])
    def view_row(label, name, side):
        cells = [label]
        for labels in (1, 2):
            b = get("%s/%d/%d/real_time" % (name, side, labels))
            cells.append(fmt(ms(b)) if b else "(not run)")
        if name == "BM_ViewRebuildAfterStroke":
            blocks = [get("%s/%d/%d/real_time" % (name, side, labels)) for labels in (1, 2)]
            cells.append(" / ".join("%.0f" % b.get("blocks", 0) if b else "-" for b in blocks))
        else:
            cells.append("")
        return cells

    view = table(["The 3-D view's model after a change (no drawing)", "One label (ms)",
                  "Two labels, both changed (ms)", "Blocks built, one / two labels"],
                 [view_row("Mark, copy, build and take in the blocks of a 16³ box", "BM_ViewRebuildAfterStroke", 16),
                  view_row("… of a 40³ box", "BM_ViewRebuildAfterStroke", 40),
                  view_row("… of an 80³ box", "BM_ViewRebuildAfterStroke", 80),
                  view_row("Of that, on the UI thread (marking and copying): 16³", "BM_ViewRebuildUiThreadPart", 16),
                  view_row("40³", "BM_ViewRebuildUiThreadPart", 40),
                  view_row("80³", "BM_ViewRebuildUiThreadPart", 80)])
    rescan_b = get("BM_ViewRescanUnchanged/real_time")
    rescan = table(["The whole segmentation replaced with its values unchanged (the undo of a stroke that took "
                    "from another label), two labels", "ms", "Slices of 20 ms", "Blocks built"],
                   [["Every block of both labels looked at on the UI thread", fmt(ms(rescan_b)) if rescan_b else "(not run)",
                     "%.0f" % rescan_b.get("slices", 0) if rescan_b else "", "%.0f" % rescan_b.get("blocks", 0) if rescan_b else ""]])
    smooth = table(["Smoothing the whole surface, 15 iterations", "ms"],
                   [[label, fmt(ms(get(name))) if get(name) else "(not run)"] for label, name in [
                       ("Carvell (Taubin, on its own surface)", "BM_OwnSmoothWholeSurface/real_time"),
                       ("VTK vtkWindowedSincPolyDataFilter (on flying edges' surface)",
                        "BM_VtkWindowedSincWholeSurface/real_time")]])
    def stroke(radius, labels):
        prefix = "BM_StrokeReleaseToSurface/radius:%d/labels:%d/" % (radius, labels)
        return next((v for k, v in latency.items() if k.startswith(prefix)), None)

    rows = []
    for labels, words in ((1, "one label"), (2, "two labels, the second in the strokes' way")):
        for radius in (10, 20):
            b = stroke(radius, labels)
            if b:
                rows.append(["Radius %d, %s" % (radius, words), fmt(ms(b)), fmt(b.get("build_ms")),
                             fmt(b.get("draw_ms")), fmt(b.get("full_draw_ms")), "%.0f" % b.get("triangles", 0)])
    window = table(["Stroke (7 dabs) in the real window", "Release → surface shown (ms)", "→ blocks built and taken in",
                    "→ then drawn", "One full draw (ms)", "Triangles"], rows) if rows else "(the window benchmark did not run)"
    firsts = ["%s in %s ms" % (words, fmt(b.get("first_build_ms")))
              for words, b in (("the whole label", stroke(10, 1)), ("both labels", stroke(10, 2))) if b]
    note = ("Put in at once (as a loaded segmentation), %s were built and shown." % ", and ".join(firsts)
            if firsts else "")
    return "\n\n".join([whole, region, view, rescan, smooth, window, note]).strip()


def peer_scripts(build, quick):
    """The side-by-side scripts in bench/: (title, markdown or quoted text)."""
    sections = []
    for name in sorted(os.listdir(HERE)):
        if not name.endswith(".py") or name == os.path.basename(__file__):
            continue
        path = os.path.join(HERE, name)
        with open(path) as f:
            source = f.read()
        doc = re.search(r'"""(.*?)\n', source)
        title = doc.group(1).strip() if doc else name
        cmd = [sys.executable, path]
        # The usage line names the binary the script times, e.g. "BUILD/load_bench" or
        # "path/to/carvell-cli": it is taken from the build folder.
        usage = re.search(r"(?:BUILD|build|PATH/TO|path/to)/([\w-]+)", source)
        if usage:
            binary = os.path.join(build, usage.group(1))
            if not os.path.exists(binary):
                sections.append(("`bench/%s`" % name, "(not run: %s is not built)" % binary))
                continue
            cmd.append(binary)
        # Scripts that drive the real program say so in their usage line.
        if not os.environ.get("DISPLAY") and re.search(r"^\s*xvfb-run", source, re.M):
            cmd = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24"] + cmd
        markdown = "--markdown" in source
        if markdown:
            cmd.append("--markdown")
        if quick and "--repeat" in source:
            cmd += ["--repeat", "2"]
        try:
            out = run(cmd, timeout=3600)
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            out = "did not run: %s" % e
            markdown = False
        body = out.strip() if markdown else "```\n" + out.strip() + "\n```"
        sections.append(("`bench/%s`: %s" % (name, title), body))
    return sections


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "performance.md"))
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one repetition, shorter runs (for trying the script)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    reps = 1 if args.quick else args.repetitions
    min_time = 0.1 if args.quick else None

    model, cores, memory = machine()
    touch = first_touch_seconds()
    load_before = load_average()
    started = datetime.datetime.now(datetime.timezone.utc)

    benchmarks = os.path.join(build, "benchmarks")
    tools = google_benchmark(benchmarks, "PaintBrushDab|CloneBrushDab|SmoothingPass|BucketFillUniform", reps,
                             min_time=min_time)
    radii = google_benchmark(benchmarks, "AtRadius", reps, min_time=min_time)
    render = google_benchmark(benchmarks, "BM_FullViewRender|BM_PermutedViewRender", reps, min_time=min_time)
    between = google_benchmark(benchmarks, "FillSixtySlices", reps, min_time=min_time)
    undo_results = google_benchmark(benchmarks, "RecordDab|RecordStroke30Dabs|UndoRedoStroke|FullCopySnapshot|ClearAllAndUndo", reps,
                                    min_time=min_time)

    wrap = []
    env = dict(os.environ, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
    if not os.environ.get("DISPLAY"):
        wrap = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24"]
    sample = os.path.join(ROOT, "samples", "ch2better.nii")
    motion_results = {}
    motion_binary = os.path.join(build, "motion_bench")
    if os.path.exists(sample) and os.path.exists(motion_binary):
        os.environ.update(env)
        motion_results = google_benchmark(motion_binary, "MotionEvent", reps, extra=[sample], wrap=wrap)
    extraction, latency = {}, {}
    surface_binary = os.path.join(build, "surface_bench")
    if os.path.exists(surface_binary):
        extraction = google_benchmark(surface_binary, ".", reps)
    latency_binary = os.path.join(build, "surface_latency_bench")
    if os.path.exists(latency_binary):
        os.environ.update(env)
        latency = google_benchmark(latency_binary, ".", 1, wrap=wrap)
    peers = peer_scripts(build, args.quick)
    load_after = load_average()

    motion_table, motion_label = motion(motion_results, reps)
    lines = []
    lines.append("# How fast Carvell is")
    lines.append("")
    lines.append("Measured on %s by `bench/performance.py`; run `/usr/bin/python3 bench/performance.py` after "
                 "building the `benchmarks`, `motion_bench` and `carvell-cli` targets to measure your own machine. "
                 "Each figure is the median of %d runs of a Google Benchmark measurement unless a section says "
                 "otherwise." % (started.strftime("%Y-%m-%d %H:%M UTC"), reps))
    lines.append("")
    lines.append("## The machine")
    lines.append("")
    lines.append(table(["", ""], [["CPU", model], ["Cores the program sees", cores],
                                  ["Memory", "%.1f GB" % memory],
                                  ["Filling 1 GB of new memory (numpy, one thread; see below)", "%.2f s" % touch],
                                  ["Load average (1, 5, 15 min) before the run", load_before],
                                  ["Load average after the run", load_after]]))
    lines.append("")
    lines.append("A load average above the number of cores means other work shared the CPU during the run, and "
                 "every figure below is that much slower than on an idle machine. On a virtual machine the host "
                 "may hand the guest its memory only at its first write and take back what the guest frees: then "
                 "every large new allocation pays the figure above per gigabyte, in Carvell and in nibabel alike.")
    lines.append("")
    lines.append("## Painting keeps up with the hand")
    lines.append("")
    lines.append("One motion event of a paint-brush stroke in the real main window (1600 × 1000, three views, "
                 "3-D paint mode, radius 20 mm) on the brain MR `samples/ch2better.nii` (%s): the pointer is moved "
                 "through the X server with the left button held, and the time runs from the view's motion handler "
                 "to the end of the last view paint that follows it. A mouse reports every 8 ms; a stroke keeps up "
                 "when an event is handled and drawn within that." % (motion_label or "not run"))
    lines.append("")
    lines.append(motion_table)
    lines.append("")
    lines.append("## Brushes at radius 20")
    lines.append("")
    lines.append("One dab or smoothing pass at radius 20 on voxels of 0.5 (an 80 × 80 × 80 box) of a 128³ scan-like "
                 "volume. The plain forms (one power function per voxel) are the yardsticks the program's kernels "
                 "are tested against.")
    lines.append("")
    lines.append(brushes_at_radius_20(tools))
    lines.append("")
    lines.append("## Brushes across radii")
    lines.append("")
    lines.append("The program's kernels at radius 5, 10 and 20 on voxels of 0.5.")
    lines.append("")
    lines.append(brushes_across_radii(radii))
    lines.append("")
    lines.append(fills(radii, tools))
    lines.append("")
    lines.append("## Full view renders")
    lines.append("")
    lines.append("Resampling and compositing a whole view of a 512 × 512 × 300 volume (what a slice change or a "
                 "brightness change costs each view).")
    lines.append("")
    lines.append(renders(render))
    lines.append("")
    lines.append("## Undo history")
    lines.append("")
    lines.append(undo(undo_results))
    lines.append("")
    lines.append("## Fill between slices")
    lines.append("")
    lines.append("Edit > Fill between slices on 61 slices of 512 × 512 whose every 5th slice is a key: the shapes of "
                 "the keys move, grow and split, as an organ does (bench/InterpolateBench.cpp).")
    lines.append("")
    lines.append(fill_between(between))
    lines.append("")
    lines.append("## The surface in 3-D")
    lines.append("")
    lines.append(SURFACE_INTRO)
    lines.append("")
    lines.append(surfaces(extraction, latency))
    lines.append("")
    lines.append("## Side by side with nibabel and pydicom")
    lines.append("")
    if not peers:
        lines.append("(no side-by-side scripts in bench/)")
    for title, body in peers:
        lines.append("### " + title)
        lines.append("")
        lines.append(body)
        lines.append("")
    text = "\n".join(lines).rstrip() + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    print("wrote " + args.out)


if __name__ == "__main__":
    main()
