#!/usr/bin/env python3
"""carvell-cli's label files from outside, against readers written by others.

  label_files_check.py PATH/TO/carvell-cli

Real atlases of mricron-data (aal with its 116 names, JHU with a 0 line that is not a label,
inia19 with several hundred labels up to 1605) are listed and exported; nibabel and numpy say
what the voxels are, teem's unu reads the NRRD files, h5py reads Carvell's own file through the
reader printed in docs/segmentation-file.md, and 3D Slicer's rules for .seg.nrrd (as slicerio
applies them, written out below) read the Slicer segmentations. A .seg.nrrd of overlapping
layers written here by those rules is imported. Skips (status 0 with a message) when
mricron-data, nibabel or h5py are missing.
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

try:
    import numpy as np
    import nibabel as nib
    import h5py
except ImportError as e:  # pragma: no cover
    print("skipped: %s" % e)
    sys.exit(0)

CLI = None
TEMPLATES = "/usr/share/mricron/templates/"
AAL = TEMPLATES + "aal.nii.gz"
JHU = TEMPLATES + "JHU-WhiteMatter-labels-1mm.nii.gz"
JHU2 = TEMPLATES + "JHU-WhiteMatter-labels-2mm.nii.gz"
INIA = TEMPLATES + "inia19-NeuroMaps.nii.gz"
UNU = shutil.which("unu")
HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "docs", "segmentation-file.md")


def table_rows(path):
    """The rows of an ITK-SNAP label description file, split at blanks."""
    with open(path) as f:
        return [l.split() for l in f if l.strip() and not l.startswith("#")]


def run(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True)


def table_of(path):
    """value -> name of a two-column atlas table, read by this test's own rules."""
    names = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            parts = line.replace("\r", "").split("\t") if "\t" in line else line.split()
            parts = [p.strip() for p in parts if p.strip()]
            if len(parts) >= 2 and int(parts[0]) != 0:
                names[int(parts[0])] = parts[1]
    return names


def listing(stdout):
    lines = stdout.splitlines()
    assert lines[0] == "value\tname\tcolour\tvoxels", lines[0]
    rows = []
    for line in lines[1:]:
        value, name, colour, voxels = line.split("\t")
        rgb = [int(c) for c in colour.split(" ")]
        assert len(rgb) == 3 and all(0 <= c <= 255 for c in rgb), colour
        rows.append((int(value), name, tuple(rgb), int(voxels)))
    return rows


def counts_of(data):
    values, counts = np.unique(np.asarray(data), return_counts=True)
    return {int(v): int(c) for v, c in zip(values, counts) if v != 0}


def nrrd_fields(path):
    """The header of a NRRD file: fields ('key: value') and key/value pairs ('key:=value')."""
    fields, pairs = {}, {}
    with open(path, "rb") as f:
        assert f.readline().startswith(b"NRRD000")
        for raw in f:
            line = raw.decode("utf-8").rstrip("\n")
            if line == "":
                break
            if line.startswith("#"):
                continue
            if ":=" in line and (": " not in line or line.index(":=") < line.index(": ")):
                key, value = line.split(":=", 1)
                pairs[key] = value
            else:
                key, value = line.split(": ", 1)
                fields[key] = value
        data = f.read()
    return fields, pairs, data


def nrrd_array(path):
    """The voxels of a gzip- or raw-encoded NRRD, axes in file order (fastest first)."""
    fields, pairs, data = nrrd_fields(path)
    if fields["encoding"] in ("gzip", "gz"):
        data = gzip.decompress(data)
    dtype = {"uint8": np.uint8, "unsigned char": np.uint8, "uint16": "<u2", "float": "<f4", "int16": "<i2"}[fields["type"]]
    sizes = [int(s) for s in fields["sizes"].split()]
    return fields, pairs, np.frombuffer(data, dtype).reshape(sizes, order="F")


