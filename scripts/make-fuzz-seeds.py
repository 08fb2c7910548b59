#!/usr/bin/python3
"""Writes small valid volumes of every element type as fuzzing seeds, one folder per reader."""
import os
import shutil
import gzip
import struct
import sys
import zlib

import numpy as np

out = sys.argv[1] if len(sys.argv) > 1 else "build-fuzz/corpus"
rng = np.random.default_rng(7)
types = {  # numpy dtype: (VTK name, MetaImage name, NIfTI code)
    "u1": ("unsigned_char", "MET_UCHAR", 2), "i1": ("char", "MET_CHAR", 256),
    "u2": ("unsigned_short", "MET_USHORT", 512), "i2": ("short", "MET_SHORT", 4),
    "u4": ("unsigned_int", "MET_UINT", 768), "i4": ("int", "MET_INT", 8),
    "f4": ("float", "MET_FLOAT", 16), "f8": ("double", "MET_DOUBLE", 64),
}
dims = (3, 2, 2)


def folder(name):
    path = os.path.join(out, name)
    os.makedirs(path, exist_ok=True)
    return path


def values(code):
    return (rng.random(int(np.prod(dims))) * 100).astype(code)


for code, (vtk, met, nii) in types.items():
    v = values(code)
    header = (f"# vtk DataFile Version 3.0\nseed\nBINARY\nDATASET STRUCTURED_POINTS\n"
              f"DIMENSIONS {dims[0]} {dims[1]} {dims[2]}\nORIGIN 0 0 0\nSPACING 0.5 1 2\n"
              f"POINT_DATA {v.size}\nSCALARS image_data {vtk}\nLOOKUP_TABLE default\n")
    with open(os.path.join(folder("vtk"), f"{code}.vtk"), "wb") as f:
        f.write(header.encode() + v.astype(">" + code).tobytes())
    # The text form, numbers as VTK's writer prints them, nine to a line.
    text = "\n".join(" ".join(repr(x.item()) for x in v[i:i + 9]) for i in range(0, v.size, 9))
    with open(os.path.join(folder("vtk"), f"{code}-ascii.vtk"), "wb") as f:
        f.write((header.replace("BINARY", "ASCII") + text + "\n").encode())

    for msb in (False, True):
        order = ">" if msb else "<"
        common = (f"ObjectType = Image\nNDims = 3\nDimSize = {dims[0]} {dims[1]} {dims[2]}\n"
                  f"ElementSpacing = 0.5 1 2\nElementType = {met}\n"
                  f"BinaryDataByteOrderMSB = {'True' if msb else 'False'}\n")
        data = v.astype(order + code).tobytes()
        with open(os.path.join(folder("metaimage"), f"{code}-{int(msb)}-mhd"), "wb") as f:
            f.write((common + "ElementDataFile = data.raw\n").encode() + b"\n@@DATA@@\n" + data)
        with open(os.path.join(folder("metaimage"), f"{code}-{int(msb)}-mha"), "wb") as f:
            f.write((common + "ElementDataFile = LOCAL\n").encode() + data)
        # Compressed as ITK writes it (zlib), once with the data after the header, once in the
        # data file; the second without CompressedDataSize, which ITK does not need either.
        packed = zlib.compress(data)
        compressed = common + f"CompressedData = True\nCompressedDataSize = {len(packed)}\n"
        with open(os.path.join(folder("metaimage"), f"{code}-{int(msb)}-zmha"), "wb") as f:
            f.write((compressed + "ElementDataFile = LOCAL\n").encode() + packed)
        with open(os.path.join(folder("metaimage"), f"{code}-{int(msb)}-zmhd"), "wb") as f:
            f.write((common + "CompressedData = True\nElementDataFile = data.raw\n").encode() + b"\n@@DATA@@\n" + packed)

    hdr = bytearray(352)
    struct.pack_into("<i", hdr, 0, 348)
    struct.pack_into("<8h", hdr, 40, 3, dims[0], dims[1], dims[2], 1, 1, 1, 1)
    struct.pack_into("<hh", hdr, 70, nii, np.dtype(code).itemsize * 8)
    struct.pack_into("<8f", hdr, 76, 1, 0.5, 1, 2, 1, 1, 1, 1)
    struct.pack_into("<f", hdr, 108, 352)
    hdr[344:348] = b"n+1\0"
    with open(os.path.join(folder("nifti"), f"{code}.nii"), "wb") as f:
        f.write(bytes(hdr) + v.astype("<" + code).tobytes())
    with open(os.path.join(folder("nifti"), f"{code}.nii.gz"), "wb") as f:
        f.write(gzip.compress(bytes(hdr) + v.astype("<" + code).tobytes(), mtime=0))

# Unsigned char scalars as VTK's writer stores them, binary and as text fractions of 255.
colour = values("u1")
colour_header = (f"# vtk DataFile Version 5.1\nseed\n{{}}\nDATASET STRUCTURED_POINTS\n"
                 f"DIMENSIONS {dims[0]} {dims[1]} {dims[2]}\nSPACING 1 1 1\nPOINT_DATA {colour.size}\n"
                 "COLOR_SCALARS c 1\n")
