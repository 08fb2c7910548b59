#include "InterpolateKernel.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace {

// A rectangle of a slice, upper bounds exclusive.
struct Rect {
    int u0 = 0, u1 = 0, v0 = 0, v1 = 0;
    bool empty() const { return u0 >= u1 || v0 >= v1; }
    int width() const { return u1 - u0; }
    int height() const { return v1 - v0; }
    size_t area() const { return empty() ? 0 : size_t(width()) * size_t(height()); }
};

Rect Hull(const Rect& a, const Rect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.u0, b.u0), std::max(a.u1, b.u1), std::min(a.v0, b.v0), std::max(a.v1, b.v1)};
}

// The rectangle moved by (shiftU, shiftV), rounded outwards, grown by `margin` on each side and
// cut to the slice.
Rect Around(const Rect& r, double shiftU, double shiftV, int margin, int nu, int nv) {
    Rect out;
    out.u0 = std::max(0, int(std::floor(r.u0 + shiftU)) - margin);
    out.u1 = std::min(nu, int(std::ceil(r.u1 + shiftU)) + margin);
    out.v0 = std::max(0, int(std::floor(r.v0 + shiftV)) - margin);
    out.v1 = std::min(nv, int(std::ceil(r.v1 + shiftV)) + margin);
    return out;
}

// One slice across `axis`: u is the lower of the other two axes, v the higher; voxel (u, v) of
// slice k lies at u * strideU + v * strideV + k * strideK.
struct SliceGeometry {
    int nu = 0, nv = 0, nk = 0;
    size_t strideU = 0, strideV = 0, strideK = 0;
    double su = 1, sv = 1;
    double unit = 1;  // the smaller spacing: distances are counted in it
    double cap = 1;   // stands in for the distance to a side that has no voxel in the slice

    size_t at(int u, int v, int k) const { return size_t(u) * strideU + size_t(v) * strideV + size_t(k) * strideK; }
};

SliceGeometry GeometryOf(const VoxelVolume& seg, int axis) {
    const size_t nx = size_t(seg.dims.x), ny = size_t(seg.dims.y);
    const double sp[3] = {seg.spacing.x, seg.spacing.y, seg.spacing.z};
    const int n[3] = {seg.dims.x, seg.dims.y, seg.dims.z};
    const size_t stride[3] = {1, nx, nx * ny};
    const int a = axis == 0 ? 1 : 0, b = axis == 2 ? 1 : 2;
    SliceGeometry g;
    g.nu = n[a];
    g.nv = n[b];
    g.nk = n[axis];
    g.strideU = stride[a];
    g.strideV = stride[b];
    g.strideK = stride[axis];
    g.su = sp[a] > 0 ? sp[a] : 1.0;
    g.sv = sp[b] > 0 ? sp[b] : 1.0;
    g.unit = std::min(g.su, g.sv);
    g.cap = std::hypot(g.nu * g.su, g.nv * g.sv) / g.unit + 2.0;
    return g;
}

bool Segmented(float v) { return v > 0.5f; }

// The keys: slices within first..last holding a voxel above 0.5.
std::vector<int> FindKeys(const VoxelVolume& seg, const SliceGeometry& g, int first, int last, bool parallel) {
    const int k0 = std::max(0, first), k1 = std::min(g.nk - 1, last);
    if (k1 < k0) return {};
    std::vector<unsigned char> key(size_t(k1 - k0 + 1), 0);
    const float* data = seg.data();
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (int k = k0; k <= k1; ++k) {
        bool any = false;
        for (int v = 0; v < g.nv && !any; ++v)
            for (int u = 0; u < g.nu; ++u)
                if (Segmented(data[g.at(u, v, k)])) {
                    any = true;
                    break;
                }
        key[size_t(k - k0)] = any;
    }
    std::vector<int> keys;
    for (int k = k0; k <= k1; ++k)
        if (key[size_t(k - k0)]) keys.push_back(k);
    return keys;
}

struct Region {
    long long area = 0, sumU = 0, sumV = 0;
    Rect bounds;
    double cu() const { return double(sumU) / double(area); }
    double cv() const { return double(sumV) / double(area); }
};

// The 8-connected regions of a key slice above 0.5, numbered in the order their first voxel
// comes in a scan (u fastest); `label` holds each voxel's region, or -1.
struct KeyRegions {
    std::vector<int> label;
    std::vector<Region> regions;
};

