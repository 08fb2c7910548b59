/*
 * Checks the volume writers by writing small volumes to disk and then reading them back, or
 * picking the bytes apart by hand where the layout itself matters. The fixture gives each test an
 * empty directory, which also lets the failure tests count what a refused write leaves behind.
 * Most tests pass two volumes: one supplies the voxel values, the other the geometry and header
 * fields. The helpers build an oblique, left-handed geometry and values sensitive to rounding, and
 * geometry is compared through VolumeGeometry rather than by raw metadata keys. The failure test
 * changes a process-wide file size limit and must restore it before it goes on.
 */
#include "Inflate.h"
#include "VolumeWriters.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kNibabelData = "/usr/lib/python3/dist-packages/nibabel/tests/data/";

// The directory name joins the process id and the test name, so test processes running side by
// side do not touch each other's files.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("carvell-writers-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed earlier run with the same process id may have left files here, and filesInDir
        // would count them.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // TearDown also runs after a failed ASSERT, so the directory goes away in that case too.
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
    // string rather than an error.
    static std::string readAll(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts the direct entries of the directory, subfolders included, without descending into
    // them. A leftover temporary file therefore raises the count by one.
    size_t filesInDir() const { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
    fs::path dir;
};

// A volume lying obliquely in the scanner, with a flipped axis (left-handed), as a DICOM or
// MetaImage source would give it: only the LPS geometry keys, no NIfTI header fields.
VoxelVolume obliqueVolume() {
    VoxelVolume v(Point3i(5, 4, 3), Point3d(0.75, 1.25, 2.5));
    VolumeGeometry g;
    const double c = std::cos(0.3), s = std::sin(0.3);
    // Each row is the LPS direction of one voxel axis: axes[1] = (0, 0, -1) means that y runs
    // towards the feet.
    const double axes[3][3] = {{c, s, 0}, {0, 0, -1}, {s, -c, 0}};  // x, y in-plane turned; determinant -1
    std::memcpy(g.axes, axes, sizeof axes);
    g.origin[0] = -12.5;
    g.origin[1] = 40.25;
    g.origin[2] = 7;
    // The writers get the geometry through the metadata, so a change to g has no effect until it
    // is stored here.
    g.toMetadata(v.meta);
    for (size_t i = 0; i < v.voxels.size(); ++i) v.voxels[i] = float(i);
    return v;
}

// Segmentation values that catch rounding, thresholding and byte order: the exact threshold,
// the float just above it, subnormals, NaN.
VoxelVolume softValues(const Point3i& d) {
    VoxelVolume seg(d, Point3d(1, 1, 1));
    // 1e-40f lies below the smallest normal float (about 1.18e-38), so flushing subnormals to zero
    // would show up in a bit comparison.
    const float special[] = {0.0f, 1.0f, 0.5f, std::nextafter(0.5f, 1.0f), 1e-40f, 0.1f, 0.999999f, 0.25f};
    // From index 8 on, the values are hundredths from 0.00 to 1.00 in scattered order: i = 8 gives
    // 296 % 101 = 94, so 0.94. As 37 and 101 share no factor, 101 voxels pass before a value
    // repeats, and misplaced voxels are noticed.
    for (size_t i = 0; i < seg.voxels.size(); ++i)
        seg.voxels[i] = i < 8 ? special[i] : float((i * 37) % 101) / 100.0f;
    return seg;
}

// Both sides are converted by fromMetadata first, so a volume that holds just the LPS keys can be
// compared with one read from a NIfTI file.
void expectGeometryNear(const VoxelVolume& a, const VoxelVolume& b, double tolerance) {
    const VolumeGeometry ga = VolumeGeometry::fromMetadata(a.meta), gb = VolumeGeometry::fromMetadata(b.meta);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(ga.origin[i], gb.origin[i], tolerance) << "origin " << i;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(ga.axes[i][c], gb.axes[i][c], tolerance) << "axis " << i << "," << c;
    }
    EXPECT_NEAR(a.spacing.x, b.spacing.x, tolerance);
    EXPECT_NEAR(a.spacing.y, b.spacing.y, tolerance);
    EXPECT_NEAR(a.spacing.z, b.spacing.z, tolerance);
}

}  // namespace

TEST_F(WriterTest, ProbabilityMapRoundTripsBitExactInBothNiftiForms) {
    const VoxelVolume like = obliqueVolume();
    const VoxelVolume seg = softValues(like.dims);
    for (const char* name : {"p.nii", "p.nii.gz"}) {
        SCOPED_TRACE(name);
        std::string why;
        // The false asks for the values as floats; true would write a thresholded uint8 label map.
        // The ending of the name decides about gzip.
        ASSERT_TRUE(writeNifti(seg, like, path(name), false, &why)) << why;
        VoxelVolume back;
        ASSERT_TRUE(back.readNifti(path(name), &why)) << why;
        EXPECT_EQ(back.meta.getString(ORIGINAL_TYPE, ""), "FLOAT");
        ASSERT_EQ(back.dims, like.dims);
        ASSERT_EQ(back.voxels.size(), seg.voxels.size());
        // Compares bits, not values: == would accept -0.0 for 0.0.
        EXPECT_EQ(std::memcmp(back.voxels.data(), seg.voxels.data(), seg.voxels.size() * 4), 0);
        // The header holds floats: the geometry comes back to float precision.
        expectGeometryNear(back, like, 1e-5);
        // The source has no NIfTI codes, so the writer must set both itself. The fallback of -1
        // makes a missing key fail.
        EXPECT_EQ(back.meta.getInt(NIFTI_SFORM_CODE, -1), 1);
        EXPECT_EQ(back.meta.getInt(NIFTI_QFORM_CODE, -1), 1);
    }
    // The gzip member really is one: the file starts with the magic bytes.
    EXPECT_TRUE(isGzipFile(path("p.nii.gz")));
    EXPECT_FALSE(isGzipFile(path("p.nii")));
}

