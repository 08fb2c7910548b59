/*
 * Matches voxel axes to patient axes, then turns that matching into the axes, flips and edge
 * letters of each view. MatchPatientAxes must run first for a real volume, since MakeViewAxes only
 * looks up its result; IdentityViewAxes uses the default matching instead. Because the matching is
 * one to one, across, down and normal are always three different voxel axes, which the pixel
 * mapping relies on.
 */
#include "ViewAxes.h"

#include <algorithm>
#include <cmath>

PatientAxes MatchPatientAxes(const double axes[3][3]) {
    // Of the six one-to-one matchings, the one whose matched components are largest together;
    // a tie keeps the earlier (identity first), so an exactly diagonal 45° matrix stays put.
    static constexpr int kPermutations[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    int best = 0;
    double bestScore = -1;
    for (int p = 0; p < 6; ++p) {
        double score = 0;
        for (int a = 0; a < 3; ++a) score += std::fabs(axes[a][kPermutations[p][a]]);
        // The small tolerance keeps rounding from deciding a tie: at 45° about one axis two
        // matchings both score about 2.414, and the earlier one stays.
        if (score > bestScore + 1e-12) {
            bestScore = score;
            best = p;
        }
    }
    PatientAxes m;
    double worst = 0;
    for (int a = 0; a < 3; ++a) {
        const int patient = kPermutations[best][a];
        const double c = axes[a][patient];
        m.voxelAxis[patient] = a;
        m.towards[patient] = c >= 0;
        const double length = std::sqrt(axes[a][0] * axes[a][0] + axes[a][1] * axes[a][1] + axes[a][2] * axes[a][2]);
        // Rounding can push the ratio just above 1, where acos gives NaN. An axis of zero length
        // counts as 90 degrees off.
        const double cosine = length > 0 ? std::min(1.0, std::fabs(c) / length) : 0.0;
        worst = std::max(worst, std::acos(cosine) * 180.0 / M_PI);
    }
    m.obliquityDegrees = worst;
    return m;
}

PatientAxes MatchPatientAxes(const VoxelVolume& volume) {
    const VolumeGeometry g = VolumeGeometry::fromMetadata(volume.meta);
    return MatchPatientAxes(g.axes);
}

namespace {

// A direction on the screen as a patient axis (0 L, 1 P, 2 S) and its sign.
struct Towards {
    int axis;
    bool positive;
};

char Letter(Towards t) {
    static constexpr char kPositive[3] = {'L', 'P', 'S'}, kNegative[3] = {'R', 'A', 'I'};
    return t.positive ? kPositive[t.axis] : kNegative[t.axis];
}

}  // namespace

ViewAxes MakeViewAxes(ViewKind kind, const PatientAxes& patient, Convention convention) {
    // What the screen's right and bottom show, radiologically; the slices step along the third.
    Towards right{0, true}, bottom{1, true};
    int through = 2;
    switch (kind) {
    case ViewKind::Axial: right = {0, true}, bottom = {1, true}, through = 2; break;
    case ViewKind::Coronal: right = {0, true}, bottom = {2, false}, through = 1; break;
    case ViewKind::Sagittal: right = {1, true}, bottom = {2, false}, through = 0; break;
    }
    if (convention == Convention::Neurological && kind != ViewKind::Sagittal) right.positive = !right.positive;
    ViewAxes v;
    v.kind = kind;
    v.across = patient.voxelAxis[right.axis];
    v.down = patient.voxelAxis[bottom.axis];
    v.normal = patient.voxelAxis[through];
    // A flip is needed when the voxel axis runs against the screen direction. If it points to R,
    // the radiological axial view, with L on the right, flips it, and the neurological one does
    // not.
    v.flipAcross = patient.towards[right.axis] != right.positive;
    v.flipDown = patient.towards[bottom.axis] != bottom.positive;
    v.right = Letter(right);
    v.left = Letter({right.axis, !right.positive});
    v.bottom = Letter(bottom);
    v.top = Letter({bottom.axis, !bottom.positive});
    return v;
}

ViewAxes IdentityViewAxes(ViewKind kind) { return MakeViewAxes(kind, PatientAxes(), Convention::Radiological); }

std::string ViewCaption(ViewKind kind, double obliquityDegrees) {
    static const char* const kNames[3] = {"Axial", "Coronal", "Sagittal"};
    std::string caption = kNames[int(kind)];
    const long degrees = std::lround(obliquityDegrees);
    // The unrounded angle decides, so 5.3 degrees is captioned as oblique 5°, while exactly 5 adds
    // nothing.
    if (obliquityDegrees > 5) caption += " (oblique " + std::to_string(degrees) + "\u00b0)";
    return caption;
}