KeyRegions LabelRegions(const VoxelVolume& seg, const SliceGeometry& g, int k) {
    KeyRegions out;
    out.label.assign(size_t(g.nu) * size_t(g.nv), -2);  // -2: segmented, not yet reached
    const float* data = seg.data();
    for (int v = 0; v < g.nv; ++v)
        for (int u = 0; u < g.nu; ++u)
            if (!Segmented(data[g.at(u, v, k)])) out.label[size_t(v) * g.nu + u] = -1;
    std::vector<int> stack;
    for (int v = 0; v < g.nv; ++v)
        for (int u = 0; u < g.nu; ++u) {
            if (out.label[size_t(v) * g.nu + u] != -2) continue;
            const int id = int(out.regions.size());
            Region r;
            r.bounds = {u, u + 1, v, v + 1};
            out.label[size_t(v) * g.nu + u] = id;
            stack.assign(1, v * g.nu + u);
            while (!stack.empty()) {
                const int p = stack.back();
                stack.pop_back();
                const int pu = p % g.nu, pv = p / g.nu;
                ++r.area;
                r.sumU += pu;
                r.sumV += pv;
                r.bounds = Hull(r.bounds, Rect{pu, pu + 1, pv, pv + 1});
                for (int dv = -1; dv <= 1; ++dv)
                    for (int du = -1; du <= 1; ++du) {
                        const int qu = pu + du, qv = pv + dv;
                        if (qu < 0 || qv < 0 || qu >= g.nu || qv >= g.nv) continue;
                        int& l = out.label[size_t(qv) * g.nu + qu];
                        if (l != -2) continue;
                        l = id;
                        stack.push_back(qv * g.nu + qu);
                    }
            }
            out.regions.push_back(r);
        }
    return out;
}

struct UnionFind {
    std::vector<int> parent;
    explicit UnionFind(int n) : parent(size_t(n)) { std::iota(parent.begin(), parent.end(), 0); }
    int find(int i) {
        while (parent[size_t(i)] != i) i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
        return i;
    }
    void join(int a, int b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[size_t(std::max(a, b))] = std::min(a, b);
    }
};

// Voxels of region `r` of `from` that fall on region `s` of `to` when moved by (du, dv).
long long ShiftedOverlap(const KeyRegions& from, int r, const KeyRegions& to, int s, int du, int dv, const SliceGeometry& g) {
    const Rect& b = from.regions[size_t(r)].bounds;
    long long n = 0;
    for (int v = b.v0; v < b.v1; ++v)
        for (int u = b.u0; u < b.u1; ++u) {
            if (from.label[size_t(v) * g.nu + u] != r) continue;
            const int tu = u + du, tv = v + dv;
            if (tu >= 0 && tv >= 0 && tu < g.nu && tv < g.nv && to.label[size_t(tv) * g.nu + tu] == s) ++n;
        }
    return n;
}

// A set of regions of the two keys that is interpolated as one shape: `groupOf` gives each
// region's group on either side.
struct Matching {
    int groups = 0;
    std::vector<int> groupOfA, groupOfB;
};

Matching MatchRegions(const KeyRegions& A, const KeyRegions& B, const SliceGeometry& g) {
    const int na = int(A.regions.size()), nb = int(B.regions.size());
    UnionFind sets(na + nb);
    std::vector<char> pairedA(size_t(na), 0), pairedB(size_t(nb), 0);
    for (size_t p = 0; p < A.label.size(); ++p)
        if (A.label[p] >= 0 && B.label[p] >= 0) {
            sets.join(A.label[p], na + B.label[p]);
            pairedA[size_t(A.label[p])] = pairedB[size_t(B.label[p])] = 1;
        }
    // A region that overlaps nothing across the gap has moved, or it ends there.
    auto adopt = [&](const KeyRegions& from, int r, const KeyRegions& to, int fromBase, int toBase) {
        const Region& a = from.regions[size_t(r)];
        const double ra = std::sqrt(double(a.area) * g.su * g.sv / M_PI);
        int best = -1;
        long long bestOverlap = 0;
        for (int s = 0; s < int(to.regions.size()); ++s) {
            const Region& b = to.regions[size_t(s)];
            const double rb = std::sqrt(double(b.area) * g.su * g.sv / M_PI);
            const double du = b.cu() - a.cu(), dv = b.cv() - a.cv();
            if (std::hypot(du * g.su, dv * g.sv) > ra + rb) continue;
            const long long n = ShiftedOverlap(from, r, to, s, int(std::lround(du)), int(std::lround(dv)), g);
            if (n > bestOverlap) {
                bestOverlap = n;
                best = s;
            }
        }
        if (best >= 0) sets.join(fromBase + r, toBase + best);
    };
    for (int r = 0; r < na; ++r)
        if (!pairedA[size_t(r)]) adopt(A, r, B, 0, na);
    for (int r = 0; r < nb; ++r)
        if (!pairedB[size_t(r)]) adopt(B, r, A, na, 0);

    Matching m;
    std::vector<int> groupOfRoot(size_t(na + nb), -1);
    auto groupOf = [&](int node) {
        int& gr = groupOfRoot[size_t(sets.find(node))];
        if (gr < 0) gr = m.groups++;
        return gr;
    };
    for (int r = 0; r < na; ++r) m.groupOfA.push_back(groupOf(r));
    for (int r = 0; r < nb; ++r) m.groupOfB.push_back(groupOf(na + r));
    return m;
}

