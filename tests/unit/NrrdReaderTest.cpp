/*
 * Feeds NRRD files to VoxelVolume from three sources and checks voxels, stored type, spacing and
 * LPS placement. Most are headers written as text with bytes packed by hand, covering accepted
 * variants and the reason given for each refusal. Others come from teem's command-line tool, in a
 * test that skips itself where the tool is absent. The last are written by the program's own
 * writeNrrd and read back. The helpers build the bytes, and expectGeometry compares the placement
 * recovered from the metadata.
 */
#include "ReferenceVolume.h"
#include "VolumeWriters.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using reference::ScratchDir;

// Packs values with no padding, each in the byte order asked for. The element type must be named
// at the call, since it sets the width: two int16_t values make 4 bytes.
template <typename T>
std::string bytesOf(std::initializer_list<T> values, bool bigEndian) {
    std::string out;
    for (T v : values) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        if (bigEndian) std::reverse(b, b + sizeof(T));  // the host is little-endian
        out.append(b, sizeof(T));
    }
    return out;
}

// Compresses the whole string in a single deflate call, which works because the output buffer is
// sized for the worst case beforehand.
std::string gzipped(const std::string& raw) {
    z_stream z{};
    // 15 is the largest window and adding 16 asks zlib for a gzip header and trailer in place of
    // its own wrapper, which is the form NRRD's gzip encoding holds.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(raw.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = uInt(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer to the bytes produced. Left-over zeros would become part of the file after
    // the gzip stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A 2 x 1 x 1 header of the given type and extra fields, ending with the blank line.
std::string header(const std::string& type, const std::string& extra) {
    // The final newline makes the blank line that ends an NRRD header, so extra must end with a
    // newline of its own; otherwise that newline would merely finish the last field and the data
    // would be read as header.
    return "NRRD0004\ntype: " + type + "\ndimension: 3\nsizes: 2 1 1\n" + extra + "\n";
}

// One row of the table. The defaults suit an accepted 2 x 1 x 1 file with unit spacing, so such
// rows stop after the type; refused rows leave the expected values empty and end with a part of
// the message.
struct Case {
    const char* name;
    std::string file;
    bool ok;
    std::vector<float> voxels{};
    std::string type{};
    Point3i dims{2, 1, 1};
    Point3d spacing{1, 1, 1};
    const char* why = "";  // a part of the reason, for the failures
};

// Relative tolerance for numbers above 1 and absolute below: 33.3 may be off by about 3.3e-11,
// while 1e-7 may be off by 1e-12. A NaN on either side compares false and fails.
bool nearly(double a, double b) { return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b)); }

// Checks the origin and the unit direction of each voxel axis as VolumeGeometry recovers them from
// the metadata. Arrays are indexed by axis first and by LPS component second.
void expectGeometry(const VoxelVolume& v, const double origin[3], const double axes[3][3]) {
    const VolumeGeometry g = VolumeGeometry::fromMetadata(v.meta);
    for (int c = 0; c < 3; ++c) EXPECT_PRED2(nearly, g.origin[c], origin[c]) << "origin " << c;
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) EXPECT_PRED2(nearly, g.axes[a][c], axes[a][c]) << "axis " << a << " component " << c;
}

}  // namespace

