// The readout of the voxel under the pointer: which voxel a view position falls on, where its
// centre lies in millimetres, and the texts shown for it.
#include "Document.h"
#include "Readout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

// 4 x 5 x 6 voxels of 0.5 x 2 x 3 mm at (10, -20, 30), turned 30 degrees about S: the x axis
// points along (cos 30, sin 30, 0) in LPS, y along (-sin 30, cos 30, 0), z along S.
VoxelVolume TurnedVolume() {
    VoxelVolume v(Point3i(4, 5, 6), Point3d(0.5, 2, 3));
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 4; ++x) v.at(x, y, z) = float(1000 + 100 * z + 10 * y + x);
    VolumeGeometry g;
    g.origin[0] = 10;
    g.origin[1] = -20;
    g.origin[2] = 30;
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    const double axes[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}};
    for (int a = 0; a < 3; ++a)
        for (int k = 0; k < 3; ++k) g.axes[a][k] = axes[a][k];
    g.toMetadata(v.meta);
    return v;
}

}  // namespace

TEST(Readout, KnownVoxelOfATurnedVolumeWithAnOrigin) {
    Document doc;
    ASSERT_TRUE(doc.AdoptVolume(TurnedVolume(), "turned"));
    doc.SegmentationForTest().at(3, 4, 5) = 0.375f;
    // Voxel (3, 4, 5): 10 + 1.5 cos30 - 8 sin30, -20 + 1.5 sin30 + 8 cos30, 30 + 15.
    const VoxelReadout r = ReadVoxel(doc, Point3d(3.2, 3.6, 5.0));
    ASSERT_TRUE(r.inside);
    EXPECT_EQ(r.voxel, Point3i(3, 4, 5));
    EXPECT_TRUE(r.patientCoordinates);
    EXPECT_NEAR(r.position.x, 7.299038, 1e-6);
    EXPECT_NEAR(r.position.y, -12.321797, 1e-6);
    EXPECT_NEAR(r.position.z, 45.0, 1e-9);
    EXPECT_EQ(ReadoutLines(r), (std::vector<std::string>{"Voxel 3, 4, 5", "LPS 7.30, -12.32, 45.00 mm", "Grey 1543",
                                                          "Segmentation 0.375"}));
}

TEST(Readout, PositionsAtAndBeyondTheGridsEdges) {
    Document doc;
    EXPECT_FALSE(ReadVoxel(doc, Point3d(0, 0, 0)).inside);  // nothing loaded yet
    ASSERT_TRUE(doc.AdoptVolume(TurnedVolume(), "turned"));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        Point3d p;
        bool inside;
        Point3i voxel;
    };
    const Row rows[] = {
        {"just below half rounds down", {2.49, 0, 0}, true, {2, 0, 0}},
        {"half rounds up", {2.5, 0, 0}, true, {3, 0, 0}},
        {"last voxel's far half", {3.49, 4.49, 5.49}, true, {3, 4, 5}},
        {"past the last voxel", {3.5, 0, 0}, false, {}},
        {"first voxel's near half", {-0.49, -0.49, -0.49}, true, {0, 0, 0}},
        {"before the first voxel", {0, -1.5, 0}, false, {}},
        {"not a number", {nan, 0, 0}, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VoxelReadout r = ReadVoxel(doc, row.p);
        EXPECT_EQ(r.inside, row.inside);
        if (row.inside) EXPECT_EQ(r.voxel, row.voxel);
        else EXPECT_TRUE(ReadoutLines(r).empty());
    }
}

TEST(Readout, WithoutPatientCoordinatesThePositionRunsAlongTheAxesFromVoxelZero) {
    VoxelVolume v(Point3i(4, 5, 6), Point3d(0.5, 2, 3));
    v.at(1, 2, 3) = -0.25f;
    Document doc;
    ASSERT_TRUE(doc.AdoptVolume(std::move(v), "plain"));
    EXPECT_EQ(ReadoutLines(ReadVoxel(doc, Point3d(1, 2, 3))),
              (std::vector<std::string>{"Voxel 1, 2, 3", "Position 0.50, 4.00, 9.00 mm", "Grey -0.25",
                                        "Segmentation 0.000"}));
}

// pydicom's CT_small.dcm: ImagePositionPatient (-158.135803, -179.035797, -75.699997),
// orientation (1, 0, 0, 0, 1, 0), PixelSpacing 0.661468; pydicom reads 334 at row 20,
// column 10, stored before its rescale intercept of -1024 (slope 1).
TEST(Readout, RealCtSliceAgreesWithPydicom) {
    const std::string path = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "python3-pydicom is not installed";
    Document doc;
    ASSERT_TRUE(doc.LoadVolume(path));
    const VoxelReadout r = ReadVoxel(doc, Point3d(10, 20, 0));
    ASSERT_TRUE(r.inside);
    EXPECT_EQ(r.grey, 334.0f);
    EXPECT_NEAR(r.position.x, -158.135803 + 10 * 0.661468, 1e-4);
    EXPECT_NEAR(r.position.y, -179.035797 + 20 * 0.661468, 1e-4);
    EXPECT_NEAR(r.position.z, -75.699997, 1e-4);
    EXPECT_EQ(ReadoutLines(r)[1], "LPS -151.52, -165.81, -75.70 mm");
    // The readout speaks Hounsfield units, as the window and the presets do.
    EXPECT_EQ(ReadoutLines(r)[2], "Grey -690 (stored 334)");
}
