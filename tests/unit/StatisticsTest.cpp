#include "Document.h"
#include "Statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A 4 x 3 x 2 volume whose grey value tells the voxel (x + 10 y + 100 z, times 10), lying
// with permuted, flipped axes away from the origin; and a segmentation with three voxels
// above 0.5, one exactly at 0.5, one soft value below, and a NaN.
struct Fixture {
    VoxelVolume volume, segmentation;
    Fixture() {
        volume.allocate(4, 3, 2, 0.5, 2, 1);
        for (int z = 0; z < 2; ++z)
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 4; ++x) volume.at(x, y, z) = float(10 * (x + 10 * y + 100 * z));
        VolumeGeometry g;
        // Each row is the direction of one grid axis in patient space: x runs along P, y against S
        // and z along L. No axis maps to itself, so a mixed-up order shows in the centroid.
        const double axes[3][3] = {{0, 1, 0}, {0, 0, -1}, {1, 0, 0}};
        std::memcpy(g.axes, axes, sizeof axes);
        g.origin[0] = 10;
        g.origin[1] = 20;
        g.origin[2] = 30;
        g.toMetadata(volume.meta);
        // A stored 10 becomes 2 x 10 - 5 = 15, so raw and rescaled values cannot be confused.
        volume.meta.setDouble(RESCALE_SLOPE, 2);
        volume.meta.setDouble(RESCALE_INTERCEPT, -5);
        segmentation.allocate(4, 3, 2, 1, 1, 1);
        segmentation.at(1, 0, 0) = 1.0f;
        segmentation.at(2, 1, 0) = 0.75f;
        segmentation.at(1, 2, 1) = 0.625f;
        segmentation.at(3, 2, 1) = 0.5f;
        segmentation.at(0, 0, 0) = 0.125f;
        segmentation.at(0, 1, 1) = std::nanf("");
    }
};

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    // getline yields nothing after a final comma, so "a,b," would give two fields. The empty last
    // one is added here to keep the count equal to the number of columns.
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

}  // namespace

TEST(Statistics, FiguresOfAKnownLabelInTheVolumesGeometryAndRealWorldValues) {
    const Fixture f;
    const auto s = SegmentationStatistics::Compute(f.volume, f.segmentation);
    EXPECT_EQ(s.voxelVolume, 1.0);  // 0.5 x 2 x 1 mm, the volume's spacing, not the segmentation's
    EXPECT_EQ(s.voxels, 3);
    EXPECT_DOUBLE_EQ(s.volumeMm3, 3.0);
    EXPECT_DOUBLE_EQ(s.volumeMl, 0.003);
    EXPECT_DOUBLE_EQ(s.weightedMm3, 1.0 + 0.75 + 0.625 + 0.5 + 0.125);  // the NaN weighs nothing
    EXPECT_DOUBLE_EQ(s.weightedMl, 3.0 / 1000);
    // Grey values inside: 10, 120, 1210 stored, so 15, 235, 2415 real-world.
    ASSERT_TRUE(s.hasGrey);
    EXPECT_EQ(s.greyCount, 3);
    const double mean = (15.0 + 235.0 + 2415.0) / 3;
    EXPECT_DOUBLE_EQ(s.mean, mean);
    EXPECT_NEAR(s.standardDeviation,
                std::sqrt((std::pow(15 - mean, 2) + std::pow(235 - mean, 2) + std::pow(2415 - mean, 2)) / 3), 1e-9);
    EXPECT_EQ(s.minimum, 15);
    EXPECT_EQ(s.maximum, 2415);
    EXPECT_EQ(s.boxMin, Point3i(1, 0, 0));
    EXPECT_EQ(s.boxMax, Point3i(2, 2, 1));
    EXPECT_DOUBLE_EQ(s.centroidVoxel.x, 4.0 / 3);
    EXPECT_DOUBLE_EQ(s.centroidVoxel.y, 1.0);
    EXPECT_DOUBLE_EQ(s.centroidVoxel.z, 1.0 / 3);
    EXPECT_DOUBLE_EQ(s.centroidMm.x, 4.0 / 3 * 0.5);
    EXPECT_DOUBLE_EQ(s.centroidMm.y, 2.0);
    EXPECT_DOUBLE_EQ(s.centroidMm.z, 1.0 / 3);
    // 4/3 voxel x 0.5 mm along P, 1 voxel x 2 mm along -S, 1/3 voxel x 1 mm along L.
    ASSERT_TRUE(s.patientCoordinates);
    EXPECT_NEAR(s.centroidLps.x, 10 + 1.0 / 3, 1e-12);
    EXPECT_NEAR(s.centroidLps.y, 20 + 2.0 / 3, 1e-12);
    EXPECT_NEAR(s.centroidLps.z, 30 - 2.0, 1e-12);
}

