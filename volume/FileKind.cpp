#include "FileKind.h"

#include <cctype>
#include <cstring>

bool hasSuffix(const std::string& path, const char* suffix) {
    const size_t slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t n = std::strlen(suffix);
    // The suffix must leave a name before it: ".nii" alone is a hidden file, not a NIfTI file.
    if (path.size() - nameStart <= n) return false;
    const size_t at = path.size() - n;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(path[at + i])) != suffix[i]) return false;
    return true;
}

FileKind fileKindOf(const std::string& path) {
    // Longest suffixes first: ".seg.nrrd" before ".nrrd", ".nii.gz" before anything ending in ".gz".
    if (hasSuffix(path, ".seg.nrrd")) return FileKind::SlicerSeg;
    if (hasSuffix(path, ".nii.gz") || hasSuffix(path, ".nii")) return FileKind::Nifti;
    if (hasSuffix(path, ".nrrd") || hasSuffix(path, ".nhdr")) return FileKind::Nrrd;
    if (hasSuffix(path, ".vtk")) return FileKind::Vtk;
    if (hasSuffix(path, ".mha") || hasSuffix(path, ".mhd")) return FileKind::MetaImage;
    if (hasSuffix(path, ".dcm")) return FileKind::Dicom;
    if (hasSuffix(path, kCarvellSegSuffix)) return FileKind::CarvellSeg;
    return FileKind::Unknown;
}
