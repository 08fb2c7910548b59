#!/usr/bin/python3
"""Every file of nibabel's and mricron's test data through Carvell's own readers, against nibabel.

  sweep_nibabel.py PATH/TO/volume_probe

Each file either opens in Carvell with the dimensions and the voxels (scaled, as floats) that
nibabel's get_fdata() gives (of a 4-D file the first volume), or is refused with the reason that
REFUSED below lists for it. A file nibabel cannot read must be refused too. Exit status 0 when
all agree; skips (status 0 with a message) when nibabel or numpy is missing.
"""
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import nibabel as nib
except ImportError:
    print("nibabel or numpy is missing: skipped")
    sys.exit(0)

NIBABEL = os.path.join(os.path.dirname(nib.__file__), "tests", "data")
MRICRON = "/usr/share/mricron"
# Decoded sizes beyond this are compared on a sample of slices.
SAMPLE_ABOVE = 50 << 20

NOT_READ = "The file is not in a format Carvell reads."
COMPRESSED = "The compressed file holds no NIfTI image; only NIfTI images are read compressed."
PAIR = "The file is a NIfTI header whose voxels are in a separate .img file, which is not read."
NOT_NIFTI = "The file is not a NIfTI file."
NOT_AN_IMAGE = "The file is not in a format Carvell reads."

# Files Carvell refuses, by name, with the reason it must give. Formats it does not read
# (FreeSurfer, MINC, PAR/REC, AFNI, ECAT, streamlines, text) are refused by content.
REFUSED = {
    "analyze.hdr": NOT_READ,  # Analyze 7.5: no NIfTI magic, and its .img is not there
    "nifti1.hdr": PAIR,
    "nifti2.hdr": PAIR,
    "row_major.dconn.nii": "The file holds more than four dimensions; only 3-D volumes are read.",  # CIFTI-2
    "test.mgz": COMPRESSED,
    "example4d+orig.BRIK.gz": COMPRESSED,
    # Names with ".nii" inside but not at the end: the reader goes by the suffix, not by a
    # format's name somewhere in the path, so the content decides and finds no image.
    "AICHAmc.nii.lut": NOT_AN_IMAGE, "AICHAmc.nii.txt": NOT_AN_IMAGE,
    "JHU-WhiteMatter-labels-1mm.nii.lut": NOT_AN_IMAGE, "JHU-WhiteMatter-labels-1mm.nii.txt": NOT_AN_IMAGE,
    "JHU-WhiteMatter-labels-2mm.nii.lut": NOT_AN_IMAGE, "JHU-WhiteMatter-labels-2mm.nii.txt": NOT_AN_IMAGE,
    "aal.nii.lut": NOT_AN_IMAGE, "aal.nii.txt": NOT_AN_IMAGE, "brodmann.nii.lut": NOT_AN_IMAGE,
}
REFUSED_BY_SUFFIX = {
    ".PAR": NOT_READ, ".REC": NOT_READ, ".HEAD": NOT_READ, ".BRIK": NOT_READ, ".mnc": NOT_READ,
    ".v": NOT_READ, ".trk": NOT_READ, ".tck": NOT_READ, ".py": NOT_READ, ".m": NOT_READ, ".rst": NOT_READ,
    ".gitignore": NOT_READ, ".lut": NOT_READ,
}
# DICOM files are another reader's, checked against pydicom by cli_check.py.
SKIPPED_SUFFIXES = (".dcm", ".pyc")


def files():
    for root in (NIBABEL, MRICRON):
        for base, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for name in sorted(names):
                if not name.endswith(SKIPPED_SUFFIXES):
                    yield os.path.join(base, name)


def expected_refusal(name):
    if name in REFUSED:
        return REFUSED[name]
    for suffix, reason in REFUSED_BY_SUFFIX.items():
        if name.endswith(suffix):
            return reason
    return None


def nibabel_image(path):
    """nibabel's image, or None when nibabel cannot read the file as an image."""
    try:
        img = nib.load(path)
        img.shape  # noqa: B018 - a streamline or surface file has none
        return img
    except Exception:
        return None


def probe(tool, path, raw):
    r = subprocess.run([tool, path, raw], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        lines = r.stderr.strip().splitlines()
        return None, lines[-1] if lines else ""
    info = dict(line.split(" ", 1) for line in r.stdout.splitlines())
    return info, None


def compare(path, img, info, raw):
    """Carvell's voxels against nibabel's; returns a list of faults."""
    dims = tuple(int(v) for v in info["dims"].split())
    slope, inter = (float(v) for v in info["rescale"].split())
    shape = tuple(img.shape) + (1,) * max(0, 3 - len(img.shape))
    if dims != shape[:3]:
        return ["dims %s, nibabel %s" % (dims, img.shape)]
    ours = np.memmap(raw, "<f4", mode="r").reshape(dims[2], dims[1], dims[0]).T  # [x, y, z]
    decoded = int(np.prod(shape[:3])) * 8
    zs = range(dims[2]) if decoded <= SAMPLE_ABOVE else range(0, dims[2], max(1, dims[2] // 12))
    faults = []
    for z in zs:
        index = (slice(None), slice(None), z) + (0,) * (len(img.shape) - 3) if len(img.shape) >= 3 else ()
        theirs = np.asarray(img.dataobj[index] if index else img.dataobj, dtype=np.float64)
        theirs = theirs.reshape(dims[0], dims[1]) if theirs.ndim != 2 else theirs
        mine = ours[:, :, z].astype(np.float64) * slope + inter
        if not np.allclose(mine, theirs, rtol=1e-6, atol=1e-30, equal_nan=True):
            bad = np.argwhere(~np.isclose(mine, theirs, rtol=1e-6, atol=1e-30, equal_nan=True))[0]
            faults.append("slice %d: at %s Carvell %r, nibabel %r" % (z, tuple(bad), mine[tuple(bad)], theirs[tuple(bad)]))
            break
    return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    tool = sys.argv[1]
    faults, opened, refused = [], 0, 0
    with tempfile.TemporaryDirectory(prefix="carvell-sweep-") as scratch:
        raw = os.path.join(scratch, "voxels.raw")
        for path in files():
            name = os.path.basename(path)
            info, reason = probe(tool, path, raw)
            expected = expected_refusal(name)
            img = nibabel_image(path) if info is not None or expected is None else None
            if info is None:
                refused += 1
                if expected is None:
                    faults.append("%s: refused (%s), expected to open" % (path, reason))
                elif reason != expected:
                    faults.append("%s: refused with %r, expected %r" % (path, reason, expected))
                continue
            opened += 1
            if expected is not None:
                faults.append("%s: opened, expected the refusal %r" % (path, expected))
            elif img is None:
                faults.append("%s: opened, but nibabel cannot read it" % path)
            else:
                faults.extend("%s: %s" % (path, f) for f in compare(path, img, info, raw))
    for f in faults:
        print("FAULT", f)
    print("%d files opened, %d refused, %d faults" % (opened, refused, len(faults)))
    if opened < 10:
        print("FAULT too few files opened: the test data are missing")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
