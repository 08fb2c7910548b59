#!/usr/bin/python3
"""carvell-cli convert, export and stats from outside, against independent readers.

  export_check.py PATH/TO/carvell-cli

nibabel reads the NIfTI files (affine, sform and qform codes and matrices, dtype, voxels);
Debian's teem-unu, NRRD's reference implementation, reads the NRRD files and writes their
geometry and data back out in its own form, and a small parser checks our header against
NRRD's published rules; pydicom's positions of a non-axial series say where every voxel of a
DICOM export must lie. Exit status 0 when all match; skips (status 0 with a message) when
nibabel, pydicom or numpy is missing.
"""
import importlib.util
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

try:
    import nibabel as nib
    import numpy as np
    import pydicom
except ImportError:
    print("nibabel, pydicom or numpy is missing: skipped")
    sys.exit(0)

CLI = None
UNU = shutil.which("teem-unu") or shutil.which("unu")
NIB_DATA = os.path.join(os.path.dirname(nib.__file__), "tests", "data")
# Oblique (both codes 1, 4-D: the first volume is read), sform only, big-endian int16, float32
# with a flipped x axis, and a real brain MR (uint8, 0.5 mm) from mricron.
NIFTI_SOURCES = [os.path.join(NIB_DATA, n) for n in
                 ("example4d.nii.gz", "standard.nii.gz", "anatomical.nii", "reoriented_anat_moved.nii")]
NIFTI_SOURCES.append("/usr/share/mricron/templates/ch2better.nii.gz")
FLIP = np.diag([-1.0, -1.0, 1.0])  # RAS <-> LPS


def run(*args, **kwargs):
    return subprocess.run([CLI, *args], capture_output=True, text=True, **kwargs)