with open(os.path.join(folder("vtk"), "colour.vtk"), "wb") as f:
    f.write(colour_header.format("BINARY").encode() + colour.tobytes())
with open(os.path.join(folder("vtk"), "colour-ascii.vtk"), "wb") as f:
    f.write((colour_header.format("ASCII") + " ".join("%g" % (x / 255) for x in colour) + "\n").encode())

# nibabel's own files: big-endian NIfTI-1, NIfTI-2 (gzip), oblique transforms.
nibabel = "/usr/lib/python3/dist-packages/nibabel/tests/data"
for name in ("anatomical.nii", "example_nifti2.nii.gz", "standard.nii.gz"):
    if os.path.exists(os.path.join(nibabel, name)):
        shutil.copy(os.path.join(nibabel, name), folder("nifti"))

# NRRD: every type, raw and gzip, either byte order; one file in RAS with oblique directions,
# one 4-D with a first axis of one sample, one with spacings only.
nrrd_types = {"u1": "uchar", "i1": "signed char", "u2": "ushort", "i2": "short", "u4": "uint", "i4": "int",
              "f4": "float", "f8": "double"}
for code, name in nrrd_types.items():
    v = values(code)
    for msb in (False, True):
        order = ">" if msb else "<"
        data = v.astype(order + code).tobytes()
        for encoding in ("raw", "gzip"):
            header = (f"NRRD0004\ntype: {name}\ndimension: 3\nspace: right-anterior-superior\n"
                      f"sizes: {dims[0]} {dims[1]} {dims[2]}\n"
                      "space directions: (0.5,0,0) (0,0.6,0.8) (0,-1.6,1.2)\n"
                      f"endian: {'big' if msb else 'little'}\nencoding: {encoding}\nspace origin: (1,2,3)\n\n")
            body = gzip.compress(data, mtime=0) if encoding == "gzip" else data
            with open(os.path.join(folder("nrrd"), f"{code}-{int(msb)}-{encoding}.nrrd"), "wb") as f:
                f.write(header.encode() + body)
with open(os.path.join(folder("nrrd"), "4d.nrrd"), "wb") as f:
    f.write(f"NRRD0005\ntype: uint8\ndimension: 4\nsizes: 1 {dims[0]} {dims[1]} {dims[2]}\nencoding: raw\n"
            "space: LPS\nspace directions: none (1,0,0) (0,1,0) (0,0,1)\nkinds: list domain domain domain\n"
            "key:=value\n\n".encode() + values("u1").tobytes())
# Label files: a 3D Slicer segmentation of two layers and a probability map of three volumes.
with open(os.path.join(folder("nrrd"), "layers.seg.nrrd"), "wb") as f:
    f.write(f"NRRD0004\ntype: uint8\ndimension: 4\nsizes: 2 {dims[0]} {dims[1]} {dims[2]}\nencoding: gzip\n"
            "space: left-posterior-superior\nspace directions: none (1,0,0) (0,1,0) (0,0,1)\n"
            "kinds: list domain domain domain\nSegment0_ID:=a\nSegment0_Layer:=1\nSegment0_LabelValue:=3\n\n".encode()
            + gzip.compress(np.repeat(values("u1"), 2).tobytes(), mtime=0))
with open(os.path.join(folder("nrrd"), "frames.nrrd"), "wb") as f:
    f.write(f"NRRD0004\ntype: float\ndimension: 4\nsizes: {dims[0]} {dims[1]} {dims[2]} 3\nencoding: raw\n"
            "endian: little\nkinds: domain domain domain list\n\n".encode()
            + np.tile(values("<f4"), 3).tobytes())
with open(os.path.join(folder("nrrd"), "spacings.nrrd"), "wb") as f:
    f.write(f"NRRD0001\r\n# comment\r\ntype: short\r\ndimension: 3\r\nsizes: {dims[0]} {dims[1]} {dims[2]}\r\n"
            "spacings: 0.5 nan 2\r\nendian: little\r\nencoding: raw\r\n\r\n".encode() + values("<i2").tobytes())

try:
    import nibabel as nib
    four = np.stack([values("<f4") / 100] * 3, axis=-1).reshape(tuple(dims) + (3,), order="F")
    nib.save(nib.Nifti1Image(four, np.eye(4)), os.path.join(folder("nifti"), "frames.nii.gz"))
except ImportError:
    pass

table = folder("labeltable")
for name in ("aal.nii.txt", "JHU-WhiteMatter-labels-1mm.nii.txt"):
    if os.path.exists("/usr/share/mricron/templates/" + name):
        shutil.copy("/usr/share/mricron/templates/" + name, table)
with open(os.path.join(table, "itksnap.txt"), "w") as f:
    f.write('# ITK-SnAP Label Description File\n    0     0    0    0        0  0  0    "Clear Label"\n'
            '    1   255    0    0        1  1  1    "Label 1"\n')
