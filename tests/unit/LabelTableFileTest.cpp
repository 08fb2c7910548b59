/*
 * Checks how a file's kind is chosen from its path, and how label tables are parsed from text,
 * read from disk and written back. The parsing tests feed strings straight to the parser, while
 * the fixture-based tests go through real files in a scratch folder made for each test. Most
 * checks on a result's rows come after an ASSERT on the call or on the size, so a failed read
 * stops the test before anything is indexed.
 */
#include "FileKind.h"
#include "LabelTableFile.h"
#include "VolumeWriters.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The atlas test reads its tables from this folder, so it passes only where those template files
// are installed.
const std::string kTemplates = "/usr/share/mricron/templates/";

struct KindCase {
    const char* path;
    FileKind kind;
};

// The end of the last path component decides, whatever its case. The longer suffix wins, so
// "Heart.Seg.Nrrd" is SlicerSeg and not Nrrd, yet "a.seg.nrrd.nii" is Nifti because only the end
// counts. A name that is nothing but a suffix ("/data/.nii") and a path ending in a slash are both
// Unknown.
TEST(FileKind, SuffixOfTheNameDecidesNotASubstringOfThePath) {
    const KindCase cases[] = {
        {"/data/scans.vtk.d/brain.nrrd", FileKind::Nrrd},
        {"/data/run.nii.old/seg.vtk", FileKind::Vtk},
        {"/data/x.nrrd/volume", FileKind::Unknown},
        {"brain.nii.bak", FileKind::Unknown},
        {"BRAIN.NII.GZ", FileKind::Nifti},
        {"Brain.Nii", FileKind::Nifti},
        {"scan.NRRD", FileKind::Nrrd},
        {"Heart.Seg.Nrrd", FileKind::SlicerSeg},
        {"a.seg.nrrd.nii", FileKind::Nifti},
        {"IM0001.DCM", FileKind::Dicom},
        {"t1.MHA", FileKind::MetaImage},
        {"t1.mhd", FileKind::MetaImage},
        {"labels.CSEG", FileKind::CarvellSeg},
        {"/data/.nii", FileKind::Unknown},
        {"seg.nrrd/", FileKind::Unknown},
        {"", FileKind::Unknown},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fileKindOf(c.path), c.kind);
    }
}

class LabelFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's folders.
        dir = fs::temp_directory_path() / ("carvell-labelfiles-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run with the same process id may have left behind if it ended before
        // TearDown.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    fs::path dir;
};

// The reader used to look for ".vtk" anywhere in the path, so a NRRD file in such a folder was
// handed to the VTK reader and refused.
TEST_F(LabelFileTest, VolumeInAFolderNamedLikeAnotherFormatLoads) {
    for (const char* folder : {"scans.vtk.d", "old.nii", "x.DCM"}) {
        SCOPED_TRACE(folder);
        fs::create_directories(dir / folder);
        VoxelVolume v(Point3i(17, 3, 2), Point3d(1, 1, 1));
        // The values cycle through 0 to 6, whole numbers that fit UINT8, so they can be compared
        // exactly after the round trip.
        for (size_t i = 0; i < v.voxels.size(); ++i) v.voxels[i] = float(i % 7);
        v.meta.setString(ORIGINAL_TYPE, "UINT8");
        const std::string file = (dir / folder / "Brain.NRRD").string();
        std::string why;
        ASSERT_TRUE(writeVolume(v, file, &why)) << why;
        VoxelVolume back;
        ASSERT_TRUE(back.load(file, &why)) << why;
        EXPECT_EQ(back.dims, v.dims);
        // Voxel 16 was set to 16 % 7 = 2.
        EXPECT_EQ(back.voxels[16], 2.0f);
    }
}

struct TableCase {
    const char* name;
    const char* text;
    bool ok;
    // Lines with value 0 are accepted in the input but yield no row, so they are not listed here.
    std::vector<std::pair<int, std::string>> rows;  // value, name
    const char* reason;                              // words of why, for failures
};

TEST(LabelTableParse, ThreeFormsAndTheirFaults) {
    const TableCase cases[] = {
        {"itk-snap", "# ITK-SnAP Label Description File\n"
                     "    0     0    0    0        0  0  0    \"Clear Label\"\n"
                     "    1   255    0    0        1  1  1    \"Left hippocampus\"\n"
                     "   12     0  128  255     0.50  0  1    \"Tumour\"\n",
         true, {{1, "Left hippocampus"}, {12, "Tumour"}}, ""},
        {"colour table with alpha and CRLF", "#No. Label Name: R G B A\r\n0 Unknown 0 0 0 0\r\n"
                                             "2 Left-Cerebral-White-Matter 245 245 245 0\r\n"
                                             "4 Left-Lateral-Ventricle 120 18 134 0\r\n",
         true, {{2, "Left-Cerebral-White-Matter"}, {4, "Left-Lateral-Ventricle"}}, ""},
        {"colour table without alpha", "7 liver 221 130 101\n", true, {{7, "liver"}}, ""},
        {"list, blanks, extra column", "1 Precentral_L 2001\r\n2 Precentral_R 2002\r\n\r\n", true,
         {{1, "Precentral_L"}, {2, "Precentral_R"}}, ""},
        {"list, tabs keep blanks in names", "0\tUnclassified\n1\tMiddle cerebellar peduncle\tx\n", true,
         {{1, "Middle cerebellar peduncle"}}, ""},
        {"empty", "# nothing\n\n", true, {}, ""},
        {"value not a number", "1 a\nx b\n", false, {}, "Line 2 "},
        {"value too large", "1 a\n65536 b\n", false, {}, "Line 2 "},
        {"negative value", "-3 a\n", false, {}, "Line 1 "},
        {"duplicate value", "1 a\n# c\n1 b\n", false, {}, "Line 3 "},
        {"missing name", "1 a\n2\n", false, {}, "Line 2 "},
        {"itk-snap colour out of range", "1 256 0 0 1 1 1 \"a\"\n", false, {}, "Line 1 "},
        {"itk-snap too few numbers", "1 255 0 0 \"a\"\n", false, {}, "Line 1 "},
        {"itk-snap unclosed quote", "1 255 0 0 1 1 1 \"a\n", false, {}, "Line 1 "},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with one row so that both outcomes show: a good parse must replace it, even with
        // nothing in the "empty" case, and a failed one must leave the size at 1.
        LabelTable table{LabelInfo{}};
        std::string why;
        ASSERT_EQ(parseLabelTable(c.text, table, &why), c.ok) << why;
        if (!c.ok) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            EXPECT_EQ(table.size(), 1u) << "a failed read changed the table";
            continue;
        }
        // Must stop the test on a mismatch, because the loop below indexes c.rows by the table's
        // size.
        ASSERT_EQ(table.size(), c.rows.size());
        for (size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(table[i].value, c.rows[i].first);
            EXPECT_EQ(table[i].name, c.rows[i].second);
        }
    }
}

