#include "SurfaceKernel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

namespace {

constexpr int kCorners = kSurfaceBlock + 1;  // cell corners along an axis of a block
constexpr int kS = kSurfaceSamples;

int CornerBit(int corner, int axis) { return (corner >> axis) & 1; }

// One triangle of a tetrahedron's case: three edges, each a pair of cube corners (0..7,
// corner = x + 2y + 4z).
struct TetTriangle {
    std::array<std::array<int, 2>, 3> edges;
};
struct TetCase {
    int count = 0;
    TetTriangle triangles[2];
};

// The six tetrahedra of a cube along its diagonal from corner 0 to corner 7, and each one's
// triangles for each of the 16 ways its corners can lie inside, wound outward.
struct TetTable {
    int tets[6][4];
    TetCase cases[6][16];

    TetTable() {
        const int steps[6][3] = {{1, 2, 4}, {1, 4, 2}, {2, 1, 4}, {2, 4, 1}, {4, 1, 2}, {4, 2, 1}};
        for (int t = 0; t < 6; ++t) {
            tets[t][0] = 0;
            tets[t][1] = steps[t][0];
            tets[t][2] = steps[t][0] + steps[t][1];
            tets[t][3] = 7;
            const double orientation = Orientation(tets[t]);
            for (int mask = 0; mask < 16; ++mask) cases[t][mask] = MakeCase(tets[t], mask, orientation);
        }
    }

    static double Orientation(const int v[4]) {
        double e[3][3];
        for (int i = 0; i < 3; ++i)
            for (int a = 0; a < 3; ++a) e[i][a] = CornerBit(v[i + 1], a) - CornerBit(v[0], a);
        return e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
               e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
    }

    // With the inside corners put first, the canonical cases of a positively oriented
    // tetrahedron (0, 1, 2, 3) are: {0} inside: (01, 02, 03); {0, 1}: (02, 03, 13), (02, 13, 12);
    // {0, 1, 2}: (03, 13, 23). The permutation's parity and the tetrahedron's own orientation
    // say whether the winding must be turned round.
    static TetCase MakeCase(const int v[4], int mask, double orientation) {
        TetCase c;
        int order[4], n = 0, inside = 0;
        for (int i = 0; i < 4; ++i)
            if (mask >> i & 1) order[n++] = i, ++inside;
        for (int i = 0; i < 4; ++i)
            if (!(mask >> i & 1)) order[n++] = i;
        if (inside == 0 || inside == 4) return c;
        int inversions = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) inversions += order[i] > order[j];
        const bool flip = (inversions % 2 == 1) != (orientation < 0);
        auto edge = [&](int a, int b) { return std::array<int, 2>{v[order[a]], v[order[b]]}; };
        auto add = [&](std::array<int, 2> e0, std::array<int, 2> e1, std::array<int, 2> e2) {
            TetTriangle& t = c.triangles[c.count++];
            t.edges = flip ? std::array<std::array<int, 2>, 3>{e0, e2, e1} : std::array<std::array<int, 2>, 3>{e0, e1, e2};
        };
        if (inside == 1) {
            add(edge(0, 1), edge(0, 2), edge(0, 3));
        } else if (inside == 2) {
            add(edge(0, 2), edge(0, 3), edge(1, 3));
            add(edge(0, 2), edge(1, 3), edge(1, 2));
        } else {
            add(edge(0, 3), edge(1, 3), edge(2, 3));
        }
        return c;
    }
};

const TetTable& Table() {
    static const TetTable table;
    return table;
}

int BlockCount(int samples) { return (samples + 1 + kSurfaceBlock - 1) / kSurfaceBlock; }

int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

Point3i SurfaceBlockCounts(const Point3i& dims) { return Point3i(BlockCount(dims.x), BlockCount(dims.y), BlockCount(dims.z)); }

