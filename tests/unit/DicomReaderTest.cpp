#include "ReferenceVolume.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sys/wait.h>

namespace {

using reference::ScratchDir;

const std::string kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

bool noChildLeft() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

TEST(DicomReader, FilesThatAreNoImagesFail) {
    ScratchDir dir("carvell-dcm");
    VoxelVolume v;
    EXPECT_FALSE(v.load((dir.path / "missing.dcm").string()));
    EXPECT_FALSE(v.load(dir.write("empty.dcm", "")));
    EXPECT_FALSE(v.load(dir.write("text.dcm", "this is not a DICOM file\n")));
    EXPECT_FALSE(v.load(dir.write("preamble.dcm", std::string(128, '\0') + "DICM" + std::string(16, '\xff'))));
    EXPECT_TRUE(noChildLeft());  // every decoding process has been waited for
}

// Real files from pydicom, compared voxel by voxel with what pydicom reads (stored values).
TEST(DicomReader, RealFilesMatchPydicom) {
    if (!std::filesystem::exists(kSamples + "CT_small.dcm")) GTEST_SKIP() << "python3-pydicom is not installed";
    enum Expect { Compare, DimsOnly, Fails };
    struct Row {
        const char* file;
        Expect expect;
        const char* reference = nullptr;  // the file pydicom reads for the comparison, when not the same one
        Point3i dims{};
        double zSpacing = 0;
        const char* type = "";
    };
    const Row rows[] = {
        {"CT_small.dcm", Compare, nullptr, {128, 128, 1}, 1, "INT16"},
        {"MR_small.dcm", Compare, nullptr, {64, 64, 1}, 1, "INT16"},
        {"MR_small_implicit.dcm", Compare, nullptr, {64, 64, 1}, 1, "INT16"},
        {"MR_small_bigendian.dcm", Compare, nullptr, {64, 64, 1}, 1, "INT16"},
        {"MR_small_expb.dcm", Compare, nullptr, {64, 64, 1}, 1, "INT16"},
        {"MR_small_padded.dcm", Compare, nullptr, {64, 64, 1}, 1, "INT16"},
        {"MR_small_RLE.dcm", Compare, nullptr, {64, 64, 1}, 1, "INT16"},
        // Lossless JPEG 2000 and JPEG-LS, which pydicom cannot decode here: the original's pixels.
        {"MR_small_jp2klossless.dcm", Compare, "MR_small.dcm", {64, 64, 1}, 1, "INT16"},
        {"MR_small_jpeg_ls_lossless.dcm", Compare, "MR_small.dcm", {64, 64, 1}, 1, "INT16"},
        {"image_dfl.dcm", Compare, nullptr, {512, 512, 1}, 1, "UINT8"},  // deflated transfer syntax
        // Multi-frame RT Dose: one slice per frame, the frames 5 mm apart.
        {"rtdose.dcm", Compare, nullptr, {10, 10, 15}, 5, "UINT32"},
        // Explicit VR Big Endian with 32-bit pixels, which GDCM reads as two swapped 16-bit words.
        {"rtdose_expb.dcm", Compare, nullptr, {10, 10, 15}, 5, "UINT32"},
        {"rtdose_rle.dcm", Compare, nullptr, {10, 10, 15}, 5, "UINT32"},
        // A Frame Increment Pointer without a Number of Frames, on which GDCM's image reader aborts.
        {"rtdose_1frame.dcm", Compare, nullptr, {10, 10, 1}, 5, "UINT32"},
        {"rtdose_expb_1frame.dcm", Compare, nullptr, {10, 10, 1}, 5, "UINT32"},
        {"rtdose_rle_1frame.dcm", Compare, nullptr, {10, 10, 1}, 5, "UINT32"},
        // Decoded by GDCM only: lossy or JPEG 2000 codecs pydicom lacks here.
        {"693_J2KI.dcm", DimsOnly, nullptr, {512, 512, 1}, 1, "INT16"},
        {"J2K_pixelrep_mismatch.dcm", DimsOnly, nullptr, {512, 512, 1}, 1, "INT16"},  // values: below
        {"JPEG2000.dcm", DimsOnly, nullptr, {256, 1024, 1}, 1, "INT16"},
        {"JPGExtended.dcm", DimsOnly, nullptr, {256, 1024, 1}, 1, "UINT16"},
        // One bit per pixel (a segmentation), unpacked to 0 and 1.
        {"liver_1frame.dcm", Compare, nullptr, {512, 512, 1}, 1, "UINT8"},
        {"liver_expb_1frame.dcm", Compare, nullptr, {512, 512, 1}, 1, "UINT8"},
        // Colour.
        {"SC_rgb_rle.dcm", Fails},
        {"SC_rgb_small_odd.dcm", Fails},
        {"SC_rgb_jpeg_dcmtk.dcm", Fails},
        {"SC_ybr_full_422_uncompressed.dcm", Fails},
        {"ExplVR_BigEnd.dcm", Fails},
        {"GDCMJ2K_TextGBR.dcm", Fails},
        {"MR_truncated.dcm", Fails},
        {"badVR.dcm", Fails},  // a Number of Frames of "1A"
        // No image at all, or nothing GDCM can decode.
        {"rtplan.dcm", Fails},
        {"rtstruct.dcm", Fails},
        {"waveform_ecg.dcm", Fails},
        {"test-SR.dcm", Fails},
        {"no_meta.dcm", Fails},
        {"JPEG2000-embedded-sequence-delimiter.dcm", Fails},
    };
    ScratchDir dir("carvell-dcm");
    std::vector<std::string> toRead;
    for (const Row& r : rows)
        if (r.expect == Compare) toRead.push_back(kSamples + (r.reference ? r.reference : r.file));
    const auto tool = reference::runTool("dicom", dir.path.string(), toRead);
    if (tool == reference::ToolResult::Missing) GTEST_SKIP() << "pydicom is not available to /usr/bin/python3";
    ASSERT_EQ(tool, reference::ToolResult::Ok);

    int tested = 0;
    for (const Row& r : rows) {
        const std::string path = kSamples + r.file;
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(r.file);
        ++tested;
        VoxelVolume v;
        ASSERT_EQ(v.load(path), r.expect != Fails);
        if (r.expect == Fails) continue;
        EXPECT_EQ(v.getDims(), r.dims);
        EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), r.type);
        EXPECT_DOUBLE_EQ(v.getSpacing().z, r.zSpacing);
        if (r.expect == Compare) {
            const auto expected = reference::load(dir.path.string(), r.reference ? r.reference : r.file);
            ASSERT_TRUE(expected.readable) << expected.reason;
            EXPECT_EQ(v.getDims(), expected.dims);
            // Pixel Spacing is rows then columns. The reference sees only a top-level one; the
            // segmentations keep theirs in functional groups, which GDCM reads.
            if (!std::isnan(expected.spacing[0])) {
                EXPECT_NEAR(v.getSpacing().x, expected.spacing[0], 1e-9);
                EXPECT_NEAR(v.getSpacing().y, expected.spacing[1], 1e-9);
            }
            EXPECT_TRUE(reference::sameVoxels(v.voxels, expected.voxels));
        }
    }
    EXPECT_GT(tested, 20);
    EXPECT_TRUE(noChildLeft());
}

