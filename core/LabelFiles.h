#pragma once
// The segmentation file service: every file that carries labels, written and read in one place
// for the menus, the autosave and carvell-cli alike, so that the same request gives the same
// bytes from any of them. The kind of a file is told by its name (fileKindOf) and, for a name
// without a known suffix, by its content.
//
// Files written, by the suffix of the name:
//   .cseg            Carvell's own file: table and soft values bit for bit (SegmentationFile.h)
//   .nii, .nii.gz,   a label map: each voxel the value of the label above 0.5 there, else 0,
//   .nrrd            8-bit when every value of the table fits, else 16-bit; with `probability`
//                    a 4-D float32 map whose i-th volume is the i-th row's soft values. Either
//                    way the table goes, as an ITK-SNAP label description file, where the
//                    options say (the menus put it beside the image: tableBesidePath).
//   .seg.nrrd        a 3D Slicer segmentation: one segment per row (names, colours 0..1, label
//                    values, extents), overlapping segments in layers along a first list axis.
// Images lie over `like` as writeNifti and writeNrrd place them (VolumeWriters.h).

#include "LabelTable.h"
#include "VoxelVolume.h"

#include <cstdint>
#include <string>
#include <vector>

struct LabelSaveOptions {
    bool probability = false;  // NIfTI and NRRD: the 4-D probability map rather than a label map
    // Where the table of a label or probability map goes; empty: nowhere (a .cseg and a .seg.nrrd
    // carry theirs inside).
    std::string tablePath;
};

// Writes `layers` (whose grid must be like's) to `path`. On success `written`, when given, holds
// the paths of the files written, the image first. On false with `why`, a file of that name
// written earlier is left as it was (each file goes through a temporary file and a rename).
bool saveLabels(const LabelLayers& layers, const VoxelVolume& like, const std::string& path,
                const LabelSaveOptions& options = {}, std::string* why = nullptr,
                std::vector<std::string>* written = nullptr);

struct LabelLoadOptions {
    // A label table (any of the forms of LabelTableFile.h) that names the file's values. Empty:
    // a .cseg or .seg.nrrd names its own; other images take the table beside them when there is
    // one (tableBesidePath, or the name without its image suffix plus ".txt").
    std::string tablePath;
    // The grid the file must have; 0 × 0 × 0 takes any.
    Point3i dims{0, 0, 0};
};

// Reads any file saveLabels writes and the label files of other tools: a label map of whole
// numbers 0..65535 (each distinct non-zero value a label at 1 where it is; the table's rows in
// its order, then values it does not name as "Label N"), a .seg.nrrd (overlapping layers too),
// a 4-D probability map (volume i the i-th row of the table), or a 3-D file whose values all lie
// in 0..1 (the soft values of one label). Refused with the reason: other values (not whole and
// outside 0..1, negative, above 65535, not finite), dims not `dims`, a table line that cannot
// be read. On false `layers` is unchanged.
bool loadLabels(const std::string& path, const LabelLoadOptions& options, LabelLayers& layers,
                std::string* why = nullptr);

// The table file written beside an image: the image's name without ".gz", plus ".txt"
// ("brain-label.nii.gz" → "brain-label.nii.txt"), as the atlases of mricron name theirs.
std::string tableBesidePath(const std::string& imagePath);

// Where the labels of a voxel add up to more than 1 (overlapping segments of a .seg.nrrd, each at
// 1), divides each of them by their sum, so that they share the voxel and the document takes
// them. Returns the number of voxels so shared.
std::int64_t shareOverlaps(LabelLayers& layers);

// The table file loadLabels takes for an image when no table is named: tableBesidePath, or the
// name without its image suffix plus ".txt", when it exists; else empty.
std::string tableFileFor(const std::string& imagePath);

// For each row of the table, the voxels whose value is above `threshold`.
std::vector<std::int64_t> voxelsAbove(const LabelLayers& layers, float threshold = 0.5f);

// One label holding the soft values of a whole segmentation volume, as the single-label
// document keeps it.
LabelLayers singleLabel(const VoxelVolume& segmentation, const LabelInfo& label);

// denseLayer and sparseLayer, the conversions between a layer's blocks and a whole grid of
// values, are in LabelTable.h.