// Each row is a complete file given to the NRRD reader. Accepted rows come first and vary
// spelling, encoding and byte order; refused rows follow, each with one defect and a part of the
// message it must produce.
TEST(NrrdReader, HeaderVariantsAndRefusals) {
    ScratchDir dir("carvell-nrrd");
    // -2 and 300 are the bytes FE FF and 2C 01 in little-endian order. Reading them in the wrong
    // order gives -257 and 11265, so a missing swap cannot pass unnoticed.
    const std::string shortsLe = bytesOf<int16_t>({-2, 300}, false);
    const std::string shortsBe = bytesOf<int16_t>({-2, 300}, true);
    // The size rows reach different checks: 65536 cubed is 2^48 and over the limit of 2^40,
    // whereas 10000 cubed is 1e12, just under 2^40 (about 1.1e12), and so gets as far as the
    // memory check. In the rows with short data the image needs two shorts, 4 bytes, and the
    // message counts the bytes found, after decompression for gzip.
    const Case cases[] = {
        {"the smallest header: uchar needs no endian", header("uchar", "encoding: raw\n") + "\x07\xff", true,
         {7, 255}, "UINT8"},
        {"big-endian shorts built by hand", header("short", "encoding: raw\nendian: big\n") + shortsBe, true,
         {-2, 300}, "INT16"},
        {"big-endian float built by hand",
         header("float", "encoding: raw\nendian: big\n") + bytesOf<float>({0.1f, -3.5e30f}, true), true,
         {0.1f, -3.5e30f}, "FLOAT"},
        {"big-endian double built by hand",
         header("double", "encoding: raw\nendian: big\n") + bytesOf<double>({0.25, -7}, true), true, {0.25, -7},
         "DOUBLE"},
        {"big-endian unsigned int built by hand",
         header("unsigned int", "encoding: raw\nendian: big\n") + bytesOf<uint32_t>({1, 4000000000u}, true), true,
         {1, 4000000000.0f}, "UINT32"},
        {"gzip-encoded big-endian shorts", header("int16", "encoding: gzip\nendian: big\n") + gzipped(shortsBe),
         true, {-2, 300}, "INT16"},
        {"\"gz\" spelling of gzip", header("int16_t", "encoding: gz\nendian: little\n") + gzipped(shortsLe), true,
         {-2, 300}, "INT16"},
        {"field names and values in any case, CR LF, comments and key/value pairs",
         "NRRD0005\r\n# a comment: with a colon\r\nTYPE: Signed Short\r\nDimension: 3\r\nsizes:   2  1  1 \r\n"
         "my key:=a value: with colons\r\nEncoding: RAW\r\nendian: Little\r\n\r\n" + shortsLe,
         true, {-2, 300}, "INT16"},
        {"spacings without space directions", header("uchar", "encoding: raw\nspacings: 0.5 2.25 3\n") + "\x01\x02",
         true, {1, 2}, "UINT8", {2, 1, 1}, {0.5, 2.25, 3}},
        {"a 4-D file whose first axis holds one sample is 3-D",
         "NRRD0004\ntype: uint8\ndimension: 4\nsizes: 1 2 1 1\nencoding: raw\nspace: LPS\n"
         "space directions: none (0.5,0,0) (0,0.5,0) (0,0,2)\nspace origin: (0,0,0)\n\n\x05\x06",
         true, {5, 6}, "UINT8", {2, 1, 1}, {0.5, 0.5, 2}},
        {"data past the image are ignored", header("uchar", "encoding: raw\n") + "\x01\x02\x03", true, {1, 2}, "UINT8"},

        {"no magic", "NRRD0004x\n" + header("uchar", "encoding: raw\n").substr(9) + "\x01\x02", false, {}, "", {}, {},
         "not a NRRD file"},
        {"a MetaImage header", "ObjectType = Image\nNDims = 3\n", false, {}, "", {}, {}, "not a NRRD file"},
        {"multi-byte data without endian", header("short", "encoding: raw\n") + shortsLe, false, {}, "", {}, {},
         "byte order"},
        {"unknown endian", header("short", "encoding: raw\nendian: middle\n") + shortsLe, false, {}, "", {}, {},
         "byte order"},
        {"ascii encoding", header("uchar", "encoding: ascii\n") + "1 2\n", false, {}, "", {}, {}, "only raw and gzip"},
        {"detached data file", header("uchar", "encoding: raw\ndata file: x.raw\n"), false, {}, "", {}, {},
         "separate data file"},
        {"raw data cut short", header("short", "encoding: raw\nendian: little\n") + shortsLe.substr(0, 3), false, {},
         "", {}, {}, "The file ends after 3 of 4 bytes of voxel data."},
        {"gzip data cut short", header("short", "encoding: gzip\nendian: little\n") + gzipped(shortsLe.substr(0, 2)),
         false, {}, "", {}, {}, "The file ends after 2 of 4 bytes of voxel data."},
        {"gzip data hold more than the image",
         header("short", "encoding: gzip\nendian: little\n") + gzipped(shortsLe + shortsLe), false, {}, "", {}, {},
         "hold more"},
        {"corrupt gzip data", header("uchar", "encoding: gzip\n") + "\x1f\x8bnot deflate at all", false, {}, "", {},
         {}, "corrupt"},
        {"a size of zero", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 0 1\nencoding: raw\n\n", false, {}, "",
         {}, {}, "impossible dimensions"},
        {"sizes whose product passes 2^40, with no data",
         "NRRD0004\ntype: float\ndimension: 3\nsizes: 65536 65536 65536\nencoding: raw\nendian: little\n\n", false,
         {}, "", {}, {}, "impossible dimensions"},
        {"sizes that no memory holds, with no data",
         "NRRD0004\ntype: float\ndimension: 3\nsizes: 10000 10000 10000\nencoding: raw\nendian: little\n\n", false,
         {}, "", {}, {}, "GB are available."},
        {"a size too large for 64 bits",
         "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 99999999999999999999 1 1\nencoding: raw\n\n", false, {}, "", {},
         {}, "impossible dimensions"},
        {"fewer sizes than dimensions", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 1\nencoding: raw\n\n\x01\x02",
         false, {}, "", {}, {}, "impossible dimensions"},
        {"a 2-D image", "NRRD0004\ntype: uchar\ndimension: 2\nsizes: 2 1\nencoding: raw\n\n\x01\x02", false, {}, "",
         {}, {}, "only 3-D"},
        {"a 4-D image of three samples per voxel",
         "NRRD0004\ntype: uchar\ndimension: 4\nsizes: 3 2 1 1\nkinds: vector domain domain domain\nencoding: raw\n\n"
         "123456", false, {}, "", {}, {}, "The file holds 3 samples per voxel; only single-channel volumes are supported."},
        // Without kinds nothing says the first axis is not x of a series of volumes.
        {"a 4-D image whose axes are not named",
         "NRRD0004\ntype: uchar\ndimension: 4\nsizes: 3 2 1 2\nencoding: raw\n\n123456123456", false, {}, "", {}, {},
         "The file holds a 4-D image of 3 x 2 x 1 x 2; only 3-D volumes are read."},
        {"a series of volumes in time",
         "NRRD0004\ntype: uchar\ndimension: 4\nsizes: 3 2 1 2\nkinds: space space space time\nencoding: raw\n\n"
         "123456123456", false, {}, "", {}, {}, "The file holds a 4-D image of 3 x 2 x 1 x 2; only 3-D volumes are read."},
        {"64-bit integers", header("long long", "encoding: raw\nendian: little\n"), false, {}, "", {}, {}, "64-bit"},
        {"an unknown type", header("quaternion", "encoding: raw\n"), false, {}, "", {}, {}, "type is not supported"},
        {"teem's one-word spelling of a field", header("uchar", "encoding: raw\ndatafile: x.raw\n"), false, {}, "",
         {}, {}, "separate data file"},
        {"a byte skip", header("uchar", "encoding: raw\nbyte skip: 1\n") + "\x00\x01\x02", false, {}, "", {}, {},
         "skips bytes"},
        {"an unknown field", header("uchar", "encoding: raw\nflavour: sweet\n") + "\x01\x02", false, {}, "", {}, {},
         "unknown field \"flavour\""},
        {"a field given twice", header("uchar", "encoding: raw\ntype: short\n") + "\x01\x02", false, {}, "", {}, {},
         "twice"},
        {"a line that is no field", header("uchar", "encoding: raw\nsomething\n") + "\x01\x02", false, {}, "", {}, {},
         "not understood"},
        {"a space with time", header("uchar", "encoding: raw\nspace: right-anterior-superior-time\n") + "\x01\x02",
         false, {}, "", {}, {}, "space"},
        {"a space direction of no length",
         header("uchar", "encoding: raw\nspace: LPS\nspace directions: (1,0,0) (0,0,0) (0,0,1)\n") + "\x01\x02",
         false, {}, "", {}, {}, "no length"},
        {"too few space directions",
         header("uchar", "encoding: raw\nspace: LPS\nspace directions: (1,0,0) (0,1,0)\n") + "\x01\x02", false, {},
         "", {}, {}, "space directions"},
        {"a space direction with two components",
         header("uchar", "encoding: raw\nspace: LPS\nspace directions: (1,0) (0,1,0) (0,0,1)\n") + "\x01\x02", false,
         {}, "", {}, {}, "space directions"},
        {"a non-finite space origin", header("uchar", "encoding: raw\nspace: LPS\nspace origin: (nan,0,0)\n") +
         "\x01\x02", false, {}, "", {}, {}, "space origin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoxelVolume v;
        std::string why;
        // Every row overwrites the same file, so a trace names the case but the file on disk is
        // that of the latest row.
        const std::string path = dir.write("case.nrrd", c.file);
        // Calls readNrrd and not load, so that files without the magic still reach this reader and
        // its own message is seen. A mismatch ends the test, as the checks below depend on the
        // outcome.
        ASSERT_EQ(v.readNrrd(path, &why), c.ok) << why;
        if (!c.ok) {
            // Only a part of the message is required, so the rest of the wording may change
            // without touching the table.
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            continue;
        }
        // These are the reader's values after a successful read; a refused row has already gone on
        // to the next one.
        EXPECT_EQ(v.dims, c.dims);
        EXPECT_EQ(v.spacing, c.spacing);
        EXPECT_EQ(v.voxels, c.voxels);
        EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), c.type);
    }
}

