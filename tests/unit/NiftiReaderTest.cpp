/*
 * Builds small NIfTI files byte by byte in memory, writes them to a scratch folder, and checks
 * what VoxelVolume makes of them: dimensions, spacing, voxels, placement, metadata and the text
 * given on refusal. Header supplies a valid one-voxel file, and each test changes just the fields
 * under study before appending the data bytes. The last test turns to real files, for which an
 * outside nibabel script supplies the expected readings; it skips itself when that script cannot
 * run. Because expected values come from hand-set bytes or from nibabel, an error in the reader
 * has no matching writer to hide behind.
 */
#include "ReferenceVolume.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using reference::ScratchDir;

// A NIfTI-1 header of 352 bytes (the 348 of the header and the 4 of the extension flag),
// little-endian, with the fields the reader consults.
struct Header {
    // Left alone, these defaults describe a loadable 1 x 1 x 1 volume of unsigned bytes,
    // single-file format, with no transform codes and no scaling. A test therefore needs to set
    // only what it is about, plus one data byte for each voxel.
    int32_t sizeofHdr = 348;
    int16_t dim[8] = {3, 1, 1, 1, 1, 1, 1, 1};
    int16_t datatype = 2;
    float pixdim[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    float voxOffset = 352;
    int16_t qformCode = 0, sformCode = 0;
    float quatern[3] = {0, 0, 0}, qoffset[3] = {0, 0, 0};
    float srow[3][4] = {};
    float sclSlope = 0, sclInter = 0;
    char magic[4] = {'n', '+', '1', '\0'};
    bool bigEndian = false;

    // Each field goes to its fixed NIfTI-1 offset rather than through a copy of the struct, whose
    // order and padding differ from the file's. Bytes that no field covers stay zero, and so do
    // the four extension-flag bytes from 348, meaning no extensions follow.
    std::string bytes() const {
        std::string out(352, '\0');
        field(out, 0, sizeofHdr);
        for (int i = 0; i < 8; ++i) field(out, 40 + 2 * i, dim[i]);
        field(out, 70, datatype);
        for (int i = 0; i < 8; ++i) field(out, 76 + 4 * i, pixdim[i]);
        field(out, 108, voxOffset);
        field(out, 112, sclSlope);
        field(out, 116, sclInter);
        field(out, 252, qformCode);
        field(out, 254, sformCode);
        for (int i = 0; i < 3; ++i) {
            field(out, 256 + 4 * i, quatern[i]);
            field(out, 268 + 4 * i, qoffset[i]);
            // The srow matrix starts at 280 with 16 bytes to a row, so srow[1][3] lands at 280 +
            // 16 + 12 = 308.
            for (int c = 0; c < 4; ++c) field(out, 280 + 16 * i + 4 * c, srow[i][c]);
        }
        // The magic is text, so it is copied as it stands and is not reversed in a big-endian
        // header.
        std::memcpy(&out[344], magic, 4);
        return out;
    }
    // Applies this header's own byte order, so that setting bigEndian swaps every numeric field
    // together.
    template <typename T>
    void field(std::string& out, size_t at, T value) const { put(out, at, value, bigEndian); }
    // Writes a value in the wanted byte order whatever the host's order is. The caller must have
    // sized the string already, since the bytes overwrite what is at the offset and nothing grows.
    template <typename T>
    static void put(std::string& out, size_t at, T value, bool big = false) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &value, sizeof(T));
        // The two flags are equal exactly when host and file orders differ: a little-endian host
        // asked for big, or a big-endian host asked for little. The int16 258 (0x0102) sits as 02
        // 01 on a little-endian host and becomes 01 02 for a big-endian file.
        if (hostLittleEndian() == big) std::reverse(b, b + sizeof(T));
        std::memcpy(&out[at], b, sizeof(T));
    }
    // Looks at the lowest-addressed byte of a 16-bit 1, which is 1 only where the low byte comes
    // first.
    static bool hostLittleEndian() {
        const uint16_t one = 1;
        unsigned char first;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }
};