void SurfaceBlocksTouching(const Point3i& dims, const VoxelBox& changed, Point3i& first, Point3i& last) {
    const Point3i counts = SurfaceBlockCounts(dims);
    // A sample is a corner of cells s - 1 and s, and its neighbours' gradients reach cells
    // s - 2 and s + 1; cell c lies in block (c + 1) / 16.
    auto range = [](int lo, int hi, int count, int& f, int& l) {
        f = std::clamp(FloorDiv(lo - 1, kSurfaceBlock), 0, count - 1);
        l = std::clamp(FloorDiv(hi + 1, kSurfaceBlock), 0, count - 1);
    };
    range(changed.x0, changed.x1, counts.x, first.x, last.x);
    range(changed.y0, changed.y1, counts.y, first.y, last.y);
    range(changed.z0, changed.z1, counts.z, first.z, last.z);
}

bool SurfaceBlockCrosses(const VoxelVolume& field, const SurfaceBlockIndex& block, float level) {
    const Point3i d = field.dims;
    // The block's corners: samples from its first cell to one past its last, from -1.
    const int x0 = block.bx * kSurfaceBlock - 1, y0 = block.by * kSurfaceBlock - 1, z0 = block.bz * kSurfaceBlock - 1;
    const int x1 = x0 + kCorners, y1 = y0 + kCorners, z1 = z0 + kCorners;
    // A corner in the padding reads 0.
    const bool padding = x0 < 0 || y0 < 0 || z0 < 0 || x1 > d.x || y1 > d.y || z1 > d.z;
    int above = padding && 0.0f > level, below = padding && !(0.0f > level);
    const int cx0 = std::max(x0, 0), cx1 = std::min(x1, d.x);
    for (int z = std::max(z0, 0); z < std::min(z1, d.z); ++z)
        for (int y = std::max(y0, 0); y < std::min(y1, d.y); ++y) {
            const float* row = &field.voxels[field.index(0, y, z)];
            int a = 0, b = 0;
            // NaN counts as outside, as it does when the cells are cut.
            for (int x = cx0; x < cx1; ++x) {
                const int in = row[x] > level;
                a |= in;
                b |= in ^ 1;
            }
            above |= a;
            below |= b;
            if (above && below) return true;
        }
    return above && below;
}

void CopySurfaceBlock(const VoxelVolume& field, const SurfaceBlockIndex& block, float level, SurfaceBlockSamples& out) {
    out.block = block;
    out.crosses = SurfaceBlockCrosses(field, block, level);
    if (!out.crosses) {
        out.values.clear();
        return;
    }
    out.values.assign(size_t(kS) * kS * kS, 0.0f);
    const Point3i d = field.dims;
    const int x0 = block.bx * kSurfaceBlock - 2, y0 = block.by * kSurfaceBlock - 2, z0 = block.bz * kSurfaceBlock - 2;
    const int lx0 = std::max(0, -x0), lx1 = std::min(kS, d.x - x0);
    if (lx0 >= lx1) return;
    for (int lz = std::max(0, -z0); lz < std::min(kS, d.z - z0); ++lz)
        for (int ly = std::max(0, -y0); ly < std::min(kS, d.y - y0); ++ly) {
            const float* src = &field.voxels[field.index(x0 + lx0, y0 + ly, z0 + lz)];
            std::copy(src, src + (lx1 - lx0), &out.values[(size_t(lz) * kS + ly) * kS + size_t(lx0)]);
        }
}

