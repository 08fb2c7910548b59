#!/usr/bin/python3
"""Writes DICOM series with pydicom from known numpy arrays, for the series tests.

  make_dicom_series.py OUTDIR

Each case is a folder OUTDIR/CASE holding the series' files under random names without an
extension, written in random order. Next to it, for a case that must load, OUTDIR/CASE.txt
("dims", "spacing", "origin", "direction" lines, the last the x, y and z axis directions in
LPS, from the values written into the files) and OUTDIR/CASE.f32 (the stored values as
little-endian float32, x fastest). Exit status 2 means pydicom or numpy is missing.
"""
import os
import random
import sys

try:
    import numpy as np
    import pydicom
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid
except ImportError:
    sys.exit(2)

CT_STORAGE = "1.2.840.10008.5.1.4.1.1.2"
rng = random.Random(7)
nprng = np.random.default_rng(7)


def ds(value):
    """A decimal string within DICOM's 16 characters; the tests expect exactly this value."""
    return "%.10g" % float(value)


def slice_file(path, pixels, uid, ipp, iop, spacing, instance, description="test series", bits_stored=None,
               slope=None, intercept=None):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = CT_STORAGE
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    d = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
    d.is_little_endian = True
    d.is_implicit_VR = False
    d.SOPClassUID = CT_STORAGE
    d.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    d.StudyInstanceUID = "1.2.826.0.1.3680043.8.498.1"
    d.SeriesInstanceUID = uid
    d.SeriesDescription = description
    d.Modality = "CT"
    d.InstanceNumber = instance
    d.ImagePositionPatient = [ds(v) for v in ipp]
    d.ImageOrientationPatient = [ds(v) for v in iop]
    d.PixelSpacing = [ds(spacing[0]), ds(spacing[1])]
    d.Rows, d.Columns = pixels.shape
    d.SamplesPerPixel = 1
    d.PhotometricInterpretation = "MONOCHROME2"
    d.BitsAllocated = pixels.dtype.itemsize * 8
    d.BitsStored = bits_stored or d.BitsAllocated
    d.HighBit = d.BitsStored - 1
    d.PixelRepresentation = 1 if pixels.dtype.kind == "i" else 0
    if slope is not None:
        d.RescaleSlope = ds(slope)
        d.RescaleIntercept = ds(intercept)
    d.PixelData = pixels.astype(pixels.dtype.newbyteorder("<")).tobytes()
    d.save_as(path, write_like_original=False)


def name():
    return "%08x" % rng.getrandbits(32)


def write_series(folder, volume, ipps, iop, spacing, uid=None, order=None, **kwargs):
    """volume: [z, row, column]; ipps: one position per slice. Returns the files, in slice order."""
    os.makedirs(folder, exist_ok=True)
    uid = uid or generate_uid()
    files = [os.path.join(folder, name()) for _ in ipps]
    order = list(range(len(ipps))) if order is None else order
    shuffled = list(range(len(ipps)))
    rng.shuffle(shuffled)
    for k in shuffled:
        slice_file(files[k], volume[k], uid, ipps[k], iop, spacing, order[k] + 1, **kwargs)
    return files


def expect(outdir, case, volume, first_ipp, iop, spacing, dz):
    iop = [float(ds(v)) for v in iop]
    first_ipp = [float(ds(v)) for v in first_ipp]
    row, col = np.array(iop[:3], float), np.array(iop[3:], float)
    row, col = row / np.linalg.norm(row), col / np.linalg.norm(col)
    normal = np.cross(row, col)
    normal /= np.linalg.norm(normal)
    with open(os.path.join(outdir, case + ".f32"), "wb") as f:
        f.write(np.transpose(volume, (2, 1, 0)).astype("<f4").tobytes(order="F"))
    nz, ny, nx = volume.shape
    with open(os.path.join(outdir, case + ".txt"), "w") as f:
        f.write("dims %d %d %d\n" % (nx, ny, nz))
        f.write("spacing %r %r %r\n" % (float(spacing[1]), float(spacing[0]), float(dz)))
        f.write("origin %r %r %r\n" % tuple(float(v) for v in first_ipp))
        f.write("direction " + " ".join(repr(float(v)) for v in np.concatenate([row, col, normal])) + "\n")