def load_dicom_module():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_dicom_series.py")
    found = importlib.util.spec_from_file_location("make_dicom_series", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# ---- NRRD: our header against the format's rules, and teem's reading of it ----

def nrrd_header(path):
    """The header fields, checked against NRRD's rules: a NRRD000N magic line, '#' comments,
    'field: value' lines, ended by one empty line; the data follow it directly."""
    with open(path, "rb") as f:
        raw = f.read()
    end = raw.index(b"\n\n")
    lines = raw[:end].decode("ascii").split("\n")
    assert re.fullmatch(r"NRRD000[1-5]", lines[0]), lines[0]
    fields = {}
    for line in lines[1:]:
        if line.startswith("#"):
            continue
        m = re.fullmatch(r"([a-z ]+): (.*)", line)
        assert m, "not a field line: %r" % line
        assert m.group(1) not in fields, "field given twice: " + m.group(1)
        fields[m.group(1)] = m.group(2)
    for required in ("type", "dimension", "sizes", "encoding"):
        assert required in fields, "missing " + required
    return fields, raw[end + 2:]


def vectors(text):
    return np.array([[float(v) for v in group.split(",")] for group in re.findall(r"\(([^)]*)\)", text)])


def unu_read(path, tmp):
    """teem's reading: its header (normalised) and the data, raw, as teem decoded them."""
    out = os.path.join(tmp, "unu-" + os.path.basename(path))
    result = subprocess.run([UNU, "save", "-i", path, "-f", "nrrd", "-e", "raw", "-o", out],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    fields, data = nrrd_header(out)
    return fields, data


def nrrd_dtype(fields):
    base = {"uint8": "u1", "unsigned char": "u1", "float": "f4", "int16": "i2", "short": "i2",
            "uint16": "u2", "unsigned short": "u2", "int8": "i1", "signed char": "i1"}[fields["type"]]
    order = "<" if fields.get("endian", "little") == "little" else ">"
    return np.dtype(order + base)


class NrrdRules(unittest.TestCase):
    def test_the_checker_rejects_what_the_rules_forbid(self):
        # The tiny parser must fail on headers that break the rules, or it proves nothing.
        bad = [b"NRRD0004\ntype: float\nsizes: 1 1 1\n\n", b"NRRD0004\ntype float\ndimension: 3\n\n",
               b"NRRX0004\ntype: float\ndimension: 3\nsizes: 1\nencoding: raw\n\n"]
        with tempfile.TemporaryDirectory() as tmp:
            for i, text in enumerate(bad):
                path = os.path.join(tmp, "%d.nrrd" % i)
                with open(path, "wb") as f:
                    f.write(text)
                with self.assertRaises(AssertionError):
                    nrrd_header(path)


# ---- the checks ----

def segmentation_for(shape, seed, uint8=False):
    rng = np.random.default_rng(seed)
    if uint8:
        return np.where(rng.random(shape) > 0.6, 255, 0).astype(np.uint8)
    # Soft values span all of 0..1: a file with values outside it is not a segmentation
    # (test_bad_arguments_and_inputs_exit_1_with_the_reason).
    seg = rng.random(shape).astype(np.float32)
    seg.flat[::17] = np.float32(0)
    seg.flat[::19] = np.float32(1)
    seg.flat[5] = np.float32(0.5)
    seg.flat[6] = np.nextafter(np.float32(0.5), np.float32(1))
    return seg


def expected_values(seg):
    """What a segmentation file holds: soft values as they are; an 8-bit file of 0 and 255 is a
    label map whose one label, 255, is 1 where it is."""
    if seg.dtype == np.uint8:
        return (seg != 0).astype(np.float32)
    return seg.astype(np.float32)


def expected_label_map(seg):
    """The label map export: the value of the label above 0.5, else 0."""
    if seg.dtype == np.uint8:
        return seg.copy()
    return (seg > 0.5).astype(np.uint8)


class ExportFromNifti(unittest.TestCase):
    def test_exports_carry_the_sources_affine_codes_and_exact_values(self):
        checked = 0
        with tempfile.TemporaryDirectory() as tmp:
            for n, source in enumerate(NIFTI_SOURCES):
                if not os.path.exists(source):
                    continue
                src = nib.load(source)
                shape = src.shape[:3]
                # The 35-million-voxel brain once each way; the small files every way.
                big = np.prod(shape) > 10 ** 7
                for uint8 in ((False,) if big else (False, True)):
                    seg = segmentation_for(shape, n, uint8)
                    seg_path = os.path.join(tmp, "seg%d%s.nii" % (n, "u8" if uint8 else ""))
                    nib.save(nib.Nifti1Image(seg, np.eye(4)), seg_path)
                    want = expected_values(seg)
                    outputs = (("l.nii.gz", False), ("p.nii", True), ("l.nrrd", False), ("p.nrrd", True))
                    for out_name, probability in (outputs[::3] if big else outputs):
                        with self.subTest(source=os.path.basename(source), uint8=uint8, out=out_name):
                            out = os.path.join(tmp, out_name)
                            args = ["export", seg_path, "--like", source, out] + (["--probability"] if probability else [])
                            result = run(*args)
                            self.assertEqual(result.returncode, 0, result.stderr)
                            expected = want if probability else expected_label_map(seg)
                            if out_name.endswith(".nrrd"):
                                self.check_nrrd(out, tmp, src.affine, expected)
                            else:
                                self.check_nifti(out, src, expected)
                            checked += 1
        self.assertGreaterEqual(checked, 32)  # the four nibabel files, every way

    def check_nifti(self, out, src, expected):
        img = nib.load(out)
        self.assertEqual(img.shape, expected.shape)
        self.assertEqual(img.get_data_dtype(), expected.dtype)
        sform, scode = src.header.get_sform(coded=True)
        qform, qcode = src.header.get_qform(coded=True)
        got_s, got_scode = img.header.get_sform(coded=True)
        got_q, got_qcode = img.header.get_qform(coded=True)
        self.assertEqual((int(got_scode), int(got_qcode)), (int(scode), int(qcode)))
        if sform is not None:
            np.testing.assert_array_equal(got_s, sform)
        if qform is not None:
            np.testing.assert_array_equal(got_q, qform)
        np.testing.assert_array_equal(img.affine, src.affine)
        data = np.asanyarray(img.dataobj)
        self.assertEqual(data.dtype, expected.dtype)
        # Bit for bit, NaN-free by construction.
        self.assertEqual(data.tobytes(order="F"), expected.tobytes(order="F"))

    def check_nrrd(self, out, tmp, affine_ras, expected):
        ours, data = nrrd_header(out)
        self.assertEqual(ours["space"], "left-posterior-superior")
        self.assertEqual(ours["dimension"], "3")
        self.assertEqual(ours["encoding"], "gzip")
        self.assertEqual([int(v) for v in ours["sizes"].split()], list(expected.shape))
        if UNU is None:
            return
        fields, raw = unu_read(out, tmp)
        lps = FLIP @ affine_ras[:3]
        # teem's own account of where the volume lies: columns of the LPS affine, and its origin.
        np.testing.assert_allclose(vectors(fields["space directions"]), lps[:, :3].T, rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(vectors(fields["space origin"])[0], lps[:, 3], rtol=1e-6, atol=1e-6)
        values = np.frombuffer(raw, nrrd_dtype(fields))
        self.assertEqual(values.astype(expected.dtype).tobytes(), expected.tobytes(order="F"))


class ExportFromDicom(unittest.TestCase):
    def test_every_voxel_lies_where_pydicom_puts_it(self):
        dicom = load_dicom_module()
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "series")
            c, s = np.cos(0.4), np.sin(0.4)
            # Sagittal, tilted: rows run posterior, columns run down and a little to the left.
            iop = [0.0, 1.0, 0.0, s, 0.0, -c]
            row, col = np.array(iop[:3]), np.array(iop[3:])
            normal = np.cross(row, col)
            rng = np.random.default_rng(3)
            volume = rng.integers(-500, 1500, size=(5, 7, 6)).astype(np.int16)  # [slice, row, column]
            ipps = dicom.positions([-30.5, 12.25, 80.0], normal, [1.75] * 4)
            dicom.write_series(folder, volume, ipps, iop, (0.8, 0.6))
            datasets = [pydicom.dcmread(os.path.join(folder, f)) for f in os.listdir(folder)]
            datasets.sort(key=lambda d: float(np.dot(np.array(d.ImagePositionPatient, float), normal)))

            def pydicom_lps(i, j, k):
                d = datasets[k]
                ps = [float(v) for v in d.PixelSpacing]  # row spacing, column spacing
                o = np.array([float(v) for v in d.ImagePositionPatient])
                r = np.array([float(v) for v in d.ImageOrientationPatient])
                return o + i * ps[1] * r[:3] + j * ps[0] * r[3:]

            shape = (volume.shape[2], volume.shape[1], volume.shape[0])
            seg = np.zeros(shape, np.float32)
            marks = [(0, 0, 0), (5, 0, 0), (0, 6, 0), (0, 0, 4), (5, 6, 4), (2, 3, 1)]
            for m in marks:
                seg[m] = 1
            seg_path = os.path.join(tmp, "seg.nii")
            nib.save(nib.Nifti1Image(seg, np.eye(4)), seg_path)

            for name in ("l.nii", "l.nii.gz", "l.nrrd"):
                with self.subTest(out=name):
                    out = os.path.join(tmp, name)
                    result = run("export", seg_path, "--like", folder, out)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    if name.endswith(".nrrd"):
                        if UNU is None:
                            continue
                        fields, raw = unu_read(out, tmp)
                        directions = vectors(fields["space directions"])
                        origin = vectors(fields["space origin"])[0]
                        data = np.frombuffer(raw, np.uint8).reshape(shape, order="F")
                        to_lps = lambda ijk: origin + np.array(ijk, float) @ directions
                    else:
                        img = nib.load(out)
                        self.assertEqual(int(img.header["sform_code"]), 1)
                        data = np.asanyarray(img.dataobj)
                        to_lps = lambda ijk: FLIP @ nib.affines.apply_affine(img.affine, ijk)
                        # The qform agrees with the sform, for readers that prefer it.
                        np.testing.assert_allclose(img.header.get_qform(), img.header.get_sform(), atol=1e-4)
                    self.assertEqual(sorted(zip(*np.nonzero(data))), sorted(marks))
                    for i in range(shape[0]):
                        for j in range(shape[1]):
                            for k in range(shape[2]):
                                np.testing.assert_allclose(to_lps((i, j, k)), pydicom_lps(i, j, k), atol=1e-4)

            # convert: the series itself, its values where pydicom has them.
            stacked = np.transpose(np.stack([d.pixel_array for d in datasets]), (2, 1, 0))
            out = os.path.join(tmp, "ct.nii.gz")
            result = run("convert", folder, out)
            self.assertEqual(result.returncode, 0, result.stderr)
            img = nib.load(out)
            self.assertEqual(img.get_data_dtype(), np.int16)
            np.testing.assert_array_equal(np.asanyarray(img.dataobj), stacked)
            for ijk in [(0, 0, 0), (5, 6, 4), (3, 1, 2)]:
                np.testing.assert_allclose(FLIP @ nib.affines.apply_affine(img.affine, ijk), pydicom_lps(*ijk), atol=1e-4)


class Convert(unittest.TestCase):
    def test_types_values_and_affine_survive_every_format(self):
        with tempfile.TemporaryDirectory() as tmp:
            for source, dtype in ((os.path.join(NIB_DATA, "anatomical.nii"), np.int16),
                                  (os.path.join(NIB_DATA, "reoriented_anat_moved.nii"), np.float32),
                                  (os.path.join(NIB_DATA, "standard.nii.gz"), np.uint8)):
                src = nib.load(source)
                values = np.asanyarray(src.dataobj)
                for name in ("c.nii", "c.nii.gz", "c.nrrd", "c.vtk"):
                    with self.subTest(source=os.path.basename(source), out=name):
                        out = os.path.join(tmp, name)
                        result = run("convert", source, out)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        if name.endswith(".vtk"):
                            back = run("info", out)
                            self.assertEqual(back.returncode, 0, back.stderr)
                            self.assertIn("dims %d %d %d" % values.shape[:3], back.stdout)
                            continue
                        if name.endswith(".nrrd"):
                            if UNU is None:
                                continue
                            fields, raw = unu_read(out, tmp)
                            self.assertEqual(nrrd_dtype(fields).newbyteorder("="), np.dtype(dtype))
                            got = np.frombuffer(raw, nrrd_dtype(fields)).reshape(values.shape, order="F")
                            np.testing.assert_array_equal(got, values)
                            lps = FLIP @ src.affine[:3]
                            np.testing.assert_allclose(vectors(fields["space directions"]), lps[:, :3].T, atol=1e-6)
                            continue
                        img = nib.load(out)
                        self.assertEqual(img.get_data_dtype().newbyteorder("="), np.dtype(dtype))
                        np.testing.assert_array_equal(np.asanyarray(img.dataobj), values)
                        np.testing.assert_array_equal(img.affine, src.affine)


class Stats(unittest.TestCase):
    def test_csv_figures_match_numpy(self):
        # Oblique and 4-D: the first volume is the one measured, through the oblique affine.
        source = os.path.join(NIB_DATA, "example4d.nii.gz")
        src = nib.load(source)
        grey = src.get_fdata()[..., 0]
        with tempfile.TemporaryDirectory() as tmp:
            seg = segmentation_for(grey.shape, 11)
            seg_path = os.path.join(tmp, "seg.nii.gz")
            nib.save(nib.Nifti1Image(seg, np.eye(4)), seg_path)
            result = run("stats", seg_path, "--volume", source, "--csv")
            self.assertEqual(result.returncode, 0, result.stderr)
            head, row = result.stdout.strip().split("\n")
            got = dict(zip(head.split(","), row.split(",")))
            values = expected_values(seg).astype(np.float64)
            inside = values > 0.5
            voxel = float(np.prod(src.header.get_zooms()[:3]))
            self.assertEqual(int(got["voxels"]), int(inside.sum()))
            self.assertAlmostEqual(float(got["volume_mm3"]), inside.sum() * voxel, places=6)
            self.assertAlmostEqual(float(got["weighted_volume_ml"]), values.sum() * voxel / 1000, places=6)
            self.assertAlmostEqual(float(got["grey_mean"]), grey[inside].mean(), places=6)
            self.assertAlmostEqual(float(got["grey_sd"]), grey[inside].std(), places=6)
            self.assertEqual(float(got["grey_min"]), grey[inside].min())
            self.assertEqual(float(got["grey_max"]), grey[inside].max())
            idx = np.argwhere(inside)
            self.assertEqual([int(got["bbox_min_" + a]) for a in "xyz"], idx.min(0).tolist())
            self.assertEqual([int(got["bbox_max_" + a]) for a in "xyz"], idx.max(0).tolist())
            centroid = idx.mean(0)
            np.testing.assert_allclose([float(got["centroid_" + a]) for a in "xyz"], centroid, atol=1e-9)
            lps = FLIP @ nib.affines.apply_affine(src.affine, centroid)
            np.testing.assert_allclose([float(got["centroid_%s_mm" % a]) for a in "lps"], lps, atol=1e-4)

            text = run("stats", seg_path, "--volume", source)
            self.assertEqual(text.returncode, 0, text.stderr)
            self.assertTrue(text.stdout.startswith("Voxel size: "), text.stdout)
            self.assertIn(" mm\nSegmented voxels: %d\n" % inside.sum(), text.stdout)
            self.assertIn("Segmented volume: %g mm³\n" % (inside.sum() * voxel), text.stdout)
            self.assertIn("Centroid (LPS mm): ", text.stdout)

    def test_a_segmentation_alone_claims_no_patient_coordinates(self):
        # The file's own affine is an identity in RAS, which as LPS would put the label on the
        # wrong side of the patient: alone it says nothing of the volume it was painted on.
        shape = (7, 6, 5)
        with tempfile.TemporaryDirectory() as tmp:
            seg = segmentation_for(shape, 3)
            seg_path = os.path.join(tmp, "seg.nii.gz")
            zooms = (0.5, 2.0, 3.0)
            nib.save(nib.Nifti1Image(seg, np.diag(zooms + (1.0,))), seg_path)
            result = run("stats", seg_path, "--csv")
            self.assertEqual(result.returncode, 0, result.stderr)
            head, row = result.stdout.strip("\n").split("\n")
            got = dict(zip(head.split(","), row.split(",")))
            idx = np.argwhere(expected_values(seg) > 0.5)
            self.assertGreater(len(idx), 0)
            centroid = idx.mean(0)
            np.testing.assert_allclose([float(got["centroid_" + a]) for a in "xyz"], centroid, atol=1e-9)
            np.testing.assert_allclose([float(got["centroid_%s_mm" % a]) for a in "xyz"], centroid * zooms, atol=1e-9)
            self.assertEqual([got["centroid_%s_mm" % a] for a in "lps"], ["", "", ""])
            text = run("stats", seg_path).stdout
            self.assertNotIn("LPS", text)
            self.assertIn("Centroid (mm from voxel 0, not patient coordinates): ", text)
            self.assertIn("Segmented volume: %g mm³\n" % (len(idx) * np.prod(zooms)), text)


class Failures(unittest.TestCase):
    def test_a_failed_write_keeps_the_earlier_export_and_exits_1(self):
        source = os.path.join(NIB_DATA, "anatomical.nii")
        with tempfile.TemporaryDirectory() as tmp:
            seg_path = os.path.join(tmp, "seg.nii")
            nib.save(nib.Nifti1Image(segmentation_for(nib.load(source).shape, 2), np.eye(4)), seg_path)
            for name in ("e.nii", "e.nii.gz", "e.nrrd"):
                with self.subTest(out=name):
                    folder = os.path.join(tmp, name + ".d")
                    os.mkdir(folder)
                    out = os.path.join(folder, name)
                    self.assertEqual(run("export", seg_path, "--like", source, out).returncode, 0)
                    with open(out, "rb") as f:
                        before = f.read()
                    limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (300, resource.RLIM_INFINITY))
                    result = run("export", seg_path, "--like", source, out, "--probability", preexec_fn=limit)
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(result.stderr.startswith("Could not write " + out + ".\n"), result.stderr)
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertEqual(os.listdir(folder), [name])
            if os.geteuid() != 0:  # root writes into read-only folders regardless
                folder = os.path.join(tmp, "e.nii.d")
                os.chmod(folder, 0o555)
                result = run("export", seg_path, "--like", source, os.path.join(folder, "e.nii"), "--probability")
                os.chmod(folder, 0o755)
                self.assertEqual(result.returncode, 1)

    def test_bad_arguments_and_inputs_exit_1_with_the_reason(self):
        source = os.path.join(NIB_DATA, "anatomical.nii")
        other = os.path.join(NIB_DATA, "standard.nii.gz")
        with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as inputs:
            out = os.path.join(tmp, "x.nii")
            shape = nib.load(source).shape
            outside = os.path.join(inputs, "outside.nii")
            soft = np.full(shape, 0.25, np.float32)
            soft.flat[3] = np.float32(1.25)
            nib.save(nib.Nifti1Image(soft, np.eye(4)), outside)
            not_finite = os.path.join(inputs, "nan.nii")
            soft.flat[3] = np.nan
            nib.save(nib.Nifti1Image(soft, np.eye(4)), not_finite)
            cases = [
                (["export", other, "--like", source, out], "differ from the volume's"),
                (["export", "/nonexistent.nii", "--like", source, out], "Could not load segmentation."),
                (["export", outside, "--like", source, out], "neither whole numbers"),
                (["export", not_finite, "--like", source, out], "not finite"),
                (["export", source, "--like", source, os.path.join(tmp, "x.mha")], "must end in"),
                (["export", source, out], "--like"),
                (["convert", source, os.path.join(tmp, "x.png")], "must end in"),
                (["convert", source], "usage"),
                (["stats", other, "--volume", source], "differ from the volume's"),
                (["stats"], "usage"),
            ]
            for args, reason in cases:
                with self.subTest(args=args):
                    result = run(*args)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(reason, result.stderr)
                    self.assertEqual(result.stdout, "")
            self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CLI = sys.argv.pop(1)
    warnings.simplefilter("ignore")
    if UNU is None:
        print("teem-unu is missing: NRRD files are checked by the header rules only")
    unittest.main(verbosity=1)
