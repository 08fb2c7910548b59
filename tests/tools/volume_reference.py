#!/usr/bin/python3
"""Reads volumes with nibabel or pydicom, so the readers' tests can compare with an independent reader.

  volume_reference.py nifti OUTDIR FILE...   (a FILE ending in .gz is also written decompressed to OUTDIR)
  volume_reference.py dicom OUTDIR FILE...
  volume_reference.py crafted-dicom OUTDIR   (writes damaged variants of real DICOM files)
  volume_reference.py made-nifti OUTDIR      (writes NIfTI files of chosen geometry with nibabel)

For each FILE it writes OUTDIR/NAME.txt ("dims NX NY NZ" and "spacing SX SY SZ" lines, a spacing of
nan where the file gives none) and OUTDIR/NAME.f32, the stored voxel values (no rescaling) as
little-endian float32 with x fastest, then y, then z; for a 4-D image only the first volume.
For NIfTI the .txt also holds, when the header has an sform or qform code, "origin X Y Z" and
"axes" (nine numbers, the unit direction of the x, y and z axis in turn) from nibabel's affine
converted to LPS, and "fields" with the header's own transform fields (sform_code qform_code
srow_x srow_y srow_z quatern_b c d qoffset_x y z pixdim[0], then the slope and intercept, 1
and 0 for a file without scaling).
A file the library cannot read gets "unreadable REASON" in its .txt instead.
Exit status 2 means a module is missing: the caller skips its comparison.
"""
import gzip
import os
import shutil
import struct
import sys
import warnings

try:
    import numpy as np
except ImportError:
    sys.exit(2)


def stem(path):
    name = os.path.basename(path)
    return name[:-3] if name.endswith(".gz") else name


def write(outdir, path, voxels, spacing):
    """voxels: array indexed [x, y, z]."""
    name = stem(path)
    with open(os.path.join(outdir, name + ".f32"), "wb") as f:
        f.write(np.asarray(voxels).astype("<f4").tobytes(order="F"))
    dims = voxels.shape
    with open(os.path.join(outdir, name + ".txt"), "w") as f:
        f.write("dims %d %d %d\n" % dims)
        f.write("spacing %s %s %s\n" % tuple(repr(float(s)) for s in spacing))


def unreadable(outdir, path, reason):
    with open(os.path.join(outdir, stem(path) + ".txt"), "w") as f:
        f.write("unreadable %s\n" % str(reason).replace("\n", " ")[:200])


def nifti(outdir, files):
    try:
        import nibabel as nib
    except ImportError:
        sys.exit(2)
    for path in files:
        if path.endswith(".gz"):
            with gzip.open(path, "rb") as src, open(os.path.join(outdir, stem(path)), "wb") as dst:
                shutil.copyfileobj(src, dst)
        try:
            img = nib.load(path)
            if not isinstance(img.header, nib.Nifti1Header):
                raise ValueError("not a NIfTI-1 image: " + type(img.header).__name__)
            data = np.asanyarray(img.dataobj.get_unscaled())
        except Exception as e:  # nibabel's own verdict is what the caller wants to know
            unreadable(outdir, path, e)
            continue
        while data.ndim > 3:
            data = data[..., 0]
        while data.ndim < 3:
            data = data[..., np.newaxis]
        pixdim = img.header["pixdim"]
        write(outdir, path, data, (pixdim[1], pixdim[2], pixdim[3]))
        hdr = img.header
        with open(os.path.join(outdir, stem(path) + ".txt"), "a") as f:
            if hdr["sform_code"] > 0 or hdr["qform_code"] > 0:
                lps = np.diag([-1.0, -1.0, 1.0]) @ img.affine[:3, :]
                axes = lps[:, :3] / np.linalg.norm(lps[:, :3], axis=0)
                f.write("origin %r %r %r\n" % tuple(float(v) for v in lps[:, 3]))
                f.write("axes " + " ".join(repr(float(v)) for v in axes.T.ravel()) + "\n")
            fields = [hdr["sform_code"], hdr["qform_code"]]
            fields += list(hdr["srow_x"]) + list(hdr["srow_y"]) + list(hdr["srow_z"])
            fields += [hdr["quatern_b"], hdr["quatern_c"], hdr["quatern_d"]]
            fields += [hdr["qoffset_x"], hdr["qoffset_y"], hdr["qoffset_z"], hdr["pixdim"][0]]
            # nibabel moves the header's scaling into the data proxy when it loads a file.
            fields += [img.dataobj.slope, img.dataobj.inter]
            f.write("fields " + " ".join(repr(float(v)) for v in fields) + "\n")


def dicom(outdir, files):
    try:
        import pydicom
    except ImportError:
        sys.exit(2)
    for path in files:
        try:
            ds = pydicom.dcmread(path)
            pixels = ds.pixel_array  # stored values: pixel_array applies no rescale
        except Exception as e:
            unreadable(outdir, path, e)
            continue
        frames = int(getattr(ds, "NumberOfFrames", 1) or 1)
        if pixels.ndim == 2:
            pixels = pixels[np.newaxis]
        if ds.get("SamplesPerPixel", 1) != 1 or pixels.ndim != 3 or pixels.shape[0] != frames:
            unreadable(outdir, path, "not one sample per pixel")
            continue
        # pixel_array is [frame, row, column]; the volume is [x = column, y = row, z = frame].
        voxels = np.transpose(pixels, (2, 1, 0))
        spacing = ds.get("PixelSpacing")
        sx, sy = (float(spacing[1]), float(spacing[0])) if spacing else (float("nan"), float("nan"))
        write(outdir, path, voxels, (sx, sy, float("nan")))