// Which regions of a key make up one side of a group.
using Members = std::vector<char>;

// The sides of a group: the two keys of the gap, and the regions that continue them in the key
// before the gap and the key after it, which give the cubic its tangents.
enum Side { kBefore = 0, kA = 1, kB = 2, kAfter = 3 };

// One group of one gap: what both forms need to blend it.
struct GroupPlan {
    int gap = 0;
    Members members[4];
    const KeyRegions* key[4] = {};
    bool has[4] = {};
    Rect bounds[4];
    double cu = 0, cv = 0;                // the centre of a branch end's one side
    double slopeBefore = 0, slopeAfter = 0;  // the gap's length over that of the central difference
    Rect field;                           // where the fast form holds the maps
    std::vector<float> map[4];            // over `field`, row by row
};

struct Gap {
    int key = 0;  // index of its first key in Layout::keys
    int keyA = 0, keyB = 0;
};

// What both forms share: the keys, the regions of those next to a gap, the matchings of
// neighbouring keys and the gaps.
struct Layout {
    SliceGeometry g;
    std::vector<int> keys;
    std::vector<char> labelled;       // per key
    std::vector<KeyRegions> regions;  // per key, where labelled
    std::vector<Matching> pairs;      // pairs[i]: keys i and i + 1, where both are labelled
    std::vector<Gap> gaps;
};

bool Prepare(const VoxelVolume& seg, const SliceFillParams& params, bool parallel, Layout& out) {
    if (params.axis < 0 || params.axis > 2) return false;
    if (seg.dims.x <= 0 || seg.dims.y <= 0 || seg.dims.z <= 0) return false;
    if (int64_t(seg.voxels.size()) != seg.voxelCount()) return false;
    out.g = GeometryOf(seg, params.axis);
    out.keys = FindKeys(seg, out.g, params.first, params.last, parallel);
    const int n = int(out.keys.size());
    out.labelled.assign(size_t(n), 0);
    for (int i = 0; i + 1 < n; ++i) {
        if (out.keys[size_t(i + 1)] - out.keys[size_t(i)] <= 1) continue;
        out.gaps.push_back({i, out.keys[size_t(i)], out.keys[size_t(i + 1)]});
        for (int j = std::max(0, i - 1); j <= std::min(n - 1, i + 2); ++j) out.labelled[size_t(j)] = 1;
    }
    out.regions.resize(size_t(n));
    for (int i = 0; i < n; ++i)
        if (out.labelled[size_t(i)]) out.regions[size_t(i)] = LabelRegions(seg, out.g, out.keys[size_t(i)]);
    out.pairs.resize(size_t(std::max(0, n - 1)));
    for (int i = 0; i + 1 < n; ++i)
        if (out.labelled[size_t(i)] && out.labelled[size_t(i + 1)])
            out.pairs[size_t(i)] = MatchRegions(out.regions[size_t(i)], out.regions[size_t(i + 1)], out.g);
    return true;
}

// The regions of the key on the far side of `pair` that the pair's matching groups with the
// given regions of the near side (`near` is the pair's first key when `nearIsA`).
Members Continuation(const Matching& pair, const Members& near, bool nearIsA, size_t farCount) {
    const std::vector<int>& nearGroup = nearIsA ? pair.groupOfA : pair.groupOfB;
    const std::vector<int>& farGroup = nearIsA ? pair.groupOfB : pair.groupOfA;
    std::vector<char> chosen(size_t(pair.groups), 0);
    for (size_t r = 0; r < near.size(); ++r)
        if (near[r]) chosen[size_t(nearGroup[r])] = 1;
    Members far(farCount, 0);
    for (size_t q = 0; q < farCount; ++q) far[q] = chosen[size_t(farGroup[q])];
    return far;
}

