/*
 * Checks how VoxelVolume::load reads MetaImage headers and the voxel data they point to. Each test
 * but the one on installed ITK sample files writes small headers and data into a ScratchDir, loads
 * the header by path and compares the outcome with values worked out by hand. Accepted files are
 * judged by dimensions, spacing, voxels as floats and metadata; several of the refused ones also
 * by the exact reason text that load returns. Position and direction are checked through
 * VolumeGeometry::fromMetadata, so those tests cover the metadata keys as well as the parsing.
 * Most tests are tables of rows run in a loop, with SCOPED_TRACE naming the row that failed.
 */
#include "ReferenceVolume.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <locale>
#include <zlib.h>

namespace {

using reference::ScratchDir;

// Writes the low 16 bits of each value, low byte first, so 300 (0x012c) becomes 2c 01 and -2
// becomes fe ff. A value from 32768 to 65535 gives the same bytes as the negative short with those
// bits.
std::string littleShorts(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(char(v & 0xff));
        out.push_back(char((v >> 8) & 0xff));
    }
    return out;
}

// The mirror of littleShorts: 300 becomes 01 2c. Feeding both helpers the same numbers lets a
// big-endian row expect the same voxels as a little-endian one.
std::string bigShorts(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(char((v >> 8) & 0xff));
        out.push_back(char(v & 0xff));
    }
    return out;
}

// A 2 x 1 image of shorts; the data file is data.raw beside the header.
std::string shortHeader(const std::string& extra) {
    // The extra text goes in front of ElementDataFile, which stays the last key. Each line in it
    // has to bring its own newline, or it would run into the key that follows.
    return "ObjectType = Image\nNDims = 2\nDimSize = 2 1\nElementType = MET_SHORT\n" + extra +
           "ElementDataFile = data.raw\n";
}

// One header with its data file and the expected result. Rows that must fail stop at ok and leave
// the other fields at their defaults, because the loop does not look at them.
struct Case {
    const char* name;
    std::string header;
    std::string data;  // the bytes of data.raw
    bool ok;
    Point3i dims{};
    Point3d spacing{};
    std::vector<float> voxels{};
    std::string type{};
};

}  // namespace