def crafted_dicom(outdir):
    """Variants of pydicom's real files: two on which GDCM 3.0's image reader calls abort(),
    one whose dimensions overflow 32 bits, one that declares more frames than it holds, and
    one with an element far longer than the file."""
    try:
        import pydicom
    except ImportError:
        sys.exit(2)
    samples = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
    mr = os.path.join(samples, "MR_small.dcm")
    dose = os.path.join(samples, "rtdose.dcm")
    if not (os.path.exists(mr) and os.path.exists(dose)):
        sys.exit(2)
    ds = pydicom.dcmread(mr)
    ds.SamplesPerPixel = 0
    ds.save_as(os.path.join(outdir, "zero_samples.dcm"))
    ds = pydicom.dcmread(dose)
    ds.GridFrameOffsetVector = [0]  # one offset for fifteen frames
    ds.save_as(os.path.join(outdir, "short_offsets.dcm"))
    ds = pydicom.dcmread(mr)
    ds.Rows = ds.Columns = 4096
    ds.NumberOfFrames = 200
    ds.save_as(os.path.join(outdir, "huge_frames.dcm"))
    ds = pydicom.dcmread(mr)
    ds.NumberOfFrames = 3
    ds.save_as(os.path.join(outdir, "missing_frames.dcm"))
    # A private element after the pixels that claims 4 GB and holds 16 bytes.
    with open(mr, "rb") as f:
        data = f.read()
    with open(os.path.join(outdir, "declared_4gb.dcm"), "wb") as f:
        f.write(data + b"\xe1\x7f\x10\x00OB\x00\x00" + (0xF0000000).to_bytes(4, "little") + bytes(16))


def made_nifti(outdir):
    """NIfTI files whose geometry comes from one transform each: a qform alone (oblique, with
    qfac -1, big-endian), an sform alone (rotated and flipped, scaled values), the same
    compressed, and a big-endian NIfTI-2 of doubles with both."""
    try:
        import nibabel as nib
    except ImportError:
        sys.exit(2)
    rng = np.random.default_rng(3)
    data = rng.integers(-500, 500, size=(5, 4, 3)).astype(">i2")
    c, s = np.cos(0.4), np.sin(0.4)
    rotation = np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]]) @ np.array([[1, 0, 0], [0, c, -s], [0, s, c]])

    hdr = nib.Nifti1Header(endianness=">")
    hdr.set_data_dtype(">i2")
    img = nib.Nifti1Image(data, None, hdr)
    affine = np.eye(4)
    affine[:3, :3] = rotation @ np.diag([0.7, 0.8, -2.5])  # a negative z: qfac -1
    affine[:3, 3] = [12.5, -30.25, 7.0]
    img.set_qform(affine, code=1)
    img.set_sform(None, code=0)
    img.header.set_zooms((0.7, 0.8, 2.5))
    nib.save(img, os.path.join(outdir, "qform_only.nii"))

    img = nib.Nifti1Image(data.astype("<i2"), None)
    affine = np.eye(4)
    affine[:3, :3] = np.array([[0, -1.5, 0], [0, 0, 2.0], [-1.25, 0, 0]])  # axes permuted and flipped
    affine[:3, 3] = [-90.0, 126.0, -72.0]
    img.set_sform(affine, code=4)
    img.set_qform(None, code=0)
    img.header.set_zooms((1.25, 1.5, 2.0))
    path = os.path.join(outdir, "sform_only.nii")
    nib.save(img, path)
    # nibabel chooses its own scaling when it writes; the one wanted here goes into the bytes.
    with open(path, "r+b") as f:
        f.seek(112)
        f.write(struct.pack("<ff", 2.0, -1024.0))
    with open(path, "rb") as src, gzip.open(os.path.join(outdir, "sform_only_gz.nii.gz"), "wb") as dst:
        dst.write(src.read())

    hdr = nib.Nifti2Header(endianness=">")
    hdr.set_data_dtype(">f8")
    img = nib.Nifti2Image(rng.random((3, 4, 5)) * 1000 - 500, None, hdr)
    affine = np.eye(4)
    affine[:3, :3] = rotation @ np.diag([-1.1, 0.9, 3.0])
    affine[:3, 3] = [-5.5, 60.0, 33.3]
    img.set_sform(affine, code=2)
    img.set_qform(affine, code=1)
    nib.save(img, os.path.join(outdir, "nifti2_big.nii"))


def main():
    warnings.simplefilter("ignore")
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    kind, outdir, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(outdir, exist_ok=True)
    if kind == "nifti":
        nifti(outdir, files)
    elif kind == "dicom":
        dicom(outdir, files)
    elif kind == "crafted-dicom":
        crafted_dicom(outdir)
    elif kind == "made-nifti":
        made_nifti(outdir)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