Rect BoundsOf(const KeyRegions& key, const Members& members) {
    Rect r;
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i]) r = Hull(r, key.regions[i].bounds);
    return r;
}

// How far a blend can reach past the bounds of the gap's two sides (see Blend), plus the
// rounding of the ramp: a voxel further out keeps its value.
const int kReachMargin = 6;
// The largest tangent, in voxels per gap, that the neighbouring keys may give.
const double kSteepest = 8.0;

std::vector<GroupPlan> PlanGroups(const Layout& layout) {
    std::vector<GroupPlan> plans;
    const SliceGeometry& g = layout.g;
    for (int gi = 0; gi < int(layout.gaps.size()); ++gi) {
        const Gap& gap = layout.gaps[size_t(gi)];
        const int i = gap.key;
        const Matching& m = layout.pairs[size_t(i)];
        const KeyRegions& A = layout.regions[size_t(i)];
        const KeyRegions& B = layout.regions[size_t(i + 1)];
        for (int gr = 0; gr < m.groups; ++gr) {
            GroupPlan p;
            p.gap = gi;
            p.key[kA] = &A;
            p.key[kB] = &B;
            p.members[kA].assign(A.regions.size(), 0);
            p.members[kB].assign(B.regions.size(), 0);
            for (size_t r = 0; r < A.regions.size(); ++r) p.members[kA][r] = m.groupOfA[r] == gr;
            for (size_t r = 0; r < B.regions.size(); ++r) p.members[kB][r] = m.groupOfB[r] == gr;
            const double h = gap.keyB - gap.keyA;
            if (i > 0) {
                const KeyRegions& before = layout.regions[size_t(i - 1)];
                p.key[kBefore] = &before;
                p.members[kBefore] = Continuation(layout.pairs[size_t(i - 1)], p.members[kA], false, before.regions.size());
                p.slopeBefore = h / double(gap.keyB - layout.keys[size_t(i - 1)]);
            }
            if (i + 2 < int(layout.keys.size())) {
                const KeyRegions& after = layout.regions[size_t(i + 2)];
                p.key[kAfter] = &after;
                p.members[kAfter] = Continuation(layout.pairs[size_t(i + 1)], p.members[kB], true, after.regions.size());
                p.slopeAfter = h / double(layout.keys[size_t(i + 2)] - gap.keyA);
            }
            for (int s = 0; s < 4; ++s) {
                p.bounds[s] = p.key[s] ? BoundsOf(*p.key[s], p.members[s]) : Rect{};
                p.has[s] = !p.bounds[s].empty();
            }
            // A branch end takes no tangents; it shrinks to the centre of its one side.
            if (!p.has[kA] || !p.has[kB]) {
                p.has[kBefore] = p.has[kAfter] = false;
                const KeyRegions& own = p.has[kA] ? A : B;
                const Members& members = p.members[p.has[kA] ? kA : kB];
                long long area = 0, su = 0, sv = 0;
                for (size_t r = 0; r < members.size(); ++r)
                    if (members[r]) area += own.regions[r].area, su += own.regions[r].sumU, sv += own.regions[r].sumV;
                p.cu = double(su) / double(area);
                p.cv = double(sv) / double(area);
            }
            Rect all;
            for (int s = 0; s < 4; ++s)
                if (p.has[s]) all = Hull(all, p.bounds[s]);
            // Holding every voxel of every side and a ring around them, the maps here equal
            // the whole slice's maps over the reach.
            p.field = Around(all, 0, 0, kReachMargin + 2, g.nu, g.nv);
            plans.push_back(std::move(p));
        }
    }
    return plans;
}

// The signed distance in units of g.unit: from the voxel edges, negative inside. `sq` is the
// squared physical distance to the nearest voxel of the other kind (inside for an outside voxel
// and the other way round), infinity when there is none.
float SignedDistance(bool inside, double sq, const SliceGeometry& g) {
    const double d = std::isinf(sq) ? g.cap : std::min(std::sqrt(sq) / g.unit - 0.5, g.cap);
    return float(inside ? -d : d);
}