def positions(start, normal, gaps):
    p = [np.array(start, float)]
    for g in gaps:
        p.append(p[-1] + g * np.array(normal, float))
    return p


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    axial = [1, 0, 0, 0, 1, 0]
    spacing = (0.75, 0.5)  # rows 0.75 mm apart, columns 0.5 mm

    # Axial int16, written top to bottom under random names, with a text file and a second
    # (oblique, uint16) series in the same folder and a third in a subfolder.
    vol = nprng.integers(-1024, 3000, size=(6, 12, 10)).astype(np.int16)
    ipps = positions([-20.5, 30.25, 100.0], [0, 0, -1], [2.5] * 5)  # slice order here: descending z
    write_series(os.path.join(out, "mixed"), vol, ipps, axial, spacing, description="axial head")
    with open(os.path.join(out, "mixed", "README"), "w") as f:
        f.write("not a DICOM file\n")
    # Along the normal (0, 0, 1) the slices run in reverse.
    expect(out, "mixed", vol[::-1], ipps[-1], axial, spacing, 2.5)

    c, s = np.cos(0.3), np.sin(0.3)
    oblique = [c, s, 0.0, 0.0, 0.0, -1.0]  # rows turn in the axial plane, columns run down: sagittal-ish
    normal = np.cross(oblique[:3], oblique[3:])
    vol2 = nprng.integers(0, 4000, size=(4, 8, 9)).astype(np.uint16)
    ipps2 = positions([5.0, -7.0, 12.0], normal, [1.25] * 3)
    write_series(os.path.join(out, "mixed"), vol2, ipps2, oblique, (0.6, 0.6), description="oblique")
    expect(out, "oblique", vol2, ipps2[0], oblique, (0.6, 0.6), 1.25)
    # A third series, in a subfolder.
    scout = nprng.integers(0, 100, size=(2, 3, 3)).astype(np.int16)
    write_series(os.path.join(out, "mixed", "sub"), scout, positions([0, 0, 0], [0, 0, 1], [5]), axial, spacing,
                 description="scout")

    small = nprng.integers(0, 100, size=(5, 4, 4)).astype(np.int16)
    # A missing third slice: positions 0, 2, 6, 8 (should be 0, 2, 4, 6, 8).
    write_series(os.path.join(out, "gap"), small[:4], positions([0, 0, 0], [0, 0, 1], [2, 4, 2]), axial, spacing)
    # Spacing beyond any tolerance.
    write_series(os.path.join(out, "uneven"), small[:4], positions([0, 0, 0], [0, 0, 1], [2, 3, 2]), axial, spacing)
    # Slight jitter (under 10 %) loads at the most common gap.
    ipps = positions([0, 0, 0], [0, 0, 1], [2, 2, 2.1, 2])
    write_series(os.path.join(out, "jitter"), small, ipps, axial, spacing)
    expect(out, "jitter", small, ipps[0], axial, spacing, 2)
    # A duplicated slice: the same position twice, the same pixels.
    ipps = positions([0, 0, 0], [0, 0, 1], [2, 2, 2, 2])
    files = write_series(os.path.join(out, "duplicate"), small, ipps, axial, spacing)
    copy = pydicom.dcmread(files[2])
    copy.SOPInstanceUID = generate_uid()
    copy.save_as(os.path.join(out, "duplicate", name()))
    expect(out, "duplicate", small, ipps[0], axial, spacing, 2)
    # One slice of another size.
    uid = generate_uid()
    write_series(os.path.join(out, "sizes"), small[:3], positions([0, 0, 0], [0, 0, 1], [2, 2]), axial, spacing, uid=uid)
    slice_file(os.path.join(out, "sizes", name()), np.zeros((5, 4), np.int16), uid, [0, 0, 6], axial, spacing, 4)
    # Twelve bits stored in sixteen, with a rescale.
    twelve = nprng.integers(0, 4096, size=(3, 6, 5)).astype(np.uint16)
    ipps = positions([1, 2, 3], [0, 0, 1], [3, 3])
    write_series(os.path.join(out, "twelve"), twelve, ipps, axial, spacing, bits_stored=12, slope=2, intercept=-1024)
    expect(out, "twelve", twelve, ipps[0], axial, spacing, 3)

    # Each slice with its own rescale, as PET series have: no one stored-value scale fits.
    uid, slopes, intercepts = generate_uid(), [1, 2, 0.5], [0, -10, 5]
    os.makedirs(os.path.join(out, "rescaled"))
    for k in range(3):
        slice_file(os.path.join(out, "rescaled", name()), small[k], uid, [0, 0, 2 * k], axial, spacing, k + 1,
                   slope=slopes[k], intercept=intercepts[k])
    real = np.stack([small[k] * slopes[k] + intercepts[k] for k in range(3)])
    expect(out, "rescaled", real, [0, 0, 0], axial, spacing, 2)

    # Packed 12-bit single files, unsigned and signed; an odd pixel count GDCM cannot unpack.
    codes = (np.arange(20) * 273 % 4096).reshape(4, 5)
    packed12(os.path.join(out, "packed12u.dcm"), codes, False)
    expect(out, "packed12u", codes[np.newaxis], [0, 0, 0], axial, (1, 1), 1)
    signed = np.where(codes >= 2048, codes - 4096, codes)
    packed12(os.path.join(out, "packed12s.dcm"), signed, True)
    expect(out, "packed12s", signed[np.newaxis], [0, 0, 0], axial, (1, 1), 1)
    packed12(os.path.join(out, "packed12odd.dcm"), codes.ravel()[:15].reshape(3, 5), False)


def packed12(path, values, signed):
    """One image of 12-bit pixels packed two in three bytes (BitsAllocated 12), which pydicom
    cannot decode but writes as given. `values`: [row, column]."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = CT_STORAGE
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    d = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
    d.is_little_endian, d.is_implicit_VR = True, False
    d.SOPClassUID, d.SOPInstanceUID = CT_STORAGE, meta.MediaStorageSOPInstanceUID
    d.SeriesInstanceUID, d.Modality = generate_uid(), "CT"
    d.Rows, d.Columns = values.shape
    d.SamplesPerPixel, d.PhotometricInterpretation = 1, "MONOCHROME2"
    d.BitsAllocated = d.BitsStored = 12
    d.HighBit, d.PixelRepresentation = 11, 1 if signed else 0
    codes = [int(v) & 0xFFF for v in values.ravel()] + [0]
    packed = bytearray()
    for i in range(0, values.size, 2):
        packed += bytes([codes[i] & 0xFF, codes[i] >> 8 | (codes[i + 1] & 0xF) << 4, codes[i + 1] >> 4])
    d.PixelData = bytes(packed) + b"\0" * (len(packed) % 2)
    d["PixelData"].VR = "OB"
    d.save_as(path, write_like_original=False)


if __name__ == "__main__":
    main()