// Tries each accepted spelling of a type name and checks both the type recorded and the values
// decoded, since a spelling could be recognised yet mapped to the wrong width or sign.
TEST(NrrdReader, EveryTypeSpellingGivesItsType) {
    ScratchDir dir("carvell-nrrd");
    // The second value tells the types apart: byte 0x80 is -128 when signed and 128 when unsigned,
    // 65535 would be -1 as a signed short, and 70000 does not fit 16 bits. The leading 5 shows
    // that the first element was read at the right width.
    const struct { const char* spelling; const char* type; std::string bytes; float second; } rows[] = {
        {"signed char", "INT8", "\x05\x80", -128}, {"int8", "INT8", "\x05\x80", -128},
        {"int8_t", "INT8", "\x05\x80", -128}, {"uchar", "UINT8", "\x05\x80", 128},
        {"unsigned char", "UINT8", "\x05\x80", 128}, {"uint8", "UINT8", "\x05\x80", 128},
        {"uint8_t", "UINT8", "\x05\x80", 128}, {"short", "INT16", bytesOf<int16_t>({5, -32768}, false), -32768},
        {"short int", "INT16", bytesOf<int16_t>({5, -32768}, false), -32768},
        {"signed short", "INT16", bytesOf<int16_t>({5, -32768}, false), -32768},
        {"signed short int", "INT16", bytesOf<int16_t>({5, -32768}, false), -32768},
        {"int16", "INT16", bytesOf<int16_t>({5, -32768}, false), -32768},
        {"int16_t", "INT16", bytesOf<int16_t>({5, -32768}, false), -32768},
        {"ushort", "UINT16", bytesOf<uint16_t>({5, 65535}, false), 65535},
        {"unsigned short", "UINT16", bytesOf<uint16_t>({5, 65535}, false), 65535},
        {"unsigned short int", "UINT16", bytesOf<uint16_t>({5, 65535}, false), 65535},
        {"uint16", "UINT16", bytesOf<uint16_t>({5, 65535}, false), 65535},
        {"uint16_t", "UINT16", bytesOf<uint16_t>({5, 65535}, false), 65535},
        {"int", "INT32", bytesOf<int32_t>({5, -70000}, false), -70000},
        {"signed int", "INT32", bytesOf<int32_t>({5, -70000}, false), -70000},
        {"int32", "INT32", bytesOf<int32_t>({5, -70000}, false), -70000},
        {"int32_t", "INT32", bytesOf<int32_t>({5, -70000}, false), -70000},
        {"uint", "UINT32", bytesOf<uint32_t>({5, 70000}, false), 70000},
        {"unsigned int", "UINT32", bytesOf<uint32_t>({5, 70000}, false), 70000},
        {"uint32", "UINT32", bytesOf<uint32_t>({5, 70000}, false), 70000},
        {"uint32_t", "UINT32", bytesOf<uint32_t>({5, 70000}, false), 70000},
        {"float", "FLOAT", bytesOf<float>({5, 0.125f}, false), 0.125f},
        {"double", "DOUBLE", bytesOf<double>({5, 0.125}, false), 0.125},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.spelling);
        VoxelVolume v;
        std::string why;
        // The endian field is given for every type, including the 8-bit ones, where byte order
        // makes no difference and the field must simply be accepted.
        ASSERT_TRUE(v.readNrrd(dir.write("t.nrrd", header(r.spelling, "encoding: raw\nendian: little\n") + r.bytes),
                               &why))
            << why;
        EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), r.type);
        EXPECT_EQ(v.voxels, (std::vector<float>{5, r.second}));
    }
}