// The squared length of n voxels of spacing s.
inline double Square(int n, double s) {
    const double d = double(n) * s;
    return d * d;
}

// How far a branch end (a group with one side only) has shrunk at fraction t of the gap: 0 at
// its own key, 1, gone, half way across.
double EndFraction(const GroupPlan& p, double t) { return p.has[kA] ? 2 * t : 2 * (1 - t); }

// The blended distance of a group at voxel (u, v) of the slice at fraction t of the gap, or
// infinity where the group has ended; value(side) reads that side's map at the voxel.
//
// Between two sides: a cubic Hermite curve through the two maps, its tangents the central
// differences of the maps of the neighbouring keys, or the straight line's where the shape has
// none there. Each neighbour's tangent is kept within kSteepest, so the blend stays above the
// smaller of the two maps less 8/27 of it twice, the largest weight a tangent takes: past
// kReachMargin voxels from both sides it cannot fill.
template <typename Value>
double Blend(const GroupPlan& p, double t, int u, int v, const SliceGeometry& g, Value value) {
    if (p.has[kA] && p.has[kB]) {
        const double p0 = value(kA), p1 = value(kB);
        if (!p.has[kBefore] && !p.has[kAfter]) return (1 - t) * p0 + t * p1;
        auto limit = [](double m) { return std::min(kSteepest, std::max(-kSteepest, m)); };
        const double m0 = p.has[kBefore] ? limit(p.slopeBefore * (p1 - value(kBefore))) : p1 - p0;
        const double m1 = p.has[kAfter] ? limit(p.slopeAfter * (value(kAfter) - p0)) : p1 - p0;
        const double t2 = t * t, t3 = t2 * t;
        return (2 * t3 - 3 * t2 + 1) * p0 + (t3 - 2 * t2 + t) * m0 + (3 * t2 - 2 * t3) * p1 + (t3 - t2) * m1;
    }
    // A branch end shrinks towards its own centre, a point.
    const double tau = EndFraction(p, t);
    if (tau >= 1) return std::numeric_limits<double>::infinity();
    const double pu = (u - p.cu) * g.su, pv = (v - p.cv) * g.sv;
    const double point = std::sqrt(pu * pu + pv * pv) / g.unit;
    return (1 - tau) * value(p.has[kA] ? kA : kB) + tau * point;
}

// Where a group's blend can fall below 0.5 at fraction t; empty when the group has ended.
Rect Reach(const GroupPlan& p, double t, const SliceGeometry& g) {
    if (p.has[kA] && p.has[kB]) return Around(Hull(p.bounds[kA], p.bounds[kB]), 0, 0, kReachMargin, g.nu, g.nv);
    if (EndFraction(p, t) >= 1) return {};
    const Rect centre{int(std::floor(p.cu)), int(std::floor(p.cu)) + 1, int(std::floor(p.cv)), int(std::floor(p.cv)) + 1};
    return Around(Hull(p.bounds[p.has[kA] ? kA : kB], centre), 0, 0, kReachMargin, g.nu, g.nv);
}

// 0.5 - d within 0 and 1, above 0.5 exactly where d < 0.
float Ramp(double d) {
    const double v = 0.5 - d;
    if (d < 0) {
        const float f = v >= 1 ? 1.0f : float(v);
        return f > 0.5f ? f : std::nextafter(0.5f, 1.0f);
    }
    return v <= 0 ? 0.0f : float(v);
}

VoxelBox SliceBox(const Rect& r, int k, int axis) {
    VoxelBox b;
    if (axis == 2) b = {r.u0, r.u1, r.v0, r.v1, k, k + 1};
    else if (axis == 1) b = {r.u0, r.u1, k, k + 1, r.v0, r.v1};
    else b = {k, k + 1, r.u0, r.u1, r.v0, r.v1};
    return b;
}

VoxelBox BoxHull(const VoxelBox& a, const VoxelBox& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::max(a.x1, b.x1), std::min(a.y0, b.y0),
            std::max(a.y1, b.y1), std::min(a.z0, b.z0), std::max(a.z1, b.z1)};
}

// Scratch of one thread for the distance maps: squared distances along rows, one column of
// them, and the lower envelope of parabolas along it.
struct DistanceScratch {
    std::vector<double> rowsIn, rowsOut;  // to the nearest voxel inside / outside, along the row
    std::vector<double> column, toIn, toOut, envelopeZ;
    std::vector<int> envelopeV;
    void reserve(size_t area, int longest) {
        rowsIn.resize(area);
        rowsOut.resize(area);
        column.resize(size_t(longest));
        toIn.resize(size_t(longest));
        toOut.resize(size_t(longest));
        envelopeZ.resize(size_t(longest) + 1);
        envelopeV.resize(size_t(longest));
    }
};

