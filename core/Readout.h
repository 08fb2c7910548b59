#pragma once
// What lies under the pointer: the voxel a view position falls on, where that voxel is in
// millimetres, its grey value as stored and its segmentation value, as texts a status bar or
// a readout pane shows. No toolkit here.

#include "VoxelVolume.h"

#include <string>
#include <vector>

class Document;

struct VoxelReadout {
    bool inside = false;  // false: no volume, or the position lies outside the grid
    Point3i voxel;        // indices from 0
    // The voxel's centre in millimetres: in the file's patient coordinates (LPS) when the
    // reader kept an origin or directions, else along the volume's own axes from voxel 0.
    Point3d position;
    bool patientCoordinates = false;
    float grey = 0;          // as stored, before any rescale slope and intercept
    // The grey value in real-world units (HU for a CT whose files carry a rescale); `rescaled`
    // is false when the file has no rescale, and the two are then the same.
    double realWorldGrey = 0;
    bool rescaled = false;
    float segmentation = 0;  // 0 when the segmentation does not match the volume's grid
    // With several labels: the name of the label with the largest value at the voxel (the active
    // one where every label is 0), whose value `segmentation` then is; empty with one label.
    std::string label;
};

// Whether a reader kept where the volume lies in the patient (an origin or directions); without
// them, millimetres are only along the grid's axes from voxel 0.
bool HasPatientCoordinates(const VolumeMetadata& meta);

// The voxel the nearest-voxel display shows at the continuous voxel position `p` (the one a
// view's pixel maps to): trunc(c + 0.5) along each axis, within the grid or not inside.
VoxelReadout ReadVoxel(const Document& document, const Point3d& p);

// Four lines, in this order, or none when the readout is not inside:
//   "Voxel 10, 20, 0"                  counted from 0, as the views' slice counters are
//   "LPS -12.50, 30.00, 7.25 mm"       ("Position ... mm" without patient coordinates)
//   "Grey 1024"                        real-world, up to 6 significant digits; with a rescale
//                                      the stored value follows: "Grey 40 (stored 1064)"
//   "Segmentation 0.375"               3 decimals; with several labels the label's name
//                                      instead: "Liver 0.375"
// Written in the C locale whatever the process's locale is.
std::vector<std::string> ReadoutLines(const VoxelReadout& readout);