TEST(LabelTableParse, ColoursAndVisibilityAreKept) {
    LabelTable t;
    // Of the three numbers after the colour 10 20 30, the middle one is the visibility; its 0
    // makes the label hidden.
    ASSERT_TRUE(parseLabelTable("3 10 20 30 1 0 1 \"a\"\n", t));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].colour, (std::array<std::uint8_t, 3>{10, 20, 30}));
    EXPECT_FALSE(t[0].visible);
    // Parses into the same table, so t[0] is now the new row. The fourth number, 255, is the alpha
    // and does not enter the colour.
    ASSERT_TRUE(parseLabelTable("3 b 40 50 60 255\n", t));
    EXPECT_EQ(t[0].colour, (std::array<std::uint8_t, 3>{40, 50, 60}));
    // A list names no colours: neighbours must still be told apart.
    ASSERT_TRUE(parseLabelTable("1 a\n2 b\n3 c\n", t));
    EXPECT_NE(t[0].colour, t[1].colour);
    EXPECT_NE(t[1].colour, t[2].colour);
}

TEST_F(LabelFileTest, ItkSnapTableWrittenReadsBackTheSame) {
    LabelTable table;
    table.push_back({1, "Left hippocampus", {255, 0, 0}, true, false});
    // 300 does not fit in a byte, and 65535 below is the largest value the parser takes, since
    // 65536 is refused above.
    table.push_back({300, "Tumour \"core\"", {0, 128, 255}, false, false});
    table.push_back({65535, "Last", {1, 2, 3}, true, false});
    const std::string file = path("labels.txt");
    std::string why;
    ASSERT_TRUE(writeLabelTable(table, file, &why)) << why;
    LabelTable back;
    ASSERT_TRUE(readLabelTable(file, back, &why)) << why;
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].value, table[i].value);
        EXPECT_EQ(back[i].colour, table[i].colour);
        EXPECT_EQ(back[i].visible, table[i].visible);
    }
    // Double quotes delimit names in the file, so those inside a name come back as single quotes.
    // That is why names are checked here and not in the loop above.
    EXPECT_EQ(back[1].name, "Tumour 'core'");
    EXPECT_EQ(back[2].name, "Last");
}

// Real atlas tables written by others: mricron's aal (value name code, CRLF) and JHU's
// (tab-separated with a 0 line that is not a label).
TEST(LabelTableParse, MricronAtlasTables) {
    LabelTable aal, jhu;
    std::string why;
    ASSERT_TRUE(readLabelTable(kTemplates + "aal.nii.txt", aal, &why)) << why;
    // With 116 rows running from value 1 to 116, a carriage return or the trailing code left in a
    // name would show in the name checks below.
    ASSERT_EQ(aal.size(), 116u);
    EXPECT_EQ(aal.front().value, 1);
    EXPECT_EQ(aal.front().name, "Precentral_L");
    EXPECT_EQ(aal.back().value, 116);
    EXPECT_EQ(aal.back().name, "Vermis_10");
    ASSERT_TRUE(readLabelTable(kTemplates + "JHU-WhiteMatter-labels-1mm.nii.txt", jhu, &why)) << why;
    ASSERT_EQ(jhu.size(), 48u);
    EXPECT_EQ(jhu.front().value, 1);
    EXPECT_EQ(jhu.front().name, "Middle_cerebellar_peduncle");
    std::set<std::array<std::uint8_t, 3>> colours;
    for (const LabelInfo& l : aal) colours.insert(l.colour);
    // This table gives no colours, so they are assigned by the reader. The set drops repeats: of
    // 116 labels at least 101 must differ, which leaves room for 15 repeats.
    EXPECT_GT(colours.size(), 100u);
}

TEST(LabelTableParse, MissingFileSaysSo) {
    LabelTable t;
    std::string why;
    EXPECT_FALSE(readLabelTable("/nonexistent/labels.txt", t, &why));
    // The message must name the path, so that the user can tell which file could not be read.
    EXPECT_NE(why.find("/nonexistent/labels.txt"), std::string::npos);
}

}  // namespace