def slicer_segments(path):
    """A .seg.nrrd read by 3D Slicer's rules (as slicerio reads it): segments numbered from 0
    without a gap, each with its layer and its label value within that layer; colours 0..1; a
    4-D file has its layers along a first 'list' axis, a 3-D file one layer."""
    fields, pairs, voxels = nrrd_array(path)
    kinds = fields["kinds"].split()
    if len(kinds) == 4:
        assert kinds[0] == "list", kinds
        assert fields["space directions"].split()[0] == "none"
        layers = [voxels[i] for i in range(voxels.shape[0])]
    else:
        assert len(kinds) == 3 and kinds == ["domain"] * 3, kinds
        layers = [voxels]
    segments = []
    i = 0
    while "Segment%d_ID" % i in pairs:
        key = "Segment%d_" % i
        colour = [float(c) for c in pairs[key + "Color"].split()]
        assert len(colour) == 3 and all(0.0 <= c <= 1.0 for c in colour), colour
        extent = [int(e) for e in pairs[key + "Extent"].split()]
        assert len(extent) == 6
        segments.append({
            "id": pairs[key + "ID"], "name": pairs[key + "Name"], "colour": colour,
            "layer": int(pairs[key + "Layer"]), "value": int(pairs[key + "LabelValue"]), "extent": extent,
        })
        i += 1
    assert not any(k.startswith("Segment%d_" % i) for k in pairs), "segments must be numbered without a gap"
    return fields, pairs, layers, segments