with open(os.path.join(table, "lut.txt"), "w") as f:
    f.write("#No. Label Name: R G B A\n0 Unknown 0 0 0 0\n2 Left-Cerebral-White-Matter 245 245 245 0\n")

# Autosave journals (fuzz/FuzzAutosave.cpp): three bytes of grid, then commits of a table, block
# records (zeros, one value, a zlib stream of 16³ floats) and a commit record with its CRC32.
autosave = folder("autosave")


def journal_commit(rows, blocks, saved_at):
    body = b"T" + struct.pack("<I", len(rows))
    for ident, value, name in rows:
        prop = b"Tissue"
        body += struct.pack("<IHBBBBBI", ident, value, 255, 255, 0, 1, 0, len(name)) + name
        body += struct.pack("<I", len(prop)) + prop
    for ident, block, kind, payload in blocks:
        body += b"B" + struct.pack("<IqBI", ident, block, kind, len(payload)) + payload
    body += b"C" + struct.pack("<q", saved_at)
    return body + struct.pack("<I", zlib.crc32(body))


soft = zlib.compress(np.linspace(0, 1, 4096, dtype="<f4").tobytes(), 1)
first = journal_commit([(1, 1, b"Label 1")], [(1, 0, 1, struct.pack("<f", 0.5)), (1, 3, 2, soft)], 100)
second = journal_commit([(1, 1, b"Label 1"), (2, 2, b"Label 2")], [(1, 3, 0, b""), (2, 1, 2, soft)], 200)
with open(os.path.join(autosave, "two-commits"), "wb") as f:
    f.write(bytes([20, 20, 20]) + first + second)
with open(os.path.join(autosave, "cut"), "wb") as f:
    f.write(bytes([39, 7, 16]) + first + second[:len(second) // 2])

dicom = folder("dicom")
samples = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
for name in ("CT_small.dcm", "MR_small.dcm", "emri_small.dcm", "rtdose_1frame.dcm", "ExplVR_BigEnd.dcm",
             "MR_small_RLE.dcm", "OBXXXX1A.dcm", "SC_rgb.dcm"):
    if os.path.exists(os.path.join(samples, name)):
        shutil.copy(os.path.join(samples, name), dicom)

# Series: several small files in one input, cut at "\0FILE\0" (fuzz/FuzzDicomSeries.cpp).
try:
    import io
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian
    import pydicom
except ImportError:
    sys.exit(0)


def dicom_slice(uid, z, rows=4, iop=(1, 0, 0, 0, 1, 0)):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = "1.2.3.%d" % int(z * 10 + 1)
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset("seed", {}, file_meta=meta, preamble=b"\0" * 128)
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.SeriesInstanceUID, ds.Modality, ds.InstanceNumber = uid, "CT", int(z) + 1
    ds.ImagePositionPatient, ds.ImageOrientationPatient = [0, 0, z], list(iop)
    ds.PixelSpacing, ds.Rows, ds.Columns = [0.5, 0.5], rows, 3
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
    ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
    ds.PixelData = (rng.random(rows * 3) * 1000).astype("<i2").tobytes()
    buffer = io.BytesIO()
    ds.save_as(buffer, write_like_original=False)
    return buffer.getvalue()


series_seeds = {
    "stack": [dicom_slice("1.2.9", z) for z in (4, 0, 2)],
    "gap-and-text": [dicom_slice("1.2.9", z) for z in (0, 2, 6)] + [b"not a DICOM file"],
    "two-series": [dicom_slice("1.2.9", z) for z in (0, 1)] + [dicom_slice("1.2.8", z, 5, (0, 1, 0, 0, 0, -1)) for z in (0, 3)],
    "duplicate-sizes": [dicom_slice("1.2.9", 0), dicom_slice("1.2.9", 0), dicom_slice("1.2.9", 1, 5)],
}
for name, files in series_seeds.items():
    with open(os.path.join(folder("dicomseries"), name), "wb") as f:
        f.write(b"\0FILE\0".join(files))

# The series the SEG target reads its inputs onto: three slices of 5 x 3 pixels with what a SEG
# references (study, series, frame of reference, patient). Its seeds are written by the target
# itself (fuzz/FuzzDicomSeg.cpp), from this series, with the program's own writer.
seg_source = os.path.join(os.path.dirname(os.path.abspath(out)), "seg-source")
os.makedirs(seg_source, exist_ok=True)
folder("dicomseg")
for z in range(3):
    raw = dicom_slice("1.2.826.0.1.3680043.9.7.1", z * 2, rows=5)
    ds = pydicom.dcmread(io.BytesIO(raw))
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.9.7.2"
    ds.FrameOfReferenceUID = "1.2.826.0.1.3680043.9.7.3"
    ds.PatientID, ds.PatientName, ds.StudyID = "FUZZ", "Fuzz^Seg", "1"
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = "1.2.826.0.1.3680043.9.7.4.%d" % z
    ds.SliceThickness = 2
    ds.save_as(os.path.join(seg_source, "slice%d.dcm" % z), write_like_original=False)