// out[q] = min over j of f[j] + ((q - j) s)^2, f[j] infinite where no voxel counts
// (Felzenszwalb and Huttenlocher's lower envelope of parabolas). Near a crossing of two
// parabolas the rounded crossing may hand q to the wrong one of the two, so each q also tries
// its envelope neighbours: the result is the smallest of the computed terms, as a direct search
// finds it.
void LowerEnvelope(const double* f, int n, double s, double* out, DistanceScratch& w) {
    int* vs = w.envelopeV.data();
    double* z = w.envelopeZ.data();
    const double inf = std::numeric_limits<double>::infinity();
    const double s2 = s * s;
    int k = -1;
    for (int q = 0; q < n; ++q) {
        if (std::isinf(f[q])) continue;
        while (k >= 0) {
            const int p = vs[k];
            const double cross = ((f[q] + s2 * double(q) * q) - (f[p] + s2 * double(p) * p)) / (2 * s2 * double(q - p));
            if (cross > z[k]) {
                vs[++k] = q;
                z[k] = cross;
                z[k + 1] = inf;
                break;
            }
            --k;
        }
        if (k < 0) {
            k = 0;
            vs[0] = q;
            z[0] = -inf;
            z[1] = inf;
        }
    }
    if (k < 0) {
        std::fill(out, out + n, inf);
        return;
    }
    int at = 0;
    for (int q = 0; q < n; ++q) {
        while (z[at + 1] < q) ++at;
        double best = f[vs[at]] + Square(q - vs[at], s);
        if (at > 0) best = std::min(best, f[vs[at - 1]] + Square(q - vs[at - 1], s));
        if (at < k) best = std::min(best, f[vs[at + 1]] + Square(q - vs[at + 1], s));
        out[q] = best;
    }
}

bool InGroup(const KeyRegions& key, const Members& members, int u, int v, const SliceGeometry& g) {
    const int l = key.label[size_t(v) * g.nu + u];
    return l >= 0 && members[size_t(l)];
}

// The signed distance map of one side of a group over `r` (the fast form): along rows by the
// nearest voxel, then along columns by the lower envelope.
void DistanceMap(const KeyRegions& key, const Members& members, const Rect& r,
                 const SliceGeometry& g, float* out, DistanceScratch& w) {
    const int width = r.width(), height = r.height();
    const double inf = std::numeric_limits<double>::infinity();
    for (int v = r.v0; v < r.v1; ++v) {
        double* rowIn = &w.rowsIn[size_t(v - r.v0) * width];
        double* rowOut = &w.rowsOut[size_t(v - r.v0) * width];
        int lastIn = INT_MIN, lastOut = INT_MIN;
        for (int u = r.u0; u < r.u1; ++u) {
            if (InGroup(key, members, u, v, g)) lastIn = u;
            else lastOut = u;
            rowIn[u - r.u0] = lastIn == INT_MIN ? inf : Square(u - lastIn, g.su);
            rowOut[u - r.u0] = lastOut == INT_MIN ? inf : Square(u - lastOut, g.su);
        }
        lastIn = lastOut = INT_MAX;
        for (int u = r.u1 - 1; u >= r.u0; --u) {
            if (InGroup(key, members, u, v, g)) lastIn = u;
            else lastOut = u;
            if (lastIn != INT_MAX) rowIn[u - r.u0] = std::min(rowIn[u - r.u0], Square(lastIn - u, g.su));
            if (lastOut != INT_MAX) rowOut[u - r.u0] = std::min(rowOut[u - r.u0], Square(lastOut - u, g.su));
        }
    }
    for (int u = 0; u < width; ++u) {
        for (int v = 0; v < height; ++v) w.column[size_t(v)] = w.rowsIn[size_t(v) * width + u];
        LowerEnvelope(w.column.data(), height, g.sv, w.toIn.data(), w);
        for (int v = 0; v < height; ++v) w.column[size_t(v)] = w.rowsOut[size_t(v) * width + u];
        LowerEnvelope(w.column.data(), height, g.sv, w.toOut.data(), w);
        for (int v = 0; v < height; ++v) {
            const bool inside = InGroup(key, members, r.u0 + u, r.v0 + v, g);
            out[size_t(v) * width + u] = SignedDistance(inside, inside ? w.toOut[size_t(v)] : w.toIn[size_t(v)], g);
        }
    }
}