void BuildSurfaceBlock(const SurfaceBlockSamples& samples, const Point3i& dims, float level, SurfaceBlockMesh& out,
                       int stride) {
    const int st = stride == 2 ? 2 : 1;
    out.block = samples.block;
    out.positions.clear();
    out.normals.clear();
    out.keys.clear();
    out.triangles.clear();
    if (!samples.crosses) return;
    const TetTable& table = Table();
    const float* v = samples.values.data();
    auto at = [v](int lx, int ly, int lz) { return v[(size_t(lz) * kS + ly) * kS + lx]; };
    const int cx0 = samples.block.bx * kSurfaceBlock - 1, cy0 = samples.block.by * kSurfaceBlock - 1,
              cz0 = samples.block.bz * kSurfaceBlock - 1;
    // Cells of this block that exist: up to the cell before the padding after the last sample.
    // In cells of `st` samples; a coarse cell past the grid's last cell reads the padding.
    const int nx = (std::min(kSurfaceBlock, dims.x - cx0) + st - 1) / st,
              ny = (std::min(kSurfaceBlock, dims.y - cy0) + st - 1) / st,
              nz = (std::min(kSurfaceBlock, dims.z - cz0) + st - 1) / st;
    const uint64_t px = uint64_t(dims.x) + 2, py = uint64_t(dims.y) + 2;
    // The vertex already made on each edge leaving a corner of the block, or -1.
    std::vector<int32_t> made(size_t(kCorners) * kCorners * kCorners * 7, -1);

    auto gradient = [&](int lx, int ly, int lz, float g[3]) {
        g[0] = 0.5f * (at(lx + 1, ly, lz) - at(lx - 1, ly, lz));
        g[1] = 0.5f * (at(lx, ly + 1, lz) - at(lx, ly - 1, lz));
        g[2] = 0.5f * (at(lx, ly, lz + 1) - at(lx, ly, lz - 1));
    };
    // The vertex on the edge between two corners of the cell at corner (cx, cy, cz), local.
    auto vertex = [&](int cx, int cy, int cz, int ca, int cb) -> uint32_t {
        // Every edge of the cut runs from a corner to one with no smaller coordinate.
        if (ca > cb) std::swap(ca, cb);
        // Corner numbers in cells of `st` samples; fx, fy, fz the same corner in samples.
        const int ax = cx + CornerBit(ca, 0), ay = cy + CornerBit(ca, 1), az = cz + CornerBit(ca, 2);
        const int fx = st * ax, fy = st * ay, fz = st * az;
        const int dx = CornerBit(cb, 0) - CornerBit(ca, 0), dy = CornerBit(cb, 1) - CornerBit(ca, 1),
                  dz = CornerBit(cb, 2) - CornerBit(ca, 2);
        const int dir = dx + 2 * dy + 4 * dz - 1;
        int32_t& slot = made[((size_t(az) * kCorners + ay) * kCorners + ax) * 7 + size_t(dir)];
        if (slot >= 0) return uint32_t(slot);
        // Local sample numbers are one more than local corner numbers.
        const int sx = st * dx, sy = st * dy, sz = st * dz;
        const float va = at(fx + 1, fy + 1, fz + 1), vb = at(fx + 1 + sx, fy + 1 + sy, fz + 1 + sz);
        float t = (level - va) / (vb - va);
        // Kept off the samples themselves, so that no two edges give one point.
        t = std::isfinite(t) ? std::clamp(t, 1e-4f, 1.0f - 1e-4f) : 0.5f;
        out.positions.push_back(float(cx0 + fx) + t * float(sx));
        out.positions.push_back(float(cy0 + fy) + t * float(sy));
        out.positions.push_back(float(cz0 + fz) + t * float(sz));
        float ga[3], gb[3];
        gradient(fx + 1, fy + 1, fz + 1, ga);
        gradient(fx + 1 + sx, fy + 1 + sy, fz + 1 + sz, gb);
        float n[3];
        for (int a = 0; a < 3; ++a) n[a] = -((1 - t) * ga[a] + t * gb[a]);
        float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (!(len > 0)) {
            // A flat field: the edge points from inside to outside.
            const float s = va > level ? 1.0f : -1.0f;
            n[0] = s * float(dx), n[1] = s * float(dy), n[2] = s * float(dz);
            len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        }
        for (float c : n) out.normals.push_back(c / len);
        const uint64_t gx = uint64_t(cx0 + fx + 1), gy = uint64_t(cy0 + fy + 1), gz = uint64_t(cz0 + fz + 1);
        out.keys.push_back(((gz * py + gy) * px + gx) * 7 + uint64_t(dir));
        slot = int32_t(out.keys.size() - 1);
        return uint32_t(slot);
    };

    for (int cz = 0; cz < nz; ++cz)
        for (int cy = 0; cy < ny; ++cy)
            for (int cx = 0; cx < nx; ++cx) {
                float c[8];
                int mask = 0;
                for (int i = 0; i < 8; ++i) {
                    c[i] = at(st * (cx + CornerBit(i, 0)) + 1, st * (cy + CornerBit(i, 1)) + 1, st * (cz + CornerBit(i, 2)) + 1);
                    mask |= (c[i] > level) << i;
                }
                if (mask == 0 || mask == 255) continue;
                for (int t = 0; t < 6; ++t) {
                    const int* tet = table.tets[t];
                    const int tetMask = (mask >> tet[0] & 1) | (mask >> tet[1] & 1) << 1 | (mask >> tet[2] & 1) << 2 |
                                        (mask >> tet[3] & 1) << 3;
                    const TetCase& k = table.cases[t][tetMask];
                    for (int i = 0; i < k.count; ++i)
                        for (const auto& e : k.triangles[i].edges) out.triangles.push_back(vertex(cx, cy, cz, e[0], e[1]));
                }
            }
}

