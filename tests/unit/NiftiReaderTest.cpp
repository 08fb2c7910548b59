#include "ReferenceVolume.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using reference::ScratchDir;

// A NIfTI-1 header of 352 bytes (the 348 of the header and the 4 of the extension flag),
// little-endian, with the fields the reader consults.
struct Header {
    int32_t sizeofHdr = 348;
    int16_t dim[8] = {3, 1, 1, 1, 1, 1, 1, 1};
    int16_t datatype = 2;
    float pixdim[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    float voxOffset = 352;

    std::string bytes() const {
        std::string out(352, '\0');
        put(out, 0, sizeofHdr);
        for (int i = 0; i < 8; ++i) put(out, 40 + 2 * i, dim[i]);
        put(out, 70, datatype);
        for (int i = 0; i < 8; ++i) put(out, 76 + 4 * i, pixdim[i]);
        put(out, 108, voxOffset);
        std::memcpy(&out[344], "n+1", 4);
        return out;
    }
    template <typename T>
    static void put(std::string& out, size_t at, T value) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &value, sizeof(T));
        if (!hostLittleEndian()) std::reverse(b, b + sizeof(T));
        std::memcpy(&out[at], b, sizeof(T));
    }
    static bool hostLittleEndian() {
        const uint16_t one = 1;
        unsigned char first;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }
};

template <typename T>
std::string littleEndian(std::initializer_list<T> values) {
    std::string out;
    for (T v : values) {
        std::string b(sizeof(T), '\0');
        Header::put(b, 0, v);
        out += b;
    }
    return out;
}

}  // namespace

