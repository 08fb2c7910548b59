/*
 * Keeps a voxel grid either as floats in `voxels` or as typed bytes in `stored`, with `storage`
 * telling which of the two is live. Allocating or changing the storage replaces the buffers, so
 * values have to be written afterwards. Metadata sits in one map per value type, and the geometry
 * travels through the double map as separate origin and direction entries.
 */
#include "VoxelVolume.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {
// With no blank in the key, find gives npos and substr returns the whole key.
std::string cutAtBlank(const std::string& key) { return key.substr(0, key.find(' ')); }

template <typename Map, typename T>
T lookup(const Map& map, const std::string& key, T def) {
    auto it = map.find(key);
    return it == map.end() ? def : it->second;
}
}  // namespace

void VolumeMetadata::setString(const std::string& key, const std::string& value) { strings[key] = value; }
std::string VolumeMetadata::getString(const std::string& key, const std::string& def) const {
    return lookup(strings, key, def);
}
// Numeric entries are filed under the key up to its first blank, while the getters look up the key
// exactly as given. They therefore need the short form, and keys that differ only after the blank
// share one entry.
void VolumeMetadata::setDouble(const std::string& key, double value) { doubles[cutAtBlank(key)] = value; }
void VolumeMetadata::setInt(const std::string& key, int value) { ints[cutAtBlank(key)] = value; }
void VolumeMetadata::setBool(const std::string& key, bool value) { bools[cutAtBlank(key)] = value; }
double VolumeMetadata::getDouble(const std::string& key, double def) const { return lookup(doubles, key, def); }
int VolumeMetadata::getInt(const std::string& key, int def) const { return lookup(ints, key, def); }
bool VolumeMetadata::getBool(const std::string& key, bool def) const { return lookup(bools, key, def); }

VoxelVolume::VoxelVolume(const Point3i& d, const Point3d& s) { allocate(d.x, d.y, d.z, s.x, s.y, s.z); }

void VoxelVolume::allocate(int nx, int ny, int nz, double sx, double sy, double sz) {
    dims = Point3i(nx, ny, nz);
    spacing = Point3d(sx, sy, sz);
    // Widened before multiplying: 2048 x 2048 x 1024 is 2^32, too large for a 32-bit int.
    const long long n = (long long)nx * ny * nz;
    // Fresh memory rather than the old buffer: a large one reads as zeros untouched, and the
    // reader that fills it makes the first touch, in parallel.
    voxels = zeroVoxels(n > 0 ? size_t(n) : 0);
    stored = ByteBuffer();
    storage = VoxelStorage::Float;
}

// Discards the voxel values and keeps dims, which must already be set. Both buffers are released
// before the new one is made, so old and new never occupy memory together.
void VoxelVolume::makeCompact(VoxelStorage s) {
    const size_t n = size_t(voxelCount());
    voxels = VoxelBuffer();
    stored = ByteBuffer();
    storage = s;
    if (s != VoxelStorage::Float) stored.resize(n * size_t(storageBytes(s)));
    else voxels = zeroVoxels(n);
}

VoxelVolume VoxelVolume::asFloat() const {
    VoxelVolume copy;
    copy.dims = dims;
    copy.spacing = spacing;
    copy.meta = meta;
    copy.voxels = zeroVoxels(voxelsHeld());
    float* to = copy.voxels.data();
    const long n = long(voxelsHeld());
    // The generic lambda is compiled for each stored type, and values are cast as stored, with no
    // rescale applied.
    visit([&](const auto* p) {
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i) to[i] = float(p[i]);
    });
    return copy;
}

void VoxelVolume::fill(float value) { std::fill(voxels.begin(), voxels.end(), value); }

// Blends the eight surrounding voxels: x = 2.25 takes 0.75 of voxel 2 and 0.25 of voxel 3. On a
// whole coordinate floor and ceil agree and the fraction is 0.
float VoxelVolume::sampleLinear(double x, double y, double z) const {
    const double x0 = std::floor(x), y0 = std::floor(y), z0 = std::floor(z);
    const double fx = x - x0, fy = y - y0, fz = z - z0;
    const int ix0 = int(x0), iy0 = int(y0), iz0 = int(z0);
    const int ix1 = int(std::ceil(x)), iy1 = int(std::ceil(y)), iz1 = int(std::ceil(z));
    auto at = [this](int x, int y, int z) {
        // Needed because a position off the grid yields corners off it too: x = -0.4 gives -1 and
        // 0.
        clampIndex(x, y, z);
        return double(value(x, y, z));
    };
    const double s000 = at(ix0, iy0, iz0), s100 = at(ix1, iy0, iz0);
    const double s010 = at(ix0, iy1, iz0), s110 = at(ix1, iy1, iz0);
    const double s001 = at(ix0, iy0, iz1), s101 = at(ix1, iy0, iz1);
    const double s011 = at(ix0, iy1, iz1), s111 = at(ix1, iy1, iz1);
    const double r = (1 - fz) * ((1 - fy) * ((1 - fx) * s000 + fx * s100) + fy * ((1 - fx) * s010 + fx * s110)) +
                     fz * ((1 - fy) * ((1 - fx) * s001 + fx * s101) + fy * ((1 - fx) * s011 + fx * s111));
    return float(r);
}

// Volumes with differing float counts are left as they were, with no signal to the caller.
void VoxelVolume::swapValues(VoxelVolume& other) {
    // Equal counts make exchanging the buffers the same as exchanging every value, in O(1).
    if (voxels.size() != other.voxels.size()) return;
    voxels.swap(other.voxels);
}

// Replaces the contents of `out`, so one vector can serve many calls. Neighbours beyond the border
// are left out: a corner voxel of a 2 x 2 x 2 grid gets three.
void VoxelVolume::neighbours6(const Point3i& p, std::vector<Point3i>& out) const {
    out.clear();
    if (p.x + 1 < dims.x) out.emplace_back(p.x + 1, p.y, p.z);
    if (p.x - 1 >= 0) out.emplace_back(p.x - 1, p.y, p.z);
    if (p.y + 1 < dims.y) out.emplace_back(p.x, p.y + 1, p.z);
    if (p.y - 1 >= 0) out.emplace_back(p.x, p.y - 1, p.z);
    if (p.z + 1 < dims.z) out.emplace_back(p.x, p.y, p.z + 1);
    if (p.z - 1 >= 0) out.emplace_back(p.x, p.y, p.z - 1);
}

VolumeGeometry VolumeGeometry::fromMetadata(const VolumeMetadata& meta) {
    VolumeGeometry g;
    for (int i = 0; i < 3; ++i) {
        // An absent key leaves the default of a fresh VolumeGeometry in place.
        g.origin[i] = meta.getDouble(ORIGIN_KEYS[i], g.origin[i]);
        for (int c = 0; c < 3; ++c) g.axes[i][c] = meta.getDouble(DIRECTION_KEYS[i][c], g.axes[i][c]);
    }
    return g;
}

// Overwrites twelve entries, three for the origin and nine for the axes, and leaves other metadata
// alone.
void VolumeGeometry::toMetadata(VolumeMetadata& meta) const {
    for (int i = 0; i < 3; ++i) {
        meta.setDouble(ORIGIN_KEYS[i], origin[i]);
        for (int c = 0; c < 3; ++c) meta.setDouble(DIRECTION_KEYS[i][c], axes[i][c]);
    }
}