TriangleMesh JoinSurfaceBlocks(const std::vector<SurfaceBlockMesh>& blocks) {
    TriangleMesh mesh;
    size_t vertices = 0;
    for (const SurfaceBlockMesh& b : blocks) vertices += b.keys.size();
    std::unordered_map<uint64_t, uint32_t> index;
    index.reserve(vertices);
    std::vector<uint32_t> local;
    for (const SurfaceBlockMesh& b : blocks) {
        local.resize(b.keys.size());
        for (size_t i = 0; i < b.keys.size(); ++i) {
            const auto [it, added] = index.emplace(b.keys[i], uint32_t(mesh.vertexCount()));
            if (added) mesh.positions.insert(mesh.positions.end(), &b.positions[3 * i], &b.positions[3 * i] + 3);
            local[i] = it->second;
        }
        for (uint32_t t : b.triangles) mesh.triangles.push_back(local[t]);
    }
    return mesh;
}

TriangleMesh ExtractSurface(const VoxelVolume& field, float level) {
    const Point3i counts = SurfaceBlockCounts(field.dims);
    const int64_t total = int64_t(counts.x) * counts.y * counts.z;
    std::vector<SurfaceBlockMesh> blocks{size_t(total)};
#pragma omp parallel
    {
        SurfaceBlockSamples samples;
#pragma omp for schedule(dynamic, 16)
        for (int64_t b = 0; b < total; ++b) {
            SurfaceBlockIndex index;
            index.bx = int(b % counts.x);
            index.by = int(b / counts.x % counts.y);
            index.bz = int(b / (int64_t(counts.x) * counts.y));
            CopySurfaceBlock(field, index, level, samples);
            if (samples.crosses) BuildSurfaceBlock(samples, field.dims, level, blocks[size_t(b)]);
        }
    }
    return JoinSurfaceBlocks(blocks);
}

void SmoothMesh(TriangleMesh& mesh, int iterations) {
    const size_t n = mesh.vertexCount();
    if (iterations <= 0 || n == 0) return;
    // Neighbours of each vertex as one sorted list of (vertex, neighbour) pairs.
    std::vector<uint64_t> pairs;
    pairs.reserve(mesh.triangles.size() * 2);
    for (size_t t = 0; t + 2 < mesh.triangles.size(); t += 3)
        for (int e = 0; e < 3; ++e) {
            const uint64_t a = mesh.triangles[t + size_t(e)], b = mesh.triangles[t + size_t((e + 1) % 3)];
            pairs.push_back(a << 32 | b);
            pairs.push_back(b << 32 | a);
        }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::vector<size_t> start(n + 1, 0);
    for (uint64_t p : pairs) ++start[size_t(p >> 32) + 1];
    for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];

    std::vector<float> moved(mesh.positions.size());
    auto step = [&](float factor) {
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < int64_t(n); ++i) {
            const size_t v = size_t(i);
            double mean[3] = {0, 0, 0};
            const size_t count = start[v + 1] - start[v];
            for (size_t k = start[v]; k < start[v + 1]; ++k) {
                const size_t u = size_t(pairs[k] & 0xffffffffu);
                for (int a = 0; a < 3; ++a) mean[a] += mesh.positions[3 * u + size_t(a)];
            }
            for (int a = 0; a < 3; ++a) {
                const float p = mesh.positions[3 * v + size_t(a)];
                moved[3 * v + size_t(a)] = count ? p + factor * float(mean[a] / double(count) - p) : p;
            }
        }
        mesh.positions.swap(moved);
    };
    for (int i = 0; i < iterations; ++i) {
        step(0.5f);
        step(-0.53f);
    }
}

