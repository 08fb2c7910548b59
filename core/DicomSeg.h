#pragma once
// DICOM Segmentation objects (SEG) over a loaded DICOM series: written with dcmtk's dcmseg, read
// back with its dcmdata. No dcmtk header leaks out of DicomSeg.cpp.
//
// The source series is named by its files, one per slice in the volume's slice order (as
// DicomSeriesInfo::files holds them); their headers are read again here for the UIDs, the
// patient and study attributes and each slice's plane position. Only series of single-frame
// images qualify.

#include "VoxelVolume.h"

#include <string>
#include <vector>

// One segment to write: its label, its display colour (sRGB, 0..255 each) and its soft values
// (0..1) on the source series' grid. The writer reads `values`; the caller owns it.
struct SegSegment {
    std::string name;
    int red = 255, green = 255, blue = 0;
    const VoxelVolume* values = nullptr;
};

enum class SegKind {
    Binary,     // a voxel is in the segment when its value is above 0.5
    Fractional  // probability, 0..255 for 0..1
};

// Writes `segments` (numbered from 1 in their order) as a Segmentation of `kind` at `path`,
// through a temporary file beside it. Frames in which a segment is empty are left out. The SEG
// takes the source's patient, study and frame of reference, and new series and instance UIDs.
// False with `why` when the sources do not describe the segments' grid, every segment is empty,
// or the file cannot be written; an earlier file of that name is then left intact.
bool writeDicomSeg(const std::vector<std::string>& sourceFiles, const std::vector<SegSegment>& segments, SegKind kind,
                   const std::string& path, std::string* why = nullptr);

// What a SEG read onto a source series holds: the first segment's values on the series' grid
// (BINARY as 0 and 1, FRACTIONAL as value / maximum fractional value), zero in slices it has no
// frame for.
struct SegRead {
    VoxelBuffer values;
    int segmentCount = 0;
    std::string name;  // the first segment's label
    bool fractional = false;
    // What the user should know: segments beyond the first that were left out.
    std::string note;
};

// Reads the SEG at `path` onto the series of `sourceFiles` whose grid is `dims`. Frames are
// placed by their plane positions, in any order and any number. False with `why`, `out` then
// unspecified, when the file is no SEG, references another series or frame of reference, or
// has frames of another size, orientation, or off the series' slices.
bool readDicomSeg(const std::string& path, const std::vector<std::string>& sourceFiles, const Point3i& dims,
                  SegRead& out, std::string* why = nullptr);

// True when `path` is a DICOM file of the Segmentation storage class.
bool isDicomSegFile(const std::string& path);