// Pixel data cut short fail with what is there and what the image needs, at any cut: pydicom's
// own truncated file, and real files cut inside their pixel data (the offsets are where their
// Pixel Data values start).
TEST(DicomReader, TruncatedPixelDataFailWithTheBytesThereAndNeeded) {
    if (!std::filesystem::exists(kSamples + "MR_truncated.dcm")) GTEST_SKIP() << "python3-pydicom is not installed";
    ScratchDir dir("carvell-dcm");
    struct Row {
        const char* source;
        size_t valueOffset;
        size_t kept;  // pixel bytes left in the file
        const char* why;
    };
    const Row rows[] = {
        {"MR_small.dcm", 1500, 0, "The file ends after 0 of 8192 bytes of voxel data."},
        {"MR_small.dcm", 1500, 1, "The file ends after 1 of 8192 bytes of voxel data."},
        {"MR_small.dcm", 1500, 4096, "The file ends after 4096 of 8192 bytes of voxel data."},
        {"MR_small.dcm", 1500, 8191, "The file ends after 8191 of 8192 bytes of voxel data."},
        {"MR_small_expb.dcm", 1516, 100, "The file ends after 100 of 8192 bytes of voxel data."},
        {"MR_small_implicit.dcm", 9702 - 8192, 5000, "The file ends after 5000 of 8192 bytes of voxel data."},
        // Fifteen frames of 400 bytes: cut inside the tenth.
        {"rtdose.dcm", 7568 - 6000, 3700, "The file ends after 3700 of 6000 bytes of voxel data."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.source) + " cut after " + std::to_string(r.kept));
        std::ifstream in(kSamples + r.source, std::ios::binary);
        const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(whole.size(), r.valueOffset + r.kept);
        const std::string path = dir.write("cut.dcm", whole.substr(0, r.valueOffset + r.kept));
        VoxelVolume v;
        std::string why;
        EXPECT_FALSE(v.readDicom(path, &why));
        EXPECT_EQ(why, r.why);
        EXPECT_TRUE(v.voxels.empty());
    }
    VoxelVolume v;
    std::string why;
    EXPECT_FALSE(v.readDicom(kSamples + "MR_truncated.dcm", &why));
    EXPECT_EQ(why, "The file ends after 8130 of 8192 bytes of voxel data.");
    // The same file whole still reads: the check counts from where the pixels start.
    EXPECT_TRUE(v.readDicom(kSamples + "MR_small.dcm", &why));
    EXPECT_TRUE(noChildLeft());
}