TEST(Statistics, NegativeSlopeSwapsTheExtremesAndNanGreyValuesAreLeftOut) {
    Fixture f;
    f.volume.meta.setDouble(RESCALE_SLOPE, -1);
    f.volume.meta.setDouble(RESCALE_INTERCEPT, 0);
    f.volume.at(2, 1, 0) = std::nanf("");
    const auto s = SegmentationStatistics::Compute(f.volume, f.segmentation);
    EXPECT_EQ(s.voxels, 3);
    // The voxel whose grey is NaN still belongs to the label, so it stays in the voxel count and
    // leaves just the grey figures.
    EXPECT_EQ(s.greyCount, 2);
    // The lowest real-world value comes from the highest stored one, 1210 x -1. The mean of -10
    // and -1210 is -610, and both lie 600 from it.
    EXPECT_EQ(s.minimum, -1210);
    EXPECT_EQ(s.maximum, -10);
    EXPECT_DOUBLE_EQ(s.mean, -610);
    EXPECT_DOUBLE_EQ(s.standardDeviation, 600);
}

TEST(Statistics, StandardDeviationKeepsItsDigitsOnLargeValues) {
    // 1e6 + {0, 1, 2, 3}: a one-pass sum of squares in float would lose the spread entirely.
    VoxelVolume volume(Point3i(4, 1, 1), Point3d(1, 1, 1)), seg(Point3i(4, 1, 1), Point3d(1, 1, 1));
    volume.voxels = {1e6f, 1e6f + 1, 1e6f + 2, 1e6f + 3};
    seg.fill(1);
    const auto s = SegmentationStatistics::Compute(volume, seg);
    // The deviations are 1.5, 0.5, 0.5 and 1.5, whose squares average 1.25. Near 1e12, the size of
    // the squared values, neighbouring floats are 65536 apart.
    EXPECT_NEAR(s.standardDeviation, std::sqrt(1.25), 1e-9);
}

// A segmentation file alone says nothing of where the patient lies, even when it carries an
// origin of its own: its spacing serves, its centroid is given along its grid and never as LPS.
TEST(Statistics, WithoutAMatchingVolumeTheSegmentationsSpacingServesAndNoPatientCoordinatesAreClaimed) {
    Fixture f;
    f.segmentation.meta = f.volume.meta;
    f.segmentation.spacing = Point3d(1, 1, 3);
    const VoxelVolume other(Point3i(2, 2, 2), Point3d(1, 1, 1));
    for (const VoxelVolume* volume : {&other, static_cast<const VoxelVolume*>(nullptr)}) {
        const VoxelVolume empty;
        const auto s = SegmentationStatistics::Compute(volume ? *volume : empty, f.segmentation);
        EXPECT_FALSE(s.hasGrey);
        EXPECT_EQ(s.voxelVolume, 3.0);
        EXPECT_EQ(s.voxels, 3);
        EXPECT_FALSE(s.patientCoordinates);
        EXPECT_DOUBLE_EQ(s.centroidMm.z, 1.0 / 3 * 3);
        const std::string text = s.ToText();
        EXPECT_EQ(text.find("Grey"), std::string::npos);
        EXPECT_EQ(text.find("LPS"), std::string::npos) << text;
        EXPECT_NE(text.find("Centroid (mm from voxel 0, not patient coordinates): 1.33333 1 1\n"), std::string::npos)
            << text;
        const std::string csv = s.ToCsv();
        const auto head = split(csv.substr(0, csv.find('\n')));
        const auto row = split(csv.substr(csv.find('\n') + 1, csv.size() - csv.find('\n') - 2));
        ASSERT_EQ(row.size(), head.size());
        for (size_t i = 0; i < head.size(); ++i) {
            const bool unknown = head[i].rfind("grey_", 0) == 0 || head[i] == "centroid_l_mm" ||
                                 head[i] == "centroid_p_mm" || head[i] == "centroid_s_mm";
            EXPECT_EQ(row[i].empty(), unknown) << head[i];
        }
    }
}

