/*
 * Checks the kernel of the smoothing brush, which replaces segmentation voxels inside a ball by
 * the mean of their face neighbours, each weighted by how close its grey value is. Small grids
 * with results worked out by hand come first, built with Filled and Params and run through Smooth.
 * After them the fast SmoothPass is compared with SmoothPassPlain, and passes over a window of the
 * reference with passes over a whole copy. A pass reads old values from the copy and writes to the
 * segmentation, so a test carries the two along together when it makes several passes.
 */
#include "SmoothKernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace {

// Unit spacing makes a radius count voxels directly, which the distances worked out in the tests
// rely on.
VoxelVolume Filled(const Point3i& dims, float value) {
    VoxelVolume v(dims, Point3d(1, 1, 1));
    v.fill(value);
    return v;
}

// lo and hi are the grey window by which differences are normalised. The sensitivity becomes the
// exponent of the weight: 0 makes the weights equal, and 0.5 gives the fourth power.
SmoothParams Params(const Point3d& p, double radius, double sensitivity, double lo, double hi) {
    SmoothParams params;
    params.position = p;
    params.radiusSquared = radius * radius;
    params.exponent = SensitivityExponent(sensitivity, 6);
    params.intensityMin = lo;
    params.intensityMax = hi;
    return params;
}

// Takes the box from the radius already in params, so box and ball cannot disagree. The copy
// belongs to the caller because it must survive from one pass to the next. In 2-D, plane 1 is XY,
// 2 is XZ and 3 is YZ.
void Smooth(const VoxelVolume& grey, VoxelVolume& seg, VoxelVolume& copy, const SmoothParams& params,
            bool threeD = true, int plane = 1) {
    const VoxelBox box = BrushBox(params.position, std::sqrt(params.radiusSquared), grey.dims, grey.spacing, threeD, plane);
    SmoothPass(grey, seg, copy, box, params);
}

}  // namespace

// With uniform grey the weights are equal. The stray centre sees six zeros and becomes 0, while
// (5, 4, 4) has the old centre as one of its six neighbours and gets 1/6. It would get 0 if it
// read a centre that had already been overwritten.
TEST(SmoothPass, StrayVoxelVanishesAndHoleCloses) {
    VoxelVolume grey = Filled({9, 9, 9}, 0);
    VoxelVolume stray = Filled({9, 9, 9}, 0);
    stray.at(4, 4, 4) = 1;
    VoxelVolume copy = stray;
    Smooth(grey, stray, copy, Params({4, 4, 4}, 2, 0.5, 0, 1));
    EXPECT_EQ(stray.at(4, 4, 4), 0.0f);
    EXPECT_FLOAT_EQ(stray.at(5, 4, 4), 1.0f / 6);

    VoxelVolume hole = Filled({9, 9, 9}, 1);
    hole.at(4, 4, 4) = 0;
    // The dims are unchanged, so the pass would refresh the copy only inside its box. Without this
    // line, neighbours just outside the box would still be read from the first volume.
    copy = hole;
    Smooth(grey, hole, copy, Params({4, 4, 4}, 2, 0.5, 0, 1));
    EXPECT_EQ(hole.at(4, 4, 4), 1.0f);
}