double EnclosedVolume(const TriangleMesh& mesh) {
    double sum = 0;
    const float* p = mesh.positions.data();
    for (size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
        const float* a = p + 3 * size_t(mesh.triangles[t]);
        const float* b = p + 3 * size_t(mesh.triangles[t + 1]);
        const float* c = p + 3 * size_t(mesh.triangles[t + 2]);
        sum += double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
               double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
               double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0]);
    }
    return sum / 6.0;
}

size_t OpenEdgeCount(const TriangleMesh& mesh) {
    // Each directed edge once, and its reverse once: closed, and wound the same way throughout.
    std::vector<uint64_t> edges;
    edges.reserve(mesh.triangles.size());
    for (size_t t = 0; t + 2 < mesh.triangles.size(); t += 3)
        for (int e = 0; e < 3; ++e)
            edges.push_back(uint64_t(mesh.triangles[t + size_t(e)]) << 32 | mesh.triangles[t + size_t((e + 1) % 3)]);
    std::sort(edges.begin(), edges.end());
    size_t open = 0;
    for (size_t i = 0; i < edges.size(); ++i) {
        const bool repeated = i + 1 < edges.size() && edges[i + 1] == edges[i];
        const uint64_t reverse = (edges[i] & 0xffffffffu) << 32 | edges[i] >> 32;
        if (repeated || !std::binary_search(edges.begin(), edges.end(), reverse)) ++open;
    }
    return open;
}

bool FirstSurfaceCrossing(const VoxelVolume& field, const double from[3], const double direction[3], float level,
                          double hit[3]) {
    const double n[3] = {double(field.dims.x), double(field.dims.y), double(field.dims.z)};
    const double length = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
    if (!(length > 0) || field.voxels.empty()) return false;
    double d[3];
    for (int a = 0; a < 3; ++a) d[a] = direction[a] / length;
    // The part of the ray inside the grid and its padding, [-1, n] on each axis.
    double t0 = 0, t1 = 1e300;
    for (int a = 0; a < 3; ++a) {
        if (std::abs(d[a]) < 1e-12) {
            if (from[a] < -1 || from[a] > n[a]) return false;
            continue;
        }
        double ta = (-1 - from[a]) / d[a], tb = (n[a] - from[a]) / d[a];
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    if (t0 > t1) return false;
    // Zero outside the grid, as the surface's padding reads it.
    auto sample = [&](double t) {
        const double p[3] = {from[0] + t * d[0], from[1] + t * d[1], from[2] + t * d[2]};
        double weightInside = 1;
        for (int a = 0; a < 3; ++a) {
            if (p[a] < 0) weightInside *= std::max(0.0, 1 + p[a]);
            else if (p[a] > n[a] - 1) weightInside *= std::max(0.0, n[a] - p[a]);
        }
        if (weightInside <= 0) return 0.0;
        return weightInside * double(field.sampleLinear(p[0], p[1], p[2]));
    };
    const double step = 0.25;
    double previous = sample(t0);
    if (previous > level) {
        for (int a = 0; a < 3; ++a) hit[a] = from[a] + t0 * d[a];
        return true;
    }
    for (double t = t0 + step; t <= t1 + step; t += step) {
        const double v = sample(std::min(t, t1));
        if (v > level) {
            // Between the two samples, where the line through them meets the level.
            const double f = (level - previous) / (v - previous);
            const double at = t - step + f * (std::min(t, t1) - (t - step));
            for (int a = 0; a < 3; ++a) hit[a] = from[a] + at * d[a];
            return true;
        }
        previous = v;
    }
    return false;
}