// The same map over the whole slice by direct search (the plain form): the nearest voxel of
// the other kind is always one that has a face neighbour of its own kind's opposite, an edge
// voxel, so only those are searched.
void DistanceMapPlain(const KeyRegions& key, const Members& members, const SliceGeometry& g,
                      std::vector<float>& out) {
    std::vector<int> edgeIn, edgeOut;  // u + nu * v of edge voxels inside and outside
    for (int v = 0; v < g.nv; ++v)
        for (int u = 0; u < g.nu; ++u) {
            const bool inside = InGroup(key, members, u, v, g);
            bool edge = false;
            const int du[4] = {1, -1, 0, 0}, dv[4] = {0, 0, 1, -1};
            for (int n = 0; n < 4; ++n) {
                const int qu = u + du[n], qv = v + dv[n];
                if (qu >= 0 && qv >= 0 && qu < g.nu && qv < g.nv && InGroup(key, members, qu, qv, g) != inside) edge = true;
            }
            if (edge) (inside ? edgeIn : edgeOut).push_back(u + g.nu * v);
        }
    out.assign(size_t(g.nu) * size_t(g.nv), 0.0f);
    for (int v = 0; v < g.nv; ++v)
        for (int u = 0; u < g.nu; ++u) {
            const bool inside = InGroup(key, members, u, v, g);
            double best = std::numeric_limits<double>::infinity();
            for (int e : inside ? edgeOut : edgeIn)
                best = std::min(best, Square(u - e % g.nu, g.su) + Square(v - e / g.nu, g.sv));
            out[size_t(v) * g.nu + u] = SignedDistance(inside, best, g);
        }
}

}  // namespace

SliceFill FillBetweenSlices(const VoxelVolume& segmentation, const SliceFillParams& params) {
    SliceFill fill;
    fill.axis = params.axis;
    Layout layout;
    if (!Prepare(segmentation, params, true, layout)) return fill;
    fill.keys = layout.keys;
    const SliceGeometry& g = layout.g;
    std::vector<GroupPlan> plans = PlanGroups(layout);

    // Every buffer is made before the parallel loops, which then only write into their own.
    size_t largest = 0;
    int longest = 1;
    for (GroupPlan& p : plans) {
        for (int s = 0; s < 4; ++s)
            if (p.has[s]) p.map[s].resize(p.field.area());
        largest = std::max(largest, p.field.area());
        longest = std::max({longest, p.field.width(), p.field.height()});
    }
    std::vector<DistanceScratch> scratch(static_cast<size_t>(omp_get_max_threads()));
    for (DistanceScratch& w : scratch) w.reserve(largest, longest);
    const int maps = int(plans.size()) * 4;
#pragma omp parallel for schedule(dynamic, 1)
    for (int m = 0; m < maps; ++m) {
        GroupPlan& p = plans[size_t(m / 4)];
        const int s = m % 4;
        if (p.has[s]) DistanceMap(*p.key[s], p.members[s], p.field, g, p.map[s].data(), scratch[size_t(omp_get_thread_num())]);
    }

    // The slices of every gap, each with the rectangle its groups can reach.
    std::vector<size_t> firstPlan(layout.gaps.size() + 1, plans.size());
    for (size_t i = plans.size(); i-- > 0;) firstPlan[size_t(plans[i].gap)] = i;
    for (size_t i = layout.gaps.size(); i-- > 0;) firstPlan[i] = std::min(firstPlan[i], firstPlan[i + 1]);
    struct Job { int gap, k; double t; Rect rect; };
    std::vector<Job> jobs;
    for (int gi = 0; gi < int(layout.gaps.size()); ++gi) {
        const Gap& gap = layout.gaps[size_t(gi)];
        for (int k = gap.keyA + 1; k < gap.keyB; ++k) {
            const double t = double(k - gap.keyA) / double(gap.keyB - gap.keyA);
            Rect rect;
            for (size_t i = firstPlan[size_t(gi)]; i < firstPlan[size_t(gi) + 1]; ++i) rect = Hull(rect, Reach(plans[i], t, g));
            if (!rect.empty()) jobs.push_back({gi, k, t, rect});
        }
    }
    fill.slices.resize(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
        fill.slices[j].index = jobs[j].k;
        fill.slices[j].box = SliceBox(jobs[j].rect, jobs[j].k, params.axis);
        fill.slices[j].values.resize(jobs[j].rect.area());
        fill.box = BoxHull(fill.box, fill.slices[j].box);
    }
    const float* data = segmentation.data();
#pragma omp parallel for schedule(dynamic, 1)
    for (int j = 0; j < int(jobs.size()); ++j) {
        const Job& job = jobs[size_t(j)];
        float* values = fill.slices[size_t(j)].values.data();
        const int width = job.rect.width();
        for (int v = job.rect.v0; v < job.rect.v1; ++v)
            for (int u = job.rect.u0; u < job.rect.u1; ++u)
                values[size_t(v - job.rect.v0) * width + (u - job.rect.u0)] = data[g.at(u, v, job.k)];
        for (size_t i = firstPlan[size_t(job.gap)]; i < firstPlan[size_t(job.gap) + 1]; ++i) {
            const GroupPlan& p = plans[i];
            const Rect reach = Reach(p, job.t, g);
            const int fieldWidth = p.field.width();
            for (int v = reach.v0; v < reach.v1; ++v)
                for (int u = reach.u0; u < reach.u1; ++u) {
                    const size_t at = size_t(v - p.field.v0) * fieldWidth + (u - p.field.u0);
                    auto value = [&](int side) { return double(p.map[side][at]); };
                    float& out = values[size_t(v - job.rect.v0) * width + (u - job.rect.u0)];
                    out = std::max(out, Ramp(Blend(p, job.t, u, v, g, value)));
                }
        }
    }
    return fill;
}