// A space's coordinates go to LPS: RAS negates x and y, LAS negates y; spacing is the length of
// each direction, which need not lie along an axis.
TEST(NrrdReader, SpacesConvertToLpsAndObliqueDirectionsGiveSpacingAndUnitAxes) {
    ScratchDir dir("carvell-nrrd");
    // The component of a unit vector at 45 degrees between two axes, used for the expected
    // directions at the end.
    const double s = std::sqrt(0.5);
    // The vectors have lengths 1, 2 and 2.5, which must come out as the spacing. The first two lie
    // at an angle in the x-y plane, so reading the spacing off the diagonal would give 0.6 and 1.2
    // instead.
    const std::string dirs = "space directions: (0.6,0.8,0) (-1.6,1.2,0) (0,0,2.5)\nspace origin: (10,-20,30)\n";
    // sign holds the factor for each coordinate on the way to LPS. Long and short names of a space
    // must behave alike, and scanner-xyz is taken over unchanged.
    const struct { const char* space; double sign[3]; } rows[] = {
        {"left-posterior-superior", {1, 1, 1}}, {"LPS", {1, 1, 1}}, {"right-anterior-superior", {-1, -1, 1}},
        {"RAS", {-1, -1, 1}}, {"left-anterior-superior", {1, -1, 1}}, {"scanner-xyz", {1, 1, 1}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.space);
        VoxelVolume v;
        std::string why;
        ASSERT_TRUE(v.readNrrd(dir.write("g.nrrd", header("uchar", "encoding: raw\nspace: " + std::string(r.space) +
                                                                      "\n" + dirs) + "\x01\x02"),
                               &why))
            << why;
        // The lengths do not depend on the signs, so the spacing is the same for every space.
        EXPECT_PRED2(nearly, v.spacing.x, 1.0);
        EXPECT_PRED2(nearly, v.spacing.y, 2.0);
        EXPECT_PRED2(nearly, v.spacing.z, 2.5);
        // For RAS the origin (10, -20, 30) turns into (-10, 20, 30).
        const double origin[3] = {10 * r.sign[0], -20 * r.sign[1], 30 * r.sign[2]};
        // Each row is a direction divided by its length and then multiplied by the signs: (-1.6,
        // 1.2, 0) has length 2 and gives (-0.8, 0.6, 0) in LPS and (0.8, -0.6, 0) in RAS.
        const double axes[3][3] = {{0.6 * r.sign[0], 0.8 * r.sign[1], 0},
                                   {-0.8 * r.sign[0], 0.6 * r.sign[1], 0},
                                   {0, 0, r.sign[2]}};
        expectGeometry(v, origin, axes);
    }
    // Blanks inside the vectors, as some writers put them.
    VoxelVolume v;
    // This header names no space and gives only its dimension, in which case the coordinates are
    // taken over without a change of sign. The blanks stand after the brackets and around the
    // commas, where splitting the line at blanks would break the vectors apart.
    ASSERT_TRUE(v.readNrrd(dir.write("b.nrrd", header("uchar", "encoding: raw\nspace dimension: 3\n"
                                                                "space directions: ( 1, 1, 0 ) (0,0,-1) ( -1 , 1 , 0 )\n"
                                                                "space origin: ( 1 , 2 , 3 )\n") + "\x01\x02")));
    const double origin[3] = {1, 2, 3};
    // (1, 1, 0) has length sqrt(2), so its unit vector is (s, s, 0); the second axis already has
    // length 1 and points along -z.
    const double axes[3][3] = {{s, s, 0}, {0, 0, -1}, {-s, s, 0}};
    expectGeometry(v, origin, axes);
    EXPECT_PRED2(nearly, v.spacing.x, std::sqrt(2.0));
}

// Goes through load, which has to pick the reader itself, first for attached data and then for
// headers that keep their data elsewhere.
TEST(NrrdReader, LoadFindsNrrdByExtensionAndByContent) {
    ScratchDir dir("carvell-nrrd");
    const std::string file = header("uchar", "encoding: raw\n") + "\x03\x04";
    // The same bytes under three names: only the first has the NRRD extension, so the other two
    // can be recognised only by their content.
    for (const char* name : {"a.nrrd", "no-extension", "odd.bin"}) {
        SCOPED_TRACE(name);
        VoxelVolume v;
        std::string why;
        ASSERT_TRUE(v.load(dir.write(name, file), &why)) << why;
        EXPECT_EQ(v.voxels, (std::vector<float>{3, 4}));
    }
    // ITK's example detached headers, found by their magic since ".nhdr" names no format.
    const std::string itk = "/usr/share/doc/insighttoolkit5-examples/examples/Data/BrainProtonDensitySliceBorder20.nhdr";
    // The handmade header is always tested, and ITK's example is added when it is installed.
    // Neither needs its data file, as the refusal comes from the header.
    std::vector<std::string> detached = {dir.write("detached.nhdr", header("uchar", "encoding: raw\ndata file: d.raw\n"))};
    if (::access(itk.c_str(), R_OK) == 0) detached.push_back(itk);
    for (const std::string& path : detached) {
        SCOPED_TRACE(path);
        VoxelVolume v;
        std::string why;
        EXPECT_FALSE(v.load(path, &why));
        // The reason must be the one about the separate data file, which shows that the header was
        // recognised as NRRD and not dismissed as an unknown format.
        EXPECT_NE(why.find("separate data file"), std::string::npos) << why;
    }
}

