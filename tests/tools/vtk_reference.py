#!/usr/bin/python3
"""Legacy VTK files in text (ASCII) form, written by VTK's own writers, and what VTK's own reader reads.

  vtk_reference.py OUTDIR

Writes OUTDIR/NAME.vtk for one volume of each scalar type (vtkStructuredPointsWriter, and
vtkDataSetWriter for one of them), plus copies whose type word is in capitals or mixed case,
and for each OUTDIR/NAME.vtk.txt ("dims NX NY NZ", "spacing SX SY SZ") and OUTDIR/NAME.vtk.f32
(the voxels as VTK's vtkStructuredPointsReader reads them, little-endian float32, x fastest).
The names are listed in OUTDIR/files.txt. Exit status 2 when VTK or numpy is missing.
"""
import os
import sys

try:
    import numpy as np
    import vtk
    from vtk.util import numpy_support
except ImportError:
    sys.exit(2)

DIMS = (5, 4, 3)
SPACING = (0.5, 1.0, 2.0)
TYPES = {
    "unsigned_char": (np.uint8, [0, 1, 127, 128, 255]),
    "char": (np.int8, [-128, -1, 0, 1, 127]),
    "unsigned_short": (np.uint16, [0, 1, 258, 40000, 65535]),
    "short": (np.int16, [-32768, -2, 0, 300, 32767]),
    "unsigned_int": (np.uint32, [0, 7, 70000, 16777216, 4294967295]),
    "int": (np.int32, [-2147483648, -5, 0, 65537, 2147483647]),
    "float": (np.float32, [-2.5e10, -1.0 / 3.0, 0.0, 1e-7, 3.4028e38]),
    "double": (np.float64, [-1e30, -0.1, 0.0, 2.0 / 3.0, 123456.789]),
}


def image(dtype, values):
    n = DIMS[0] * DIMS[1] * DIMS[2]
    data = np.resize(np.array(values, dtype=dtype), n)
    data[::7] = np.array(values[::-1], dtype=dtype)[np.arange(len(data[::7])) % len(values)]
    img = vtk.vtkImageData()
    img.SetDimensions(*DIMS)
    img.SetSpacing(*SPACING)
    array = numpy_support.numpy_to_vtk(data, deep=True)
    array.SetName("voxels")
    img.GetPointData().SetScalars(array)
    return img


def write_reference(outdir, name):
    path = os.path.join(outdir, name)
    reader = vtk.vtkStructuredPointsReader()
    reader.SetFileName(path)
    reader.Update()
    out = reader.GetOutput()
    scalars = numpy_support.vtk_to_numpy(out.GetPointData().GetScalars())
    with open(path + ".txt", "w") as f:
        f.write("dims %d %d %d\n" % out.GetDimensions())
        f.write("spacing %r %r %r\n" % out.GetSpacing())
    scalars.astype("<f4").tofile(path + ".f32")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 1
    outdir = sys.argv[1]
    names = []
    for type_name, (dtype, values) in TYPES.items():
        name = "ascii-%s.vtk" % type_name
        writer = vtk.vtkDataSetWriter() if type_name == "short" else vtk.vtkStructuredPointsWriter()
        writer.SetInputData(image(dtype, values))
        writer.SetFileName(os.path.join(outdir, name))
        writer.SetFileTypeToASCII()
        writer.Write()
        names.append(name)
    # The type word in other cases, which VTK's reader takes as the same type.
    for type_name, spelled in (("float", "FLOAT"), ("unsigned_char", "UNSIGNED_CHAR"), ("short", "Short")):
        with open(os.path.join(outdir, "ascii-%s.vtk" % type_name)) as f:
            text = f.read()
        text = text.replace("SCALARS voxels %s" % type_name, "SCALARS voxels %s" % spelled, 1)
        name = "ascii-%s-as-%s.vtk" % (type_name, spelled)
        with open(os.path.join(outdir, name), "w") as f:
            f.write(text)
        names.append(name)
    for name in names:
        write_reference(outdir, name)
    with open(os.path.join(outdir, "files.txt"), "w") as f:
        f.write("\n".join(names) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
