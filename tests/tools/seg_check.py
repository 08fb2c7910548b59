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
    # carvell-cli reads 8-bit files as masks of 0 and 255; floats as they are.
    data = np.transpose(zyx, (2, 1, 0))
    nib.save(nib.Nifti1Image((data * 255).astype(np.uint8) if dtype == "u8" else data.astype(np.float32), np.eye(4)), path)


def run(cli, *args):
    return subprocess.run([cli, *args], capture_output=True, text=True)


def check_seg(name, path, files, expected, fractional):
    """expected: [slice, row, column] values 0..1 in the series' slice order."""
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
    check(len(seg.SegmentSequence) == 1, "%s: %d segments" % (name, len(seg.SegmentSequence)))
    s = seg.SegmentSequence[0]
    check(s.SegmentNumber == 1 and s.SegmentLabel == "Label 1" and s.SegmentAlgorithmType == "MANUAL",
          "%s: segment number, label or algorithm" % name)
    for seq in (s.SegmentedPropertyCategoryCodeSequence, s.SegmentedPropertyTypeCodeSequence):
        c = seq[0]
        check((c.CodeValue, c.CodingSchemeDesignator, c.CodeMeaning) == ("85756007", "SCT", "Tissue"),
              "%s: property code %s" % (name, c))
    # The default overlay colour, yellow, as CIELab scaled to 0..65535: L high, b far above neutral.
    lab = [int(v) for v in s.RecommendedDisplayCIELabValue]
    check(len(lab) == 3 and lab[0] > 60000 and lab[2] > 50000 and abs(lab[1] - 32896) < 8000,
          "%s: CIELab %s is not yellow" % (name, lab))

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
    got = np.zeros(expected.shape, float)
    seen = []
    for k, item in enumerate(seg.PerFrameFunctionalGroupsSequence):
        check(item.SegmentIdentificationSequence[0].ReferencedSegmentNumber == 1, "%s: frame %d segment" % (name, k))
        p = np.array([float(v) for v in item.PlanePositionSequence[0].ImagePositionPatient])
        z = int(np.argmin([np.linalg.norm(p - q) for q in positions]))
        check(np.linalg.norm(p - positions[z]) < 1e-6, "%s: frame %d lies on no source slice" % (name, k))
        derived = item.DerivationImageSequence[0].SourceImageSequence[0]
        check(derived.ReferencedSOPInstanceUID == sources[z].SOPInstanceUID, "%s: frame %d derives from another image" % (name, k))
        got[z] = frames[k] / (255.0 if fractional else 1.0)
        seen.append(z)
    check(len(set(seen)) == len(seen), "%s: two frames on one slice" % name)
    nonempty = [z for z in range(expected.shape[0]) if (expected[z] > (0 if fractional else 0.5)).any()]
    check(sorted(seen) == nonempty, "%s: frames on slices %s, non-empty slices %s" % (name, sorted(seen), nonempty))
    if fractional:
        error = np.abs(got - expected).max()
        check(error <= 0.5 / 255 + 1e-6, "%s: fractional values off by %g" % (name, error))
    else:
        wrong = int((got != (expected > 0.5)).sum())
        check(wrong == 0, "%s: %d voxels differ from the label map" % (name, wrong))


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
             ("tilted", (7, 9, 10), tilted, (0.6, 0.8), 1.25),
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
