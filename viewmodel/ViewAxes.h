#pragma once
// Which anatomical plane each slice view shows, and how the volume's voxel axes lie on it.
// No toolkit here: the views, the renderer, the tools and the commands all read one ViewAxes.
//
// A view only permutes and flips the voxel axes (it never resamples), so each voxel axis is
// matched, one to one, with the patient axis (left-right, posterior-anterior,
// inferior-superior) its direction is closest to.

#include "VoxelVolume.h"

#include <string>

// In the order of the views' slots, left to right.
enum class ViewKind { Axial = 0, Coronal = 1, Sagittal = 2 };
inline constexpr ViewKind kViewKinds[3] = {ViewKind::Axial, ViewKind::Coronal, ViewKind::Sagittal};

// Which way the views show the patient. Radiological: the patient's left on the screen's right
// in the axial and coronal views; neurological mirrors those two. The sagittal view shows
// anterior on the left either way.
enum class Convention { Radiological, Neurological };

// The matching of the volume's axes with the patient's, from the direction matrix (LPS).
struct PatientAxes {
    int voxelAxis[3] = {0, 1, 2};            // for L, P, S: the voxel axis along it
    bool towards[3] = {true, true, true};    // that voxel axis points to L, P, S (else R, A, I)
    double obliquityDegrees = 0;             // the largest angle between a voxel axis and its match
};
// `axes[a]` is the unit vector of voxel axis a in LPS (VolumeGeometry::axes). A matrix that is
// not a rotation (zero or parallel axes) still gets a one-to-one matching.
PatientAxes MatchPatientAxes(const double axes[3][3]);
PatientAxes MatchPatientAxes(const VoxelVolume& volume);

struct ViewAxes {
    ViewKind kind = ViewKind::Axial;
    int across = 0, down = 1, normal = 2;  // voxel axes: left to right, top to bottom, through slices
    bool flipAcross = false;               // voxel index falls from left to right
    bool flipDown = false;                 // voxel index falls from top to bottom (grows upwards)
    // The patient's side at the middle of each edge: 'R', 'L', 'A', 'P', 'S' or 'I'.
    char left = 'R', right = 'L', top = 'A', bottom = 'P';

    // The number of the voxel plane shown, as the document's active plane counts them:
    // 1 XY (slices along z), 2 XZ (along y), 3 YZ (along x).
    int plane() const { return PlaneOfNormal(normal); }
    int slot() const { return int(kind); }
    static int PlaneOfNormal(int axis) { return axis == 2 ? 1 : (axis == 1 ? 2 : 3); }
    // 2 for plane 1, 1 for 2, 0 for 3; -1 for any other number (no view active).
    static int NormalOfPlane(int plane) { return plane == 1 ? 2 : (plane == 2 ? 1 : (plane == 3 ? 0 : -1)); }
    bool operator==(const ViewAxes& o) const {
        return kind == o.kind && across == o.across && down == o.down && normal == o.normal &&
               flipAcross == o.flipAcross && flipDown == o.flipDown;
    }
};

ViewAxes MakeViewAxes(ViewKind kind, const PatientAxes& patient, Convention convention);
// The view of a volume stored in LPS order with identity directions (legacy VTK, a MetaImage
// without a transform): axial x across and y down, coronal x across and z up, sagittal y across
// and z up, in radiological convention.
ViewAxes IdentityViewAxes(ViewKind kind);

// "Axial", "Coronal", "Sagittal"; more than 5 degrees off the patient's axes, "Axial (oblique 12°)".
std::string ViewCaption(ViewKind kind, double obliquityDegrees);

inline int AxisOf(const Point3i& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }
inline double AxisOf(const Point3d& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }
