#!/usr/bin/python3
"""Writes one octant phantom in four voxel orders, for the window's anatomy tests.

  make_phantoms.py OUTDIR

The phantom lies on a 1 mm grid of 21 (right-left) x 25 (anterior-posterior) x 19
(inferior-superior) voxels. Each octant holds its own grey value, a landmark that names the
octant; the three planes through the centre hold a neutral part, so that the centred slice of
each view shows the four quadrants of the two other axes:

  value = 80 + 40 * l + 20 * p + 10 * s,  l, p, s = -1, 0 or +1 towards L, P and S.

Written files:
  OUTDIR/ras.nii       nibabel, voxel axes towards R, A, S (most research data, ch2better)
  OUTDIR/las.nii       nibabel, towards L, A, S
  OUTDIR/coronal.nii   nibabel, a coronal acquisition: voxel axes towards L, I, A
  OUTDIR/coronal_aniso.nii  coronal.nii with voxels 0.5 x 1 x 2 mm
  OUTDIR/oblique.nii   ras.nii turned 12 degrees about the inferior-superior axis
  OUTDIR/sagittal/     pydicom, a sagittal CT series: rows towards I, columns towards P,
                       slices stacked from right to left, files in random order
  OUTDIR/lps.f32       the phantom in LPS voxel order (x towards L, y towards P, z towards S),
                       little-endian float32, x fastest: what an identity volume shows
Exit status 2 means nibabel, pydicom or numpy is missing.
"""
import os
import random
import sys

try:
    import nibabel as nib
    import numpy as np
    import pydicom
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid
except ImportError:
    sys.exit(2)

NL, NP, NS = 21, 25, 19


def sign(i, n):
    c = (n - 1) // 2
    return 0 if i == c else (1 if i > c else -1)


def lps_phantom():
    """[x, y, z] with x towards L, y towards P, z towards S."""
    v = np.zeros((NL, NP, NS), np.int16)
    for x in range(NL):
        for y in range(NP):
            for z in range(NS):
                v[x, y, z] = 80 + 40 * sign(x, NL) + 20 * sign(y, NP) + 10 * sign(z, NS)
    return v


def save_nifti(path, data, ras_columns):
    """data[i, j, k]; ras_columns: the RAS direction of each voxel axis."""
    affine = np.eye(4)
    affine[:3, :3] = np.array(ras_columns, float).T
    # Centre voxel at the world's origin, whatever the order.
    centre = (np.array(data.shape) - 1) / 2.0
    affine[:3, 3] = -affine[:3, :3] @ centre
    img = nib.Nifti1Image(data, affine)
    img.set_sform(affine, code=1)
    img.set_qform(affine, code=1)
    nib.save(img, path)