// A neighbour beyond the grid drops out of both the sum and the divisor. A voxel on a face
// therefore divides by 5 and one at a corner by 3, and two segmented neighbours on a face give 2/5
// rather than 2/6.
TEST(SmoothPass, SensitivityZeroTakesThePlainMeanOfTheNeighboursInTheGrid) {
    struct Row { const char* name; Point3i voxel; std::vector<Point3i> segmented; float mean; };
    const Row rows[] = {
        {"inside, four of six", {2, 2, 2}, {{3, 2, 2}, {1, 2, 2}, {2, 3, 2}, {2, 1, 2}}, 4.0f / 6},
        {"on a face, two of five", {0, 2, 2}, {{1, 2, 2}, {0, 3, 2}}, 2.0f / 5},
        {"at a corner, one of three", {0, 0, 0}, {{0, 0, 1}}, 1.0f / 3},
        {"own value does not count", {2, 2, 2}, {{2, 2, 2}, {2, 2, 3}}, 1.0f / 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume grey = Filled({5, 5, 5}, 0);
        for (int i = 0; i < 125; ++i) grey.voxels[size_t(i)] = float(i % 7);  // ignored at sensitivity 0
        VoxelVolume seg = Filled({5, 5, 5}, 0);
        for (const Point3i& s : r.segmented) seg.at(s.x, s.y, s.z) = 1;
        VoxelVolume copy = seg;
        const Point3d p(r.voxel.x, r.voxel.y, r.voxel.z);
        // A radius of 0.5 holds only the voxel at p, since the next one is 1 away. The window 0 to
        // 6 spans the grey values set above.
        Smooth(grey, seg, copy, Params(p, 0.5, 0.0, 0, 6));
        EXPECT_FLOAT_EQ(seg.at(r.voxel.x, r.voxel.y, r.voxel.z), r.mean);
    }
}

TEST(SmoothPass, NeighboursAcrossAGreyEdgeCountLess) {
    VoxelVolume grey = Filled({5, 5, 5}, 0);
    grey.at(3, 2, 2) = 50;  // normalised 0.5 away: weight 0.5^4
    VoxelVolume seg = Filled({5, 5, 5}, 0);
    seg.at(3, 2, 2) = 1;
    VoxelVolume copy = seg;
    Smooth(grey, seg, copy, Params({2, 2, 2}, 0.5, 0.5, 0, 100));
    // The other five neighbours have weight 1 and value 0, so they add only to the divisor. The
    // result is 0.0625 / 5.0625, about 0.0123, where equal weights would give 1/6.
    EXPECT_FLOAT_EQ(seg.at(2, 2, 2), float(0.0625 / (5 + 0.0625)));
}

TEST(SmoothPass, BallIsClosedAtExactlyTheRadius) {
    VoxelVolume grey = Filled({13, 13, 13}, 0);
    VoxelVolume seg = Filled({13, 13, 13}, 0);
    // The offset (-3, 4, 0) has the squared length 9 + 16 = 25, exactly radiusSquared. A strict
    // comparison would leave this voxel at 1.
    seg.at(3, 10, 6) = 1;  // d = 5 from (6, 6, 6), off the axes (3-4-5)
    seg.at(2, 10, 6) = 1;  // d = 5.66: outside; the neighbour that gives (3, 10, 6) its 1/6
    seg.at(1, 6, 6) = 1;   // d = 5 on the axis, at the low end of the brush box
    // At distance 6 this lies outside the ball and is the one segmented neighbour of (1, 6, 6),
    // which gives that voxel its 1/6.
    seg.at(0, 6, 6) = 1;
    VoxelVolume copy = seg;
    Smooth(grey, seg, copy, Params({6, 6, 6}, 5, 0.0, 0, 1));
    EXPECT_FLOAT_EQ(seg.at(3, 10, 6), 1.0f / 6);
    EXPECT_FLOAT_EQ(seg.at(1, 6, 6), 1.0f / 6);
    EXPECT_EQ(seg.at(2, 10, 6), 1.0f);
    EXPECT_EQ(seg.at(0, 6, 6), 1.0f);
}

// When the weights sum to zero the mean would be 0 / 0, so the old value has to stay. This happens
// with no neighbours at all, or with neighbours that all weigh nothing.
TEST(SmoothPass, VoxelWithoutWeightKeepsItsValue) {
    VoxelVolume single = Filled({1, 1, 1}, 0);
    VoxelVolume seg = Filled({1, 1, 1}, 0.7f);
    VoxelVolume copy = seg;
    // The grey window is empty here as well (0 to 0), so normalising by its width must not put a
    // NaN into the result.
    Smooth(single, seg, copy, Params({0, 0, 0}, 3, 0.5, 0, 0));
    EXPECT_EQ(seg.at(0, 0, 0), 0.7f);

    // Every neighbour differs by the whole grey range: all weights are 0.
    VoxelVolume grey = Filled({3, 3, 3}, 100);
    grey.at(1, 1, 1) = 0;
    VoxelVolume seg2 = Filled({3, 3, 3}, 1);
    seg2.at(1, 1, 1) = 0.3f;
    VoxelVolume copy2 = seg2;
    Smooth(grey, seg2, copy2, Params({1, 1, 1}, 0.5, 0.5, 0, 100));
    EXPECT_EQ(seg2.at(1, 1, 1), 0.3f);
}

// The plane limits which voxels are written, not which are read. The centre still divides by six
// and finds its two segmented neighbours in the slices above and below, hence 2/6.
TEST(SmoothPass, TwoDimensionalPassChangesOneSliceButReadsItsNeighbours) {
    VoxelVolume grey = Filled({7, 7, 7}, 0);
    VoxelVolume seg = Filled({7, 7, 7}, 0);
    seg.at(3, 3, 2) = 1;
    seg.at(3, 3, 4) = 1;
    VoxelVolume copy = seg;
    Smooth(grey, seg, copy, Params({3, 3, 3}, 2, 0.0, 0, 1), false, 1);
    EXPECT_FLOAT_EQ(seg.at(3, 3, 3), 2.0f / 6);
    EXPECT_EQ(seg.at(3, 3, 2), 1.0f);  // other slices unchanged
    EXPECT_EQ(seg.at(3, 3, 4), 1.0f);
}

// The first pass takes the centre to 0 and its six neighbours to 1/6. If the second read the
// original values again, the centre would come out as 0 instead of 1/6.
TEST(SmoothPass, SecondPassStartsFromTheFirst) {
    VoxelVolume grey = Filled({7, 7, 7}, 0);
    VoxelVolume seg = Filled({7, 7, 7}, 0);
    seg.at(3, 3, 3) = 1;
    VoxelVolume copy = seg;
    const SmoothParams params = Params({3, 3, 3}, 1.5, 0.0, 0, 1);
    Smooth(grey, seg, copy, params);
    EXPECT_FLOAT_EQ(seg.at(4, 3, 3), 1.0f / 6);
    Smooth(grey, seg, copy, params);
    // The centre now averages its six neighbours of 1/6 each.
    EXPECT_FLOAT_EQ(seg.at(3, 3, 3), 1.0f / 6);
}

TEST(SmoothPass, WorkingCopyIsRetakenWhenTheSegmentationWasReplaced) {
    VoxelVolume grey = Filled({6, 6, 6}, 0);
    VoxelVolume seg = Filled({6, 6, 6}, 1);
    seg.at(0, 0, 0) = 0;
    VoxelVolume copy = Filled({3, 3, 3}, 0);  // taken before a load of another size
    // The radius 10 covers the whole grid, whose far corner is about 6.9 away. Both corners then
    // average three neighbours of 1, where the stale zeros would pull them down.
    Smooth(grey, seg, copy, Params({1, 1, 1}, 10, 0.5, 0, 1));
    EXPECT_EQ(copy.dims, seg.dims);
    EXPECT_EQ(seg.at(0, 0, 0), 1.0f);  // from the current segmentation, not the stale copy
    EXPECT_EQ(seg.at(5, 5, 5), 1.0f);

    VoxelVolume empty;  // the tool was never activated
    Smooth(grey, seg, empty, Params({1, 1, 1}, 2, 0.5, 0, 1));
    EXPECT_EQ(empty.dims, seg.dims);

    VoxelVolume other = Filled({6, 6, 5}, 0);  // a segmentation that does not fit the volume
    VoxelVolume otherCopy;
    Smooth(grey, other, otherCopy, Params({1, 1, 1}, 2, 0.5, 0, 1));
    for (float v : other.voxels) EXPECT_EQ(v, 0.0f);
}

// Sensitivity 0 is the telling case, because pow(NaN, 0) is 1: a NaN grey value would count fully
// unless it is given weight zero explicitly. The segmented neighbour then drops out and the centre
// becomes 0.
TEST(SmoothPass, GreyValuesThatAreNotNumbersWeighZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    VoxelVolume grey = Filled({5, 5, 5}, 0);
    grey.at(3, 2, 2) = nan;
    VoxelVolume seg = Filled({5, 5, 5}, 0);
    seg.at(3, 2, 2) = 1;
    seg.at(2, 2, 1) = nan;  // a corrupt neighbour counts as 0
    VoxelVolume copy = seg;
    Smooth(grey, seg, copy, Params({2, 2, 2}, 1.5, 0.0, 0, 1));
    EXPECT_EQ(seg.at(2, 2, 2), 0.0f);
    // The NaN at (2, 2, 1) is itself within the radius of 1.5, so the pass replaces it by the mean
    // of its neighbours.
    for (float v : seg.voxels) EXPECT_FALSE(std::isnan(v));
}

// Where every grey value is a whole number the fast pass must give the plain pass's bits; with
// fractional grey values its weights come from the vectorised power (within 1e-15), and two
// passes may then differ by a unit or two in the last place of a float (6e-8 near 1).
TEST(SmoothPass, SharedFaceWeightsMatchThePlainPass) {
    // Words: a 16-bit scan's smooth structures and noise, too wide for any pair table.
    enum Grey { Bytes, Fractional, NarrowWords, Words, WordsNarrowWindow, FullWords };
    // The position is in voxel indices but the radius is in the units of the spacing: radius 6 at
    // spacing 0.5 reaches 12 voxels each way.
    struct Row { const char* name; Point3i dims; Point3d spacing; Point3d position; double radius; double sensitivity; bool threeD; int plane; Grey grey; };
    const Row rows[] = {
        {"ball inside", {30, 28, 26}, {1, 1, 1}, {14.5, 13.2, 12.7}, 9, 0.5, true, 1, Bytes},
        {"bytes, big enough for the pair table of the volume's range", {60, 60, 60}, {1, 1, 1}, {29.5, 30, 30.5}, 28, 0.5, true, 1, Bytes},
        {"bytes, too small for a pair table", {50, 50, 50}, {1, 1, 1}, {24.5, 25, 25.5}, 20, 0.5, true, 1, Bytes},
        {"narrow range of a 16-bit file, pair table of the box", {40, 40, 40}, {1, 1, 1}, {20, 20, 20}, 15, 0.8, true, 1, NarrowWords},
        {"ball across the corner", {20, 20, 20}, {0.8, 1.1, 1.7}, {1.2, 18.7, 0.4}, 8, 0.7, true, 1, Fractional},
        {"fine spacing", {40, 40, 40}, {0.5, 0.5, 0.5}, {20, 20, 20}, 6, 1.0, true, 1, Bytes},
        {"2-D in the YZ view", {25, 25, 25}, {1, 1, 1}, {7, 12.3, 11.8}, 8, 0.3, false, 3, Fractional},
        {"2-D in the XY view", {25, 25, 25}, {1, 1, 1}, {12, 12.3, 0}, 8, 0.3, false, 1, Bytes},
        {"sensitivity 0", {16, 16, 16}, {1, 1, 1}, {8, 8, 8}, 5, 0.0, true, 1, Fractional},
        {"16-bit scan", {48, 44, 40}, {0.7, 0.7, 1.2}, {24.3, 21.8, 19.5}, 14, 0.5, true, 1, Words},
        {"16-bit scan, window narrower than the data", {40, 40, 36}, {1, 1, 1}, {20, 19.5, 18}, 15, 0.6, true, 1, WordsNarrowWindow},
        {"16-bit full range, steep edges", {36, 36, 36}, {1, 1, 1}, {18, 18, 18}, 14, 0.5, true, 1, FullWords},
        {"16-bit, 2-D in the XZ view", {40, 40, 40}, {0.5, 0.5, 0.5}, {20.2, 11, 19.6}, 9, 0.5, false, 2, Words},
        {"16-bit, 2-D in the YZ view", {40, 40, 40}, {1, 1, 1}, {31, 20.4, 19.6}, 16, 0.9, false, 3, Words},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Seeded anew for each row, so adding or moving a row leaves the data of the others as it
        // was.
        std::mt19937 random(11);
        VoxelVolume grey(r.dims, r.spacing);
        for (float& v : grey.voxels) {
            switch (r.grey) {
            case Bytes: v = float(random() % 256); break;
            case Fractional: v = std::uniform_real_distribution<float>(0, 10)(random); break;
            case NarrowWords: v = float(1000 + random() % 40); break;
            case Words:
            case WordsNarrowWindow: {
                // The index comes from the element's address, and x runs fastest. In the 48 by 44
                // by 40 grid, index 2161 gives x = 2161 % 48 = 1, y = 45 % 44 = 1 and z = 2161 /
                // 2112 = 1.
                const size_t i = size_t(&v - grey.voxels.data());
                const double x = double(i % size_t(r.dims.x)), y = double(i / size_t(r.dims.x) % size_t(r.dims.y)),
                             z = double(i / size_t(r.dims.x * r.dims.y));
                const double t = std::sin(x * 0.21) * std::cos(y * 0.15) + std::sin(z * 0.27);
                v = float(std::clamp(int(400 + 700 * t) + int(random() % 121) - 60, -1024, 3071));
                break;
            }
            // About half the voxels fall anywhere in the 16-bit range and the rest within 30000 to
            // 30049, so both near-equal neighbours and very distant ones occur.
            case FullWords: v = float(random() % 2 ? random() % 65536 : 30000 + random() % 50); break;
            }
        }
        grey.voxels[grey.voxels.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        VoxelVolume seg(r.dims, r.spacing);
        for (float& v : seg.voxels) v = float(random() % 3) / 2;
        const VoxelVolume before = seg;
        VoxelVolume plain = seg;
        // Each route needs its own copy, since a pass refreshes the copy from its segmentation. A
        // shared one would feed the result of one route into the other.
        VoxelVolume copyFast = seg, copyPlain = seg;
        double lo = 0, hi = r.grey == Bytes ? 255 : r.grey == Fractional ? 10 : 5000;
        if (r.grey == Words) lo = -1024, hi = 3071;
        // Grey differences above 200 exceed the whole width of this window, so the two routes must
        // also agree where the normalised difference passes 1.
        if (r.grey == WordsNarrowWindow) lo = 300, hi = 500;
        if (r.grey == FullWords) hi = 65535;
        SmoothParams params = Params(r.position, r.radius, r.sensitivity, lo, hi);
        const VoxelBox box = BrushBox(r.position, r.radius, r.dims, r.spacing, r.threeD, r.plane);
        // The second pass starts from means instead of the initial 0, 0.5 and 1, and shows whether
        // both routes carry their copies forward alike.
        for (int pass = 0; pass < 2; ++pass) {
            SmoothPass(grey, seg, copyFast, box, params);
            SmoothPassPlain(grey, plain, copyPlain, box, params);
        }
        if (r.grey == Fractional) {
            double worst = 0.0;
            for (size_t i = 0; i < seg.voxels.size(); ++i) {
                worst = std::max(worst, std::fabs(double(seg.voxels[i]) - double(plain.voxels[i])));
            }
            EXPECT_LE(worst, 1e-6);
        } else {
            EXPECT_EQ(std::memcmp(seg.voxels.data(), plain.voxels.data(), seg.voxels.size() * sizeof(float)), 0);
        }
        // Two passes that both did nothing would also match, so a minimum of changed voxels is
        // required.
        int changed = 0;
        for (size_t i = 0; i < seg.voxels.size(); ++i) changed += seg.voxels[i] != before.voxels[i];
        EXPECT_GT(changed, 50);
    }
}

// The pass over a window of the reference (what the tool hands it) reads the same neighbours as
// over the whole copy, at the grid's corners and edges and in each 2-D plane; a window that
// misses a layer of the reach is refused, leaving the segmentation as it was.
TEST(SmoothPass, AWindowOfTheReachReadsAsTheWholeCopy) {
    struct Row { const char* name; Point3d position; double radius; bool threeD; int plane; };
    const Row rows[] = {
        {"inside", {14.5, 11.2, 9.7}, 5, true, 1},
        {"at the low corner", {0.4, 0.2, 0}, 6, true, 1},
        {"at the far corner", {22.6, 18.9, 16.8}, 6, true, 1},
        {"larger than the grid", {11, 9, 8}, 40, true, 1},
        {"2-D in the XY view", {12.3, 4.1, 3}, 7, false, 1},
        {"2-D in the XZ view", {3.3, 18, 9.1}, 7, false, 2},
        {"2-D in the YZ view", {0, 9.4, 15.2}, 7, false, 3},
    };
    // Three different sizes, so that strides mixed up between the axes would show.
    const Point3i dims{23, 19, 17};
    std::mt19937 random(5);
    VoxelVolume grey(dims, Point3d(0.9, 1.1, 1.3));
    for (float& v : grey.voxels) v = float(random() % 256);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume seg(dims, grey.spacing), copy(dims, grey.spacing);
        for (float& v : seg.voxels) v = float(random() % 5) / 4;
        // The copy gets values of its own, unlike those of seg. Outside the box the two stay
        // different, so a pass that read its outer neighbours from the segmentation would give
        // another result.
        for (float& v : copy.voxels) v = float(random() % 5) / 4;
        const SmoothParams params = Params(r.position, r.radius, 0.6, 0, 255);
        const VoxelBox box = BrushBox(r.position, r.radius, dims, grey.spacing, r.threeD, r.plane);
        // The reach is the box together with the neighbours its voxels read, as far as the grid
        // has them.
        const VoxelBox reach = SmoothReach(box, dims);
        // The copy as the whole form leaves it before the pass: the box refreshed.
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x) copy.at(x, y, z) = seg.at(x, y, z);
        // Packed with x fastest, then y, then z, relative to the low corner of the reach.
        // SmoothReference holds only a pointer into this vector, so it must be complete before
        // data() is taken and must outlive the passes.
        std::vector<float> window;
        for (int z = reach.z0; z < reach.z1; ++z)
            for (int y = reach.y0; y < reach.y1; ++y)
                for (int x = reach.x0; x < reach.x1; ++x) window.push_back(copy.at(x, y, z));
        const SmoothReference reference{reach, window.data()};
        VoxelVolume whole = seg, wholePlain = seg, fast = seg, plain = seg;
        SmoothPass(grey, whole, copy, box, params);
        // The same copy can serve again: wholePlain still equals seg, so refreshing the box from
        // it changes nothing.
        SmoothPassPlain(grey, wholePlain, copy, box, params);
        SmoothPass(grey, fast, reference, box, params);
        SmoothPassPlain(grey, plain, reference, box, params);
        EXPECT_NE(whole.voxels, seg.voxels) << "the pass changed nothing";
        EXPECT_EQ(std::memcmp(fast.data(), whole.data(), seg.voxels.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(plain.data(), wholePlain.data(), seg.voxels.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(fast.data(), plain.data(), seg.voxels.size() * sizeof(float)), 0);
        if (reach.z1 - reach.z0 > 1) {
            // One slice short of the reach, here at its top (or bottom at the grid's top).
            SmoothReference shorter = reference;
            // Drops a slice that the pass needs. If the box itself ends at the grid's top, the
            // bottom slice goes instead, and values moves on by one slice of width times height so
            // that it still points at the first voxel of the smaller box.
            if (reach.z1 < dims.z || box.z1 < reach.z1) shorter.box.z1 -= 1;
            else shorter.box.z0 += 1, shorter.values += size_t(reach.x1 - reach.x0) * size_t(reach.y1 - reach.y0);
            VoxelVolume refused = seg;
            SmoothPass(grey, refused, shorter, box, params);
            // One volume serves both calls, because each has to leave it untouched.
            SmoothPassPlain(grey, refused, shorter, box, params);
            EXPECT_EQ(refused.voxels, seg.voxels);
        }
    }
}
