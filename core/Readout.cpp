/*
 * Turns a continuous voxel position into the figures shown for it, and those figures into text.
 * ReadVoxel rounds the position to a grid index, then uses that one index for the grey value, the
 * segmentation value, the label and the millimetre position, so they describe the same voxel.
 * ReadoutLines works from the finished VoxelReadout alone and needs no document.
 */
#include "Readout.h"

#include "Document.h"
#include "WindowLevel.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

// One key out of the origin and direction keys is enough; a file with an origin but no directions
// still counts.
bool HasPatientCoordinates(const VolumeMetadata& meta) {
    for (int axis = 0; axis < 3; ++axis) {
        if (meta.doubles.count(ORIGIN_KEYS[axis])) return true;
        for (int c = 0; c < 3; ++c)
            if (meta.doubles.count(DIRECTION_KEYS[axis][c])) return true;
    }
    return false;
}

namespace {

// The classic locale keeps a point as the decimal mark and puts no separators between thousands.
std::ostringstream CStream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

}  // namespace

VoxelReadout ReadVoxel(const Document& document, const Point3d& p) {
    VoxelReadout r;
    const VoxelVolume& volume = document.Volume();
    const Point3i dims = volume.getDims();
    // The voxel count must match the dimensions before an index is used, since the index is
    // checked against the dimensions only. Returning here leaves `inside` false.
    if (!document.VolumeLoaded() || volume.voxelsHeld() != size_t(dims.x) * dims.y * dims.z) return r;
    const double c[3] = {p.x, p.y, p.z};
    const int n[3] = {dims.x, dims.y, dims.z};
    int index[3];
    for (int axis = 0; axis < 3; ++axis) {
        // With 10 voxels, 9.4 gives 9 and 9.5 gives 10, which is outside. The negated test also
        // turns away NaN, and it comes before the cast to int, which is undefined for values out
        // of range.
        const double rounded = std::trunc(c[axis] + 0.5);
        // trunc, not floor, as the display does: -0.9 still shows voxel 0.
        if (!(rounded >= 0 && rounded < n[axis])) return r;
        index[axis] = int(rounded);
    }
    r.inside = true;
    r.voxel = Point3i(index[0], index[1], index[2]);
    r.grey = volume.value(index[0], index[1], index[2]);
    r.realWorldGrey = RealWorldValue(r.grey, volume.meta);
    r.rescaled = HasRescale(volume.meta);
    const VoxelVolume& segmentation = document.Segmentation();
    if (segmentation.getDims() == dims && segmentation.voxels.size() == volume.voxelsHeld())
        r.segmentation = segmentation.at(index[0], index[1], index[2]);
    // With more than one row this replaces the segmentation value read above. Id 0 means no label
    // has a value here, so the active row lends its name and the value is 0.
    const auto& rows = document.LabelRows();
    if (rows.size() > 1) {
        float value = 0;
        const std::uint32_t id = document.LabelAt(index[0], index[1], index[2], &value);
        const int row = id ? document.OtherLabels().RowOf(id) : document.ActiveRow();
        r.label = row >= 0 ? rows[size_t(row)].info.name : std::string();
        r.segmentation = id ? value : 0.0f;
    }

    const VolumeGeometry geometry = VolumeGeometry::fromMetadata(volume.meta);
    r.patientCoordinates = HasPatientCoordinates(volume.meta);
    const Point3d spacing = volume.getSpacing();
    const double step[3] = {spacing.x, spacing.y, spacing.z};
    double mm[3];
    // Origin plus index times spacing along each axis direction: origin 10, spacing 0.5 and index
    // 4 on an axis pointing along k give 12; without patient coordinates the same voxel is at 2.
    for (int k = 0; k < 3; ++k) {
        mm[k] = r.patientCoordinates ? geometry.origin[k] : 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            const double along = r.patientCoordinates ? geometry.axes[axis][k] : (axis == k ? 1.0 : 0.0);
            mm[k] += index[axis] * step[axis] * along;
        }
    }
    r.position = Point3d(mm[0], mm[1], mm[2]);
    return r;
}

std::vector<std::string> ReadoutLines(const VoxelReadout& r) {
    if (!r.inside) return {};
    std::vector<std::string> lines;
    {
        std::ostringstream out = CStream();
        out << "Voxel " << r.voxel.x << ", " << r.voxel.y << ", " << r.voxel.z;
        lines.push_back(out.str());
    }
    {
        std::ostringstream out = CStream();
        out << (r.patientCoordinates ? "LPS " : "Position ") << std::fixed << std::setprecision(2)
            << r.position.x + 0.0 << ", " << r.position.y + 0.0 << ", " << r.position.z + 0.0 << " mm";  // no "-0.00"

        lines.push_back(out.str());
    }
    {
        std::ostringstream out = CStream();
        out << std::setprecision(6) << "Grey " << (r.rescaled ? r.realWorldGrey : double(r.grey)) + 0.0;
        if (r.rescaled) out << " (stored " << double(r.grey) << ")";
        lines.push_back(out.str());
    }
    {
        std::ostringstream out = CStream();
        // A label whose name is empty is also shown as "Segmentation".
        out << (r.label.empty() ? std::string("Segmentation") : r.label) << ' ' << std::fixed << std::setprecision(3) << double(r.segmentation);
        lines.push_back(out.str());
    }
    return lines;
}
