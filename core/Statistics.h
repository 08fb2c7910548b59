#pragma once
// What a segmentation measures, for research: sizes, the grey values under it, where it lies.
// Plain C++ over volumes; the figures can be shown (ToText) or saved as one CSV row (ToCsv).

#include "LabelTable.h"
#include "VoxelVolume.h"

#include <cstdint>
#include <string>
#include <vector>

struct SegmentationStatistics {
    // The volume's voxel size (mm) and the volume of one voxel (mm³).
    Point3d voxelSize;
    double voxelVolume = 0;

    // Voxels above 0.5 (NaN is not above), and their volume in mm³ and mL.
    int64_t voxels = 0;
    double volumeMm3 = 0, volumeMl = 0;
    // Σ value × voxel volume over every voxel, the soft values as they are (NaN counts 0).
    double weightedMm3 = 0, weightedMl = 0;

    // The grey values inside the label (above 0.5), as real-world values (the volume's rescale
    // applied). `greyCount` is how many were not NaN; the figures mean nothing when it is 0.
    // The standard deviation is the population one (divided by the count).
    bool hasGrey = false;
    int64_t greyCount = 0;
    double mean = 0, standardDeviation = 0, minimum = 0, maximum = 0;

    // Inclusive voxel bounds and the centroid of the voxels above 0.5: in voxel indices, in
    // millimetres from the centre of voxel 0 along the grid's own axes, and in LPS millimetres
    // (through the volume's origin, axes and spacing). Meaningless when `voxels` is 0.
    // `patientCoordinates` is true only when the volume measured came with its place in the
    // patient (a reader kept an origin or directions); otherwise `centroidLps` means nothing:
    // a segmentation file alone does not say where the patient is.
    Point3i boxMin, boxMax;
    Point3d centroidVoxel, centroidMm, centroidLps;
    bool patientCoordinates = false;

    // `volume` gives the grey values, the spacing and the geometry. When its dims differ from
    // the segmentation's (or it holds no voxels, for statistics of a segmentation alone), the
    // segmentation's own spacing and geometry are used and there are no grey values.
    static SegmentationStatistics Compute(const VoxelVolume& volume, const VoxelVolume& segmentation);

    // One line per figure with its unit, in the C locale (UTF-8). Starts with the lines the
    // Statistics menu shows (voxel size, segmented voxels, segmented volume).
    std::string ToText() const;
    // A header line and one line of values, comma-separated; a figure that does not apply
    // (no grey values, an empty label, LPS figures without patient coordinates) is an empty
    // field. Numbers read back exactly.
    std::string ToCsv() const;
};

// The figures of each label of a table, in table order, from its blocks: what the Details
// dialog shows with several labels.
struct LabelStatistics {
    LabelInfo label;
    SegmentationStatistics figures;

    // `volume` as in SegmentationStatistics::Compute (grey values only when its dims are the
    // labels').
    static std::vector<LabelStatistics> Compute(const VoxelVolume& volume, const LabelLayers& labels);
    // A header line and a line per label, tab-separated: value, name, voxels above 0.5, volumes
    // (mm³, mL) above 0.5 and soft-weighted, grey mean, SD, minimum and maximum, bounding box,
    // centroid in voxels and in mm (LPS with patient coordinates). C locale.
    static std::string TableText(const std::vector<LabelStatistics>& rows);
    // ToCsv's columns after "value,name", a line per label; the name quoted.
    static std::string TableCsv(const std::vector<LabelStatistics>& rows);
};