TEST(MetaImageReader, HeaderVariants) {
    ScratchDir dir("carvell-mha");
    // Both numbers change when their bytes are swapped: fe ff would read as -257 and 2c 01 as
    // 11265. A row with the wrong byte order therefore cannot pass by chance.
    const std::string minusTwoAnd300 = littleShorts({-2, 300});
    // Several rows isolate one cause of failure. MET_LONG gets 16 bytes, enough for two 8-byte
    // values, so its refusal is not for lack of data. 20000 cubed is 8e12 voxels, above 2^40
    // (about 1.1e12), while 10000 cubed is 1e12 and stays below, so that row must be stopped by
    // its size in bytes. With HeaderSize -1 the two shorts are the last 4 of 17 bytes, so reading
    // starts at byte 13, after the preamble. The short data file holds 3 of the 4 bytes needed.
    const Case cases[] = {
        {"the smallest 2-D header, little-endian shorts",
         "ObjectType = Image\nNDims = 2\nDimSize = 4 5\nElementType = MET_SHORT\nElementDataFile = data.raw\n",
         littleShorts({1, -1, 258, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), true, {4, 5, 1},
         {1, 1, 1}, {1, -1, 258, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, "INT16"},
        {"MSB True reads big-endian", shortHeader("BinaryDataByteOrderMSB = True\n"), bigShorts({-2, 300}), true,
         {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
        {"MSB true in lower case stays little-endian", shortHeader("BinaryDataByteOrderMSB = true\n"),
         minusTwoAnd300, true, {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
        {"the older ElementByteOrderMSB key is honoured", shortHeader("ElementByteOrderMSB = True\n"),
         bigShorts({-2, 300}), true, {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
        {"no blanks around the equals sign", "ObjectType=Image\nNDims=2\nDimSize=2 1\nElementType=MET_SHORT\n"
         "ElementDataFile=data.raw\n", minusTwoAnd300, true, {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
        {"many blanks, CR LF line ends and lines without an equals sign",
         "ObjectType   =    Image   \r\nthis line is ignored\r\n   NDims = 2\r\nDimSize =   2   1  \r\n"
         "ElementType  =  MET_SHORT\r\n  ElementDataFile   =   data.raw  \r\n",
         minusTwoAnd300, true, {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
        {"ElementSize alone", shortHeader("ElementSize = 2 3\n"), minusTwoAnd300, true, {2, 1, 1}, {2, 3, 1},
         {-2, 300}, "INT16"},
        {"ElementSpacing after ElementSize wins",
         "ObjectType = Image\nNDims = 3\nDimSize = 2 1 1\nElementSize = 2 2 2\nElementSpacing = 0.5 0.5 1\n"
         "ElementType = MET_SHORT\nElementDataFile = data.raw\n",
         minusTwoAnd300, true, {2, 1, 1}, {0.5, 0.5, 1}, {-2, 300}, "INT16"},
        {"ElementSpacing before ElementSize wins too",
         "ObjectType = Image\nNDims = 3\nDimSize = 2 1 1\nElementSpacing = 0.5 0.5 1\nElementSize = 2 2 2\n"
         "ElementType = MET_SHORT\nElementDataFile = data.raw\n",
         minusTwoAnd300, true, {2, 1, 1}, {0.5, 0.5, 1}, {-2, 300}, "INT16"},
        {"ElementSpacing with fewer numbers keeps the rest of ElementSize",
         "ObjectType = Image\nNDims = 3\nDimSize = 2 1 1\nElementSize = 2 2 2\nElementSpacing = 0.5\n"
         "ElementType = MET_SHORT\nElementDataFile = data.raw\n",
         minusTwoAnd300, true, {2, 1, 1}, {0.5, 2, 2}, {-2, 300}, "INT16"},
        {"NDims 2 ignores a third spacing number", shortHeader("ElementSpacing = 0.5 0.25 7\n"), minusTwoAnd300, true,
         {2, 1, 1}, {0.5, 0.25, 1}, {-2, 300}, "INT16"},
        {"NDims 2 ignores a third size", "ObjectType = Image\nNDims = 2\nDimSize = 2 1 9\nElementType = MET_SHORT\n"
         "ElementDataFile = data.raw\n", minusTwoAnd300, true, {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
        {"a missing size stays 1", "ObjectType = Image\nNDims = 3\nDimSize = 2\nElementType = MET_SHORT\n"
         "ElementDataFile = data.raw\n", minusTwoAnd300, true, {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
        {"the last of a repeated key wins", shortHeader("ElementSpacing = 9 9\nElementSpacing = 3 4\n"),
         minusTwoAnd300, true, {2, 1, 1}, {3, 4, 1}, {-2, 300}, "INT16"},
        {"MET_LONG fails rather than showing zeros",
         "ObjectType = Image\nNDims = 2\nDimSize = 2 1\nElementType = MET_LONG\nElementDataFile = data.raw\n",
         std::string(16, '\x7f'), false},
        {"HeaderSize n skips n bytes", shortHeader("HeaderSize = 3\n"), "abc" + minusTwoAnd300, true, {2, 1, 1},
         {1, 1, 1}, {-2, 300}, "INT16"},
        {"HeaderSize 0 reads from the start", shortHeader("HeaderSize = 0\n"), minusTwoAnd300 + "zz", true,
         {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
        {"HeaderSize -1 takes the data from the end", shortHeader("HeaderSize = -1\n"),
         "some preamble" + minusTwoAnd300, true, {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
        {"HeaderSize -1 on a short file fails rather than leave zeros", shortHeader("HeaderSize = -1\n"),
         littleShorts({7}), false},
        {"HeaderSize past the end fails rather than leave zeros", shortHeader("HeaderSize = 1000\n"), minusTwoAnd300,
         false},
        {"HeaderSize below -1 fails", shortHeader("HeaderSize = -2\n"), minusTwoAnd300, false},
        {"a short data file fails rather than leave zeros", shortHeader(""), littleShorts({5}) + "\x01", false},
        {"NDims 4 fails", "ObjectType = Image\nNDims = 4\nDimSize = 2 1 1 1\nElementType = MET_SHORT\n"
         "ElementDataFile = data.raw\n", minusTwoAnd300, false},
        {"NDims not a number fails", "ObjectType = Image\nNDims = three\nDimSize = 2 1 1\nElementType = MET_SHORT\n"
         "ElementDataFile = data.raw\n", minusTwoAnd300, false},
        {"ObjectType in lower case fails", "ObjectType = image\nNDims = 2\nDimSize = 2 1\nElementType = MET_SHORT\n"
         "ElementDataFile = data.raw\n", minusTwoAnd300, false},
        {"no ObjectType is read as ITK reads it",
         "NDims = 2\nDimSize = 2 1\nElementType = MET_SHORT\nElementDataFile = data.raw\n", minusTwoAnd300, true,
         {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
        {"an ObjectType other than Image fails",
         "ObjectType = Tube\nNDims = 2\nDimSize = 2 1\nElementType = MET_SHORT\nElementDataFile = data.raw\n",
         minusTwoAnd300, false},
        {"no DimSize fails", "ObjectType = Image\nNDims = 2\nElementType = MET_SHORT\nElementDataFile = data.raw\n",
         minusTwoAnd300, false},
        {"no ElementType fails", "ObjectType = Image\nNDims = 2\nDimSize = 2 1\nElementDataFile = data.raw\n",
         minusTwoAnd300, false},
        {"no ElementDataFile fails", "ObjectType = Image\nNDims = 2\nDimSize = 2 1\nElementType = MET_SHORT\n",
         minusTwoAnd300, false},
        {"a data file that does not exist fails",
         "ObjectType = Image\nNDims = 2\nDimSize = 2 1\nElementType = MET_SHORT\nElementDataFile = gone.raw\n",
         minusTwoAnd300, false},
        {"a zero size fails", "ObjectType = Image\nNDims = 2\nDimSize = 0 1\nElementType = MET_SHORT\n"
         "ElementDataFile = data.raw\n", minusTwoAnd300, false},
        {"a negative size fails", "ObjectType = Image\nNDims = 3\nDimSize = 2 1 -4\nElementType = MET_SHORT\n"
         "ElementDataFile = data.raw\n", minusTwoAnd300, false},
        {"a voxel count beyond 2^40 fails", "ObjectType = Image\nNDims = 3\nDimSize = 20000 20000 20000\n"
         "ElementType = MET_CHAR\nElementDataFile = data.raw\n", minusTwoAnd300, false},
        {"a volume larger than the memory fails", "ObjectType = Image\nNDims = 3\nDimSize = 10000 10000 10000\n"
         "ElementType = MET_DOUBLE\nElementDataFile = data.raw\n", minusTwoAnd300, false},
        {"a size beyond 64 bits fails", "ObjectType = Image\nNDims = 2\nDimSize = 99999999999999999999999 1\n"
         "ElementType = MET_SHORT\nElementDataFile = data.raw\n", minusTwoAnd300, false},
        {"compressed data that are not zlib fail", shortHeader("CompressedData = True\nCompressedDataSize = 4\n"),
         minusTwoAnd300, false},
        // Read as scalars, these would show noise.
        {"several channels fail", shortHeader("ElementNumberOfChannels = 2\n"), littleShorts({1, 2, 3, 4}), false},
        {"one channel is fine", shortHeader("ElementNumberOfChannels = 1\nCompressedData = False\n"),
         minusTwoAnd300, true, {2, 1, 1}, {1, 1, 1}, {-2, 300}, "INT16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same two names are used on each pass, so the write must replace the old content.
        // Bytes left over from a longer case would let the rows with too little data load.
        dir.write("data.raw", c.data);
        const std::string path = dir.write("case.mhd", c.header);
        VoxelVolume v;
        // An ASSERT leaves the whole test, so one wrong result here also keeps the later rows from
        // running. It has to be fatal, since the comparisons below make sense only for a volume
        // that loaded as expected.
        ASSERT_EQ(v.load(path), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(v.getDims(), c.dims);
        EXPECT_EQ(v.getSpacing(), c.spacing);
        // Exact comparison is right here, because a float holds each 16-bit integer without
        // rounding.
        EXPECT_EQ(v.voxels, c.voxels);
        EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), c.type);
    }
}

// Loads a single voxel of each listed type in both byte orders. One voxel is enough, since the
// bytes are picked so that a wrong sign, width or order gives another number.
TEST(MetaImageReader, EveryElementType) {
    ScratchDir dir("carvell-mha");
    struct Row { const char* type; std::string bytes; std::string bigEndianBytes; float value; const char* original; };
    // The byte fe is 254 unsigned and -2 signed. Strings with zero bytes inside carry an explicit
    // length, as the constructor from a plain literal would stop at the first zero. The MET_UINT
    // value 2147483649 has no exact float and rounds to 2147483648, the same on both sides of the
    // comparison; read as signed it would come out negative. 3fc00000 is the float 1.5, and c004
    // followed by zeros is the double -2.5.
    const Row rows[] = {
        {"MET_UCHAR", "\xfe", "\xfe", 254, "UINT8"},
        {"MET_CHAR", "\xfe", "\xfe", -2, "INT8"},
        {"MET_USHORT", std::string("\xfe\xff", 2), std::string("\xff\xfe", 2), 65534, "UINT16"},
        {"MET_SHORT", std::string("\xfe\xff", 2), std::string("\xff\xfe", 2), -2, "INT16"},
        {"MET_UINT", std::string("\x01\x00\x00\x80", 4), std::string("\x80\x00\x00\x01", 4), 2147483649.0f, "UINT32"},
        {"MET_INT", std::string("\xfe\xff\xff\xff", 4), std::string("\xff\xff\xff\xfe", 4), -2, "INT32"},
        {"MET_FLOAT", std::string("\x00\x00\xc0\x3f", 4), std::string("\x3f\xc0\x00\x00", 4), 1.5f, "FLOAT"},
        {"MET_DOUBLE", std::string("\x00\x00\x00\x00\x00\x00\x04\xc0", 8),
         std::string("\xc0\x04\x00\x00\x00\x00\x00\x00", 8), -2.5f, "DOUBLE"},
    };
    for (const Row& r : rows) {
        for (const bool msb : {false, true}) {
            SCOPED_TRACE(std::string(r.type) + (msb ? " big-endian" : " little-endian"));
            // The one-byte types have equal strings in both columns, so for them the byte order
            // key must make no difference.
            dir.write("v.raw", msb ? r.bigEndianBytes : r.bytes);
            const std::string path = dir.write(
                "v.mhd", std::string("ObjectType = Image\nNDims = 3\nDimSize = 1 1 1\nElementType = ") + r.type +
                             "\nBinaryDataByteOrderMSB = " + (msb ? "True" : "False") + "\nElementDataFile = v.raw\n");
            VoxelVolume v;
            ASSERT_TRUE(v.load(path));
            EXPECT_EQ(v.voxels, std::vector<float>{r.value});
            EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), r.original);
        }
    }
}

TEST(MetaImageReader, SingleFileDataFollowTheHeader) {
    ScratchDir dir("carvell-mha");
    // The binary part holds a line that looks like a header key: it must not be read as one.
    const std::string data = littleShorts({'O' | 'b' << 8, 'j' | '=' << 8, '\n' | 'x' << 8}) +
                             std::string("ObjectType = Nope\n", 18);
    const std::string header = "ObjectType = Image\nNDims = 3\nDimSize = 3 1 1\nElementType = MET_SHORT\n"
                               "ElementDataFile = LOCAL\n";
    const std::string path = dir.write("one.mha", header + data);
    VoxelVolume v;
    ASSERT_TRUE(v.load(path));
    EXPECT_EQ(v.getDims(), Point3i(3, 1, 1));
    EXPECT_EQ(v.voxels, (std::vector<float>{float('O' | 'b' << 8), float('j' | '=' << 8), float('\n' | 'x' << 8)}));

    // The same with CR LF line ends, the value in lower case, and HeaderSize -1 and n.
    const std::string tail = littleShorts({1, 2, 3});
    // With HeaderSize -1 the position is counted back from the end: the last 6 bytes are the three
    // shorts, and the 7 bytes of padding in between are passed over. The value Local shows that
    // LOCAL is matched regardless of case.
    const std::string crlf = "ObjectType = Image\r\nNDims = 3\r\nDimSize = 3 1 1\r\nElementType = MET_SHORT\r\n"
                             "HeaderSize = -1\r\nElementDataFile = Local\r\n";
    ASSERT_TRUE(v.load(dir.write("crlf.mha", crlf + "padding" + tail)));
    EXPECT_EQ(v.voxels, (std::vector<float>{1, 2, 3}));

    // HeaderSize counts from the start of the file that holds the data, here the header file itself.
    std::string absolute = "ObjectType = Image\nNDims = 3\nDimSize = 3 1 1\nElementType = MET_SHORT\n"
                           "HeaderSize = 128\nElementDataFile = LOCAL\n";
    // The header text is 110 bytes long, so 18 fill characters bring the shorts to byte 128
    // exactly. The text must stay within 128 bytes: the subtraction is unsigned and would
    // otherwise wrap to a huge length.
    absolute += std::string(128 - absolute.size(), '#') + tail;
    ASSERT_TRUE(v.load(dir.write("at128.mha", absolute)));
    EXPECT_EQ(v.voxels, (std::vector<float>{1, 2, 3}));

    // A header whose data stop short of what it declares is refused, not padded.
    std::string why;
    // The header declares three shorts, 6 bytes, and a single short follows it. The reason has to
    // give both numbers.
    EXPECT_FALSE(v.load(dir.write("short.mha", header + littleShorts({9})), &why));
    EXPECT_EQ(why, "The file ends after 2 of 6 bytes of voxel data.");
}

TEST(MetaImageReader, DataFileIsFoundBesideTheHeader) {
    ScratchDir dir("carvell-mha");
    // Both calls of shortHeader build the same text, so the offset found in one is good for the
    // other. The 8 is the length of data.raw, and scan.raw is just as long.
    const std::string header = shortHeader("").replace(shortHeader("").find("data.raw"), 8, "scan.raw");

    // A directory with slashes.
    std::filesystem::create_directories(dir.path / "sub");
    dir.write("sub/scan.raw", littleShorts({1, 2}));
    VoxelVolume v;
    ASSERT_TRUE(v.load(dir.write("sub/scan.mhd", header)));
    EXPECT_EQ(v.voxels, (std::vector<float>{1, 2}));

    // A backslash separates the directory too (a name written on Windows): here both files have
    // a backslash in their name, and the data file's name is the header's up to that backslash.
    dir.write("C:\\data\\scan.raw", littleShorts({3, 4}));
    ASSERT_TRUE(v.load(dir.write("C:\\data\\scan.mhd", header)));
    EXPECT_EQ(v.voxels, (std::vector<float>{3, 4}));

    // A header path without a directory reads the data file from the current directory.
    const auto previous = std::filesystem::current_path();
    // The current directory belongs to the whole process. It is put back before the ASSERT below,
    // because a failing ASSERT returns at once and would leave later tests running inside the
    // scratch directory. Getting 1 and 2 rather than 3 and 4 shows which of the two scan.raw files
    // was read.
    std::filesystem::current_path(dir.path / "sub");
    const bool loaded = v.load("scan.mhd");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(v.voxels, (std::vector<float>{1, 2}));
}

// Keys that describe the image are kept as strings under their own names. Blanks around a value
// are dropped but those inside it stay, so "  a  name  " is stored as "a  name".
TEST(MetaImageReader, DescriptiveKeysTravelAsMetadata) {
    ScratchDir dir("carvell-mha");
    dir.write("data.raw", littleShorts({1, 2}));
    const std::string path = dir.write(
        "m.mhd", shortHeader("Comment =\nName =   a  name  \nID = 7\nPosition = 1 2 3\nOrientation = 1 0 0 0 1 0\n"
                             "AnatomicalOrientation = RAI\nModality = MET_MOD_CT\nOffset = 4 5 6\n"));
    VoxelVolume v;
    ASSERT_TRUE(v.load(path));
    // The count tells a key with an empty value from a missing one. The default "absent" in the
    // next check does the same for getString, which must return the stored empty text and not the
    // default.
    EXPECT_EQ(v.meta.strings.count("Comment"), 1u);
    EXPECT_EQ(v.meta.getString("Comment", "absent"), "");
    EXPECT_EQ(v.meta.getString("Name", ""), "a  name");
    EXPECT_EQ(v.meta.getString("ID", ""), "7");
    EXPECT_EQ(v.meta.getString("Position", ""), "1 2 3");
    EXPECT_EQ(v.meta.getString("Orientation", ""), "1 0 0 0 1 0");
    EXPECT_EQ(v.meta.getString("AnatomicalOrientation", ""), "RAI");
    EXPECT_EQ(v.meta.getString("Modality", ""), "MET_MOD_CT");
    // Offset is not kept as a string. It goes into the numeric origin keys instead, which the
    // geometry test reads back.
    EXPECT_EQ(v.meta.strings.count("Offset"), 0u);
}

namespace {
// A locale whose decimal separator is a comma, as a GUI toolkit may install for a German user.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};
}  // namespace

TEST(MetaImageReader, NumbersIgnoreTheProcessLocale) {
    ScratchDir dir("carvell-mha");
    dir.write("data.raw", littleShorts({1, 2}));
    const std::string path = dir.write("l.mhd", shortHeader("ElementSpacing = 0.5 0.25\n"));
    // The locale takes ownership of the facet and deletes it with the last locale that uses it, so
    // the bare new needs no matching delete. Streams created from here on pick up the comma; one
    // that kept it would stop at the dot and read 0.5 as 0.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    VoxelVolume v;
    const bool loaded = v.load(path);
    // The global locale goes back before anything is asserted, since a failing ASSERT would return
    // and leave the comma in place for the tests that follow.
    std::locale::global(previous);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(v.getSpacing(), Point3d(0.5, 0.25, 1));
}

// Real files that ITK's examples ship (Debian's insighttoolkit5-examples).
TEST(MetaImageReader, RealFilesFromItk) {
    const std::string data = "/usr/share/doc/insighttoolkit5-examples/examples/Data/";
    // GTEST_SKIP returns from the test, so without the sample files none of the loads below is
    // tried, and the run reports a skip instead of a failure.
    if (!std::filesystem::exists(data + "BrainProtonDensitySliceBorder20.mhd"))
        GTEST_SKIP() << "insighttoolkit5-examples is not installed";

    // A header with its .raw beside it; the same image is shipped as a PNG, which ImageMagick decodes.
    VoxelVolume slice;
    // This volume is used again further down as the reference for the compressed and turned copy
    // of the same slice.
    ASSERT_TRUE(slice.load(data + "BrainProtonDensitySliceBorder20.mhd"));
    EXPECT_EQ(slice.getDims(), Point3i(221, 257, 1));
    EXPECT_EQ(slice.meta.getString(ORIGINAL_TYPE, ""), "UINT8");
    EXPECT_EQ(slice.meta.getString("AnatomicalOrientation", ""), "??");
    // popen starts a shell, so it succeeds even when the convert program is missing. In that case
    // the pipe gives no bytes, expected stays empty and the comparison is left out.
    if (std::FILE* png = ::popen(("convert '" + data + "BrainProtonDensitySliceBorder20.png' -depth 8 gray:- 2>/dev/null").c_str(), "r")) {
        std::vector<float> expected;
        // An int, not a char, so that the byte 0xff stays distinct from EOF.
        int c;
        while ((c = std::fgetc(png)) != EOF) expected.push_back(float(c));
        ::pclose(png);
        if (!expected.empty()) {
            EXPECT_TRUE(reference::sameVoxels(slice.voxels, expected));
        }
    }

    // ElementDataFile = LOCAL: the magnitude of a complex image, checked against the complex
    // image's own values (the last 2 x 181 x 217 floats of that file).
    VoxelVolume magnitude;
    ASSERT_TRUE(magnitude.load(data + "itkBrainSliceComplexMagnitude.mha"));
    EXPECT_EQ(magnitude.getDims(), Point3i(181, 217, 1));
    EXPECT_EQ(magnitude.meta.getString(ORIGINAL_TYPE, ""), "FLOAT");
    {
        // Read straight from disk, because load refuses this file for its two samples per voxel.
        std::ifstream in(data + "itkBrainSliceComplex.mha", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // 39277 pixels of two 4-byte floats make 314216 bytes. They are the last bytes of the
        // file, so counting from the end finds them without parsing the header. The size check
        // that follows keeps the start of the copy from falling before the buffer.
        const size_t n = 181 * 217;
        ASSERT_GE(bytes.size(), n * 8);
        std::vector<float> complex(2 * n);
        std::memcpy(complex.data(), bytes.data() + bytes.size() - n * 8, n * 8);
        size_t bad = 0;
        for (size_t i = 0; i < n; ++i) {
            const float expected = std::hypot(complex[2 * i], complex[2 * i + 1]);
            // The tolerance is relative for values above 1 and a fixed 1e-5 below, where a
            // relative one would shrink towards zero. Bad pixels are counted so that a broken read
            // gives one failure and not thousands.
            if (std::fabs(magnitude.voxels[i] - expected) > 1e-5f * std::max(1.0f, expected)) ++bad;
        }
        EXPECT_EQ(bad, 0u);
    }

    VoxelVolume resampled;
    ASSERT_TRUE(resampled.load(data + "ResampleImageFilterInput2x3b.mha"));
    EXPECT_EQ(resampled.getDims(), Point3i(280, 240, 1));
    EXPECT_EQ(resampled.getSpacing(), Point3d(0.5, 0.75, 1));
    EXPECT_EQ(resampled.meta.getString("Position", ""), "60.0 70.0");

    // No ObjectType, as ITK reads it: the .raw beside it holds the three slices as they are.
    VoxelVolume slices;
    std::string why;
    ASSERT_TRUE(slices.load(data + "BrainProtonDensity3Slices.mha", &why)) << why;
    EXPECT_EQ(slices.getDims(), Point3i(181, 217, 3));
    {
        std::ifstream in(data + "BrainProtonDensity3Slices.raw", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<float> expected(bytes.begin(), bytes.end());
        // A plain char may be signed, in which case the constructor above turns the byte c8 into
        // -56. Each element is written again from the unsigned byte, giving 200; the constructor
        // really serves to set the size.
        for (size_t i = 0; i < bytes.size(); ++i) expected[i] = float(static_cast<unsigned char>(bytes[i]));
        EXPECT_TRUE(reference::sameVoxels(slices.voxels, expected));
    }

    // The same slice as BrainProtonDensitySliceBorder20.mhd, zlib-compressed by ITK in a .zraw
    // file, and turned by 30 degrees in its TransformMatrix.
    VoxelVolume turned;
    ASSERT_TRUE(turned.load(data + "BrainProtonDensitySliceBorder20DirectionPlus30.mhd", &why)) << why;
    EXPECT_EQ(turned.getDims(), slice.getDims());
    // Voxels are compared in storage order, so the turn must show up only in the direction
    // metadata and leave the data as they are.
    EXPECT_TRUE(reference::sameVoxels(turned.voxels, slice.voxels));
    const VolumeGeometry g = VolumeGeometry::fromMetadata(turned.meta);
    // Each row is one axis: the first is (cos 30, sin 30, 0). The constants have seven decimals,
    // which the 1e-6 tolerance allows for.
    const double expectedAxes[3][3] = {{0.8660254, 0.5, 0}, {-0.5, 0.8660254, 0}, {0, 0, 1}};
    for (int axis = 0; axis < 3; ++axis)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(g.axes[axis][c], expectedAxes[axis][c], 1e-6) << axis << " " << c;

    // Compressed LOCAL data with an Offset.
    VoxelVolume shape;
    ASSERT_TRUE(shape.load(data + "CorpusCallosumMeanShape.mha", &why)) << why;
    EXPECT_EQ(shape.getDims(), Point3i(58, 31, 1));
    // The default of 0 differs from the expected value, so a missing origin key fails here too.
    // Halves are exact in binary, which makes the exact comparison fair.
    EXPECT_EQ(shape.meta.getDouble(ORIGIN_KEYS[0], 0), -57.5);
    EXPECT_EQ(shape.meta.getDouble(ORIGIN_KEYS[1], 0), -30.5);
    EXPECT_TRUE(std::all_of(shape.voxels.begin(), shape.voxels.end(), [](float f) { return std::isfinite(f); }));

    // Several channels per voxel.
    struct Rejected { const char* name; const char* why; };
    // The two files hold 2 and 4 samples per voxel, so their reasons differ. As why is shared by
    // both passes, a text left over from the first would not satisfy the second.
    for (const Rejected& r : {Rejected{"itkBrainSliceComplex.mha", "The file holds 2 samples per voxel; only single-channel volumes are supported."},
                              Rejected{"BayesianClassifierInitializerMemberships.mhd", "The file holds 4 samples per voxel; only single-channel volumes are supported."}}) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        EXPECT_FALSE(v.load(data + r.name, &why));
        EXPECT_EQ(why, r.why);
    }
}

namespace {
// zlib's own deflate, as ITK writes MetaImage data; with `gzip` a gzip wrapper instead.
std::string deflateBytes(const std::string& plain, bool gzip = false) {
    // Zeroing the structure also clears its allocator fields, which makes zlib use its default
    // ones. They must be set before deflateInit2.
    z_stream z{};
    // A window of 15 bits gives the zlib wrapper; adding 16 asks for a gzip wrapper around the
    // same deflate data.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, gzip ? 16 + 15 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound needs the initialised stream, since the bound depends on its settings. With
    // that much room a single call with Z_FINISH can finish, which is why Z_STREAM_END is expected
    // below and there is no loop.
    std::string out(deflateBound(&z, uLong(plain.size())) + 32, '\0');
    // The cast only satisfies zlib's pointer type; deflate reads its input and does not write to
    // it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = uInt(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused part of the buffer. Zero bytes left behind the stream would make it
    // longer than the sizes the tests derive from it.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
}  // namespace

TEST(MetaImageReader, CompressedDataReadAsThePlainData) {
    ScratchDir dir("carvell-mha");
    std::string plain;
    // Spreads 105 values over the range of a short: i = 0 gives -32768, i = 1 gives -24849, and i
    // = 9 wraps round to -27033. Both bytes vary from voxel to voxel, so misplaced or swapped data
    // would show.
    for (int i = 0; i < 7 * 5 * 3; ++i) plain += littleShorts({(i * 7919) % 65536 - 32768});
    const std::string head = "ObjectType = Image\nNDims = 3\nDimSize = 7 5 3\nElementType = MET_SHORT\n"
                             "ElementSpacing = 0.5 0.5 2\n";
    VoxelVolume expected;
    // The reference goes through the same reader on its uncompressed path, so the rows below test
    // that compression changes nothing in the result.
    ASSERT_TRUE(expected.load(dir.write("plain.mha", head + "ElementDataFile = LOCAL\n" + plain)));
    ASSERT_EQ(expected.voxelCount(), 105);

    const std::string z = deflateBytes(plain);
    const std::string size = "CompressedDataSize = " + std::to_string(z.size()) + "\n";
    dir.write("data.zraw", z);
    dir.write("data.gz", deflateBytes(plain, true));
    struct Row { const char* name; std::string file; };
    // Each row ends its header with ElementDataFile, and for LOCAL the stream follows directly.
    // The HeaderSize row works only if the key is ignored: skipping 5 bytes would cut off the
    // start of the zlib stream. The oversized CompressedDataSize does not fit in 32 bits, so it
    // must not be cut down or used as a size to insist on.
    const Row rows[] = {
        {"LOCAL", head + "CompressedData = True\n" + size + "ElementDataFile = LOCAL\n" + z},
        {"a data file", head + "CompressedData = True\n" + size + "ElementDataFile = data.zraw\n"},
        {"a gzip stream", head + "CompressedData = True\nElementDataFile = data.gz\n"},
        {"no CompressedDataSize reads to the end", head + "CompressedData = True\nElementDataFile = LOCAL\n" + z},
        {"a CompressedDataSize past the end reads what is there",
         head + "CompressedData = True\nCompressedDataSize = 99999999999\nElementDataFile = LOCAL\n" + z},
        {"HeaderSize does not apply to compressed data",
         head + "CompressedData = True\nHeaderSize = 5\nElementDataFile = data.zraw\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        std::string why;
        // The name c.mhd also serves the rows with LOCAL data, so it must be the key and not the
        // extension that decides where the data are.
        ASSERT_TRUE(v.load(dir.write("c.mhd", r.file), &why)) << why;
        EXPECT_EQ(v.getDims(), expected.getDims());
        EXPECT_EQ(v.getSpacing(), expected.getSpacing());
        EXPECT_EQ(v.voxels, expected.voxels);
        EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), "INT16");
    }
}

TEST(MetaImageReader, DamagedCompressedDataFailWithAReason) {
    ScratchDir dir("carvell-mha");
    // 4000 bytes fill a 40 x 10 x 10 image of MET_UCHAR exactly, so the undamaged stream would fit
    // the header most rows use.
    const std::string plain(4000, '\x05');
    const std::string z = deflateBytes(plain);
    std::string flipped = z;
    // Starts at byte 2 to leave the two-byte zlib header intact. The damage is then met while
    // inflating and not when the stream is first recognised.
    for (size_t i = 2; i < flipped.size(); i += 3) flipped[i] = char(~flipped[i]);
    const std::string corrupt = "The compressed data is corrupt or incomplete.";
    auto header = [](const std::string& dims) {
        return "ObjectType = Image\nNDims = 3\nDimSize = " + dims +
               "\nElementType = MET_UCHAR\nCompressedData = True\nElementDataFile = LOCAL\n";
    };
    // 64 MB of zeros in a few tens of kilobytes, for a header that asks for 4000 bytes.
    const std::string bomb = deflateBytes(std::string(64 << 20, '\0'));
    struct Row { const char* name; std::string file; std::string why; };
    // A zlib stream ends in a 4-byte checksum; without it all 4000 bytes can be inflated and the
    // file must still be refused. The size rows sit on either side of those 4000 bytes: 40 x 10 x
    // 11 asks for 4400 and 40 x 10 x 9 for 3600. Too few bytes and too many give different
    // reasons, and neither counts as corruption.
    const Row rows[] = {
        {"truncated", header("40 10 10") + z.substr(0, z.size() / 2), corrupt},
        {"without its checksum", header("40 10 10") + z.substr(0, z.size() - 4), corrupt},
        {"corrupt", header("40 10 10") + flipped, corrupt},
        {"not compressed at all", header("40 10 10") + plain, corrupt},
        {"no data", header("40 10 10"), corrupt},
        {"fewer bytes than the header's size", header("40 10 11") + z,
         "The file ends after 4000 of 4400 bytes of voxel data."},
        {"more bytes than the header's size", header("40 10 9") + z,
         "The compressed data hold more than the image the header describes."},
        {"a stream inflating far beyond the header's size", header("40 10 10") + bomb,
         "The compressed data hold more than the image the header describes."},
        // Two gigabytes claimed, four kilobytes held: fails once the stream ends, having grown its
        // buffer only as far as the stream went.
        {"a tiny stream for a header of two gigabytes", header("2000 1000 1000") + z,
         "The file ends after 4000 of 2000000000 bytes of voxel data."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        std::string why;
        EXPECT_FALSE(v.load(dir.write("bad.mha", r.file), &why));
        EXPECT_EQ(why, r.why);
        // A refused file must leave the volume empty, even where part or all of the stream could
        // be inflated before the error was found.
        EXPECT_EQ(v.voxelCount(), 0);
    }
}

TEST(MetaImageReader, GeometryFromOffsetAndTransformMatrix) {
    ScratchDir dir("carvell-mha");
    // Eight bytes fill the 2 x 2 x 2 volume. The 2 x 2 image needs four, and the rest are ignored.
    dir.write("data.raw", std::string(8, '\0'));
    const double s = std::sqrt(0.5);
    struct Row {
        const char* name;
        std::string keys;
        int ndims;
        double origin[3];
        double axes[3][3];
    };
    // Matrix numbers are taken row by row, so 0 1 0 0 0 -1 -1 0 0 makes the first axis (0, 1, 0);
    // a transposed reading would give (0, 0, -1). Rows are divided by their length: 0 -4 0 becomes
    // (0, -1, 0). A zero row has no length to divide by, and the identity is expected. In two
    // dimensions four numbers make two rows, each given a z of 0, with the third axis left along
    // z.
    const Row rows[] = {
        {"none: at 0 along the identity", "", 3, {0, 0, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"each row of TransformMatrix is one axis",
         "Offset = 1.5 -2 300\nTransformMatrix = 0 1 0 0 0 -1 -1 0 0\n", 3, {1.5, -2, 300},
         {{0, 1, 0}, {0, 0, -1}, {-1, 0, 0}}},
        {"a turn about z, not transposed", "TransformMatrix = 0.7071067811865476 0.7071067811865476 0 "
         "-0.7071067811865476 0.7071067811865476 0 0 0 1\n", 3, {0, 0, 0}, {{s, s, 0}, {-s, s, 0}, {0, 0, 1}}},
        {"Origin and Rotation are the same keys", "Origin = 4 5 6\nRotation = 0 1 0 1 0 0 0 0 1\n", 3, {4, 5, 6},
         {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}},
        {"Position and Orientation too", "Position = 7 8 9\nOrientation = 1 0 0 0 0 1 0 1 0\n", 3, {7, 8, 9},
         {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}},
        {"Offset wins over Position, TransformMatrix over Orientation",
         "Position = 7 8 9\nOffset = 1 2 3\nOrientation = 0 1 0 1 0 0 0 0 1\nTransformMatrix = 1 0 0 0 1 0 0 0 1\n", 3,
         {1, 2, 3}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"two dimensions: a 2 x 2 matrix, z unchanged", "Offset = 10 20\nTransformMatrix = 0 -1 1 0\n", 2,
         {10, 20, 0}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
        {"a matrix with a zero row is ignored", "TransformMatrix = 0 0 0 0 1 0 0 0 1\n", 3, {0, 0, 0},
         {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"rows of any length are made unit", "TransformMatrix = 2 0 0 0 0 3 0 -4 0\n", 3, {0, 0, 0},
         {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The count of numbers in the row's keys has to match this choice: two for the origin and
        // four for the matrix in 2-D, three and nine in 3-D.
        const std::string dims = r.ndims == 2 ? "NDims = 2\nDimSize = 2 2\n" : "NDims = 3\nDimSize = 2 2 2\n";
        VoxelVolume v;
        ASSERT_TRUE(v.load(dir.write("g.mhd", "ObjectType = Image\n" + dims + r.keys +
                                                  "ElementType = MET_UCHAR\nElementDataFile = data.raw\n")));
        const VolumeGeometry g = VolumeGeometry::fromMetadata(v.meta);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(g.origin[i], r.origin[i]) << "origin " << i;
            // The axes get a tolerance of a few rounding steps, because they pass through a
            // division by the row length and the expected s comes from sqrt. The origin is passed
            // on unchanged and is compared exactly.
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(g.axes[i][c], r.axes[i][c], 1e-15) << "axis " << i << " component " << c;
        }
        // Every reader sets all twelve keys.
        EXPECT_EQ(v.meta.doubles.count(DIRECTION_KEYS[2][2]), 1u);
    }
}
