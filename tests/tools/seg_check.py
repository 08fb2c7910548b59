#!/usr/bin/python3
"""DICOM SEG files from carvell-cli, checked by others' readers.

  seg_check.py CARVELL_CLI

For DICOM series made with pydicom (make_dicom_series.py): an axial one of odd rows x columns
(13 x 11), a tilted one, and one of 16 x 16, this runs `carvell-cli export LABELS --like SERIES
OUT.dcm [--fractional]` and checks every SEG written:
  - dciodvfy (dicom3tools) reports no error; its warnings are printed;
  - dcmtk's dcmdump reads it;
  - pydicom reads the segment (label, colour, MANUAL, SNOMED CT Tissue), the references to the
    source series and each source image, the patient, study and frame of reference taken over,
    new series and instance UIDs, and per frame the plane position, the source image it derives
    from and the pixels: placed by their plane positions they equal the label map (BINARY,
    voxels above 0.5) exactly, or its soft values within 1/255 (FRACTIONAL); empty frames are
    left out.
  - carvell-cli reads it back (labels --like SERIES): names, colours and voxel counts as given.
On the tilted series, three labels of a table (a label map for BINARY, a 4-D probability map for
FRACTIONAL) give three segments, each placed and valued as above, and exported back from the SEG
to a label map they equal the labels given.
Refusals: a volume that is no DICOM series, and an empty segmentation.
Exit status 2 means pydicom, numpy, nibabel or a tool is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import nibabel as nib
    import numpy as np
    import pydicom
except ImportError:
    sys.exit(2)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_dicom_series as mds  # noqa: E402

SEG_STORAGE = "1.2.840.10008.5.1.4.1.1.66.4"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def make_series(folder, shape, iop, spacing, gap):
    """A series of `shape` (slices, rows, columns) with patient, study and frame of reference."""
    nz, ny, nx = shape
    row, col = np.array(iop[:3], float), np.array(iop[3:], float)
    normal = np.cross(row, col)
    volume = mds.nprng.integers(0, 1000, size=shape).astype(np.int16)
    files = mds.write_series(folder, volume, mds.positions([-12.5, 40.25, 7.0], normal, [gap] * (nz - 1)), iop, spacing)
    frame_of_reference = pydicom.uid.generate_uid()
    for f in files:
        d = pydicom.dcmread(f)
        d.PatientName = "Doe^Jane"
        d.PatientID = "SEG-4711"
        d.PatientBirthDate = "19700101"
        d.PatientSex = "F"
        d.StudyDate, d.StudyTime, d.StudyID, d.AccessionNumber = "20260102", "101500", "77", "ACC1"
        d.FrameOfReferenceUID = frame_of_reference
        d.save_as(f, write_like_original=False)
    return files


def write_nifti(path, zyx, dtype):
    # 8-bit: a label map of value 1; floats: the soft values of one label.
    data = np.transpose(zyx, (2, 1, 0))
    nib.save(nib.Nifti1Image(data.astype(np.uint8) if dtype == "u8" else data.astype(np.float32), np.eye(4)), path)


def run(cli, *args):
    return subprocess.run([cli, *args], capture_output=True, text=True)


def check_seg(name, path, files, expected, fractional, labels=None):
    """expected: [slice, row, column] values 0..1 in the series' slice order, or a list of them,
    one per segment; labels: the segments' labels, ["Label 1"] by default."""
    expected = list(expected) if isinstance(expected, (list, tuple)) else [expected]
    labels = labels or ["Label 1"]
    verify = subprocess.run(["dciodvfy", path], capture_output=True, text=True)
    lines = (verify.stdout + verify.stderr).splitlines()
    errors = [l for l in lines if l.startswith("Error")]
    warnings = [l for l in lines if l.startswith("Warning")]
    check(not errors, "%s: dciodvfy reports errors: %s" % (name, errors))
    for w in warnings:
        print("  dciodvfy %s: %s" % (name, w))
    dump = subprocess.run(["dcmdump", path], capture_output=True, text=True)
    check(dump.returncode == 0 and "SegmentationStorage" in dump.stdout, "%s: dcmdump cannot read it" % name)

    seg = pydicom.dcmread(path)
    sources = [pydicom.dcmread(f, stop_before_pixels=True) for f in files]
    first = sources[0]
    check(seg.SOPClassUID == SEG_STORAGE and seg.Modality == "SEG", "%s: not a SEG" % name)
    check(seg.SegmentationType == ("FRACTIONAL" if fractional else "BINARY"), "%s: type %s" % (name, seg.SegmentationType))
    if fractional:
        check(seg.SegmentationFractionalType == "PROBABILITY" and int(seg.MaximumFractionalValue) == 255,
              "%s: fractional type or maximum" % name)
        check(seg.BitsAllocated == 8, "%s: fractional bits %d" % (name, seg.BitsAllocated))
    else:
        check(seg.BitsAllocated == 1 and seg.BitsStored == 1, "%s: binary bits" % name)
    check(len(seg.SegmentSequence) == len(labels), "%s: %d segments" % (name, len(seg.SegmentSequence)))
    for number, (s, label) in enumerate(zip(seg.SegmentSequence, labels), 1):
        check(s.SegmentNumber == number and s.SegmentLabel == label and s.SegmentAlgorithmType == "MANUAL",
              "%s: segment %d number, label or algorithm" % (name, number))
        for seq in (s.SegmentedPropertyCategoryCodeSequence, s.SegmentedPropertyTypeCodeSequence):
            c = seq[0]
            check((c.CodeValue, c.CodingSchemeDesignator, c.CodeMeaning) == ("85756007", "SCT", "Tissue"),
                  "%s: property code %s" % (name, c))

    for key in ("StudyInstanceUID", "PatientName", "PatientID", "PatientBirthDate", "PatientSex", "StudyDate",
                "StudyTime", "StudyID", "AccessionNumber", "FrameOfReferenceUID"):
        check(str(seg.get(key, "")) == str(first.get(key, "")), "%s: %s not copied" % (name, key))
    check(seg.SeriesInstanceUID != first.SeriesInstanceUID, "%s: the SEG keeps the source series UID" % name)
    check(seg.SOPInstanceUID not in {d.SOPInstanceUID for d in sources}, "%s: SOP Instance UID reused" % name)
    ref = seg.ReferencedSeriesSequence
    check(len(ref) == 1 and ref[0].SeriesInstanceUID == first.SeriesInstanceUID, "%s: referenced series" % name)
    check({(r.ReferencedSOPClassUID, r.ReferencedSOPInstanceUID) for r in ref[0].ReferencedInstanceSequence} ==
          {(d.SOPClassUID, d.SOPInstanceUID) for d in sources}, "%s: referenced instances" % name)

    shared = seg.SharedFunctionalGroupsSequence[0]
    iop = [float(v) for v in shared.PlaneOrientationSequence[0].ImageOrientationPatient]
    check(np.allclose(iop, [float(v) for v in first.ImageOrientationPatient], atol=1e-9), "%s: orientation" % name)
    check([float(v) for v in shared.PixelMeasuresSequence[0].PixelSpacing] == [float(v) for v in first.PixelSpacing],
          "%s: pixel spacing" % name)

    frames = seg.pixel_array.reshape(int(seg.NumberOfFrames), int(seg.Rows), int(seg.Columns))
    positions = [np.array([float(v) for v in d.ImagePositionPatient]) for d in sources]
    got = [np.zeros(e.shape, float) for e in expected]
    seen = [[] for _ in expected]
    for k, item in enumerate(seg.PerFrameFunctionalGroupsSequence):
        number = int(item.SegmentIdentificationSequence[0].ReferencedSegmentNumber)
        check(1 <= number <= len(expected), "%s: frame %d names segment %d" % (name, k, number))
        if not 1 <= number <= len(expected):
            continue
        p = np.array([float(v) for v in item.PlanePositionSequence[0].ImagePositionPatient])
        z = int(np.argmin([np.linalg.norm(p - q) for q in positions]))
        check(np.linalg.norm(p - positions[z]) < 1e-6, "%s: frame %d lies on no source slice" % (name, k))
        derived = item.DerivationImageSequence[0].SourceImageSequence[0]
        check(derived.ReferencedSOPInstanceUID == sources[z].SOPInstanceUID, "%s: frame %d derives from another image" % (name, k))
        got[number - 1][z] = frames[k] / (255.0 if fractional else 1.0)
        seen[number - 1].append(z)
    for i, e in enumerate(expected):
        label = "%s segment %d" % (name, i + 1)
        check(len(set(seen[i])) == len(seen[i]), "%s: two frames on one slice" % label)
        nonempty = [z for z in range(e.shape[0]) if (e[z] > (0 if fractional else 0.5)).any()]
        check(sorted(seen[i]) == nonempty, "%s: frames on slices %s, non-empty slices %s" % (label, sorted(seen[i]), nonempty))
        if fractional:
            error = np.abs(got[i] - e).max()
            check(error <= 0.5 / 255 + 1e-6, "%s: fractional values off by %g" % (label, error))
        else:
            wrong = int((got[i] != (e > 0.5)).sum())
            check(wrong == 0, "%s: %d voxels differ from the label map" % (label, wrong))