TEST(Statistics, CsvHasOneFieldPerColumnAndNumbersReadBackExactly) {
    const Fixture f;
    const auto s = SegmentationStatistics::Compute(f.volume, f.segmentation);
    const std::string csv = s.ToCsv();
    const size_t newline = csv.find('\n');
    // The row is cut out below by dropping the last character, so that must be the newline.
    ASSERT_EQ(csv.back(), '\n');
    const auto head = split(csv.substr(0, newline));
    const auto row = split(csv.substr(newline + 1, csv.size() - newline - 2));
    ASSERT_EQ(head.size(), row.size());
    auto field = [&](const std::string& name) {
        for (size_t i = 0; i < head.size(); ++i)
            if (head[i] == name) return row[i];
        ADD_FAILURE() << "no column " << name;
        return std::string();
    };
    EXPECT_EQ(field("voxels"), "3");
    // Equality after reading back needs enough digits in the file to restore the same double; a
    // rounded figure would fail here.
    EXPECT_EQ(std::stod(field("grey_mean")), s.mean);
    EXPECT_EQ(std::stod(field("grey_sd")), s.standardDeviation);
    EXPECT_EQ(std::stod(field("centroid_l_mm")), s.centroidLps.x);
    EXPECT_EQ(field("bbox_max_y"), "2");

    // An empty label: no box, no centroid, no grey figures; the sizes are 0.
    VoxelVolume none = f.segmentation;
    none.fill(0);
    const std::string empty = SegmentationStatistics::Compute(f.volume, none).ToCsv();
    const auto emptyRow = split(empty.substr(empty.find('\n') + 1, empty.size() - empty.find('\n') - 2));
    ASSERT_EQ(emptyRow.size(), head.size());
    for (size_t i = 0; i < head.size(); ++i) {
        if (i == 3) {
            EXPECT_EQ(emptyRow[i], "0");
        } else if (i >= 8) {
            // From grey_mean in column 8 to the end the fields are empty, so the row ends in a
            // comma and relies on split adding the last field.
            EXPECT_EQ(emptyRow[i], "") << head[i];
        }
    }
}

TEST(Statistics, TextStartsWithTheLinesTheStatisticsMenuShows) {
    Document doc;
    Fixture f;
    ASSERT_TRUE(doc.AdoptVolume(f.volume, "fixture"));
    // The document's count takes every value not at or below 0.5; without NaN the two agree.
    f.segmentation.at(0, 1, 1) = 0;
    doc.SegmentationForTest().voxels = f.segmentation.voxels;
    const std::string text = SegmentationStatistics::Compute(doc.Volume(), doc.Segmentation()).ToText();
    EXPECT_EQ(text.rfind(doc.StatisticsText(), 0), 0u) << text << "\n---\n" << doc.StatisticsText();
    EXPECT_NE(text.find("Weighted volume: 3 mm³ (0.003 mL)\n"), std::string::npos) << text;
    // Every size with its unit, and the volume's place in the patient as LPS.
    EXPECT_EQ(text.rfind("Voxel size: 0.5 2 1 mm\nSegmented voxels: 3\nSegmented volume: 3 mm³\n", 0), 0u) << text;
    EXPECT_NE(text.find("Centroid (LPS mm): "), std::string::npos) << text;
    EXPECT_EQ(text.find("not patient coordinates"), std::string::npos) << text;
}
