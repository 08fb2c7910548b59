// A copy-on-write snapshot of the dense label against a whole copy taken at the same moment:
// after random edits of every kind the document can make (strokes, clears, undo and redo,
// another label made active, a replaced table, a new volume), reading the snapshot gives the
// copy back bit for bit, on a grid of several 16³ blocks with partial blocks at its far edges.

#include "DenseSnapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int NX = 37, NY = 29, NZ = 21;

void Load(Document& doc, int nx = NX, int ny = NY, int nz = NZ) {
    VoxelVolume v;
    v.allocate(nx, ny, nz, 1.0, 1.0, 1.0);
    for (size_t i = 0; i < v.voxels.size(); ++i) v.voxels[i] = float(i % 97);
    ASSERT_TRUE(doc.AdoptVolume(std::move(v), "grid"));
}

std::vector<float> Whole(const DenseSnapshot& s) {
    const Point3i d = s.Dims();
    std::vector<float> out(size_t(d.x) * d.y * d.z, -1.0f);
    s.Read({0, d.x, 0, d.y, 0, d.z}, out.data());
    return out;
}

std::vector<float> Live(const Document& doc) {
    const VoxelBuffer& v = doc.Segmentation().voxels;
    return std::vector<float>(v.begin(), v.end());
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

VoxelBox RandomBox(std::mt19937& rng) {
    auto span = [&](int n, int& a, int& b) {
        a = int(rng() % unsigned(n));
        b = std::min(n, a + 1 + int(rng() % 20u));
    };
    VoxelBox b;
    span(NX, b.x0, b.x1);
    span(NY, b.y0, b.y1);
    span(NZ, b.z0, b.z1);
    return b;
}

void Stroke(Document& doc, std::mt19937& rng) {
    const VoxelBox box = RandomBox(rng);
    const float value = float(rng() % 1000) / 1000.0f;
    doc.BeginEdit("stroke");
    doc.WriteActive(box, [&](VoxelVolume& values) {
        for (int z = box.z0; z < box.z1; ++z)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x) values.at(x, y, z) = value;
        return box;
    });
    doc.EndEdit();
}

}  // namespace

TEST(DenseSnapshot, ReadsAsAWholeCopyTakenAtTheSameMomentAfterRandomEdits) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Document doc;
        Load(doc);
        for (int i = 0; i < 5; ++i) Stroke(doc, rng);
        DenseSnapshot snapshot(doc);
        std::vector<float> copy = Live(doc);
        for (int step = 0; step < 60; ++step) {
            switch (rng() % 9) {
                case 0: case 1: case 2: Stroke(doc, rng); break;
                case 3: doc.Undo(); break;
                case 4: doc.Redo(); break;
                case 5: {
                    // Another label made active moves every value of the dense field.
                    const auto& rows = doc.LabelRows();
                    if (rows.size() < 3 && rng() % 2) doc.NewLabel();
                    else doc.SetActiveLabel(rows[rng() % rows.size()].id);
                    break;
                }
                case 6:
                    if (rng() % 4 == 0) doc.ClearSegmentation();
                    else Stroke(doc, rng);
                    break;
                case 7:
                    if (rng() % 3 == 0) {
                        LabelLayers layers = doc.Labels();
                        std::reverse(layers.table.begin(), layers.table.end());
                        std::reverse(layers.layers.begin(), layers.layers.end());
                        ASSERT_TRUE(doc.ReplaceLabels(std::move(layers)));
                    }
                    break;
                default:
                    // Taken again: from now on it is the values as they are now.
                    snapshot.Retake();
                    copy = Live(doc);
                    ASSERT_EQ(snapshot.CopiedBlocks(), 0u);
                    break;
            }
            ASSERT_TRUE(SameBits(Whole(snapshot), copy)) << "after step " << step;
        }
    }
}

TEST(DenseSnapshot, CopiesOnlyTheBlocksWrittenAndRefreshesABox) {
    Document doc;
    Load(doc);
    DenseSnapshot snapshot(doc);
    const std::vector<float> before = Live(doc);
    // One voxel in the middle block, and a box across a block's corner (eight blocks).
    doc.BeginEdit("dab");
    doc.WriteActive({20, 21, 20, 21, 10, 11}, [](VoxelVolume& v) {
        v.at(20, 20, 10) = 1.0f;
        return VoxelBox{20, 21, 20, 21, 10, 11};
    });
    doc.WriteActive({15, 17, 15, 17, 15, 17}, [](VoxelVolume& v) {
        for (int z = 15; z < 17; ++z)
            for (int y = 15; y < 17; ++y)
                for (int x = 15; x < 17; ++x) v.at(x, y, z) = 0.5f;
        return VoxelBox{15, 17, 15, 17, 15, 17};
    });
    doc.EndEdit();
    EXPECT_EQ(snapshot.CopiedBlocks(), 8u);
    // They held zeros only: each is kept as one value.
    EXPECT_EQ(snapshot.Bytes(), 8 * sizeof(float));
    EXPECT_EQ(snapshot.ValueAt(20, 20, 10), 0.0f);
    EXPECT_TRUE(SameBits(Whole(snapshot), before));

    // A refresh of a box: inside it the document's values, outside the old ones.
    snapshot.Refresh({15, 16, 15, 16, 15, 16});
    EXPECT_EQ(snapshot.ValueAt(15, 15, 15), 0.5f);
    EXPECT_EQ(snapshot.ValueAt(16, 16, 16), 0.0f);
    EXPECT_EQ(snapshot.ValueAt(14, 15, 15), 0.0f);
    EXPECT_EQ(snapshot.Bytes(), (7 + 16 * 16 * 16) * sizeof(float));
    // A refresh covering a whole block drops its copy.
    snapshot.Refresh({16, 32, 16, 32, 0, 16});
    EXPECT_EQ(snapshot.CopiedBlocks(), 7u);
    EXPECT_EQ(snapshot.Bytes(), (6 + 16 * 16 * 16) * sizeof(float));
    EXPECT_EQ(snapshot.ValueAt(20, 20, 10), 1.0f);

    // A new volume of another grid: the snapshot follows it, empty.
    Load(doc, 40, 20, 18);
    EXPECT_EQ(snapshot.Dims(), Point3i(40, 20, 18));
    EXPECT_EQ(snapshot.CopiedBlocks(), 0u);
    EXPECT_TRUE(SameBits(Whole(snapshot), Live(doc)));
}