TEST(NiftiReader, EveryDatatype) {
    ScratchDir dir("carvell-nii");
    struct Row { int16_t datatype; std::string data; std::vector<float> voxels; const char* type; };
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
    auto with = [](std::initializer_list<int16_t> dim, float voxOffset = 352) {
        Header h;
        int i = 0;
        for (int16_t d : dim) h.dim[i++] = d;
        h.voxOffset = voxOffset;
        return h;
    };
    const Row rows[] = {
        {"three dimensions", with({3, 1, 2, 3}), six, {1, 2, 3}, {1, 2, 3, 4, 5, 6}},
        {"two dimensions ignore dim[3]", with({2, 3, 2, 99}), six, {3, 2, 1}, {1, 2, 3, 4, 5, 6}},
        {"one dimension", with({1, 4, 99, 99}), six, {4, 1, 1}, {1, 2, 3, 4}},
        {"four dimensions read the first volume", with({4, 2, 1, 1, 10}), six, {2, 1, 1}, {1, 2}},
        {"vox_offset 0 means the data follow the header", with({3, 2, 1, 1}, 0), six, {2, 1, 1}, {1, 2}},
        {"vox_offset below 352 reads from 352", with({3, 2, 1, 1}, 100), six, {2, 1, 1}, {1, 2}},
        {"vox_offset past 352 skips the extensions", with({3, 2, 1, 1}, 356), six, {2, 1, 1}, {5, 6}},
        {"vox_offset past the end leaves zeros", with({3, 2, 1, 1}, 4096), six, {2, 1, 1}, {0, 0}},
        {"a short data block leaves zeros", with({3, 4, 2, 1}), six, {4, 2, 1}, {1, 2, 3, 4, 5, 6, 0, 0}},
        {"no data at all", with({3, 2, 1, 1}), "", {2, 1, 1}, {0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        ASSERT_TRUE(v.load(dir.write("d.nii", r.header.bytes() + r.afterHeader)));
        EXPECT_EQ(v.getDims(), r.dims);
        EXPECT_EQ(v.voxels, r.voxels);
    }

    // A real extension block between header and data, as nibabel and FSL write them.
    Header h = with({3, 2, 2, 1}, 384);
    std::string file = h.bytes();
    file[348] = 1;                                // an extension follows
    file += littleEndian<int32_t>({32, 4});       // esize 32, ecode 4 (AFNI)
    file += std::string(24, '<') + "\x0a\x0b\x0c\x0d";
    VoxelVolume v;
    ASSERT_TRUE(v.load(dir.write("ext.nii", file)));
    EXPECT_EQ(v.voxels, (std::vector<float>{10, 11, 12, 13}));
}

TEST(NiftiReader, RejectedHeaders) {
    ScratchDir dir("carvell-nii");
    const std::string data(64, '\x01');
    auto header = [](auto change) {
        Header h;
        h.dim[1] = 2;
        change(h);
        return h.bytes();
    };
    std::string swapped = header([](Header&) {});
    std::reverse(swapped.begin(), swapped.begin() + 4);
    struct Row { const char* name; std::string bytes; };
    const Row rows[] = {
        {"byte-swapped sizeof_hdr", swapped},
        {"NIfTI-2 sizeof_hdr", header([](Header& h) { h.sizeofHdr = 540; })},
        {"dim[0] of 0", header([](Header& h) { h.dim[0] = 0; })},
        {"dim[0] of 5", header([](Header& h) { h.dim[0] = 5; })},
        {"dim[0] negative", header([](Header& h) { h.dim[0] = -3; })},
        {"datatype 0", header([](Header& h) { h.datatype = 0; })},
        {"datatype 1 (bits)", header([](Header& h) { h.datatype = 1; })},
        {"datatype 32 (complex)", header([](Header& h) { h.datatype = 32; })},
        {"datatype 128 (RGB)", header([](Header& h) { h.datatype = 128; })},
        {"datatype 1024 (64-bit integers)", header([](Header& h) { h.datatype = 1024; })},
        {"a zero size", header([](Header& h) { h.dim[2] = 0; })},
        {"a negative size", header([](Header& h) { h.dim[3] = -1; })},
        {"a voxel count beyond 32 bits", header([](Header& h) { h.dim[1] = h.dim[2] = h.dim[3] = 32767; })},
        {"a byte count beyond 32 bits",
         header([](Header& h) { h.dim[1] = 1000; h.dim[2] = 1000; h.dim[3] = 300; h.datatype = 64; })},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        EXPECT_FALSE(v.load(dir.write("bad.nii", r.bytes + data)));
    }
    VoxelVolume v;
    EXPECT_FALSE(v.load(dir.write("cut.nii", header([](Header&) {}).substr(0, 200))));
    EXPECT_FALSE(v.load(dir.write("empty.nii", "")));
    EXPECT_FALSE(v.load((dir.path / "missing.nii").string()));
}

// Real files from Debian's packages, compared voxel by voxel with what nibabel reads.
TEST(NiftiReader, RealFilesMatchNibabel) {
    ScratchDir dir("carvell-nii");
    const std::string nibabel = "/usr/lib/python3/dist-packages/nibabel/tests/data/";
    const std::string mricron = "/usr/share/mricron/templates/";
    const std::string itk = "/usr/share/doc/insighttoolkit5-examples/examples/Data/";
    struct Row { std::string path; bool loads; };
    const Row rows[] = {
        {nibabel + "functional.nii", true},           // 4-D int16: the first volume
        {nibabel + "standard.nii.gz", true},          // the .gz files are read decompressed
        {nibabel + "example4d.nii.gz", true},         // header extensions: vox_offset 416
        {mricron + "HarvardOxford-cort-maxprob-thr0-1mm.nii.gz", true},  // vox_offset 1952
        {mricron + "natbrainlab.nii.gz", true},        // vox_offset 1296
        {mricron + "jhu189.nii.gz", true},             // vox_offset 2640
        {mricron + "inia19-NeuroMaps.nii.gz", true},   // int16, vox_offset 32976
        {mricron + "inia19-t1-brain.nii.gz", true},    // float32
        {mricron + "JHU-WhiteMatter-labels-2mm.nii.gz", true},
        {itk + "KmeansTest_T1UCharRaw.nii.gz", true},
        {nibabel + "anatomical.nii", false},          // big-endian
        {nibabel + "reoriented_anat_moved.nii", false},
        {nibabel + "resampled_anat_moved.nii", false},
        {nibabel + "row_major.dconn.nii", false},     // NIfTI-2 (CIFTI)
        {nibabel + "example_nifti2.nii.gz", false},   // NIfTI-2
    };
    std::vector<std::string> present, toRead;
    for (const Row& r : rows) {
        if (!std::filesystem::exists(r.path)) continue;
        present.push_back(r.path);
        // The script also decompresses the .gz files, the rejected ones included.
        if (r.loads || r.path.compare(r.path.size() - 3, 3, ".gz") == 0) toRead.push_back(r.path);
    }
    if (present.empty()) GTEST_SKIP() << "neither python3-nibabel nor mricron-data is installed";
    const auto tool = reference::runTool("nifti", dir.path.string(), toRead);
    if (tool == reference::ToolResult::Missing) GTEST_SKIP() << "nibabel is not available to /usr/bin/python3";
    ASSERT_EQ(tool, reference::ToolResult::Ok);

    int compared = 0;
    for (const Row& r : rows) {
        if (!std::filesystem::exists(r.path)) continue;
        SCOPED_TRACE(r.path);
        const bool compressed = r.path.size() > 3 && r.path.compare(r.path.size() - 3, 3, ".gz") == 0;
        const std::string name = std::filesystem::path(compressed ? r.path.substr(0, r.path.size() - 3) : r.path)
                                     .filename().string();
        if (compressed) {
            // As it is, a gzip file fails: the reader does not decompress.
            VoxelVolume gz;
            EXPECT_FALSE(gz.load(r.path));
        }
        VoxelVolume v;
        ASSERT_EQ(v.load(compressed ? dir / name : r.path), r.loads);
        if (!r.loads) continue;
        const reference::Volume expected = reference::load(dir.path.string(), name);
        ASSERT_TRUE(expected.readable) << expected.reason;
        EXPECT_EQ(v.getDims(), expected.dims);
        EXPECT_EQ(v.getSpacing(), Point3d(expected.spacing[0], expected.spacing[1], expected.spacing[2]));
        EXPECT_TRUE(reference::sameVoxels(v.voxels, expected.voxels));
        ++compared;
    }
    EXPECT_GT(compared, 0);
}