// RT Dose in every encoding pydicom ships, at voxels whose values pydicom reads (x = column,
// y = row, z = frame): big-endian 32-bit pixels and the single-frame files GDCM aborts on.
TEST(DicomReader, RtDoseValuesAreThoseOfPydicom) {
    if (!std::filesystem::exists(kSamples + "rtdose.dcm")) GTEST_SKIP() << "python3-pydicom is not installed";
    struct Spot {
        int x, y, z;
        float value;
    };
    const Spot multi[] = {{0, 0, 0, 1249000}, {9, 0, 0, 1253000}, {3, 7, 0, 887000}, {5, 5, 14, 982000}, {0, 9, 8, 802000}};
    const Spot single[] = {{0, 0, 0, 1249000}, {9, 0, 0, 1253000}, {3, 7, 0, 887000}, {5, 5, 0, 978000}, {0, 9, 0, 795000}};
    for (const char* name : {"rtdose.dcm", "rtdose_expb.dcm", "rtdose_rle.dcm", "rtdose_1frame.dcm",
                             "rtdose_expb_1frame.dcm", "rtdose_rle_1frame.dcm"}) {
        SCOPED_TRACE(name);
        const bool one = std::string(name).find("1frame") != std::string::npos;
        VoxelVolume v;
        std::string why;
        ASSERT_TRUE(v.readDicom(kSamples + name, &why)) << why;
        ASSERT_EQ(v.getDims(), Point3i(10, 10, one ? 1 : 15));
        for (const Spot& s : one ? single : multi) EXPECT_EQ(v.voxels[size_t(s.x + 10 * s.y + 100 * s.z)], s.value);
        // Every dose of the files lies between 795000 and 1254000.
        const auto [low, high] = std::minmax_element(v.voxels.begin(), v.voxels.end());
        EXPECT_EQ(*low, 795000.0f);
        EXPECT_EQ(*high, 1254000.0f);
    }
    EXPECT_TRUE(noChildLeft());
}

TEST(DicomReader, DamagedFilesFailWithoutKillingTheProgram) {
    ScratchDir dir("carvell-dcm");
    const auto tool = reference::runTool("crafted-dicom", dir.path.string(), {});
    if (tool == reference::ToolResult::Missing) GTEST_SKIP() << "pydicom is not available to /usr/bin/python3";
    ASSERT_EQ(tool, reference::ToolResult::Ok);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    VoxelVolume v;
    // GDCM aborts on both of these; the test process must go on and the read fail.
    const bool zeroSamples = v.load(dir / "zero_samples.dcm");
    const bool shortOffsets = v.load(dir / "short_offsets.dcm");
    // 4096 x 4096 x 200 16-bit pixels: more than 2 GB, refused before anything is allocated.
    const bool huge = v.load(dir / "huge_frames.dcm");
    // An element that claims 4 GB in a 9 kB file: GDCM would allocate and clear it all before failing.
    const bool declared = v.load(dir / "declared_4gb.dcm");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(zeroSamples);
    EXPECT_FALSE(shortOffsets);
    EXPECT_FALSE(huge);
    EXPECT_FALSE(declared);
    EXPECT_EQ(out, "");  // neither GDCM's warnings nor its assertion messages reach the user's terminal
    EXPECT_EQ(err, "");

    // Three frames declared, one present: no frames are made up.
    VoxelVolume frames;
    std::string why;
    EXPECT_FALSE(frames.readDicom(dir / "missing_frames.dcm", &why));
    EXPECT_EQ(why, "The pixel data end after 8192 of 24576 bytes of voxel data.");
    EXPECT_TRUE(noChildLeft());
}

