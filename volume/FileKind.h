#pragma once
// The one place that names the kind of a file from its name: the readers, the writers, the
// segmentation files and the command line all ask here. Only the end of the file's own name
// counts, compared without regard to case, so that a folder called "scans.vtk.d" or a file
// "brain.nii.bak" is not taken for what its path merely contains.

#include <string>

enum class FileKind {
    Unknown,     // no suffix that names a kind: the content decides
    Vtk,         // .vtk (legacy VTK)
    MetaImage,   // .mha, .mhd
    Nifti,       // .nii, .nii.gz
    Nrrd,        // .nrrd, .nhdr
    SlicerSeg,   // .seg.nrrd (3D Slicer segmentation)
    Dicom,       // .dcm
    CarvellSeg,  // .cseg (Carvell's own segmentation file)
};

// The kind named by the suffix of the last component of `path`; Unknown when none does.
FileKind fileKindOf(const std::string& path);

// True when the last component of `path` ends in `suffix` (lower case, with its dot), whatever
// the case of the name.
bool hasSuffix(const std::string& path, const char* suffix);

// The suffix Carvell's own segmentation file carries.
inline const char* const kCarvellSegSuffix = ".cseg";
