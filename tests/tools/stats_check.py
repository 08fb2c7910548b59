#!/usr/bin/python3
"""carvell-cli stats SEG --like VOLUME: a row per label, checked against nibabel and numpy.

  stats_check.py CARVELL_CLI

On mricron's AAL atlas (116 labels, named by aal.nii.txt beside it) over the ch2 brain of the
same grid: for every label the voxel count, volume, grey mean, SD, minimum and maximum of ch2
under it, the bounding box and the centroid in voxels and in LPS millimetres (nibabel's affine,
its x and y negated) agree with numpy's, in the CSV and in the text table; the names come from
the table beside the atlas, or from --label-file. Refusals exit 1 with the reason.
Exit status 2 means nibabel, numpy or the atlas is missing.
"""
import csv
import io
import os
import subprocess
import sys
import tempfile

try:
    import nibabel as nib
    import numpy as np
except ImportError:
    sys.exit(2)

TEMPLATES = "/usr/share/mricron/templates"
ATLAS = os.path.join(TEMPLATES, "aal.nii.gz")
BRAIN = os.path.join(TEMPLATES, "ch2.nii.gz")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def run(cli, *args):
    return subprocess.run([cli, *args], capture_output=True, text=True)


def close(a, b, tolerance=1e-6):
    return abs(float(a) - float(b)) <= tolerance * max(1.0, abs(float(b)))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cli = sys.argv[1]
    if not (os.path.exists(ATLAS) and os.path.exists(BRAIN)):
        print("missing mricron-data")
        sys.exit(2)
    atlas_image, brain_image = nib.load(ATLAS), nib.load(BRAIN)
    atlas = np.asarray(atlas_image.dataobj).astype(np.int64)
    brain = np.asarray(brain_image.get_fdata(), dtype=np.float64)
    affine = brain_image.affine
    names = {}
    with open(os.path.join(TEMPLATES, "aal.nii.txt")) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2:
                names[int(parts[0])] = parts[1]
    values = sorted(int(v) for v in np.unique(atlas) if v != 0)
    check(len(values) == 116, "the atlas has %d labels, not 116" % len(values))

    result = run(cli, "stats", ATLAS, "--like", BRAIN, "--csv")
    check(result.returncode == 0, "stats --csv failed: %s" % result.stderr)
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    check([int(r["value"]) for r in rows] == values, "the CSV's labels are not the atlas' values in order")
    worst = 0
    for r in rows:
        v = int(r["value"])
        inside = atlas == v
        idx = np.argwhere(inside)  # x, y, z
        grey = brain[inside]
        centroid = idx.mean(axis=0)
        ras = affine[:3, :3] @ centroid + affine[:3, 3]
        lps = [-ras[0], -ras[1], ras[2]]
        expected = {
            "voxels": inside.sum(), "volume_mm3": inside.sum(), "weighted_volume_mm3": inside.sum(),
            "grey_mean": grey.mean(), "grey_sd": grey.std(), "grey_min": grey.min(), "grey_max": grey.max(),
            "bbox_min_x": idx[:, 0].min(), "bbox_min_y": idx[:, 1].min(), "bbox_min_z": idx[:, 2].min(),
            "bbox_max_x": idx[:, 0].max(), "bbox_max_y": idx[:, 1].max(), "bbox_max_z": idx[:, 2].max(),
            "centroid_x": centroid[0], "centroid_y": centroid[1], "centroid_z": centroid[2],
            "centroid_l_mm": lps[0], "centroid_p_mm": lps[1], "centroid_s_mm": lps[2],
        }
        check(r["name"] == names.get(v), "label %d is named %r, the table says %r" % (v, r["name"], names.get(v)))
        for key, want in expected.items():
            ok = r[key] != "" and close(r[key], want, 1e-9 if key.startswith("centroid") or key.startswith("grey") else 0)
            if not ok:
                worst += 1
                check(False, "label %d %s: %s, numpy %r" % (v, key, r[key], want))
    print("%d labels checked against numpy, %d figures differ" % (len(rows), worst))

    # The text table: a header and a row per label, the same counts.
    text = run(cli, "stats", ATLAS, "--like", BRAIN)
    lines = text.stdout.splitlines()
    check(text.returncode == 0 and len(lines) == 117 and lines[0].split("\t")[:3] == ["value", "name", "voxels"],
          "the text table: %r" % lines[:2])
    if len(lines) == 117:
        counts = [int(l.split("\t")[2]) for l in lines[1:]]
        check(counts == [int((atlas == v).sum()) for v in values], "the text table's voxel counts differ")

    with tempfile.TemporaryDirectory() as tmp:
        # --label-file names the values as the table given says, whatever lies beside the atlas.
        table = os.path.join(tmp, "names.txt")
        with open(table, "w") as f:
            f.write("1 First\n2 Second\n")
        named = run(cli, "stats", ATLAS, "--like", BRAIN, "--label-file", table, "--csv")
        got = list(csv.DictReader(io.StringIO(named.stdout)))
        check(named.returncode == 0 and len(got) == 116 and got[0]["name"] == "First" and got[1]["name"] == "Second"
              and got[2]["name"] == "Label 3", "--label-file: %r" % [g.get("name") for g in got[:3]])

        # Refusals: exit 1 with the reason, nothing on standard output.
        small = os.path.join(tmp, "small.nii")
        nib.save(nib.Nifti1Image(np.zeros((10, 10, 10), np.uint8), np.eye(4)), small)
        broken = os.path.join(tmp, "broken.txt")
        with open(broken, "w") as f:
            f.write("not a table line\n")
        cases = [
            (["stats", ATLAS, "--like", small], "differ from the volume's"),
            (["stats", os.path.join(tmp, "missing.nii"), "--like", BRAIN], "Could not load segmentation"),
            (["stats", ATLAS, "--like", os.path.join(tmp, "missing.nii")], "Could not load volume"),
            (["stats", ATLAS, "--like", BRAIN, "--label-file", broken], "Could not load segmentation"),
            (["stats", ATLAS, "--like", BRAIN, "--volume", BRAIN], "not both"),
            (["stats", ATLAS, "--label-file", table], "--like"),
            (["stats", ATLAS, "--like"], "needs a value"),
        ]
        for args, reason in cases:
            r = run(cli, *args)
            check(r.returncode == 1 and reason.lower() in r.stderr.lower() and r.stdout == "",
                  "%s: exit %d, %r" % (" ".join(args[2:]), r.returncode, r.stderr))

    print("%d checks failed" % len(failures) if failures else "All label statistics checks passed.")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