TEST(DicomReader, FailuresSayWhyInTheUsersWords) {
    if (!std::filesystem::exists(kSamples + "CT_small.dcm")) GTEST_SKIP() << "python3-pydicom is not installed";
    ScratchDir dir("carvell-dcm");
    struct Row {
        std::string path;
        const char* why;
    };
    const Row rows[] = {
        {dir / "missing.dcm", "The file is not a DICOM file."},
        {dir.write("text.dcm", "this is not a DICOM file\n"), "The file is not a DICOM file."},
        {kSamples + "SC_rgb_rle.dcm", "3 samples per pixel (colour) are not supported."},
        {kSamples + "SC_ybr_full_422_uncompressed.dcm", "3 samples per pixel (colour) are not supported."},
        {kSamples + "rtplan.dcm", "The DICOM file holds no image."},
        {kSamples + "JPEG2000-embedded-sequence-delimiter.dcm", "Compressed pixel data could not be decoded."},
        {kSamples + "badVR.dcm", "The Number of Frames of the file is not a whole number."},
        // GDCM aborts on this DICOMDIR; it is told apart before GDCM sees it.
        {kSamples + "dicomdirtests/DICOMDIR-nooffset", "The file is a DICOMDIR, a list of other files: it holds no image."},
        {kSamples + "dicomdirtests/DICOMDIR", "The file is a DICOMDIR, a list of other files: it holds no image."},
        {kSamples + "rtplan_truncated.dcm", "The file looks like DICOM, but its elements cannot be parsed."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        VoxelVolume v;
        std::string why;
        EXPECT_FALSE(v.readDicom(r.path, &why));
        EXPECT_EQ(why, r.why);
    }
    EXPECT_TRUE(noChildLeft());
}

// Geometry of single files against pydicom's Image Position and Orientation.
TEST(DicomReader, SingleFileGeometryIsThePatientPosition) {
    if (!std::filesystem::exists(kSamples + "CT_small.dcm")) GTEST_SKIP() << "python3-pydicom is not installed";
    VoxelVolume v;
    ASSERT_TRUE(v.readDicom(kSamples + "CT_small.dcm"));
    // ImagePositionPatient -158.135803\-179.035797\-75.699997, axial, rescale 1 and -1024.
    const double origin[3] = {-158.135803, -179.035797, -75.699997};
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(v.meta.getDouble(ORIGIN_KEYS[i], 0), origin[i]);
        for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(v.meta.getDouble(DIRECTION_KEYS[i][j], 9), i == j ? 1 : 0);
    }
    EXPECT_DOUBLE_EQ(v.meta.getDouble(RESCALE_SLOPE, 0), 1);
    EXPECT_DOUBLE_EQ(v.meta.getDouble(RESCALE_INTERCEPT, 0), -1024);
}

// A JPEG 2000 stream that says unsigned in a file whose pixels are signed 13-bit: the values
// pydicom's own tests expect of it (rows 47 to 56 of column 279, rows 328 to 337 of column 106).
TEST(DicomReader, SignedPixelsOfAnUnsignedJpeg2000StreamKeepTheirSign) {
    if (!std::filesystem::exists(kSamples + "J2K_pixelrep_mismatch.dcm")) GTEST_SKIP() << "python3-pydicom is not installed";
    VoxelVolume v;
    std::string why;
    ASSERT_TRUE(v.readDicom(kSamples + "J2K_pixelrep_mismatch.dcm", &why)) << why;
    ASSERT_EQ(v.getDims(), Point3i(512, 512, 1));
    auto at = [&](int column, int row) { return v.voxels[size_t(column + 512 * row)]; };
    EXPECT_EQ(at(0, 0), -2000.0f);
    const float down279[] = {621, 412, 138, -193, -520, -767, -907, -966, -988, -995};
    const float down106[] = {-377, -121, 141, 383, 633, 910, 1198, 1455, 1638, 1732};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(at(279, 47 + i), down279[i]);
        EXPECT_EQ(at(106, 328 + i), down106[i]);
    }
}