// teem's own writer, through its command-line tool: every type, raw and gzip, either byte
// order, in RAS with oblique directions, read back to the source values and the LPS geometry.
TEST(NrrdReader, ReadsWhatTeemWritesInEveryTypeEncodingAndByteOrder) {
    if (::access("/usr/bin/teem-unu", X_OK) != 0) GTEST_SKIP() << "teem-unu is not installed";
    ScratchDir dir("carvell-nrrd");
    // One sample for each voxel of the 4 x 3 x 2 volume, with x running fastest, as NRRD stores
    // it.
    std::vector<double> source(4 * 3 * 2);
    // The values run 0, 5, 10 up to 110 and end with 115 % 113 = 2. All 24 differ, so a voxel out
    // of place shows, and none passes 127, so they survive conversion to every type, int8
    // included.
    for (size_t i = 0; i < source.size(); ++i) source[i] = double(i * 5 % 113);
    std::string raw;
    // Appends the doubles as they lie in memory, which is little-endian on the hosts these tests
    // assume and is what the command below declares with -en little.
    for (double d : source) raw.append(reinterpret_cast<const char*>(&d), sizeof d);
    dir.write("source.raw", raw);
    // The command changes into the scratch folder first so that plain file names do. The
    // directions have lengths 0.5, 1 and 1, and none of them runs along its own voxel axis.
    const std::string make = "cd '" + dir.path.string() +
                             "' && teem-unu make -i source.raw -t double -s 4 3 2 -e raw -en little -spc RAS "
                             "-orig '(1.5,-2,3)' -dirs '(0,0.5,0) (-0.6,0,0.8) (0.8,0,0.6)' -o source.nrrd 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const struct { const char* unuType; const char* type; } types[] = {
        {"int8", "INT8"}, {"uchar", "UINT8"}, {"short", "INT16"}, {"ushort", "UINT16"},
        {"int", "INT32"}, {"uint", "UINT32"}, {"float", "FLOAT"}, {"double", "DOUBLE"}};
    // The values are small whole numbers and exact as floats, so one expected list serves all
    // eight types.
    const std::vector<float> expected(source.begin(), source.end());
    const double origin[3] = {-1.5, 2, 3};
    // Unit directions with x and y negated for LPS: (0, 0.5, 0) becomes (0, -1, 0), and (-0.6, 0,
    // 0.8) becomes (0.6, 0, 0.8).
    const double axes[3][3] = {{0, -1, 0}, {0.6, 0, 0.8}, {-0.8, 0, 0.6}};
    int read = 0;
    for (const auto& t : types)
        for (const char* encoding : {"raw", "gzip"})
            for (const char* endian : {"little", "big"}) {
                const std::string name = std::string(t.unuType) + "-" + encoding + "-" + endian + ".nrrd";
                SCOPED_TRACE(name);
                // The first command converts the type and the second rewrites encoding and byte
                // order. The shell reports the status of the last command in the pipe, so a failed
                // conversion shows through the save that follows it or through the checks on the
                // file.
                const std::string convert = "cd '" + dir.path.string() + "' && teem-unu convert -i source.nrrd -t " +
                                            t.unuType + " | teem-unu save -f nrrd -e " + encoding + " -en " + endian +
                                            " -o " + name + " 2>/dev/null";
                ASSERT_EQ(std::system(convert.c_str()), 0);
                VoxelVolume v;
                std::string why;
                ASSERT_TRUE(v.load(dir / name, &why)) << why;
                EXPECT_EQ(v.dims, Point3i(4, 3, 2));
                EXPECT_EQ(v.voxels, expected);
                EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), t.type);
                EXPECT_PRED2(nearly, v.spacing.x, 0.5);
                EXPECT_PRED2(nearly, v.spacing.y, 1.0);
                EXPECT_PRED2(nearly, v.spacing.z, 1.0);
                expectGeometry(v, origin, axes);
                // Read as a document's image: 8- and 16-bit types kept in their width, the same values.
                VoxelVolume kept;
                // Must be set before load, as it decides whether the voxels are stored in the
                // file's width or as floats.
                kept.keepFileWidth = true;
                ASSERT_TRUE(kept.load(dir / name, &why)) << why;
                // Of the eight type names, only those of 8 and 16 bits contain an 8 or a 16, so
                // this search picks out exactly the types that should stay compact.
                EXPECT_EQ(kept.compact(), std::string(t.type).find("8") != std::string::npos ||
                                              std::string(t.type).find("16") != std::string::npos);
                EXPECT_EQ(kept.asFloat().voxels, expected);
                ++read;
            }
    // 8 types x 2 encodings x 2 byte orders = 32 files, each of them read.
    EXPECT_EQ(read, 32);

    // Per-axis spacings alone, as `unu make -sp` writes them.
    const std::string spacings = "cd '" + dir.path.string() +
                                 "' && teem-unu make -i source.raw -t double -s 4 3 2 -e raw -en little "
                                 "-sp 0.7 1.25 3 -o spacings.nrrd 2>/dev/null";
    ASSERT_EQ(std::system(spacings.c_str()), 0);
    VoxelVolume v;
    std::string why;
    ASSERT_TRUE(v.load(dir / "spacings.nrrd", &why)) << why;
    // Compared exactly and not within a tolerance: the spacings must come back from the header's
    // text as the same doubles.
    EXPECT_EQ(v.spacing, Point3d(0.7, 1.25, 3));
    EXPECT_EQ(v.voxels, expected);
}