def main(out):
    os.makedirs(out, exist_ok=True)
    lps = lps_phantom()
    lps.astype("<f4").transpose(2, 1, 0).tofile(os.path.join(out, "lps.f32"))

    # RAS: i towards R is x reversed; j towards A is y reversed; k towards S is z.
    save_nifti(os.path.join(out, "ras.nii"), lps[::-1, ::-1, :].copy(), [(1, 0, 0), (0, 1, 0), (0, 0, 1)])
    save_nifti(os.path.join(out, "las.nii"), lps[:, ::-1, :].copy(), [(-1, 0, 0), (0, 1, 0), (0, 0, 1)])
    # Coronal: i towards L (x), j towards I (z reversed), k towards A (y reversed).
    coronal = lps[:, ::-1, ::-1].transpose(0, 2, 1).copy()
    save_nifti(os.path.join(out, "coronal.nii"), coronal, [(-1, 0, 0), (0, 0, -1), (0, 1, 0)])
    # The same voxels 0.5, 1 and 2 mm apart along the file's x, y and z.
    save_nifti(os.path.join(out, "coronal_aniso.nii"), coronal, [(-0.5, 0, 0), (0, 0, -1), (0, 2, 0)])

    # The RAS file turned 12 degrees about the inferior-superior axis: still shown in its
    # nearest planes, with the obliquity in the captions.
    t = np.radians(12)
    turn = np.array([[np.cos(t), -np.sin(t), 0], [np.sin(t), np.cos(t), 0], [0, 0, 1]])
    save_nifti(os.path.join(out, "oblique.nii"), lps[::-1, ::-1, :].copy(), (turn @ np.eye(3)).T.tolist())

    # Sagittal DICOM: image columns towards P (y), rows towards I (z reversed), slices from
    # right to left (x reversed), each slice's position its own.
    folder = os.path.join(out, "sagittal")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(11)
    uid = generate_uid()
    order = list(range(NL))
    rng.shuffle(order)
    for n, k in enumerate(order):
        x = NL - 1 - k
        pixels = lps[x, :, ::-1].T.copy()  # [row, column] = [towards I, towards P]
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        path = os.path.join(folder, "%08x" % rng.getrandbits(32))
        d = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
        d.is_little_endian = True
        d.is_implicit_VR = False
        d.SOPClassUID = meta.MediaStorageSOPClassUID
        d.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        d.StudyInstanceUID = "1.2.826.0.1.3680043.8.498.7"
        d.SeriesInstanceUID = uid
        d.SeriesDescription = "sagittal phantom"
        d.Modality = "CT"
        d.InstanceNumber = k + 1
        # LPS position of the first pixel: x of this slice, y = 0 (most anterior), z top.
        d.ImagePositionPatient = ["%g" % (x - (NL - 1) / 2), "%g" % (-(NP - 1) / 2), "%g" % ((NS - 1) / 2)]
        d.ImageOrientationPatient = ["0", "1", "0", "0", "0", "-1"]
        d.PixelSpacing = ["1", "1"]
        d.SliceThickness = "1"
        d.Rows, d.Columns = pixels.shape
        d.SamplesPerPixel = 1
        d.PhotometricInterpretation = "MONOCHROME2"
        d.BitsAllocated = 16
        d.BitsStored = 16
        d.HighBit = 15
        d.PixelRepresentation = 1
        d.PixelData = pixels.astype("<i2").tobytes()
        d.save_as(path, write_like_original=False)

    # The files say what this script meant: nibabel's and pydicom's own reading of them.
    # Every voxel's value is the octant of the place nibabel's affine (or pydicom's position and
    # orientation) puts it at.
    def expected(lps_mm):
        l, p, s = (int(np.sign(np.round(c, 6))) for c in lps_mm)
        return 80 + 40 * l + 20 * p + 10 * s

    for name, codes in (("ras.nii", ("R", "A", "S")), ("las.nii", ("L", "A", "S")), ("coronal.nii", ("L", "I", "A")),
                        ("coronal_aniso.nii", ("L", "I", "A"))):
        img = nib.load(os.path.join(out, name))
        assert nib.aff2axcodes(img.affine) == codes, (name, nib.aff2axcodes(img.affine))
        data = np.asarray(img.dataobj)
        if name == "coronal_aniso.nii":
            assert np.allclose(img.header.get_zooms(), (0.5, 1, 2)), img.header.get_zooms()
            continue
        for ijk in np.ndindex(data.shape):
            ras = img.affine @ np.array([*ijk, 1.0])
            assert data[ijk] == expected((-ras[0], -ras[1], ras[2])), (name, ijk)
    for f in os.listdir(folder):
        d = pydicom.dcmread(os.path.join(folder, f))
        ipp = np.array([float(v) for v in d.ImagePositionPatient])
        iop = [float(v) for v in d.ImageOrientationPatient]
        across, down = np.array(iop[:3]), np.array(iop[3:])
        px = d.pixel_array
        for r in range(d.Rows):
            for c in range(d.Columns):
                assert px[r, c] == expected(ipp + c * across + r * down), (f, r, c)


if __name__ == "__main__":
    main(sys.argv[1])