SliceFill FillBetweenSlicesPlain(const VoxelVolume& segmentation, const SliceFillParams& params) {
    SliceFill fill;
    fill.axis = params.axis;
    Layout layout;
    if (!Prepare(segmentation, params, false, layout)) return fill;
    fill.keys = layout.keys;
    const SliceGeometry& g = layout.g;
    const std::vector<GroupPlan> plans = PlanGroups(layout);
    const Rect whole{0, g.nu, 0, g.nv};
    std::vector<float> maps[4];
    for (int gi = 0; gi < int(layout.gaps.size()); ++gi) {
        const Gap& gap = layout.gaps[size_t(gi)];
        const size_t slices = size_t(gap.keyB - gap.keyA - 1);
        std::vector<std::vector<double>> blended(slices, std::vector<double>(whole.area(), std::numeric_limits<double>::infinity()));
        for (const GroupPlan& p : plans) {
            if (p.gap != gi) continue;
            for (int s = 0; s < 4; ++s)
                if (p.has[s]) DistanceMapPlain(*p.key[s], p.members[s], g, maps[s]);
            for (size_t i = 0; i < slices; ++i) {
                const double t = double(i + 1) / double(gap.keyB - gap.keyA);
                for (int v = 0; v < g.nv; ++v)
                    for (int u = 0; u < g.nu; ++u) {
                        const size_t at = size_t(v) * g.nu + u;
                        auto value = [&](int side) { return double(maps[side][at]); };
                        blended[i][at] = std::min(blended[i][at], Blend(p, t, u, v, g, value));
                    }
            }
        }
        for (size_t i = 0; i < slices; ++i) {
            FilledSlice s;
            s.index = gap.keyA + 1 + int(i);
            s.box = SliceBox(whole, s.index, params.axis);
            s.values.resize(whole.area());
            for (int v = 0; v < g.nv; ++v)
                for (int u = 0; u < g.nu; ++u) {
                    const float old = segmentation.data()[g.at(u, v, s.index)];
                    s.values[size_t(v) * g.nu + u] = std::max(old, Ramp(blended[i][size_t(v) * g.nu + u]));
                }
            fill.box = BoxHull(fill.box, s.box);
            fill.slices.push_back(std::move(s));
        }
    }
    return fill;
}

VoxelBox ApplySliceFill(const SliceFill& fill, VoxelVolume& segmentation) {
    for (const FilledSlice& s : fill.slices) {
        const VoxelBox& b = s.box;
        size_t i = 0;
        for (int z = b.z0; z < b.z1; ++z)
            for (int y = b.y0; y < b.y1; ++y)
                for (int x = b.x0; x < b.x1; ++x) segmentation.at(x, y, z) = s.values[i++];
    }
    return fill.box;
}
