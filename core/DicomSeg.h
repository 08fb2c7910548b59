#pragma once
// DICOM Segmentation objects (SEG) over a loaded DICOM series: written with dcmtk's dcmseg, read
// back with its dcmdata. No dcmtk header leaks out of DicomSeg.cpp.
//
// The source series is named by its files, one per slice in the volume's slice order (as
// DicomSeriesInfo::files holds them); their headers are read again here for the UIDs, the
// patient and study attributes and each slice's plane position. Only series of single-frame
// images qualify.

#include "LabelTable.h"
#include "VoxelVolume.h"

#include <string>
#include <vector>

// One segment to write: its label, its display colour (sRGB, 0..255 each) and its soft values
// (0..1) on the source series' grid. The writer reads `values`; the caller owns it.
struct SegSegment {
    std::string name;
    int red = 255, green = 255, blue = 0;
    const VoxelVolume* values = nullptr;
    // One of segProperties' names; any other is written as "Tissue".
    std::string property = "Tissue";
};

// The segmented properties a label can be given: a short fixed list of common anatomy, each a
// category and a type in SNOMED CT. The first, "Tissue" / "Tissue" (85756007), is the default;
// the organs are "Anatomical Structure" (91723000) of their own type.
struct SegProperty {
    const char* name;  // as the label table and the label panel show it
    const char* categoryCode;
    const char* categoryMeaning;
    const char* typeCode;
    const char* typeMeaning;
};
const std::vector<SegProperty>& segProperties();
// The row of segProperties named `name`, "Tissue" when there is none.
const SegProperty& segPropertyNamed(const std::string& name);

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

// Writes every row of `labels` (on the source series' grid) as a segment, numbered from 1 in
// table order, with the row's name, colour and property; as writeDicomSeg otherwise.
bool writeLabelsDicomSeg(const std::vector<std::string>& sourceFiles, const LabelLayers& labels, SegKind kind,
                         const std::string& path, std::string* why = nullptr);

// What a SEG read onto a source series holds: a label per segment of the Segment Sequence, in
// its order, valued by its segment number, named by its label, coloured from its recommended
// CIELab value (yellow without one), with its property when segProperties knows its type code
// (else "Tissue"); its values BINARY as 0 and 1, FRACTIONAL as value / maximum fractional value,
// zero in slices it has no frame for. Overlapping segments are settled in that order: each takes
// at most what the segments before it left of 1 at a voxel, so no voxel sums above 1.
struct SegRead {
    LabelLayers labels;
    bool fractional = false;
    // What the user should know: how many voxels overlapping segments had to give up.
    std::string note;
};

// Reads the SEG at `path` onto the series of `sourceFiles` whose grid is `dims`. Frames are
// placed by their plane positions, in any order and any number. False with `why`, `out` then
// unspecified, when the file is no SEG, references another series or frame of reference, has
// frames of another size, orientation, or off the series' slices, or frames of a segment it
// does not describe.
bool readDicomSeg(const std::string& path, const std::vector<std::string>& sourceFiles, const Point3i& dims,
                  SegRead& out, std::string* why = nullptr);

// True when `path` is a DICOM file of the Segmentation storage class.
bool isDicomSegFile(const std::string& path);