class Listing(unittest.TestCase):
    def test_atlases_list_their_names_and_voxel_counts(self):
        for image, table, expected_count in ((AAL, AAL.replace(".nii.gz", ".nii.txt"), 116),
                                              (JHU, JHU.replace(".nii.gz", ".nii.txt"), 48)):
            with self.subTest(image=os.path.basename(image)):
                result = run("labels", image)
                self.assertEqual(result.returncode, 0, result.stderr)
                rows = listing(result.stdout)
                names = table_of(table)
                counts = counts_of(nib.load(image).dataobj)
                self.assertEqual(len(rows), expected_count)
                self.assertEqual([r[0] for r in rows], sorted(names))
                for value, name, _, voxels in rows:
                    self.assertEqual(name, names[value])
                    self.assertEqual(voxels, counts.get(value, 0), name)
                self.assertEqual(len({r[2] for r in rows}), len(rows), "colours must tell labels apart")

    def test_kinds_go_by_the_end_of_the_name_in_any_case(self):
        # A folder named like another format, capital suffixes, and the table found beside.
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "scans.vtk.d", "old.nii.bak")
            os.makedirs(folder)
            image = os.path.join(folder, "AAL.NII.GZ")
            shutil.copy(AAL, image)
            shutil.copy(AAL.replace(".nii.gz", ".nii.txt"), os.path.join(folder, "AAL.txt"))
            rows = listing(run("labels", image).stdout)
            self.assertEqual(len(rows), 116)
            self.assertEqual(rows[0][1], "Precentral_L")
            for name in ("OUT.SEG.NRRD", "Out.CSEG", "out.Nrrd"):
                with self.subTest(out=name):
                    out = os.path.join(folder, name)
                    result = run("export", image, "--like", image, out)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    back = listing(run("labels", out, "--label-file", os.path.join(folder, "AAL.txt")).stdout)
                    self.assertEqual([(r[0], r[1], r[3]) for r in back], [(r[0], r[1], r[3]) for r in rows])
            with open(os.path.join(folder, "Out.CSEG"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89HDF\r\n\x1a\n")
            fields, pairs, _ = nrrd_fields(os.path.join(folder, "OUT.SEG.NRRD"))
            self.assertIn("Segment0_LabelValue", pairs)

    def test_hundreds_of_labels_without_a_table_get_their_values_as_names(self):
        result = run("labels", INIA)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = listing(result.stdout)
        counts = counts_of(np.rint(np.asanyarray(nib.load(INIA).dataobj)).astype(np.int64))
        self.assertGreater(len(counts), 500)
        self.assertEqual({r[0]: r[3] for r in rows}, counts)
        self.assertTrue(all(r[1] == "Label %d" % r[0] for r in rows))

    def test_a_table_given_names_the_values_and_a_bad_one_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            table = os.path.join(tmp, "t.txt")
            with open(table, "w") as f:
                f.write("################################################\n# ITK-SnAP Label Description File\n"
                        "    1   10   20   30        1  1  1    \"Precentral left\"\n")
            rows = listing(run("labels", AAL, "--label-file", table).stdout)
            self.assertEqual(rows[0][:3], (1, "Precentral left", (10, 20, 30)))
            self.assertEqual(rows[1][1], "Label 2")
            with open(table, "w") as f:
                f.write("1 a\n2 b\nx c\n")
            result = run("labels", AAL, "--label-file", table)
            self.assertEqual(result.returncode, 1)
            self.assertIn("Line 3 ", result.stderr)
            self.assertEqual(result.stdout, "")


class Export(unittest.TestCase):
    def test_label_maps_keep_the_atlas_values_and_place(self):
        with tempfile.TemporaryDirectory() as tmp:
            for atlas, dtype in ((AAL, np.uint8), (INIA, np.uint16)):
                src = nib.load(atlas)
                want = np.rint(np.asanyarray(src.dataobj)).astype(np.int64)
                for name in ("m.nii.gz", "m.nii", "m.nrrd"):
                    with self.subTest(atlas=os.path.basename(atlas), out=name):
                        out = os.path.join(tmp, name)
                        table = os.path.join(tmp, name + ".label.txt")
                        result = run("export", atlas, "--like", atlas, out, "--table-out", table)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        if name.endswith(".nrrd"):
                            fields, _, data = nrrd_array(out)
                            self.assertEqual(data.dtype, np.dtype(dtype))
                            np.testing.assert_array_equal(data, want)
                            if UNU:
                                raw = os.path.join(tmp, "raw")
                                subprocess.run([UNU, "save", "-i", out, "-o", raw, "-e", "raw", "-f", "nrrd"],
                                               check=True, capture_output=True)
                                unu_fields, _, unu_data = nrrd_array(raw)
                                np.testing.assert_array_equal(unu_data, want)
                        else:
                            img = nib.load(out)
                            self.assertEqual(img.get_data_dtype(), np.dtype(dtype))
                            np.testing.assert_array_equal(np.asanyarray(img.dataobj), want)
                            np.testing.assert_allclose(img.affine, src.affine, atol=1e-5)
                        # The table beside it is ITK-SNAP's: quoted names, colours 0..255.
                        with open(table) as f:
                            text = f.read()
                        self.assertIn("ITK-SnAP Label Description File", text)
                        rows = [l.split() for l in text.splitlines() if l.strip() and not l.startswith("#")]
                        self.assertEqual(len(rows), len(counts_of(want)) + 1)
                        for r in rows:
                            self.assertTrue(all(0 <= int(c) <= 255 for c in r[1:4]), r)

    def test_own_file_read_by_the_documented_python_reader(self):
        with open(DOC) as f:
            reader = re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)
        self.assertLessEqual(len(reader.strip().splitlines()), 10)
        with tempfile.TemporaryDirectory() as tmp:
            script = os.path.join(tmp, "reader.py")
            with open(script, "w") as f:
                f.write(reader)
            out = os.path.join(tmp, "aal.cseg")
            result = run("export", AAL, "--like", AAL, out)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertLess(os.path.getsize(out), 4 << 20)
            printed = subprocess.run([sys.executable, script, out], capture_output=True, text=True, check=True).stdout
            self.assertEqual(printed, run("labels", out).stdout.split("\n", 1)[1])
            names = table_of(AAL.replace(".nii.gz", ".nii.txt"))
            counts = counts_of(nib.load(AAL).dataobj)
            with h5py.File(out, "r") as f:
                self.assertEqual(f.attrs["format"], b"carvell-segmentation")
                self.assertEqual(list(f.attrs["dims"]), list(nib.load(AAL).shape))
                self.assertEqual(f["soft"].chunks, (1, 16, 16, 16))
                self.assertEqual([int(v) for v in f["labels/value"][:]], sorted(names))
                first = np.transpose(f["soft"][0], (2, 1, 0))
                np.testing.assert_array_equal(first, (np.asanyarray(nib.load(AAL).dataobj) == 1).astype(np.float32))
            for line in printed.splitlines():
                value, name, rgb, voxels = line.split("\t")
                self.assertEqual(name, names[int(value)])
                self.assertEqual(int(voxels), counts[int(value)])

    def test_slicer_segmentation_by_slicers_reading_rules(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "aal.seg.nrrd")
            result = run("export", AAL, "--like", AAL, out)
            self.assertEqual(result.returncode, 0, result.stderr)
            table = os.path.join(tmp, "t.txt")
            run("export", AAL, "--like", AAL, os.path.join(tmp, "x.nii"), "--table-out", table)
            colours = {int(r[0]): [int(c) for c in r[1:4]] for r in table_rows(table)}
            fields, pairs, layers, segments = slicer_segments(out)
            self.assertEqual(pairs["Segmentation_MasterRepresentation"], "Binary labelmap")
            names = table_of(AAL.replace(".nii.gz", ".nii.txt"))
            data = np.asanyarray(nib.load(AAL).dataobj)
            self.assertEqual(len(segments), 116)
            self.assertEqual(len(layers), 1)  # atlas regions never overlap
            for s in segments:
                mask = layers[s["layer"]] == s["value"]
                want = data == s["value"]
                np.testing.assert_array_equal(mask, want, s["name"])
                self.assertEqual(s["name"], names[s["value"]])
                # colours 0..1 in the file, 0..255 in the table: the same colour
                np.testing.assert_allclose(np.array(s["colour"]) * 255, colours[s["value"]], atol=1e-6)
                idx = np.argwhere(want)
                self.assertEqual(s["extent"], [int(v) for lo, hi in zip(idx.min(0), idx.max(0)) for v in (lo, hi)])

    def test_probability_map_volume_i_is_row_i(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = nib.load(JHU2)
            data = np.asanyarray(src.dataobj)
            for name in ("p.nii.gz", "p.nrrd"):
                with self.subTest(out=name):
                    out = os.path.join(tmp, name)
                    table = os.path.join(tmp, name + ".txt")
                    result = run("export", JHU2, "--like", JHU2, out, "--probability", "--table-out", table)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    values = [int(r[0]) for r in table_rows(table)][1:]
                    if name.endswith(".nrrd"):
                        fields, _, maps = nrrd_array(out)
                        self.assertEqual(fields["kinds"], "domain domain domain list")
                        self.assertEqual(maps.dtype, np.dtype("<f4"))
                    else:
                        img = nib.load(out)
                        self.assertEqual(img.get_data_dtype(), np.float32)
                        maps = np.asanyarray(img.dataobj)
                    self.assertEqual(maps.shape, data.shape + (len(values),))
                    for i, value in enumerate(values):
                        np.testing.assert_array_equal(maps[..., i], (data == value).astype(np.float32))
                    # and back: the same labels and voxels
                    back = listing(run("labels", out, "--label-file", table).stdout)
                    self.assertEqual([r[0] for r in back], values)
                    self.assertEqual([r[3] for r in back], [int((data == v).sum()) for v in values])


class Import(unittest.TestCase):
    def test_overlapping_slicer_layers_written_by_slicers_rules(self):
        with tempfile.TemporaryDirectory() as tmp:
            shape = (40, 33, 18)
            layers = np.zeros((2,) + shape, np.uint8)
            layers[0, 2:30, 3:20, 1:17] = 1    # liver, layer 0 value 1
            layers[0, 35:40, 30:33, 15:18] = 4  # spleen at the far corner, layer 0 value 4
            layers[1, 10:15, 5:9, 4:6] = 1      # tumour inside the liver: layer 1 value 1
            out = os.path.join(tmp, "hand.seg.nrrd")
            header = ("NRRD0004\ntype: unsigned char\ndimension: 4\nspace: right-anterior-superior\n"
                      "sizes: 2 40 33 18\nspace directions: none (0.5,0,0) (0,0.5,0) (0,0,2)\n"
                      "kinds: list domain domain domain\nencoding: gzip\nspace origin: (1,2,3)\n")
            segs = [("Segment_1", "liver", "0.8 0.2 0.1", 0, 1), ("Segment_2", "spleen", "0 0 1", 0, 4),
                    ("Segment_3", "tumour", "1 1 0", 1, 1)]
            for i, (sid, name, colour, layer, value) in enumerate(segs):
                header += ("Segment%d_ID:=%s\nSegment%d_Name:=%s\nSegment%d_Color:=%s\nSegment%d_Layer:=%d\n"
                           "Segment%d_LabelValue:=%d\nSegment%d_Extent:=0 0 0 0 0 0\n") % (
                    i, sid, i, name, i, colour, i, layer, i, value, i)
            with open(out, "wb") as f:
                f.write(header.encode() + b"\n" + gzip.compress(layers.tobytes(order="F")))
            _, _, read, _ = slicer_segments(out)  # the checker itself reads what was written
            self.assertEqual(int((read[1] == 1).sum()), 5 * 4 * 2)
            result = run("labels", out)
            self.assertEqual(result.returncode, 0, result.stderr)
            rows = listing(result.stdout)
            self.assertEqual([r[1] for r in rows], ["liver", "spleen", "tumour"])
            self.assertEqual(rows[0][2], (204, 51, 26))
            self.assertEqual([r[3] for r in rows], [28 * 17 * 16, 5 * 3 * 3, 5 * 4 * 2])
            # values unique in the table: the tumour's 1 is taken by the liver
            self.assertEqual(len({r[0] for r in rows}), 3)
            self.assertEqual(rows[0][0], 1)
            self.assertEqual(rows[1][0], 4)

    def test_own_file_written_by_h5py_from_the_documented_layout(self):
        # Another writer of the same layout: h5py compresses and places the chunks itself.
        rng = np.random.default_rng(3)
        shape = (33, 20, 37)  # z, y, x: three blocks along x and z, two along y, edges cut
        soft = np.zeros((2,) + shape, np.float32)
        soft[0, 30:33, 17:20, 34:37] = rng.random((3, 3, 3)).astype(np.float32)  # the far corner block
        soft[1, 0:16, 0:16, 0:16] = 0.75
        soft[1, 5, 5, 5] = np.float32(np.nextafter(np.float32(0.5), np.float32(1)))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "h5py.cseg")
            nb = [(n + 15) // 16 for n in shape]  # z, y, x
            blocks = []
            for row in range(2):
                for bz in range(nb[0]):
                    for by in range(nb[1]):
                        for bx in range(nb[2]):
                            if soft[row, bz * 16:bz * 16 + 16, by * 16:by * 16 + 16, bx * 16:bx * 16 + 16].any():
                                blocks.append((row, bx + nb[2] * (by + nb[1] * bz)))
            with h5py.File(path, "w") as f:
                f.attrs.create("format", np.bytes_("carvell-segmentation"))
                f.attrs.create("version", 1, dtype="<i4")
                f.attrs.create("dims", [shape[2], shape[1], shape[0]], dtype="<i8")
                f["labels/value"] = np.array([5, 300], "<u2")
                f.create_dataset("labels/name", data=["kidney", "Niere – links"], dtype=h5py.string_dtype())
                f["labels/colour"] = np.array([[1, 2, 3], [250, 128, 0]], np.uint8)
                f["labels/visible"] = np.array([1, 0], np.uint8)
                f["labels/locked"] = np.array([0, 1], np.uint8)
                f.create_dataset("soft", data=soft, chunks=(1, 16, 16, 16), compression="gzip", fillvalue=0)
                f["blocks"] = np.array(blocks, "<i8")
            result = run("labels", path)
            self.assertEqual(result.returncode, 0, result.stderr)
            rows = listing(result.stdout)
            self.assertEqual(rows, [(5, "kidney", (1, 2, 3), int((soft[0] > 0.5).sum())),
                                    (300, "Niere – links", (250, 128, 0), int((soft[1] > 0.5).sum()))])
            # through the probability export, every value exactly
            like = os.path.join(tmp, "like.nii")
            nib.save(nib.Nifti1Image(np.zeros((37, 20, 33), np.float32), np.eye(4)), like)
            out = os.path.join(tmp, "p.nii")
            result = run("export", path, "--like", like, out, "--probability")
            self.assertEqual(result.returncode, 0, result.stderr)
            maps = np.asanyarray(nib.load(out).dataobj)
            self.assertEqual(np.transpose(maps, (3, 2, 1, 0)).tobytes(), soft.tobytes())

    def test_slicer_files_from_before_layers_hold_a_segment_per_component(self):
        with tempfile.TemporaryDirectory() as tmp:
            shape = (20, 18, 17)
            parts = np.zeros((2,) + shape, np.uint8)
            parts[0, 1:10, 1:10, 1:10] = 1
            parts[1, 5:20, 5:18, 5:17] = 1  # overlaps the first
            out = os.path.join(tmp, "old.seg.nrrd")
            header = ("NRRD0004\ntype: uchar\ndimension: 4\nspace: left-posterior-superior\n"
                      "sizes: 2 20 18 17\nspace directions: none (1,0,0) (0,1,0) (0,0,1)\n"
                      "kinds: list domain domain domain\nencoding: raw\nspace origin: (0,0,0)\n"
                      "Segment0_ID:=Segment_1\nSegment0_Name:=bone\nSegment0_Color:=1 1 1\n"
                      "Segment1_ID:=Segment_2\nSegment1_Name:=skin\nSegment1_Color:=0.5 0.25 0\n")
            with open(out, "wb") as f:
                f.write(header.encode() + b"\n" + parts.tobytes(order="F"))
            result = run("labels", out)
            self.assertEqual(result.returncode, 0, result.stderr)
            rows = listing(result.stdout)
            self.assertEqual([(r[1], r[2], r[3]) for r in rows],
                             [("bone", (255, 255, 255), 9 ** 3), ("skin", (128, 64, 0), 15 * 13 * 12)])

    def test_four_d_maps_written_by_others_in_either_byte_order(self):
        # Tiny volumes put several of them inside the first bytes read for the header; sizes
        # past one 16^3 block put a volume across blocks. Big-endian as older scanners write.
        rng = np.random.default_rng(7)
        with tempfile.TemporaryDirectory() as tmp:
            table = os.path.join(tmp, "t.txt")
            with open(table, "w") as f:
                f.write("3 a 255 0 0\n1 b 0 255 0\n8 c 0 0 255\n9 d 9 9 9\n")
            for shape in ((3, 2, 1), (19, 17, 18)):
                maps = rng.random(shape + (4,)).astype(np.float32)
                maps[..., 3] = 0
                for name, order in (("m.nii.gz", ">"), ("m.nii", "<"), ("b.nrrd", ">"), ("l.nrrd", "<")):
                    with self.subTest(shape=shape, out=name):
                        path = os.path.join(tmp, name)
                        if name.endswith(".nrrd"):
                            header = ("NRRD0004\ntype: float\ndimension: 4\nsizes: %d %d %d 4\n"
                                      "kinds: domain domain domain list\nendian: %s\nencoding: raw\n\n") % (
                                shape + ("big" if order == ">" else "little",))
                            with open(path, "wb") as f:
                                f.write(header.encode() + maps.astype(order + "f4").tobytes(order="F"))
                        else:
                            hdr = nib.Nifti1Header(endianness=order)
                            nib.save(nib.Nifti1Image(maps, np.eye(4), hdr), path)
                            self.assertEqual(nib.load(path).header.endianness, order)
                        result = run("labels", path, "--label-file", table)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        rows = listing(result.stdout)
                        self.assertEqual([r[0] for r in rows], [3, 1, 8, 9])
                        self.assertEqual([r[3] for r in rows], [int((maps[..., i] > 0.5).sum()) for i in range(4)])
                        # exported again, the same floats bit for bit
                        like = os.path.join(tmp, "like.nii")
                        nib.save(nib.Nifti1Image(np.zeros(shape, np.float32), np.eye(4)), like)
                        out = os.path.join(tmp, "again.nii")
                        result = run("export", path, "--like", like, out, "--probability", "--label-file", table)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual(np.asanyarray(nib.load(out).dataobj).tobytes(), maps.tobytes())

    def test_scaled_values_are_read_as_the_file_means_them(self):
        # Soft values kept as 8-bit numbers with a slope of 1/255, as some tools save them.
        with tempfile.TemporaryDirectory() as tmp:
            stored = np.zeros((20, 17, 3), np.uint8)
            stored[1:5, 2:9, 1] = 200
            stored[19, 16, 2] = 255
            img = nib.Nifti1Image(stored, np.eye(4))
            img.header.set_slope_inter(1 / 255, 0)
            path = os.path.join(tmp, "scaled.nii")
            nib.save(img, path)
            rows = listing(run("labels", path).stdout)
            self.assertEqual([(r[0], r[3]) for r in rows], [(1, int((np.asanyarray(nib.load(path).dataobj) > 0.5).sum()))])
            self.assertEqual(rows[0][3], 4 * 7 + 1)

    def test_files_that_are_no_label_files_are_refused_with_the_reason(self):
        with tempfile.TemporaryDirectory() as tmp:
            def save(name, data):
                path = os.path.join(tmp, name)
                nib.save(nib.Nifti1Image(np.asarray(data), np.eye(4)), path)
                return path
            cases = [
                (save("f.nii", np.full((17, 3, 2), 1.5, np.float32)), "neither whole numbers"),
                (save("n.nii", np.full((17, 3, 2), -2, np.int16)), "negative"),
                (save("b.nii", np.full((17, 3, 2), 70000, np.int32)), "65535"),
            ]
            for path, reason in cases:
                with self.subTest(path=os.path.basename(path)):
                    result = run("labels", path)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn("Could not load segmentation.", result.stderr)
                    self.assertIn(reason, result.stderr)
            result = run("export", AAL, "--like", JHU2, os.path.join(tmp, "x.nii"))
            self.assertEqual(result.returncode, 1)
            self.assertIn("differ from the volume's", result.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "x.nii")))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CLI = sys.argv.pop(1)
    for needed in (AAL, JHU, JHU2, INIA):
        if not os.path.exists(needed):
            print("skipped: %s is missing (mricron-data)" % needed)
            sys.exit(0)
    unittest.main(verbosity=1)