// Packs the values one after another with no padding, each swapped on its own, so the element type
// decides the width: two int32_t values give 8 bytes. The type must be named at the call, as the
// bare literals would otherwise deduce int or double.
template <typename T>
std::string littleEndian(std::initializer_list<T> values, bool big = false) {
    std::string out;
    for (T v : values) {
        std::string b(sizeof(T), '\0');
        Header::put(b, 0, v, big);
        out += b;
    }
    return out;
}

// Same packing with the swap flag set, for data that goes with a header whose bigEndian is true.
template <typename T>
std::string bigEndian(std::initializer_list<T> values) { return littleEndian(values, true); }

// Compares the placement as rebuilt from the metadata, which is where a later user of the volume
// would get it, and not from any reader internals. Coordinates are LPS; axes[i] is the direction
// of voxel axis i, with its length left to the spacing. A tolerance of 0 demands equality.
void expectGeometry(const VoxelVolume& v, const double origin[3], const double axes[3][3], double tolerance) {
    const VolumeGeometry g = VolumeGeometry::fromMetadata(v.meta);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(g.origin[i], origin[i], tolerance) << "origin " << i;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(g.axes[i][c], axes[i][c], tolerance) << "axis " << i << " component " << c;
    }
}

}  // namespace

// Runs two voxels of each supported datatype through load, mostly the extremes of the type, so
// that a wrong width or a wrong sign shows in the values.
TEST(NiftiReader, EveryDatatype) {
    ScratchDir dir("carvell-nii");
    struct Row { int16_t datatype; std::string data; std::vector<float> voxels; const char* type; };
    // The expected voxels are floats, which hold 24 significant bits: 16777217 (2^24 + 1) rounds
    // to 16777216 and 4294967295 to 4294967296. The UINT8 data carry an explicit length because
    // their first byte is zero and would end a plain C string at once.
    const Row rows[] = {
        {2, std::string("\x00\xff", 2), {0, 255}, "UINT8"},
        {256, "\x80\x7f", {-128, 127}, "INT8"},
        {4, littleEndian<int16_t>({-32768, 32767}), {-32768, 32767}, "INT16"},
        {512, littleEndian<uint16_t>({0, 65535}), {0, 65535}, "UINT16"},
        {8, littleEndian<int32_t>({-7, 16777217}), {-7, 16777216}, "INT32"},
        {768, littleEndian<uint32_t>({4294967295u, 3}), {4294967296.0f, 3}, "UINT32"},
        {16, littleEndian<float>({-0.5f, 1e30f}), {-0.5f, 1e30f}, "FLOAT"},
        {64, littleEndian<double>({0.1, -3.0}), {0.1f, -3.0f}, "DOUBLE"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        Header h;
        h.dim[1] = 2;
        h.datatype = r.datatype;
        // Neither 0.9 nor 0.8 has an exact float, so these spacings tell a widened float from a
        // decimal that was parsed or rounded again.
        h.pixdim[1] = 0.9f;
        h.pixdim[2] = 0.8f;
        h.pixdim[3] = 3;
        VoxelVolume v;
        ASSERT_TRUE(v.load(dir.write("t.nii", h.bytes() + std::string(r.data.data(), r.data.size()))));
        EXPECT_EQ(v.getDims(), Point3i(2, 1, 1));
        // The spacing is the header's float widened, not the decimal it was written from.
        EXPECT_EQ(v.getSpacing(), Point3d(double(0.9f), double(0.8f), 3.0));
        EXPECT_EQ(v.voxels, r.voxels);
        EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), r.type);
    }
}

