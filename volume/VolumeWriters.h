#pragma once
// Writers that keep a volume's place in the scanner: NIfTI-1 (.nii, .nii.gz) and NRRD (.nrrd),
// plus a dispatch on the file name for converting whole volumes.
//
// Every writer returns false with one sentence in `why` (when given) and never throws. Each
// writes a temporary file beside the target, syncs it and renames it over the target only
// when every byte is out, so a failed write leaves an earlier file of that name byte-identical
// and no partial file behind. A symbolic link is written through to the file it names.

#include "VoxelVolume.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Writes `values` in the geometry of `like` (spacing, origin and axes; for a volume read from
// NIfTI, its own sform and qform codes and matrices). The dims of the two must match.
// `labelMap` true: unsigned 8-bit, 1 where a value is above 0.5, else 0. False: float32, the
// values as they are. A path ending in ".gz" is gzip-compressed.
bool writeNifti(const VoxelVolume& values, const VoxelVolume& like, const std::string& path, bool labelMap,
                std::string* why = nullptr);
// The same as NRRD: a text header in LPS ("space: left-posterior-superior", per-axis
// "space directions" of spacing times axis direction, "space origin"), the data raw, or
// gzip-encoded when the path ends in ".gz" or `gzip` is set.
bool writeNrrd(const VoxelVolume& values, const VoxelVolume& like, const std::string& path, bool labelMap,
               std::string* why = nullptr, bool gzip = false);

// Writes a whole volume, by the end of `path`: ".nii", ".nii.gz", ".nrrd" (gzip-encoded) or
// ".vtk". The voxels keep the type the volume was read as (ORIGINAL_TYPE) when it holds every
// voxel exactly and is at most 16 bits wide; otherwise they are written as float32. NIfTI keeps
// the rescale (scl_slope, scl_inter); NRRD and VTK, which have none, get the real-world values
// as float32 when the rescale is not the identity. A legacy VTK file holds an origin but no
// axis directions: `note`, when given, says so when the volume's axes are not the identity
// (and is empty otherwise).
bool writeVolume(const VoxelVolume& volume, const std::string& path, std::string* why = nullptr,
                 std::string* note = nullptr);

// Where the voxels of `like` lie in the patient's space, as every writer here places them:
// the position (LPS, millimetres) of voxel (i, j, k) is origin + i columns[0] + j columns[1] +
// k columns[2] (spacing times axis direction; a NIfTI sform's own columns when it has one).
void lpsTransform(const VoxelVolume& like, double columns[3][3], double origin[3]);
// Writes `bytes` as the whole file, through a temporary file beside the target as above.
bool writeBytesInPlace(const std::string& path, const std::vector<unsigned char>& bytes, std::string* why = nullptr);

// Writes `bytes` as the whole file at `path`, through a temporary file and a rename.
bool writeBytesAtomically(const std::string& path, const std::string& bytes, std::string* why = nullptr);

// Images of several values per voxel over the grid of a volume, for the label files.
enum class ImageType { UInt8, UInt16, Float32 };
struct ImageLayout {
    ImageType type = ImageType::UInt8;
    // Values per voxel, interleaved (NRRD only: a first "list" axis, as 3D Slicer keeps layers).
    int components = 1;
    // Volumes one after the other (NIfTI's fourth dimension; NRRD's last, a "list" axis).
    int frames = 1;
    std::string description;  // NIfTI's descrip field
    double calMax = 0;        // NIfTI's cal_max, the top of the display range (0: none given)
};
// Appends the little-endian values of volume `frame` (components × voxels, component fastest,
// then x, y, z) to `bytes`; false when they cannot be made.
using FrameSource = std::function<bool(int frame, std::vector<unsigned char>& bytes)>;
// Writes, by the kind of `path` (.nii, .nii.gz, .nrrd or .seg.nrrd, NRRD gzip-encoded), an image
// in the geometry of `like` (as writeNifti and writeNrrd place it), asking `frame` for one volume
// at a time, so that memory holds one volume of the file and never all of them. `fields` go into
// a NRRD header as "key:=value" lines (and are not written to NIfTI).
bool writeImage(const VoxelVolume& like, const std::string& path, const ImageLayout& layout, const FrameSource& frame,
                const std::vector<std::pair<std::string, std::string>>& fields = {}, std::string* why = nullptr);