THREE = [(1, "Liver", (200, 80, 40)), (2, "Left kidney", (40, 80, 200)), (3, "Tumour", (10, 240, 10))]


def check_three_labels(cli, tmp, folder, files, shape):
    """Three labels of a table over one series: a label map for BINARY, a 4-D probability map
    for FRACTIONAL; each SEG read by pydicom segment by segment, then read back by carvell-cli
    (labels, and export to a label map that nibabel compares with the one given)."""
    rng = np.random.default_rng(29)
    nz, ny, nx = shape
    z, y, x = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing="ij")
    labelmap = np.zeros(shape, np.uint8)
    labelmap[(x < nx // 2) & (y < ny - 2)] = 1
    labelmap[(x >= nx // 2) & (z % 3 != 1)] = 2
    labelmap[(x + y + z) % 7 == 0] = 3
    labelmap[2] = 0  # a slice with no label at all
    table = os.path.join(tmp, "three.txt")
    with open(table, "w") as f:
        for value, label, (r, g, b) in THREE:
            f.write('%d %d %d %d 1 1 1 "%s"\n' % (value, r, g, b, label))
    map_path = os.path.join(tmp, "three-map.nii")
    nib.save(nib.Nifti1Image(np.transpose(labelmap, (2, 1, 0)), np.eye(4)), map_path)
    # Soft values that sum to at most 1 at every voxel, with voxels of each label alone.
    soft = rng.random((3,) + shape)
    soft /= np.maximum(soft.sum(axis=0), 1.0) * rng.uniform(1.0, 1.6, size=shape)
    soft[:, 2] = 0
    prob_path = os.path.join(tmp, "three-prob.nii")
    nib.save(nib.Nifti1Image(np.transpose(soft, (3, 2, 1, 0)).astype(np.float32), np.eye(4)), prob_path)
    names = [label for _, label, _ in THREE]
    for kind, source, fractional in (("binary", map_path, False), ("fractional", prob_path, True)):
        name = "three labels %s" % kind
        out = os.path.join(tmp, "three-%s.dcm" % kind)
        result = run(cli, "export", source, "--label-file", table, "--like", folder, out,
                     *(["--fractional"] if fractional else []))
        check(result.returncode == 0, "%s: export failed: %s" % (name, result.stderr))
        if result.returncode != 0:
            continue
        if fractional:
            expected = [soft[i].astype(np.float32).astype(float) for i in range(3)]
        else:
            expected = [(labelmap == value).astype(float) for value, _, _ in THREE]
        check_seg(name, out, files, expected, fractional, names)

        # Read back by the program: the same table and, per label, the voxels above 0.5.
        listed = run(cli, "labels", out, "--like", folder)
        check(listed.returncode == 0, "%s: labels failed: %s" % (name, listed.stderr))
        rows = [line.split("\t") for line in listed.stdout.splitlines()[1:]]
        want = [[str(v), label, "%d %d %d" % rgb, str(int((e > 0.5).sum()))]
                for (v, label, rgb), e in zip(THREE, expected)]
        # CIELab is stored in 16 bits: the colour comes back within one step of 255.
        got_colours = [[int(c) for c in r[2].split()] for r in rows] if len(rows) == 3 else []
        check(len(rows) == 3 and [[r[0], r[1], r[3]] for r in rows] == [[w[0], w[1], w[3]] for w in want] and
              all(abs(a - b) <= 1 for g, (_, _, rgb) in zip(got_colours, THREE) for a, b in zip(g, rgb)),
              "%s: labels lists %s, expected %s" % (name, rows, want))
        # Statistics of the SEG's labels over the series: a row per segment, its voxels above 0.5.
        stats = run(cli, "stats", out, "--like", folder, "--csv")
        counts = [line.split(",")[5] for line in stats.stdout.splitlines()[1:]]
        check(stats.returncode == 0 and counts == [w[3] for w in want],
              "%s: stats gives %s voxels, expected %s (%s)" % (name, counts, [w[3] for w in want], stats.stderr))
        missing = run(cli, "labels", out)
        check(missing.returncode == 1 and "--like" in missing.stderr, "%s: labels without --like: %r" % (name, missing.stderr))
        back = os.path.join(tmp, "three-%s-back.nii" % kind)
        result = run(cli, "export", out, "--like", folder, back)
        check(result.returncode == 0, "%s: export of the SEG failed: %s" % (name, result.stderr))
        if result.returncode == 0:
            data = np.transpose(np.asarray(nib.load(back).dataobj), (2, 1, 0))
            truth = labelmap if not fractional else np.where(
                (soft > 0.5).any(axis=0), np.argmax(soft, axis=0) + 1, 0).astype(np.uint8)
            check(data.shape == shape and int((data != truth).sum()) == 0,
                  "%s: the SEG exported as a label map differs at %d voxels" % (name, int((data != truth).sum())))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cli = sys.argv[1]
    for tool in ("dciodvfy", "dcmdump"):
        if not shutil.which(tool):
            print("missing", tool)
            sys.exit(2)
    rng = np.random.default_rng(11)
    c, s = np.cos(0.4), np.sin(0.4)
    row = np.array([c, 0.0, -s])
    col = np.array([s * 0.3, 1.0, 0.0])
    col -= row * row.dot(col)
    col /= np.linalg.norm(col)
    tilted = [float(v) for v in row] + [float(v) for v in col]
    cases = [("odd13x11", (6, 11, 13), [1, 0, 0, 0, 1, 0], (0.75, 0.5), 2.5),
             # Odd sizes, larger than one 16^3 block of the label store on two axes.
             ("tilted", (19, 17, 21), tilted, (0.6, 0.8), 1.25),
             ("even16", (4, 16, 16), [1, 0, 0, 0, 0, -1], (0.5, 0.5), 3.0)]
    with tempfile.TemporaryDirectory() as tmp:
        for name, shape, iop, spacing, gap in cases:
            folder = os.path.join(tmp, name)
            files = make_series(folder, shape, iop, spacing, gap)
            soft = rng.random(shape)
            soft[1] = 0  # an empty slice, left out
            soft[:, :2, :] *= 0.4  # rows with nothing above 0.5
            labels = (soft > 0.5).astype(float)
            label_path = os.path.join(tmp, name + "-label.nii")
            soft_path = os.path.join(tmp, name + "-soft.nii")
            write_nifti(label_path, labels, "u8")
            write_nifti(soft_path, soft, "f32")
            for kind, source, fractional in (("binary", label_path, False), ("binary-of-soft", soft_path, False),
                                             ("fractional", soft_path, True)):
                out = os.path.join(tmp, "%s-%s.dcm" % (name, kind))
                result = run(cli, "export", source, "--like", folder, out, *(["--fractional"] if fractional else []))
                check(result.returncode == 0, "%s %s: export failed: %s" % (name, kind, result.stderr))
                if result.returncode == 0:
                    expected = labels if source == label_path else soft.astype(np.float32).astype(float)
                    check_seg("%s %s" % (name, kind), out, files, expected, fractional)
                    # The label's name and colour as the program reads the source, within the
                    # one step of 255 that CIELab's 16 bits may cost.
                    given = run(cli, "labels", source).stdout.splitlines()[1:]
                    listed = run(cli, "labels", out, "--like", folder).stdout.splitlines()[1:]
                    same = len(given) == len(listed) == 1
                    if same:
                        g, l = given[0].split("\t"), listed[0].split("\t")
                        same = g[1] == l[1] and all(abs(int(a) - int(b)) <= 1 for a, b in zip(g[2].split(), l[2].split()))
                    check(same, "%s %s: the SEG lists %s, the source %s" % (name, kind, listed, given))
            if name == "tilted":
                check_three_labels(cli, tmp, folder, files, shape)

        # Refusals, with the reason and no file.
        odd = os.path.join(tmp, "odd13x11")
        nifti_volume = os.path.join(tmp, "volume.nii")
        nib.save(nib.Nifti1Image(np.zeros((13, 11, 6), np.int16), np.eye(4)), nifti_volume)
        out = os.path.join(tmp, "refused.dcm")
        result = run(cli, "export", os.path.join(tmp, "odd13x11-label.nii"), "--like", nifti_volume, out)
        check(result.returncode != 0 and "DICOM series" in result.stderr and not os.path.exists(out),
              "a SEG over a NIfTI volume: %r" % result.stderr)
        empty = os.path.join(tmp, "empty.nii")
        write_nifti(empty, np.zeros((6, 11, 13)), "u8")
        result = run(cli, "export", empty, "--like", odd, out)
        check(result.returncode != 0 and "empty" in result.stderr and not os.path.exists(out),
              "an empty segmentation: %r" % result.stderr)

    print("%d checks failed" % len(failures) if failures else "All DICOM SEG checks passed.")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