// Covers how many of the dim entries count, where the voxels start, and what happens when the file
// holds fewer bytes than the header calls for.
TEST(NiftiReader, DimensionsAndDataOffset) {
    ScratchDir dir("carvell-nii");
    const std::string six = "\x01\x02\x03\x04\x05\x06";
    struct Row {
        const char* name;
        Header header;
        std::string afterHeader;  // the bytes from 352 on
        Point3i dims;
        std::vector<float> voxels;
    };
    // Fills dim from index 0, so the first number is the count of dimensions and the next ones are
    // the sizes; entries not given keep the default of 1. The datatype stays unsigned byte, which
    // makes voxel counts and byte counts equal in the rows below.
    auto with = [](std::initializer_list<int16_t> dim, float voxOffset = 352) {
        Header h;
        int i = 0;
        for (int16_t d : dim) h.dim[i++] = d;
        h.voxOffset = voxOffset;
        return h;
    };
    // The bytes 1 to 6 show where reading began. With vox_offset 356, four of the bytes after 352
    // are skipped and the two voxels are 5 and 6. In the four-dimensional row the later volumes
    // are filled with 9s, so a reader that strayed past the first volume would show it.
    const Row rows[] = {
        {"three dimensions", with({3, 1, 2, 3}), six, {1, 2, 3}, {1, 2, 3, 4, 5, 6}},
        {"two dimensions ignore dim[3]", with({2, 3, 2, 99}), six, {3, 2, 1}, {1, 2, 3, 4, 5, 6}},
        {"one dimension", with({1, 4, 99, 99}), six, {4, 1, 1}, {1, 2, 3, 4}},
        {"four dimensions read the first volume", with({4, 2, 1, 1, 10}), six + std::string(14, '\x09'), {2, 1, 1},
         {1, 2}},
        {"vox_offset 0 means the data follow the header", with({3, 2, 1, 1}, 0), six, {2, 1, 1}, {1, 2}},
        {"vox_offset below 352 reads from 352", with({3, 2, 1, 1}, 100), six, {2, 1, 1}, {1, 2}},
        {"vox_offset past 352 skips the extensions", with({3, 2, 1, 1}, 356), six, {2, 1, 1}, {5, 6}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        ASSERT_TRUE(v.load(dir.write("d.nii", r.header.bytes() + r.afterHeader)));
        EXPECT_EQ(v.getDims(), r.dims);
        EXPECT_EQ(v.voxels, r.voxels);
    }
    // Data that stop short of the header's promise are refused, never padded with zeros.
    struct Refused { const char* name; Header header; std::string afterHeader; std::string why; };
    // The size check covers the whole image, not just the part that is kept: the 4-D row needs 2 x
    // 1 x 1 x 10 = 20 bytes and is refused with 6, although the first volume alone takes 2. An
    // offset past the end counts as 0 bytes present.
    const Refused refused[] = {
        {"vox_offset past the end", with({3, 2, 1, 1}, 4096), six, "The file ends after 0 of 2 bytes of voxel data."},
        {"a short data block", with({3, 4, 2, 1}), six, "The file ends after 6 of 8 bytes of voxel data."},
        {"no data at all", with({3, 2, 1, 1}), "", "The file ends after 0 of 2 bytes of voxel data."},
        {"a 4-D file cut in a later volume", with({4, 2, 1, 1, 10}), six,
         "The file ends after 6 of 20 bytes of voxel data."},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        std::string why;
        EXPECT_FALSE(v.load(dir.write("d.nii", r.header.bytes() + r.afterHeader), &why));
        EXPECT_EQ(why, r.why);
    }

    // A real extension block between header and data, as nibabel and FSL write them.
    Header h = with({3, 2, 2, 1}, 384);
    // The voxels start at 384, which is 352 plus one extension of 32 bytes.
    std::string file = h.bytes();
    file[348] = 1;                                // an extension follows
    // The extension's size includes its own 8 bytes of size and code, so 24 bytes of content
    // follow to make up 32.
    file += littleEndian<int32_t>({32, 4});       // esize 32, ecode 4 (AFNI)
    file += std::string(24, '<') + "\x0a\x0b\x0c\x0d";
    VoxelVolume v;
    ASSERT_TRUE(v.load(dir.write("ext.nii", file)));
    EXPECT_EQ(v.voxels, (std::vector<float>{10, 11, 12, 13}));
}

// Each row breaks one thing in a header that would otherwise load, and the whole message is
// compared, so the wording and the order of the reader's checks are both pinned down.
TEST(NiftiReader, RejectedHeadersSayWhy) {
    ScratchDir dir("carvell-nii");
    // More bytes than any of the two-voxel headers could need, so that those refusals come from
    // the header and not from data cut short.
    const std::string data(64, '\x01');
    // Starts from a valid 2 x 1 x 1 header, lets the caller's function alter it, and returns the
    // finished bytes; an empty function gives the valid header itself.
    auto header = [](auto change) {
        Header h;
        h.dim[1] = 2;
        change(h);
        return h.bytes();
    };
    std::string swapped = header([](Header&) {});
    // Reverses just the four bytes of sizeof_hdr, leaving a file that announces one byte order and
    // is written in the other.
    std::reverse(swapped.begin(), swapped.begin() + 4);
    const std::string notNifti = "The file is not a NIfTI file.";
    const std::string badDims = "The header gives impossible dimensions.";
    const std::string badType = "The data type is not supported.";
    struct Row { const char* name; std::string bytes; std::string why; };
    // In the last row 32767 cubed is about 3.5e13, well over 2^40 (about 1.1e12), so the count is
    // refused as impossible before memory comes into question.
    const Row rows[] = {
        // Read as big-endian, the rest of this little-endian header gives dim[0] = 768.
        {"only sizeof_hdr byte-swapped", swapped, badDims},
        {"sizeof_hdr 540 without the NIfTI-2 magic", header([](Header& h) { h.sizeofHdr = 540; }), notNifti},
        {"sizeof_hdr of neither header", header([](Header& h) { h.sizeofHdr = 349; }), notNifti},
        // Analyze 7.5 has the same header size, no magic and other fields.
        {"no magic", header([](Header& h) { std::memcpy(h.magic, "\0\0\0\0", 4); }), notNifti},
        {"the magic of a header with its voxels beside it", header([](Header& h) { std::memcpy(h.magic, "ni1\0", 4); }),
         "The file is a NIfTI header whose voxels are in a separate .img file, which is not read."},
        {"dim[0] of 0", header([](Header& h) { h.dim[0] = 0; }), badDims},
        {"dim[0] of 5", header([](Header& h) { h.dim[0] = 5; }),
         "The file holds more than four dimensions; only 3-D volumes are read."},
        {"dim[0] of 8", header([](Header& h) { h.dim[0] = 8; }), badDims},
        {"dim[0] negative", header([](Header& h) { h.dim[0] = -3; }), badDims},
        {"datatype 0", header([](Header& h) { h.datatype = 0; }), badType},
        {"datatype 1 (bits)", header([](Header& h) { h.datatype = 1; }), badType},
        {"datatype 32 (complex)", header([](Header& h) { h.datatype = 32; }), badType},
        {"datatype 128 (RGB)", header([](Header& h) { h.datatype = 128; }),
         "The file holds 3 samples per voxel; only single-channel volumes are supported."},
        {"datatype 2304 (RGBA)", header([](Header& h) { h.datatype = 2304; }),
         "The file holds 4 samples per voxel; only single-channel volumes are supported."},
        {"datatype 1024 (64-bit integers)", header([](Header& h) { h.datatype = 1024; }), badType},
        {"a zero size", header([](Header& h) { h.dim[2] = 0; }), badDims},
        {"a negative size", header([](Header& h) { h.dim[3] = -1; }), badDims},
        {"a voxel count beyond 2^40", header([](Header& h) { h.dim[1] = h.dim[2] = h.dim[3] = 32767; }), badDims},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        std::string why;
        EXPECT_FALSE(v.load(dir.write("bad.nii", r.bytes + data), &why));
        EXPECT_EQ(why, r.why);
    }
    VoxelVolume v;
    std::string why;
    // At 200 bytes the file ends inside the 348-byte header, before the magic at 344 can be read.
    EXPECT_FALSE(v.load(dir.write("cut.nii", header([](Header&) {}).substr(0, 200)), &why));
    EXPECT_EQ(why, notNifti);
    EXPECT_FALSE(v.load(dir.write("empty.nii", ""), &why));
    EXPECT_EQ(why, notNifti);
    // Calls the NIfTI reader directly, so the message for a file that cannot be opened is that
    // reader's own.
    EXPECT_FALSE(v.readNifti((dir.path / "missing.nii").string(), &why));
    EXPECT_EQ(why, "The file cannot be opened.");
}

// 32767 x 32767 x 1000 16-bit voxels (1.07e12, under the count limit) need 6.4 TB as floats:
// refused by the memory check, before anything is allocated (the test would take the machine
// down otherwise).
TEST(NiftiReader, AVolumeBeyondTheMemoryIsRefusedWithBothFigures) {
    ScratchDir dir("carvell-nii");
    Header h;
    // Each size fits the signed 16-bit dim field, whose largest value is 32767, and the product
    // stays just under 2^40. That gets the header past the dimension check and on to the memory
    // check.
    h.dim[1] = h.dim[2] = 32767;
    h.dim[3] = 1000;
    h.datatype = 4;
    VoxelVolume v;
    std::string why;
    // The file carries only 8 bytes of data, so the message also shows that the memory check comes
    // before the one for missing data.
    EXPECT_FALSE(v.load(dir.write("huge.nii", h.bytes() + std::string(8, '\0')), &why));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The figure is 32767 x 32767 x 1000 voxels at 6 bytes each, the size of a float and an
    // int16 together. The available amount depends on the machine, so only the text around it is
    // checked.
    EXPECT_EQ(why.rfind("The volume needs 6442.1 GB of memory, but only ", 0), 0u) << why;
    EXPECT_NE(why.find(" GB are available."), std::string::npos) << why;
    EXPECT_TRUE(v.voxels.empty());
}

// Written by hand, so that a reader and a writer cannot share a missing swap.
TEST(NiftiReader, BigEndianHeaderAndDataAreSwapped) {
    ScratchDir dir("carvell-nii");
    Header h;
    // Swaps the header fields only; the voxels have to be packed with bigEndian below to match.
    h.bigEndian = true;
    h.dim[0] = 3; h.dim[1] = 3; h.dim[2] = 1; h.dim[3] = 1;
    h.datatype = 4;
    h.pixdim[1] = 0.75f; h.pixdim[2] = 1.5f; h.pixdim[3] = 4;
    // Four filler bytes follow the header, so an offset read in the wrong order, or ignored, would
    // shift the voxels.
    h.voxOffset = 356;
    h.sclSlope = 0.5f; h.sclInter = -3;
    h.sformCode = 1;
    // Each column of the matrix is the step of one voxel axis, with lengths 0.75, 1.5 and 4 that
    // agree with pixdim; the fourth column is the position of the first voxel, in RAS.
    h.srow[0][0] = -0.75f; h.srow[1][1] = 1.5f; h.srow[2][2] = 4; h.srow[0][3] = 10; h.srow[1][3] = 20; h.srow[2][3] = 30;
    VoxelVolume v;
    std::string why;
    ASSERT_TRUE(v.load(dir.write("big.nii", h.bytes() + std::string(4, '\0') + bigEndian<int16_t>({-2, 258, 32767})), &why))
        << why;
    EXPECT_EQ(v.getDims(), Point3i(3, 1, 1));
    EXPECT_EQ(v.getSpacing(), Point3d(0.75, 1.5, 4));
    // The voxels stay as stored, and slope and intercept go to the metadata: the first remains -2,
    // where applying them would give -2 x 0.5 - 3 = -4. Unswapped, 258 (0x0102) would read as 513.
    EXPECT_EQ(v.voxels, (std::vector<float>{-2, 258, 32767}));
    EXPECT_EQ(v.meta.getString(ORIGINAL_TYPE, ""), "INT16");
    EXPECT_EQ(v.meta.getDouble(RESCALE_SLOPE, 0), 0.5);
    EXPECT_EQ(v.meta.getDouble(RESCALE_INTERCEPT, 0), -3);
    EXPECT_EQ(v.meta.getInt(NIFTI_SFORM_CODE, -1), 1);
    EXPECT_EQ(v.meta.getDouble(NIFTI_SROW_KEYS[1][3], 0), 20);
    // Going from RAS to LPS negates x and y. The origin (10, 20, 30) becomes (-10, -20, 30), and
    // the first column (-0.75, 0, 0) becomes (0.75, 0, 0), which is (1, 0, 0) at unit length.
    // These numbers are exact in binary, hence the tolerance of 0.
    const double origin[3] = {-10, -20, 30};
    const double axes[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
    expectGeometry(v, origin, axes, 0);
}

// Which transform places the volume: the sform when its code is positive and its matrix
// usable, else the qform, else the grid at the origin along NIfTI's own axes (RAS).
TEST(NiftiReader, GeometryFallsBackFromSformToQformToTheGrid) {
    ScratchDir dir("carvell-nii");
    // NIfTI's own axes written in LPS: x and y point the other way, z is unchanged.
    const double lpsIdentity[3][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
    const double zero[3] = {0, 0, 0};
    // The rotation turns x and y round and qfac turns z, giving RAS axes of -x, -y and -z.
    // Negating x and y for LPS then leaves (1, 0, 0), (0, 1, 0) and (0, 0, -1), while the offset
    // (5, 6, 7) becomes (-5, -6, 7).
    auto qformOnly = [](Header& h) {
        h.qformCode = 1;
        h.quatern[0] = 0; h.quatern[1] = 0; h.quatern[2] = 1;  // 180 degrees about z: x and y reversed
        h.qoffset[0] = 5; h.qoffset[1] = 6; h.qoffset[2] = 7;
        h.pixdim[0] = -1;                                      // qfac: z reversed too
    };
    const double qformAxes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
    const double qformOrigin[3] = {-5, -6, 7};
    // axes points at the first row of one of the arrays above, not at a copy, so those arrays must
    // live as long as the table.
    struct Row { const char* name; std::function<void(Header&)> change; const double (*axes)[3]; const double* origin; };
    // In the row with the zero column srow[2][2] is left at 0, so the third voxel axis has no
    // direction. In the row with the negative code the matrix itself is usable, which shows that
    // the code alone rules it out.
    const Row rows[] = {
        {"no codes", [](Header&) {}, lpsIdentity, zero},
        {"qform alone", qformOnly, qformAxes, qformOrigin},
        {"an sform whose matrix has a zero column gives way to the qform",
         [&](Header& h) { qformOnly(h); h.sformCode = 1; h.srow[0][0] = 2; h.srow[1][1] = 2; }, qformAxes, qformOrigin},
        {"a negative sform code is no code", [&](Header& h) { qformOnly(h); h.sformCode = -2; h.srow[0][0] = h.srow[1][1] = h.srow[2][2] = 1; },
         qformAxes, qformOrigin},
        {"a qform with an infinite offset gives way to the grid",
         [&](Header& h) { qformOnly(h); h.qoffset[0] = INFINITY; }, lpsIdentity, zero},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Header h;
        r.change(h);
        VoxelVolume v;
        // One data byte is enough, as every row keeps the default size of one unsigned-byte voxel.
        ASSERT_TRUE(v.load(dir.write("g.nii", h.bytes() + "\x01")));
        expectGeometry(v, r.origin, r.axes, 1e-12);
        // Without a slope the values are the real ones: no rescale keys.
        EXPECT_EQ(v.meta.doubles.count(RESCALE_SLOPE), 0u);
    }
}

// Real files from Debian's packages and files nibabel writes here, compared with what nibabel
// reads: voxels, dims, spacing, where the volume lies (nibabel's affine in LPS) and the header's
// transform fields. A .gz file is also read decompressed, and must read the same both ways.
TEST(NiftiReader, RealFilesMatchNibabel) {
    ScratchDir dir("carvell-nii");
    const std::string nibabel = "/usr/lib/python3/dist-packages/nibabel/tests/data/";
    const std::string mricron = "/usr/share/mricron/templates/";
    const std::string itk = "/usr/share/doc/insighttoolkit5-examples/examples/Data/";
    // This first run creates the sample files in the scratch folder, so it has to come before the
    // table that lists them. A missing tool skips the test, while a tool that runs and fails is an
    // error.
    const auto made = reference::runTool("made-nifti", dir.path.string(), {});
    if (made == reference::ToolResult::Missing) GTEST_SKIP() << "nibabel is not available to /usr/bin/python3";
    ASSERT_EQ(made, reference::ToolResult::Ok);
    // loads says whether the reader is expected to accept the file; refused files are not handed
    // to the script and need only give some reason.
    struct Row { std::string path; bool loads; };
    const Row rows[] = {
        {nibabel + "functional.nii", true},           // 4-D int16: the first volume
        {nibabel + "standard.nii.gz", true},          // an sform without a qform
        {nibabel + "example4d.nii.gz", true},         // oblique; header extensions: vox_offset 416
        {mricron + "HarvardOxford-cort-maxprob-thr0-1mm.nii.gz", true},  // vox_offset 1952
        {mricron + "natbrainlab.nii.gz", true},        // vox_offset 1296
        {mricron + "jhu189.nii.gz", true},             // vox_offset 2640
        {mricron + "inia19-NeuroMaps.nii.gz", true},   // int16, vox_offset 32976
        {mricron + "inia19-t1-brain.nii.gz", true},    // float32
        {mricron + "JHU-WhiteMatter-labels-2mm.nii.gz", true},
        {itk + "KmeansTest_T1UCharRaw.nii.gz", true},
        {nibabel + "anatomical.nii", true},           // big-endian, x reversed
        {nibabel + "reoriented_anat_moved.nii", true},
        {nibabel + "resampled_anat_moved.nii", true},
        {nibabel + "example_nifti2.nii.gz", true},    // NIfTI-2, oblique
        {nibabel + "row_major.dconn.nii", false},     // NIfTI-2 (CIFTI), six dimensions
        {dir / "qform_only.nii", true},               // big-endian, oblique, qfac -1
        {dir / "sform_only.nii", true},               // axes permuted and reversed; scaled values
        {dir / "sform_only_gz.nii.gz", true},
        {dir / "nifti2_big.nii", true},               // big-endian NIfTI-2 of doubles
    };
    // Sample files that are not installed are passed over both here and in the loop below, so the
    // test adapts to the packages present.
    std::vector<std::string> toRead;
    for (const Row& r : rows)
        if (std::filesystem::exists(r.path) && r.loads) toRead.push_back(r.path);
    // The script writes the decompressed copies and its readings into a folder of their own.
    const std::string out = dir / "reference";
    ASSERT_EQ(reference::runTool("nifti", out, toRead), reference::ToolResult::Ok);

    // These counts guard against a run that passes because nearly every file was absent.
    int compared = 0, placed = 0, keptWidth = 0;
    for (const Row& r : rows) {
        if (!std::filesystem::exists(r.path)) continue;
        SCOPED_TRACE(r.path);
        // The reference is looked up by file name without .gz, so standard.nii.gz is found as
        // standard.nii; the decompressed copy has that name too.
        const bool compressed = r.path.size() > 3 && r.path.compare(r.path.size() - 3, 3, ".gz") == 0;
        const std::string name = std::filesystem::path(compressed ? r.path.substr(0, r.path.size() - 3) : r.path)
                                     .filename().string();
        VoxelVolume v;
        std::string why;
        ASSERT_EQ(v.load(r.path, &why), r.loads) << why;
        if (!r.loads) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        const reference::Volume expected = reference::load(out, name);
        ASSERT_TRUE(expected.readable) << expected.reason;
        EXPECT_EQ(v.getDims(), expected.dims);
        EXPECT_EQ(v.getSpacing(), Point3d(expected.spacing[0], expected.spacing[1], expected.spacing[2]));
        EXPECT_TRUE(reference::sameVoxels(v.voxels, expected.voxels));
        // Some readings may carry no placement to compare, so the geometry check is conditional
        // and counted separately.
        if (expected.placed) {
            // nibabel's affine is in doubles from the header's floats: the two agree to rounding.
            expectGeometry(v, expected.origin, expected.axes, 1e-5);
            ++placed;
        }
        // The 23 numbers are, in order: sform code, qform code, twelve srow values row by row,
        // three quatern, three qoffset, qfac, slope and intercept. The indices below rely on that
        // order.
        ASSERT_EQ(expected.fields.size(), 23u);
        EXPECT_EQ(v.meta.getInt(NIFTI_SFORM_CODE, -1), int(expected.fields[0]));
        EXPECT_EQ(v.meta.getInt(NIFTI_QFORM_CODE, -1), int(expected.fields[1]));
        // i / 4 is the row and i % 4 the column: i = 7 is srow[1][3], held in field 9. The NAN
        // default makes an absent key fail, since NaN equals nothing.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(v.meta.getDouble(NIFTI_SROW_KEYS[i / 4][i % 4], NAN), expected.fields[2 + size_t(i)]) << "srow " << i;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(v.meta.getDouble(NIFTI_QUATERN_KEYS[i], NAN), expected.fields[14 + size_t(i)]) << "quatern " << i;
            EXPECT_EQ(v.meta.getDouble(NIFTI_QOFFSET_KEYS[i], NAN), expected.fields[17 + size_t(i)]) << "qoffset " << i;
        }
        EXPECT_EQ(v.meta.getDouble(NIFTI_QFAC, NAN), expected.fields[20]);
        // Defaults of 1 and 0 let a volume without rescale keys match a reading that states the
        // neutral scaling.
        EXPECT_EQ(v.meta.getDouble(RESCALE_SLOPE, 1), expected.fields[21]);
        EXPECT_EQ(v.meta.getDouble(RESCALE_INTERCEPT, 0), expected.fields[22]);

        // Read as a document's image, in the file's width when that is 8 or 16 bits: the same values.
        VoxelVolume kept;
        // Has to be set before load, which consults it when choosing how to store the voxels.
        kept.keepFileWidth = true;
        ASSERT_TRUE(kept.load(r.path, &why)) << why;
        const std::string type = v.meta.getString(ORIGINAL_TYPE, "");
        EXPECT_EQ(kept.compact(), type == "UINT8" || type == "INT8" || type == "UINT16" || type == "INT16") << type;
        if (kept.compact()) ++keptWidth;
        // Widening the kept integers must give the same floats as the ordinary load.
        EXPECT_TRUE(reference::sameVoxels(kept.asFloat().voxels, expected.voxels));

        if (compressed) {
            // The decompressed copy reads exactly as the compressed file.
            VoxelVolume plain;
            ASSERT_TRUE(plain.load(out + "/" + name));
            EXPECT_EQ(plain.getDims(), v.getDims());
            EXPECT_EQ(plain.getSpacing(), v.getSpacing());
            EXPECT_TRUE(reference::sameVoxels(plain.voxels, v.voxels));
            // Whole metadata maps are compared, so a key that is extra or absent on one side fails
            // as well as a differing value.
            EXPECT_EQ(plain.meta.doubles, v.meta.doubles);
            EXPECT_EQ(plain.meta.ints, v.meta.ints);
            EXPECT_EQ(plain.meta.strings, v.meta.strings);
        }
        ++compared;
    }
    // The minimum counts are well below the length of the table, leaving room for packages that
    // are not installed.
    EXPECT_GE(compared, 8);
    EXPECT_GE(placed, 8);
    EXPECT_GE(keptWidth, 4);
}