// What the program exports it must read back: float maps bit for bit, label maps as 0 and 1,
// both in the geometry they were written in.
TEST(NrrdReader, ReadsBackWhatWriteNrrdWritesExactly) {
    ScratchDir dir("carvell-nrrd");
    // like lends its size, spacing and metadata to the written file, while the voxels come from
    // values; its own voxels play no part in the checks.
    VoxelVolume like({3, 2, 2}, {0.7, 1.1, 2.5});
    VolumeGeometry g;
    const double c = std::cos(0.3), s = std::sin(0.3);
    // A turn of 0.3 radians about z, so the axes are oblique and their components have no short
    // decimal form. A writer that printed too few digits would fail the comparison.
    const double axes[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}};
    std::memcpy(g.axes, axes, sizeof axes);
    g.origin[0] = -120.25;
    g.origin[1] = 33.3;
    g.origin[2] = 1e-7;
    // Stores the geometry in the metadata, from which it is later read, so it has to follow the
    // settings of axes and origin.
    g.toMetadata(like.meta);
    VoxelVolume values({3, 2, 2}, {0.7, 1.1, 2.5});
    // Chosen for what could be lost on the way: a negative zero, a value near the largest float,
    // the smallest denormal and a NaN, together with values on and just above 0.5 for the label
    // threshold.
    values.voxels = {0.0f, 0.5f, 0.50001f, 1.0f, -0.0f, 3.4e38f, 1e-45f, std::numeric_limits<float>::quiet_NaN(),
                     0.1f, -7.25f, 0.999f, 1234.5678f};
    // A voxel is 1 only when its value is greater than 0.5: 0.5 itself gives 0 and 0.50001 gives
    // 1. The NaN and the negative values give 0, and 1234.5678 gives 1.
    const std::vector<float> labels = {0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1, 1};
    // Both encodings are tried for both kinds of map, four files in all, each written over the one
    // before.
    for (const bool gzip : {false, true})
        for (const bool label : {false, true}) {
            SCOPED_TRACE(std::string(gzip ? "gzip " : "raw ") + (label ? "label map" : "probability map"));
            const std::string path = dir / "map.nrrd";
            std::string why;
            ASSERT_TRUE(writeNrrd(values, like, path, label, &why, gzip)) << why;
            VoxelVolume v;
            ASSERT_TRUE(v.load(path, &why)) << why;
            ASSERT_EQ(v.dims, like.dims);
            if (label) {
                EXPECT_EQ(v.voxels, labels);
                EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), "UINT8");
            } else {
                ASSERT_EQ(v.voxels.size(), values.voxels.size());
                // Compares the bytes, because comparing floats would fail on the NaN, which is
                // unequal to itself, and would let -0.0 pass for 0.0.
                EXPECT_EQ(std::memcmp(v.voxels.data(), values.voxels.data(), values.voxels.size() * sizeof(float)), 0);
                EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), "FLOAT");
            }
            // The spacing is recomputed from the lengths of the written directions, so it is
            // compared within rounding while the voxels are compared exactly.
            EXPECT_PRED2(nearly, v.spacing.x, 0.7);
            EXPECT_PRED2(nearly, v.spacing.y, 1.1);
            EXPECT_PRED2(nearly, v.spacing.z, 2.5);
            expectGeometry(v, g.origin, axes);
        }
}