TEST_F(WriterTest, QformAloneGivesTheSameGeometryAsTheSform) {
    // Readers that prefer the qform must overlay the label where the sform puts it: with the
    // sform code cleared, the reader falls back to the quaternion we computed. The rotations
    // (in RAS) take each branch of the matrix-to-quaternion conversion, in both handednesses.
    auto turn = [](int axis, double angle) {
        // r[row][column] is a right-handed turn: for axis 2, u is x and v is y, which gives the
        // usual rotation about z.
        std::vector<std::vector<double>> r(3, std::vector<double>(3, 0.0));
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        r[axis][axis] = 1;
        r[u][u] = r[v][v] = std::cos(angle);
        r[v][u] = std::sin(angle);
        r[u][v] = -std::sin(angle);
        return r;
    };
    // A second, smaller turn about another axis, so that no component of the quaternion is 0.
    auto times = [](const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
        // The plain matrix product a * b, so the turn b is applied first.
        std::vector<std::vector<double>> r(3, std::vector<double>(3, 0.0));
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j)
                for (size_t k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
        return r;
    };
    // The columns of ras are the voxel axes in RAS. With leftHanded set, the third column is
    // negated further down.
    struct Case { const char* name; std::vector<std::vector<double>> ras; bool leftHanded; };
    // An angle of 3.0 radians is about 172 degrees. The trace is then near 1 + 2 cos(3.0) = -0.98,
    // so the conversion cannot start from the trace and has to use the largest diagonal element,
    // which is a different one for x, y and z.
    const Case cases[] = {
        {"small turns (trace branch)", times(turn(2, 0.3), turn(0, 0.2)), false},
        {"small turns, left-handed", times(turn(2, 0.3), turn(1, -0.25)), true},
        {"170 degrees about x", times(turn(0, 3.0), times(turn(1, 0.2), turn(2, 0.1))), false},
        {"170 degrees about y", times(turn(1, 3.0), times(turn(0, 0.2), turn(2, -0.1))), false},
        {"170 degrees about z", times(turn(2, 3.0), times(turn(0, -0.2), turn(1, 0.1))), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelVolume like = obliqueVolume();
        VolumeGeometry g = VolumeGeometry::fromMetadata(like.meta);
        // RAS and LPS differ in the sign of x and y. Two sign changes cancel in the determinant,
        // so the flip keeps the handedness.
        const double flip[3] = {-1, -1, 1};
        // The indices swap because ras holds the axes as columns and g.axes holds them as rows.
        // Negating axis 2 makes the determinant -1.
        for (int axis = 0; axis < 3; ++axis)
            for (int row = 0; row < 3; ++row)
                g.axes[axis][row] = flip[row] * c.ras[size_t(row)][size_t(axis)] * (c.leftHanded && axis == 2 ? -1 : 1);
        g.toMetadata(like.meta);
        const VoxelVolume seg = softValues(like.dims);
        // The name has to be the uncompressed form, since the header bytes are patched in place
        // below.
        ASSERT_TRUE(writeNifti(seg, like, path("q.nii"), true));
        std::string bytes = readAll(path("q.nii"));
        // Both bytes of the 16-bit code are zeroed, so byte order does not matter. The qform code
        // sits just before it and stays 1.
        bytes[254] = bytes[255] = 0;  // sform_code
        // The temporary stream is closed at the end of this statement, so the patched file is
        // complete before it is read.
        std::ofstream(path("q.nii"), std::ios::binary) << bytes;
        VoxelVolume back;
        ASSERT_TRUE(back.readNifti(path("q.nii")));
        // A quaternion can express only proper rotations, so a mirrored axis has to be carried by
        // the separate factor qfac, -1 for the left-handed cases.
        EXPECT_EQ(back.meta.getDouble(NIFTI_QFAC, 0), c.leftHanded ? -1.0 : 1.0);
        expectGeometryNear(back, like, 1e-5);
    }
}

TEST_F(WriterTest, LabelMapThresholdsAboveHalfAndNanToZero) {
    VoxelVolume like(Point3i(8, 1, 1), Point3d(1, 1, 1));
    VoxelVolume seg = like;
    // The comparison is strictly above one half: 0.5 gives 0 and the next float gives 1. NaN
    // compares false and gives 0, and 7.0 becomes 1 rather than 7.
    const float in[8] = {0.5f, std::nextafter(0.5f, 1.0f), std::nanf(""), 1.0f, -1.0f, 0.0f, 7.0f, 0.49f};
    const float out[8] = {0, 1, 0, 1, 0, 0, 1, 0};
    std::copy(in, in + 8, seg.voxels.begin());
    for (const char* name : {"l.nii.gz", "l.nii"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(writeNifti(seg, like, path(name), true));
        VoxelVolume back;
        ASSERT_TRUE(back.readNifti(path(name)));
        EXPECT_EQ(back.meta.getString(ORIGINAL_TYPE, ""), "UINT8");
        for (int i = 0; i < 8; ++i) EXPECT_EQ(back.voxels[size_t(i)], out[i]) << "value " << in[i];
    }
    // 352 header bytes and one byte per voxel.
    EXPECT_EQ(fs::file_size(path("l.nii")), 352u + 8u);
}

TEST_F(WriterTest, NiftiSourceKeepsItsOwnTransformFieldsExactly) {
    // Oblique with both codes 1, sform only (qform code 0), and a big-endian file.
    for (const char* name : {"example4d.nii.gz", "standard.nii.gz", "anatomical.nii", "reoriented_anat_moved.nii"}) {
        SCOPED_TRACE(name);
        VoxelVolume source;
        std::string why;
        // GTEST_SKIP returns from the whole test, so one missing file also skips those after it in
        // the list.
        if (!source.readNifti(kNibabelData + name, &why)) GTEST_SKIP() << "nibabel's test files are missing";
        // The segmentation gets just the dims and the spacing, so the transform fields found in
        // the output must have come from the source.
        VoxelVolume seg(source.dims, source.spacing);
        seg.fill(1.0f);
        for (const char* out : {"s.nii", "s.nii.gz"}) {
            ASSERT_TRUE(writeNifti(seg, source, path(out), false, &why)) << why;
            VoxelVolume back;
            ASSERT_TRUE(back.readNifti(path(out), &why)) << why;
            // The at() calls throw on a missing key, which fails the test instead of comparing two
            // defaults.
            EXPECT_EQ(back.meta.ints.at(NIFTI_SFORM_CODE), source.meta.ints.at(NIFTI_SFORM_CODE));
            EXPECT_EQ(back.meta.ints.at(NIFTI_QFORM_CODE), source.meta.ints.at(NIFTI_QFORM_CODE));
            for (const auto& [key, value] : source.meta.doubles) {
                // rfind with position 0 tests for a prefix, so this picks out the transform,
                // origin and direction keys.
                if (key.rfind("NIFTI_", 0) == 0 || key.rfind("ORIGIN_", 0) == 0 || key.rfind("DIRECTION_", 0) == 0) {
                    // Equality is exact, so fields recomputed with rounding would fail. The NaN
                    // fallback equals nothing, so a key lost on the way fails too.
                    EXPECT_EQ(back.meta.getDouble(key, std::nan("")), value) << key;
                }
            }
            EXPECT_EQ(back.spacing, source.spacing);
            // The source's scaling belongs to its grey values, not to the segmentation.
            EXPECT_FALSE(back.meta.doubles.count(RESCALE_SLOPE));
        }
    }
}

TEST_F(WriterTest, WrongDimensionsOrEmptyVolumeAreRefusedWithAReason) {
    const VoxelVolume like = obliqueVolume();
    const VoxelVolume other(Point3i(5, 4, 2), Point3d(1, 1, 1));
    // The references point to locals declared in this test, which outlive the array.
    struct Case { const char* name; const VoxelVolume& values; const VoxelVolume& like; };
    const VoxelVolume empty;
    // The second case passes the same empty volume twice: the dims agree, so the refusal must come
    // from the emptiness.
    const Case cases[] = {{"dims differ", other, like}, {"no volume", empty, empty}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(writeNifti(c.values, c.like, path("x.nii"), true, &why));
        EXPECT_FALSE(why.empty());
        // Cleared so that the reason from writeNifti cannot pass for one from writeNrrd.
        why.clear();
        EXPECT_FALSE(writeNrrd(c.values, c.like, path("x.nrrd"), true, &why));
        EXPECT_FALSE(why.empty());
    }
    // A refusal must leave neither an output file nor a temporary one.
    EXPECT_EQ(filesInDir(), 0u);
}

TEST_F(WriterTest, NrrdHeaderCarriesLpsGeometryAndRawDataFollowIt) {
    const VoxelVolume like = obliqueVolume();
    const VoxelVolume seg = softValues(like.dims);
    ASSERT_TRUE(writeNrrd(seg, like, path("p.nrrd"), false, nullptr, false));
    const std::string bytes = readAll(path("p.nrrd"));
    // A blank line ends an NRRD header, so the data start at end + 2.
    const size_t end = bytes.find("\n\n");
    ASSERT_NE(end, std::string::npos);
    // The extra character keeps the newline of the last field, so a search for a whole line also
    // matches there.
    const std::string header = bytes.substr(0, end + 1);
    EXPECT_EQ(header.rfind("NRRD0004\n", 0), 0u);
    for (const char* line : {"type: float\n", "dimension: 3\n", "space: left-posterior-superior\n", "sizes: 5 4 3\n",
                             "endian: little\n", "encoding: raw\n", "space origin: (-12.5,40.25,7)\n",
                             // y axis (0, 0, -1) times 1.25 mm
                             " (0,0,-1.25)"})
        EXPECT_NE(header.find(line), std::string::npos) << line;
    // The data must be exactly 60 * 4 = 240 bytes, without padding.
    ASSERT_EQ(bytes.size() - (end + 2), seg.voxels.size() * 4);
    // Little-endian floats, x fastest, exactly the values.
    for (size_t i = 0; i < seg.voxels.size(); ++i) {
        uint32_t bits = 0, expected;
        // Shifting makes the result independent of the host's byte order: 0.5f is stored as 00 00
        // 00 3f and becomes 0x3f000000. Without the cast to unsigned char, a byte such as 0x80
        // could be sign-extended and set the higher bits.
        for (int b = 0; b < 4; ++b) bits |= uint32_t((unsigned char)bytes[end + 2 + 4 * i + size_t(b)]) << (8 * b);
        std::memcpy(&expected, &seg.voxels[i], 4);
        ASSERT_EQ(bits, expected) << i;
    }
}

TEST_F(WriterTest, NrrdGzipEncodingInflatesToTheLabelBytes) {
    const VoxelVolume like = obliqueVolume();
    const VoxelVolume seg = softValues(like.dims);
    ASSERT_TRUE(writeNrrd(seg, like, path("l.nrrd"), true, nullptr, true));
    const std::string bytes = readAll(path("l.nrrd"));
    const size_t end = bytes.find("\n\n");
    ASSERT_NE(end, std::string::npos);
    const std::string header = bytes.substr(0, end + 1);
    EXPECT_NE(header.find("type: uint8\n"), std::string::npos);
    EXPECT_NE(header.find("encoding: gzip\n"), std::string::npos);
    EXPECT_EQ(header.find("endian:"), std::string::npos);  // single bytes have no byte order
    std::vector<unsigned char> data;
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data()) + end + 2;
    // The label map has one byte per voxel, so the inflated size to expect is the voxel count.
    ASSERT_EQ(inflateExactly(src, bytes.size() - end - 2, seg.voxels.size(), data), InflateResult::Ok);
    for (size_t i = 0; i < seg.voxels.size(); ++i) EXPECT_EQ(data[i], seg.voxels[i] > 0.5f ? 1 : 0) << i;
}

TEST_F(WriterTest, ConvertKeepsTheSourceTypeOnlyWhenItHoldsEveryVoxelExactly) {
    struct Case {
        const char* name;
        const char* sourceType;
        std::vector<float> values;
        const char* expectedType;
    };
    // The integer rows use both ends of each range, where an off-by-one check would show. 100000
    // fits a float exactly, so the INT32 row goes to float because of its type, not its values.
    const Case cases[] = {
        {"uint8 stays", "UINT8", {0, 255, 7, 1}, "UINT8"},
        {"int16 with negatives stays", "INT16", {-32768, 32767, -1, 0}, "INT16"},
        {"uint16 stays", "UINT16", {65535, 0, 1, 2}, "UINT16"},
        {"int8 stays", "INT8", {-128, 127, 0, 5}, "INT8"},
        {"an edited uint8 with a fraction goes float", "UINT8", {0, 0.5f, 1, 2}, "FLOAT"},
        {"out of range goes float", "UINT8", {0, 256, 1, 2}, "FLOAT"},
        {"NaN goes float", "INT16", {0, std::nanf(""), 1, 2}, "FLOAT"},
        {"int32 goes float", "INT32", {0, 100000, 1, 2}, "FLOAT"},
        {"double goes float", "DOUBLE", {0.1f, 1, 2, 3}, "FLOAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelVolume v = obliqueVolume();
        v.allocate(4, 1, 1, 0.5, 0.5, 2);
        // The four values of each case must match the 4 x 1 x 1 voxels allocated above.
        v.voxels.assign(c.values.begin(), c.values.end());
        v.meta.setString(ORIGINAL_TYPE, c.sourceType);
        for (const char* name : {"c.nii", "c.nii.gz", "c.vtk"}) {
            SCOPED_TRACE(name);
            std::string why;
            ASSERT_TRUE(writeVolume(v, path(name), &why)) << why;
            VoxelVolume back;
            ASSERT_TRUE(back.load(path(name), &why)) << why;
            EXPECT_EQ(back.meta.getString(ORIGINAL_TYPE, ""), c.expectedType);
            ASSERT_EQ(back.voxels.size(), v.voxels.size());
            for (size_t i = 0; i < v.voxels.size(); ++i) {
                // NaN is unequal even to itself, so it needs its own check.
                if (std::isnan(v.voxels[i])) EXPECT_TRUE(std::isnan(back.voxels[i]));
                else EXPECT_EQ(back.voxels[i], v.voxels[i]);
            }
            // Just the origins are compared, because a VTK file does not keep the orientation of
            // this oblique volume.
            const VolumeGeometry g = VolumeGeometry::fromMetadata(back.meta), want = VolumeGeometry::fromMetadata(v.meta);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(g.origin[i], want.origin[i], 1e-5);
        }
    }
}

TEST_F(WriterTest, ConvertKeepsTheRescaleInNiftiAndAppliesItElsewhere) {
    VoxelVolume v(Point3i(3, 1, 1), Point3d(1, 1, 1));
    // These are stored values, before the rescale: 1000 stands for 1000 * 0.5 - 1024 = -524. NIfTI
    // keeps them along with the slope and intercept, while the VTK file receives the results,
    // which no longer fit UINT16.
    v.voxels = {0, 1000, 2000};
    v.meta.setString(ORIGINAL_TYPE, "UINT16");
    v.meta.setDouble(RESCALE_SLOPE, 0.5);
    v.meta.setDouble(RESCALE_INTERCEPT, -1024);
    VoxelVolume nifti, vtk;
    ASSERT_TRUE(writeVolume(v, path("r.nii"), nullptr));
    ASSERT_TRUE(nifti.load(path("r.nii")));
    EXPECT_EQ(nifti.meta.getString(ORIGINAL_TYPE, ""), "UINT16");
    EXPECT_EQ(nifti.voxels, v.voxels);
    EXPECT_EQ(nifti.meta.getDouble(RESCALE_SLOPE, 0), 0.5);
    EXPECT_EQ(nifti.meta.getDouble(RESCALE_INTERCEPT, 0), -1024);
    ASSERT_TRUE(writeVolume(v, path("r.vtk"), nullptr));
    ASSERT_TRUE(vtk.load(path("r.vtk")));
    EXPECT_EQ(vtk.meta.getString(ORIGINAL_TYPE, ""), "FLOAT");
    EXPECT_EQ(vtk.voxels, (std::vector<float>{-1024, -524, -24}));
}

TEST_F(WriterTest, ConvertNamesWhatAVtkFileLosesAndRefusesUnknownNames) {
    std::string why, note;
    VoxelVolume oblique = obliqueVolume();
    // The note reports a loss although the write succeeds, unlike why, which explains a failure.
    ASSERT_TRUE(writeVolume(oblique, path("o.vtk"), &why, &note));
    EXPECT_NE(note.find("orientation"), std::string::npos);
    VoxelVolume plain(Point3i(2, 2, 2), Point3d(1, 1, 1));
    // The note still holds the text about the orientation, so the writer must clear it when
    // nothing is lost.
    ASSERT_TRUE(writeVolume(plain, path("p.vtk"), &why, &note));
    EXPECT_TRUE(note.empty());
    EXPECT_FALSE(writeVolume(plain, path("p.mha"), &why));
    // The reason has to name the endings that would work, .nrrd among them.
    EXPECT_NE(why.find(".nrrd"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("p.mha")));
}

TEST_F(WriterTest, FailedWritesLeaveTheEarlierFileIntactAndNoTemporaryFile) {
    const VoxelVolume like = obliqueVolume();
    VoxelVolume big(Point3i(40, 40, 40), like.spacing);
    big.meta = like.meta;
    // A constant volume could shrink under gzip to less than the size limit set below, and the
    // write would then succeed.
    for (size_t i = 0; i < big.voxels.size(); ++i) big.voxels[i] = float(i % 1000) / 999.0f;
    VoxelVolume small(like.dims, like.spacing);
    small.meta = like.meta;
    for (const char* name : {"e.nii", "e.nii.gz", "e.nrrd"}) {
        SCOPED_TRACE(name);
        // Starts each format in an empty directory, so that the count of one entry below refers to
        // this format alone.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const bool nrrd = std::string(name).find("nrrd") != std::string::npos;
        auto write = [&](const VoxelVolume& v, std::string* why) {
            return nrrd ? writeNrrd(v, v, path(name), false, why, false) : writeNifti(v, v, path(name), false, why);
        };
        ASSERT_TRUE(write(small, nullptr));
        const std::string before = readAll(path(name));
        // The file system refuses part of the data: the write fails part way through.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit limited = old;
        // Lowers the soft limit alone, because an unprivileged process could not raise the hard
        // one again. The small file, 352 + 240 = 592 bytes as NIfTI, would fit; the big one has
        // 256000 bytes of raw data. With SIGXFSZ ignored, the write returns an error instead of
        // ending the process.
        limited.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        std::string why;
        // The result is kept and checked after the limit is restored, so that the limit cannot
        // affect what the test framework writes.
        const bool written = write(big, &why);
        ::setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_FALSE(written);
        EXPECT_NE(why.find("disk"), std::string::npos) << why;
        EXPECT_EQ(readAll(path(name)), before);
        // The single entry is the earlier file; a temporary file left behind would make two.
        EXPECT_EQ(filesInDir(), 1u);
    }
    std::string why;
    EXPECT_FALSE(writeNifti(small, small, (dir / "no-folder" / "x.nii").string(), true, &why));
    EXPECT_NE(why.find("cannot be created"), std::string::npos) << why;
    // A folder in the way: everything is written, then the rename fails; the folder stays and
    // the temporary file goes. (Root writes into read-only folders, so this failure stands in
    // for them here.)
    fs::create_directories(dir / "taken.nii" / "inside");
    why.clear();
    EXPECT_FALSE(writeNifti(small, small, path("taken.nii"), true, &why));
    EXPECT_NE(why.find("put in place"), std::string::npos) << why;
    EXPECT_TRUE(fs::is_directory(dir / "taken.nii" / "inside"));
    // The two entries are e.nrrd from the last pass of the loop and the folder taken.nii, whose
    // content is not counted.
    EXPECT_EQ(filesInDir(), 2u);
}

// Renaming a finished temporary file onto the link's own name would replace the link and leave
// real.nii with its old zeros, so the writer has to follow the link first.
TEST_F(WriterTest, WritingThroughALinkReplacesTheFileItNames) {
    const VoxelVolume like = obliqueVolume();
    VoxelVolume seg(like.dims, like.spacing);
    ASSERT_TRUE(writeNifti(seg, like, path("real.nii"), true));
    fs::create_symlink(path("real.nii"), path("link.nii"));
    // Changes the label from 0 to 1, so the last check can tell the second write from the first.
    seg.fill(1);
    ASSERT_TRUE(writeNifti(seg, like, path("link.nii"), true));
    EXPECT_TRUE(fs::is_symlink(path("link.nii")));
    VoxelVolume back;
    ASSERT_TRUE(back.readNifti(path("real.nii")));
    EXPECT_EQ(back.voxels.front(), 1.0f);
}
