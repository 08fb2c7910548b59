// Files found by what they hold rather than by their name, and compressed NIfTI files that are
// damaged, cut short or far smaller than their header claims.
#include "ReferenceVolume.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <zlib.h>

namespace {

using reference::ScratchDir;
namespace fs = std::filesystem;

// Compresses the whole input in one deflate call and returns a complete gzip member. Tests can
// therefore cut or flip bytes of the result at known places, or join two results into a
// multi-member file.
std::string gzipBytes(const std::string& plain) {
    // Zeroing the struct leaves the allocator hooks null, which makes zlib use its own default
    // allocators.
    z_stream z{};
    // Window bits of 15 select the 32 KB window, and the added 16 asks for a gzip wrapper instead
    // of a zlib one.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound is taken after the init, so it allows for the gzip wrapper. With this much room a
    // single Z_FINISH call can reach Z_STREAM_END.
    std::string out(deflateBound(&z, uLong(plain.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = uInt(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case. Without this trim, spare zero bytes would follow
    // the checksum, and cuts measured from the end would miss the stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A little-endian NIfTI-1 file of unsigned bytes (this machine is little-endian; the NIfTI
// tests cover the other order).
std::string niftiBytes(int16_t nx, int16_t ny, int16_t nz, const std::string& data, const char* magic = "n+1") {
    // 348 bytes of header plus four zero bytes that say no header extension follows, so voxel data
    // start at 352.
    std::string h(352, '\0');
    const int32_t size = 348;
    std::memcpy(&h[0], &size, 4);
    const int16_t dim[8] = {3, nx, ny, nz, 1, 1, 1, 1};
    std::memcpy(&h[40], dim, sizeof dim);
    // Datatype 2 is unsigned char, and bitpix has to agree with it. niftiShortHeader overwrites
    // both fields at these same offsets.
    const int16_t datatype = 2, bitpix = 8;
    std::memcpy(&h[70], &datatype, 2);
    std::memcpy(&h[72], &bitpix, 2);
    const float pixdim[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    std::memcpy(&h[76], pixdim, sizeof pixdim);
    const float offset = 352;
    std::memcpy(&h[108], &offset, 4);
    // Copies four bytes including the terminating null, so `magic` must be a string of three
    // characters.
    std::memcpy(&h[344], magic, 4);
    // The data length is not checked against the dimensions. Tests rely on this to build files
    // that promise more voxels than they hold.
    return h + data;
}

// Compares metadata as well as geometry and voxels, so a reader that took a different route to the
// same voxels but lost a header field still fails. The checks are EXPECTs, so one run reports each
// difference.
void expectSameVolume(const VoxelVolume& a, const VoxelVolume& b) {
    EXPECT_EQ(a.getDims(), b.getDims());
    EXPECT_EQ(a.getSpacing(), b.getSpacing());
    EXPECT_TRUE(reference::sameVoxels(a.voxels, b.voxels));
    EXPECT_EQ(a.meta.doubles, b.meta.doubles);
    EXPECT_EQ(a.meta.ints, b.meta.ints);
    EXPECT_EQ(a.meta.strings, b.meta.strings);
}

}  // namespace

// Each file is copied under a name without an extension (as DICOM files and downloads often
// are) and must read exactly as it does under its own name.
TEST(FileFormat, FilesWithoutAnExtensionAreFoundByContent) {
    ScratchDir dir("carvell-format");
    const std::string nibabel = "/usr/lib/python3/dist-packages/nibabel/tests/data/";
    const std::string pydicom = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
    const std::string itk = "/usr/share/doc/insighttoolkit5-examples/examples/Data/";

    VoxelVolume vtk;
    vtk.allocate(3, 2, 2, 0.5, 1, 2);
    // Twelve values from -4.5 to 6.5, so both the sign and the fraction have to survive the save
    // and the load.
    for (int i = 0; i < vtk.voxelCount(); ++i) vtk.voxels[size_t(i)] = float(i) - 4.5f;
    ASSERT_TRUE(vtk.saveVtk(dir / "made.vtk"));
    // The voxels are the little-endian shorts 1, 2, 3 and -1. The explicit length of 8 is needed
    // because the bytes contain nulls, at which a plain literal would end.
    dir.write("made.mha", "ObjectType = Image\nNDims = 3\nDimSize = 2 2 1\nElementType = MET_SHORT\n"
                          "Offset = 1 2 3\nElementDataFile = LOCAL\n" + std::string("\x01\x00\x02\x00\x03\x00\xff\xff", 8));
    dir.write("made.nii", niftiBytes(2, 2, 1, "\x01\x02\x03\x04"));
    dir.write("made.nii.gz", gzipBytes(niftiBytes(2, 2, 1, "\x01\x02\x03\x04")));

    struct Row { const char* name; std::string source; };
    const Row rows[] = {
        {"legacy VTK", dir / "made.vtk"},
        {"MetaImage", dir / "made.mha"},
        {"NIfTI-1", dir / "made.nii"},
        {"NIfTI-1 in gzip", dir / "made.nii.gz"},
        {"big-endian NIfTI-1", nibabel + "anatomical.nii"},
        {"NIfTI-2 in gzip", nibabel + "example_nifti2.nii.gz"},
        {"DICOM", pydicom + "CT_small.dcm"},
        {"MetaImage without ObjectType", itk + "BrainProtonDensity3Slices.mha"},
    };
    // Counts the rows that were compared and also numbers the copies. It rises only at the end of
    // a full pass, so each copy gets a fresh name.
    int found = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The last four rows come from system packages that may not be installed, so an absent
        // sample is skipped and not failed.
        if (!fs::exists(r.source)) continue;
        const fs::path copy = dir.path / (std::string("copy-") + std::to_string(found));
        fs::copy_file(r.source, copy);
        // The header names its data file, which must lie beside the copy too.
        if (std::string(r.name) == "MetaImage without ObjectType")
            fs::copy_file(itk + "BrainProtonDensity3Slices.raw", dir.path / "BrainProtonDensity3Slices.raw");
        VoxelVolume byName, byContent;
        std::string why;
        ASSERT_TRUE(byName.load(r.source, &why)) << why;
        ASSERT_TRUE(byContent.load(copy.string(), &why)) << why;
        expectSameVolume(byContent, byName);
        ++found;
    }
    // The four files made above do not depend on installed packages, so at least these must have
    // been compared.
    EXPECT_GE(found, 4);
}

TEST(FileFormat, UnknownContentSaysWhy) {
    ScratchDir dir("carvell-format");
    // A DICOM file has its 128-byte preamble first and "DICM" at offset 128. Here the mark sits at
    // 132, so a reader that searched for it anywhere would wrongly accept the file.
    std::string dicmLate(200, '\0');
    dicmLate.replace(132, 4, "DICM");  // four bytes too late
    struct Row { const char* name; std::string bytes; std::string why; };
    // Most rows are near misses: each has part of what marks a format but not all of it. Two gzip
    // magic bytes are enough to be treated as compressed data, so that row expects the
    // corrupt-data message and not the unknown-format one.
    const Row rows[] = {
        {"text", "hello, world\n", "The file is not in a format Carvell reads."},
        {"empty", "", "The file is not in a format Carvell reads."},
        {"DICM in the wrong place", dicmLate, "The file is not in a format Carvell reads."},
        {"a NIfTI size without the magic", niftiBytes(1, 1, 1, "x", "abc"), "The file is not in a format Carvell reads."},
        {"a NIfTI header whose data are in a .img file", niftiBytes(1, 1, 1, "", "ni1"),
         "The file is a NIfTI header whose voxels are in a separate .img file, which is not read."},
        {"a key that MetaImage does not start with", "Width = 3\nNDims = 3\n", "The file is not in a format Carvell reads."},
        {"gzip of text", gzipBytes("# vtk DataFile Version 3.0\n"),
         "The compressed file holds no NIfTI image; only NIfTI images are read compressed."},
        {"a gzip magic and nothing after it", std::string("\x1f\x8b", 2), "The compressed data is corrupt or incomplete."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        std::string why;
        // The name has no extension, so only the content can decide the reader and the message.
        EXPECT_FALSE(v.load(dir.write("unnamed", r.bytes), &why));
        EXPECT_EQ(why, r.why);
    }
    VoxelVolume v;
    std::string why;
    EXPECT_FALSE(v.load(dir / "missing", &why));
    EXPECT_EQ(why, "The file " + dir / "missing" + " does not exist.");
}

TEST(FileFormat, CompressedNiftiReadsAsThePlainFile) {
    ScratchDir dir("carvell-format");
    std::string data;
    // 24000 bytes with values from 0 to 250, repeating every 251 bytes. That period does not
    // divide a row of 40 or a slice of 1200, so shifted data would show, and values above 127
    // would show a signed read.
    for (int i = 0; i < 40 * 30 * 20; ++i) data.push_back(char((i * 31) % 251));
    const std::string plain = niftiBytes(40, 30, 20, data);
    VoxelVolume expected;
    ASSERT_TRUE(expected.load(dir.write("p.nii", plain)));
    const std::string z = gzipBytes(plain);
    struct Row { const char* name; std::string bytes; };
    // Splitting at 5000 puts the 352-byte header and 4648 voxels in the first member, so the
    // second starts in the middle of a row. A reader that stopped at the first member would come
    // up short.
    const Row rows[] = {
        {"one member", z},
        // Concatenated gzip files (and bgzip's blocks) are one stream to gzip and to nibabel.
        {"two members", gzipBytes(plain.substr(0, 5000)) + gzipBytes(plain.substr(5000))},
        {"bytes after the last member are ignored, as gzip does", z + std::string(16, '\0')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VoxelVolume v;
        std::string why;
        ASSERT_TRUE(v.load(dir.write("c.nii.gz", r.bytes), &why)) << why;
        expectSameVolume(v, expected);
    }
}

TEST(FileFormat, DamagedCompressedNiftiFailsWithAReason) {
    ScratchDir dir("carvell-format");
    std::string data;
    for (int i = 0; i < 64 * 64 * 16; ++i) data.push_back(char((i * 7) % 13));
    const std::string plain = niftiBytes(64, 64, 16, data);
    const std::string z = gzipBytes(plain);
    std::string flipped = z;
    // Inverts 40 bytes from the middle on. The run has to fit inside the compressed stream, so
    // test data that compress to much less would need a shorter run.
    for (size_t i = z.size() / 2; i < z.size() / 2 + 40; ++i) flipped[i] = char(~flipped[i]);
    const std::string corrupt = "The compressed data is corrupt or incomplete.";
    struct Row { const char* name; std::string bytes; std::string why; };
    // The gzip trailer is eight bytes, a CRC and a length. Dropping six leaves the voxel data
    // whole but the check incomplete, and that must still fail. The 2000 x 1000 x 1000 claim is
    // two billion bytes, which still fits a signed 32-bit count.
    const Row rows[] = {
        {"cut in the header", z.substr(0, 100), corrupt},
        {"cut in the data", z.substr(0, z.size() / 2), corrupt},
        {"cut before the checksum", z.substr(0, z.size() - 6), corrupt},
        {"corrupt in the data", flipped, corrupt},
        // Two gigabytes claimed in a file of a few hundred bytes: the stream ends long before,
        // and nothing near that size is allocated.
        {"a tiny file claiming two gigabytes", gzipBytes(niftiBytes(2000, 1000, 1000, "abc")),
         "The file ends after 3 of 2000000000 bytes of voxel data."},
        {"data offset beyond the stream", [&] {
             std::string p = plain;
             // A float holds 1e9 exactly. It lies far past the 65888 bytes of the decompressed
             // stream, so no voxel byte is reached and the message counts 0.
             const float far = 1e9f;
             std::memcpy(&p[108], &far, 4);
             return gzipBytes(p);
         }(),
         "The file ends after 0 of 65536 bytes of voxel data."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The same bytes are loaded once by extension and once by content, and both routes must
        // give the same reason.
        for (const char* name : {"d.nii.gz", "unnamed"}) {
            VoxelVolume v;
            std::string why;
            EXPECT_FALSE(v.load(dir.write(name, r.bytes), &why)) << name;
            EXPECT_EQ(why, r.why) << name;
            EXPECT_EQ(v.voxelCount(), 0) << name;
        }
    }
}

namespace {

// Makes a zlib stream, not a gzip one, for MetaImage's compressed data. `size` goes in as the
// buffer's capacity and comes back as the bytes written.
std::string zlibBytes(const std::string& plain) {
    uLongf size = compressBound(uLong(plain.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(plain.data()),
                        uLong(plain.size()), 6),
              Z_OK);
    out.resize(size);
    return out;
}

// 4 x 3 x 2 shorts, 48 bytes of voxel data, in the byte order asked.
std::string shortRamp(bool bigEndian) {
    std::string out;
    for (int i = 0; i < 24; ++i) {
        // Runs from -2000 to 4900. The two bytes of a value differ, so a swap shows: -2000 is
        // 0xF830, with hi 0xF8 and lo 0x30.
        const int v = i * 300 - 2000;
        const char lo = char(v & 0xff), hi = char((v >> 8) & 0xff);
        // The braces build a string of two characters; parentheses would mean a count and a fill
        // character.
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// Reuses the byte header and patches it to signed 16-bit voxels. Its 4 x 3 x 2 size must match the
// 24 values of shortRamp.
std::string niftiShortHeader() {
    std::string h = niftiBytes(4, 3, 2, "");
    const int16_t datatype = 4, bitpix = 16;
    std::memcpy(&h[70], &datatype, 2);
    std::memcpy(&h[72], &bitpix, 2);
    return h;
}

}  // namespace

// Every reader, its data cut at several points: none may pad the missing voxels with zeros.
TEST(FileFormat, DataCutShortAreRefusedWithTheBytesPresentAndPromised) {
    ScratchDir dir("carvell-format");
    // Says how header and data are stored: joined as they are, joined and then compressed
    // together, with only the data compressed, or with the data in a file of their own.
    enum class Pack { Plain, GzipWhole, CompressData, Detached };
    struct Format { const char* name; const char* file; std::string header; bool bigEndian; Pack pack; };
    const std::string mhaHeader = "ObjectType = Image\nNDims = 3\nDimSize = 4 3 2\nElementType = MET_SHORT\n";
    const Format formats[] = {
        {"legacy VTK", "cut.vtk",
         "# vtk DataFile Version 3.0\nt\nBINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS 4 3 2\nSPACING 1 1 1\n"
         "POINT_DATA 24\nSCALARS v short\nLOOKUP_TABLE default\n", true, Pack::Plain},
        {"MetaImage, data in the header file", "cut.mha", mhaHeader + "ElementDataFile = LOCAL\n", false, Pack::Plain},
        {"MetaImage, zlib data in the header file", "cut.mha",
         mhaHeader + "CompressedData = True\nElementDataFile = LOCAL\n", false, Pack::CompressData},
        {"MetaImage, data file beside the header", "cut.mhd", mhaHeader + "ElementDataFile = cut.raw\n", false,
         Pack::Detached},
        {"NIfTI-1", "cut.nii", niftiShortHeader(), false, Pack::Plain},
        {"NIfTI-1 in gzip", "cut.nii.gz", niftiShortHeader(), false, Pack::GzipWhole},
        {"NRRD raw", "cut.nrrd",
         "NRRD0004\ntype: short\ndimension: 3\nsizes: 4 3 2\nencoding: raw\nendian: big\n\n", true, Pack::Plain},
        {"NRRD gzip", "cut.nrrd",
         "NRRD0004\ntype: short\ndimension: 3\nsizes: 4 3 2\nencoding: gzip\nendian: big\n\n", true,
         Pack::CompressData},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(f.name);
        const std::string data = shortRamp(f.bigEndian);
        const size_t h = f.header.size();
        // The file with its data cut after `dataBytes`, or its header cut after `headerBytes`.
        auto write = [&](size_t headerBytes, size_t dataBytes) {
            const std::string header = f.header.substr(0, headerBytes);
            // A cut inside the header drops the data too, as a real truncation would.
            const std::string kept = headerBytes < h ? std::string() : data.substr(0, dataBytes);
            switch (f.pack) {
            case Pack::Plain: return dir.write(f.file, header + kept);
            // The cut is made before compressing, so the gzip stream itself is intact and only its
            // content is short. That is why a byte count is expected here and not the corrupt-data
            // message.
            case Pack::GzipWhole: return dir.write(f.file, gzipBytes(header + kept));
            case Pack::CompressData:
                // Among the CompressData formats the first letter tells NRRD, which takes gzip,
                // from MetaImage, which takes zlib. A new format with this packing must fit that
                // test.
                return dir.write(f.file, headerBytes < h ? header : header + (f.name[0] == 'N' ? gzipBytes(kept)
                                                                                           : zlibBytes(kept)));
            case Pack::Detached:
                // Rewritten on every call, even when empty, so that the full data of an earlier
                // call cannot be read in place of the cut data.
                dir.write("cut.raw", kept);
                return dir.write(f.file, header);
            }
            return std::string();
        };
        {
            // The whole file reads, so the cuts below are all that is wrong with them.
            VoxelVolume whole;
            std::string why;
            ASSERT_TRUE(whole.load(write(h, data.size()), &why)) << why;
            EXPECT_EQ(whole.getDims(), Point3i(4, 3, 2));
            // The last voxel is 4900, or 0x1324. Read in the wrong byte order it would be 9235, so
            // this also checks the endianness.
            EXPECT_EQ(whole.voxels[23], 23 * 300 - 2000);
        }
        struct Cut { const char* name; size_t headerBytes, dataBytes; };
        // 24 bytes are twelve whole voxels, while 47 end halfway through the last one, so a check
        // that counted only whole voxels would misreport the bytes present.
        for (const Cut& cut : {Cut{"inside the header", h / 2, 0}, Cut{"right after the header", h, 0},
                               Cut{"in the middle of the data", h, 24}, Cut{"one byte short", h, 47}}) {
            SCOPED_TRACE(cut.name);
            VoxelVolume v;
            std::string why;
            EXPECT_FALSE(v.load(write(cut.headerBytes, cut.dataBytes), &why));
            EXPECT_EQ(v.voxelCount(), 0);
            // What is lost with half a header differs by format, so only some reason is required,
            // not a fixed text.
            if (cut.headerBytes < h) EXPECT_FALSE(why.empty());
            else EXPECT_EQ(why, "The file ends after " + std::to_string(cut.dataBytes) + " of 48 bytes of voxel data.");
        }
    }
}

// A missing path is called missing, whichever reader its name would have chosen.
TEST(FileFormat, AMissingPathSaysItDoesNotExist) {
    ScratchDir dir("carvell-format");
    // A real file, used below as if it were a folder in the path.
    const std::string file = dir.write("present.nii", "x");
    const std::string names[] = {"a.vtk", "a.mha", "a.mhd", "a.nii", "a.nii.gz", "a.hdr", "a.img", "a.nrrd",
                                 "a.nhdr", "a.dcm", "a", "gone/a.dcm"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        VoxelVolume v;
        std::string why;
        EXPECT_FALSE(v.load(dir / name, &why));
        EXPECT_EQ(why, "The file " + dir / name + " does not exist.");
    }
    struct Row { std::string path; std::string why; };
    // A trailing slash makes the message speak of a folder, a path that goes through a regular
    // file counts as missing, and an empty path gets its own message.
    for (const Row& r : {Row{dir / "gone/", "The folder " + dir / "gone/" + " does not exist."},
                         Row{file + "/a.dcm", "The file " + file + "/a.dcm does not exist."},
                         Row{"", "No file was named."}}) {
        SCOPED_TRACE(r.path);
        VoxelVolume v;
        std::string why;
        EXPECT_FALSE(v.load(r.path, &why));
        EXPECT_EQ(why, r.why);
    }
}
