/*
 * Saves label layers as an HDF5 file and loads them back. The file holds identifying attributes,
 * the label table as one dataset per column, a chunked 4-D dataset of soft values, and a list of
 * the blocks stored in it. Writing checks the layers, compresses the blocks in parallel, assembles
 * the file in memory and only then hands the bytes over for the disk. Reading goes the other way
 * and ends with the same check, so both directions keep the same rules. HDF5 calls stay outside
 * the parallel loops, which touch only plain memory and zlib.
 */
#include "SegmentationFile.h"

#include "VolumeWriters.h"

#include <hdf5.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int B = SparseLayer::kBlock;
// The size of a block before compression; the reader takes a block only if it comes to exactly
// this many bytes.
constexpr size_t kBlockBytes = SparseLayer::kBlockVoxels * sizeof(float);
const char* const kFormat = "carvell-segmentation";

// Returns false so that a caller can give the reason and leave in one statement; `why` may be
// null.
bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// An HDF5 identifier closed by the function that matches its kind.
class Hid {
public:
    Hid() = default;
    // A negative id, which is how HDF5 reports failure, may be wrapped too: it tests false and is
    // not closed.
    Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Hid() { reset(); }
    // The source is left with -1, so an identifier has one owner and is closed once.
    Hid(Hid&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
    Hid& operator=(Hid&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = o.id_;
            close_ = o.close_;
            o.id_ = -1;
        }
        return *this;
    }
    Hid(const Hid&) = delete;
    Hid& operator=(const Hid&) = delete;
    // Closes now and says whether closing worked (a file's close writes what is still buffered).
    bool close() {
        // An empty handle counts as closed, so a second call does no harm. The id is forgotten
        // even when closing fails, and the destructor does not try again.
        const bool ok = id_ < 0 || close_(id_) >= 0;
        id_ = -1;
        return ok;
    }
    explicit operator bool() const { return id_ >= 0; }
    hid_t get() const { return id_; }

private:
    void reset() {
        if (id_ >= 0) close_(id_);
        id_ = -1;
    }
    hid_t id_ = -1;
    herr_t (*close_)(hid_t) = nullptr;
};

// These helpers pair each kind of identifier with its own close function. Handles declared later
// are destroyed first, so objects inside a file close before the file does.
Hid file(hid_t id) { return Hid(id, H5Fclose); }
Hid group(hid_t id) { return Hid(id, H5Gclose); }
Hid dataset(hid_t id) { return Hid(id, H5Dclose); }
Hid space(hid_t id) { return Hid(id, H5Sclose); }
Hid plist(hid_t id) { return Hid(id, H5Pclose); }
Hid type(hid_t id) { return Hid(id, H5Tclose); }
Hid attribute(hid_t id) { return Hid(id, H5Aclose); }

// HDF5 prints a trace of every failed call on standard error unless told not to; the reasons
// this unit gives are the user's.
void quietHdf5() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

// Rounds up, so a partly filled block at the end counts: with blocks of 16, 16 voxels need 1 block
// and 17 need 2.
int64_t blocksAlong(int n) { return (int64_t(n) + B - 1) / B; }

bool writeDataset(hid_t parent, const char* name, hid_t memType, hid_t fileType, const std::vector<hsize_t>& dims,
                  const void* data) {
    // HDF5 converts from `memType` to `fileType`, which fixes the byte order in the file whatever
    // the machine's own is.
    Hid s = space(H5Screate_simple(int(dims.size()), dims.data(), nullptr));
    if (!s) return false;
    // Without the creation times HDF5 stamps by default, the same labels give the same bytes.
    Hid create = plist(H5Pcreate(H5P_DATASET_CREATE));
    if (!create || H5Pset_obj_track_times(create.get(), false) < 0) return false;
    Hid d = dataset(H5Dcreate2(parent, name, fileType, s.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT));
    if (!d) return false;
    // A dataset without rows is created but not written, because `data` may then be null. The
    // reader still finds it, with its shape of 0 rows.
    bool empty = false;
    for (hsize_t n : dims) empty = empty || n == 0;
    return empty || H5Dwrite(d.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0;
}

bool writeAttribute(hid_t object, const char* name, hid_t memType, hid_t fileType, hsize_t count, const void* data) {
    // A count of 0 asks for a scalar, not for an empty attribute.
    Hid s = count == 0 ? space(H5Screate(H5S_SCALAR)) : space(H5Screate_simple(1, &count, nullptr));
    Hid a = attribute(H5Acreate2(object, name, fileType, s.get(), H5P_DEFAULT, H5P_DEFAULT));
    return a && H5Awrite(a.get(), memType, data) >= 0;
}

// Compares bits, not values: -0.0f equals 0 but has its sign bit set, so a block holding it is
// stored and comes back unchanged.
bool allZeroBits(const std::vector<float>& v) {
    for (float x : v) {
        uint32_t bits;
        std::memcpy(&bits, &x, 4);
        if (bits) return false;
    }
    return true;
}

// Builds the whole file in memory (HDF5's core driver, no backing file) into `image`. HDF5
// never touches the disk: a write that fails half-way inside HDF5 leaves the file open in the
// library, which then crashes closing it at exit; the bytes go out through the writers' own
// temporary file and rename instead.
bool writeContent(const LabelLayers& layers, std::string& image, std::string* why) {
    const char* const kCannotWrite = "The segmentation file could not be assembled.";
    Hid access = plist(H5Pcreate(H5P_FILE_ACCESS));
    // The memory image grows in steps of 1 MiB; the last argument, 0, turns the backing file off.
    if (!access || H5Pset_fapl_core(access.get(), size_t(1) << 20, 0) < 0) return fail(why, kCannotWrite);
    Hid f = file(H5Fcreate("carvell-segmentation", H5F_ACC_TRUNC, H5P_DEFAULT, access.get()));
    if (!f) return fail(why, kCannotWrite);

    // Names and properties vary in length, so their datasets are written from arrays of char
    // pointers.
    Hid text = type(H5Tcopy(H5T_C_S1));
    H5Tset_size(text.get(), H5T_VARIABLE);
    H5Tset_cset(text.get(), H5T_CSET_UTF8);
    // Exactly as long as the text, with no room for a terminating zero; the reader provides that
    // zero from its own buffer.
    Hid fixed = type(H5Tcopy(H5T_C_S1));
    H5Tset_size(fixed.get(), std::strlen(kFormat));
    const int version = 1;
    const int64_t dims[3] = {layers.nx, layers.ny, layers.nz};
    if (!writeAttribute(f.get(), "format", fixed.get(), fixed.get(), 0, kFormat) ||
        !writeAttribute(f.get(), "version", H5T_NATIVE_INT, H5T_STD_I32LE, 0, &version) ||
        !writeAttribute(f.get(), "dims", H5T_NATIVE_INT64, H5T_STD_I64LE, 3, dims))
        return fail(why, kCannotWrite);

    // The table is split into one array per column. Row i is the same label in all of them and
    // also the first index of the soft dataset.
    const size_t n = layers.table.size();
    std::vector<uint16_t> values(n);
    std::vector<const char*> names(n), properties(n);
    std::vector<uint8_t> colours(3 * n), visible(n), locked(n);
    for (size_t i = 0; i < n; ++i) {
        const LabelInfo& l = layers.table[i];
        values[i] = l.value;
        // These pointers refer to strings inside `layers.table`, which must stay unchanged until
        // the datasets are written.
        names[i] = l.name.c_str();
        properties[i] = l.property.c_str();
        // Three bytes per label, one after another: the green of row 2 is at 3 * 2 + 1 = 7.
        for (int c = 0; c < 3; ++c) colours[3 * i + size_t(c)] = l.colour[size_t(c)];
        visible[i] = l.visible;
        locked[i] = l.locked;
    }
    Hid groupCreate = plist(H5Pcreate(H5P_GROUP_CREATE));
    if (!groupCreate || H5Pset_obj_track_times(groupCreate.get(), false) < 0) return fail(why, kCannotWrite);
    Hid labels = group(H5Gcreate2(f.get(), "labels", H5P_DEFAULT, groupCreate.get(), H5P_DEFAULT));
    if (!labels || !writeDataset(labels.get(), "value", H5T_NATIVE_UINT16, H5T_STD_U16LE, {n}, values.data()) ||
        !writeDataset(labels.get(), "name", text.get(), text.get(), {n}, names.data()) ||
        !writeDataset(labels.get(), "colour", H5T_NATIVE_UINT8, H5T_STD_U8LE, {n, 3}, colours.data()) ||
        !writeDataset(labels.get(), "visible", H5T_NATIVE_UINT8, H5T_STD_U8LE, {n}, visible.data()) ||
        !writeDataset(labels.get(), "locked", H5T_NATIVE_UINT8, H5T_STD_U8LE, {n}, locked.data()) ||
        !writeDataset(labels.get(), "property", text.get(), text.get(), {n}, properties.data()))
        return fail(why, kCannotWrite);

    // The blocks to store, compressed in parallel before the serial writes.
    std::vector<std::pair<size_t, size_t>> jobs;  // (row, index into its blocks)
    // All-zero blocks are left out, as a chunk that was never written reads as the fill value 0.
    // Going by row and then by block keeps the list ordered, since checkLayers has made sure each
    // layer's blocks ascend.
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < layers.layers[i].blocks.size(); ++k)
            if (!allZeroBits(layers.layers[i].blocks[k].second)) jobs.emplace_back(i, k);
    // Sized before the loop, so that each thread fills only its own entry and no lock is needed.
    std::vector<std::vector<unsigned char>> packed(jobs.size());
    const long jobCount = long(jobs.size());
    bool packedOk = true;
#pragma omp parallel for schedule(dynamic, 16) reduction(&& : packedOk)
    for (long j = 0; j < jobCount; ++j) {
        const std::vector<float>& voxels = layers.layers[jobs[size_t(j)].first].blocks[jobs[size_t(j)].second].second;
        // checkLayers has already required kBlockVoxels values in every block, so the loop below
        // fills this buffer exactly.
        std::vector<unsigned char> raw(kBlockBytes);
        // HDF5 stores the chunk in the file's byte order, little-endian.
        for (size_t v = 0; v < voxels.size(); ++v) {
            uint32_t bits;
            std::memcpy(&bits, &voxels[v], 4);
            // Shifting gives the same bytes on any machine: 1.0f has the bits 0x3F800000 and
            // becomes 00 00 80 3F.
            for (int b = 0; b < 4; ++b) raw[4 * v + size_t(b)] = (unsigned char)(bits >> (8 * b));
        }
        // compressBound is the worst case, so the output cannot run out of room. compress2 then
        // sets `size` to the bytes really used, and the buffer is cut to that.
        uLongf size = compressBound(uLong(kBlockBytes));
        std::vector<unsigned char>& out = packed[size_t(j)];
        out.resize(size);
        // The call stands before `&& packedOk`, so it runs even after an earlier block has failed.
        // The zlib stream it makes is the form HDF5's deflate filter uses.
        packedOk = compress2(out.data(), &size, raw.data(), uLong(kBlockBytes), 1) == Z_OK && packedOk;
        out.resize(size);
    }
    if (!packedOk) return fail(why, "The data could not be compressed.");

    // HDF5 lists the slowest dimension first, so the order is label, z, y, x, the reverse of the
    // "dims" attribute.
    const hsize_t softDims[4] = {hsize_t(n), hsize_t(layers.nz), hsize_t(layers.ny), hsize_t(layers.nx)};
    // One label per chunk, so that a chunk is exactly one block of one layer.
    const hsize_t chunk[4] = {1, B, B, B};
    Hid softSpace = space(H5Screate_simple(4, softDims, nullptr));
    Hid create = plist(H5Pcreate(H5P_DATASET_CREATE));
    const float zero = 0;
    // Deflate has to be declared here although the blocks are compressed above, or a reader would
    // take the packed bytes for voxels. Incremental allocation gives space only to chunks that are
    // written.
    if (!softSpace || !create || H5Pset_chunk(create.get(), 4, chunk) < 0 || H5Pset_deflate(create.get(), 1) < 0 ||
        H5Pset_fill_value(create.get(), H5T_NATIVE_FLOAT, &zero) < 0 ||
        H5Pset_alloc_time(create.get(), H5D_ALLOC_TIME_INCR) < 0 || H5Pset_obj_track_times(create.get(), false) < 0)
        return fail(why, kCannotWrite);
    Hid soft = dataset(H5Dcreate2(f.get(), "soft", H5T_IEEE_F32LE, softSpace.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT));
    if (!soft) return fail(why, kCannotWrite);
    const int64_t nbx = blocksAlong(layers.nx), nby = blocksAlong(layers.ny);
    std::vector<int64_t> index(2 * jobs.size());
    // A block number counts along x first, then y, then z. With nbx 4, nby 3 and blocks of 16,
    // block 17 has z 17 / 12 = 1, y 17 / 4 % 3 = 1 and x 17 % 4 = 1, so its offset is 16, 16, 16.
    for (size_t j = 0; j < jobs.size(); ++j) {
        const int64_t b = layers.layers[jobs[j].first].blocks[jobs[j].second].first;
        const hsize_t offset[4] = {hsize_t(jobs[j].first), hsize_t(b / (nbx * nby) * B), hsize_t(b / nbx % nby * B),
                                   hsize_t(b % nbx * B)};
        // Hands the bytes over past HDF5's filters and type conversion, which is why they must
        // already be little-endian and deflated. The filter mask 0 says that no filter was
        // skipped.
        if (H5Dwrite_chunk(soft.get(), H5P_DEFAULT, 0, offset, packed[j].size(), packed[j].data()) < 0)
            return fail(why, kCannotWrite);
        // Each pair of row and block number tells the reader where a stored chunk is, without a
        // search through the whole grid.
        index[2 * j] = int64_t(jobs[j].first);
        index[2 * j + 1] = b;
    }
    if (!writeDataset(f.get(), "blocks", H5T_NATIVE_INT64, H5T_STD_I64LE, {hsize_t(jobs.size()), 2}, index.data()))
        return fail(why, kCannotWrite);
    // The objects are closed and the file flushed before the image is taken, so that nothing still
    // buffered in the library is left out of it.
    soft.close();
    labels.close();
    if (H5Fflush(f.get(), H5F_SCOPE_GLOBAL) < 0) return fail(why, kCannotWrite);
    // Without a buffer the call only returns the size; the second call must then deliver exactly
    // that many bytes.
    const ssize_t size = H5Fget_file_image(f.get(), nullptr, 0);
    if (size <= 0) return fail(why, kCannotWrite);
    image.assign(size_t(size), '\0');
    if (H5Fget_file_image(f.get(), image.data(), size_t(size)) != size) return fail(why, kCannotWrite);
    if (!f.close()) return fail(why, kCannotWrite);
    return true;
}

// Holds the rules for both directions: a grid with voxels, one layer per label, label values from
// 1 up without repeats, and full-size blocks in strictly ascending order within the grid.
bool checkLayers(const LabelLayers& layers, std::string* why) {
    if (layers.nx < 1 || layers.ny < 1 || layers.nz < 1) return fail(why, "The segmentation has no voxels.");
    if (layers.layers.size() != layers.table.size())
        return fail(why, "The segmentation has a different number of layers and labels.");
    const int64_t blocks = blocksAlong(layers.nx) * blocksAlong(layers.ny) * blocksAlong(layers.nz);
    std::set<int> seen;
    for (size_t i = 0; i < layers.table.size(); ++i) {
        const int value = layers.table[i].value;
        // The insert reports false for a value already seen, so a repeated value fails here just
        // as one below 1 does.
        if (value < 1 || !seen.insert(value).second)
            return fail(why, "The label table holds the value " + std::to_string(value) + " twice or as a label.");
        // Starting at -1 lets block 0 come first. The test is strict, so the blocks 3, 7, 7 fail
        // at the second 7.
        int64_t previous = -1;
        for (const auto& [b, voxels] : layers.layers[i].blocks) {
            if (b <= previous || b >= blocks || voxels.size() != size_t(SparseLayer::kBlockVoxels))
                return fail(why, "A block of label " + std::to_string(value) + " lies outside the grid or is out of order.");
            previous = b;
        }
    }
    return true;
}

// Reads a whole 1-D or 2-D dataset of `count` rows after checking its shape.
bool readRows(hid_t parent, const char* name, hid_t memType, hsize_t rows, hsize_t columns, void* out) {
    // A `columns` of 0 means a 1-D dataset. The read below fills the dataset's whole extent, so
    // the shape has to match first or it would run past the end of `out`.
    Hid d = dataset(H5Dopen2(parent, name, H5P_DEFAULT));
    if (!d) return false;
    Hid s = space(H5Dget_space(d.get()));
    const int rank = H5Sget_simple_extent_ndims(s.get());
    hsize_t dims[2] = {0, 0};
    // The rank is tested first because HDF5 writes one entry per dimension into `dims`, which has
    // room for two.
    if (rank != (columns ? 2 : 1) || H5Sget_simple_extent_dims(s.get(), dims, nullptr) < 0) return false;
    if (dims[0] != rows || (columns && dims[1] != columns)) return false;
    return rows == 0 || H5Dread(d.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) >= 0;
}

bool readContent(const std::string& path, LabelLayers& out, std::string* why) {
    const char* const kDamaged = "The segmentation file is damaged or not one Carvell wrote.";
    if (H5Fis_hdf5(path.c_str()) <= 0) return fail(why, "The file is not a Carvell segmentation file.");
    Hid f = file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    if (!f) return fail(why, "The file cannot be opened.");
    {
        Hid a = attribute(H5Aopen(f.get(), "format", H5P_DEFAULT));
        Hid t = a ? type(H5Aget_type(a.get())) : Hid();
        // Zeroed, and the size must stay below 64, so at least one zero always ends the text.
        char text[64] = {};
        const size_t size = t ? H5Tget_size(t.get()) : 0;
        // A variable-length string is refused because reading it would put a pointer into `text`
        // instead of characters.
        if (!t || H5Tget_class(t.get()) != H5T_STRING || H5Tis_variable_str(t.get()) > 0 || size == 0 ||
            size >= sizeof text || H5Aread(a.get(), t.get(), text) < 0 || std::string(text) != kFormat)
            return fail(why, "The file is an HDF5 file but not a Carvell segmentation file.");
    }
    int version = 0;
    int64_t dims[3] = {0, 0, 0};
    {
        Hid a = attribute(H5Aopen(f.get(), "version", H5P_DEFAULT));
        if (!a || H5Aread(a.get(), H5T_NATIVE_INT, &version) < 0) return fail(why, kDamaged);
        if (version != 1)
            return fail(why, "The segmentation file is of version " + std::to_string(version) +
                                 ", newer than this Carvell reads.");
        Hid d = attribute(H5Aopen(f.get(), "dims", H5P_DEFAULT));
        Hid s = d ? space(H5Aget_space(d.get())) : Hid();
        // Exactly three elements are required before the read, as `dims` holds no more.
        if (!d || H5Sget_simple_extent_npoints(s.get()) != 3 || H5Aread(d.get(), H5T_NATIVE_INT64, dims) < 0)
            return fail(why, kDamaged);
        // The dimensions are narrowed to int below, so larger values must stop here.
        for (int64_t v : dims)
            if (v < 1 || v > INT_MAX) return fail(why, "The segmentation file gives impossible dimensions.");
    }
    // Everything is collected in this local object; the caller's layers are replaced only after
    // the last check.
    LabelLayers layers;
    layers.nx = int(dims[0]);
    layers.ny = int(dims[1]);
    layers.nz = int(dims[2]);

    Hid labels = group(H5Gopen2(f.get(), "labels", H5P_DEFAULT));
    if (!labels) return fail(why, kDamaged);
    // The length of "value" sets the number of labels, and the other columns must match it. 65535
    // is enough, since labels are unique 16-bit values other than 0; the cap also bounds the
    // arrays below.
    hsize_t n = 0;
    {
        Hid d = dataset(H5Dopen2(labels.get(), "value", H5P_DEFAULT));
        Hid s = d ? space(H5Dget_space(d.get())) : Hid();
        if (!s || H5Sget_simple_extent_ndims(s.get()) != 1 || H5Sget_simple_extent_dims(s.get(), &n, nullptr) < 0 ||
            n > 65535)
            return fail(why, kDamaged);
    }
    std::vector<uint16_t> values(n);
    std::vector<uint8_t> colours(3 * n), visible(n), locked(n);
    // Null to begin with, so that rows never read can still go through the loop below and be
    // freed.
    std::vector<char*> names(n, nullptr), properties(n, nullptr);
    Hid text = type(H5Tcopy(H5T_C_S1));
    H5Tset_size(text.get(), H5T_VARIABLE);
    H5Tset_cset(text.get(), H5T_CSET_UTF8);
    const bool tableOk = readRows(labels.get(), "value", H5T_NATIVE_UINT16, n, 0, values.data()) &&
                         readRows(labels.get(), "colour", H5T_NATIVE_UINT8, n, 3, colours.data()) &&
                         readRows(labels.get(), "visible", H5T_NATIVE_UINT8, n, 0, visible.data()) &&
                         readRows(labels.get(), "locked", H5T_NATIVE_UINT8, n, 0, locked.data()) &&
                         readRows(labels.get(), "name", text.get(), n, 0, names.data()) &&
                         // Files written before labels had a property have none: "Tissue" then.
                         (H5Lexists(labels.get(), "property", H5P_DEFAULT) <= 0 ||
                          readRows(labels.get(), "property", text.get(), n, 0, properties.data()));
    // Runs even when a column could not be read, because strings that HDF5 did allocate must be
    // freed. Only afterwards is `tableOk` looked at.
    for (size_t i = 0; i < n; ++i) {
        LabelInfo l;
        l.value = values[i];
        l.name = names[i] ? names[i] : "";
        for (int c = 0; c < 3; ++c) l.colour[size_t(c)] = colours[3 * i + size_t(c)];
        l.visible = visible[i] != 0;
        l.locked = locked[i] != 0;
        // A missing or empty property leaves the default of LabelInfo in place.
        if (properties[i] && *properties[i]) l.property = properties[i];
        layers.table.push_back(std::move(l));
        std::free(names[i]);  // HDF5 allocates variable-length strings with malloc
        std::free(properties[i]);
    }
    if (!tableOk) return fail(why, kDamaged);
    // One layer per label, also for labels without a stored block, as checkLayers requires.
    layers.layers.resize(n);

    Hid soft = dataset(H5Dopen2(f.get(), "soft", H5P_DEFAULT));
    if (!soft) return fail(why, kDamaged);
    {
        Hid s = space(H5Dget_space(soft.get()));
        Hid create = plist(H5Dget_create_plist(soft.get()));
        hsize_t shape[4] = {}, chunk[4] = {};
        if (H5Sget_simple_extent_ndims(s.get()) != 4 || H5Sget_simple_extent_dims(s.get(), shape, nullptr) < 0 ||
            shape[0] != n || shape[1] != hsize_t(dims[2]) || shape[2] != hsize_t(dims[1]) || shape[3] != hsize_t(dims[0]))
            return fail(why, "The soft values of the segmentation file do not match its dimensions.");
        // The chunks are fetched raw below, so their shape must be exactly one block of one label;
        // HDF5 does not rearrange them.
        if (H5Pget_layout(create.get()) != H5D_CHUNKED || H5Pget_chunk(create.get(), 4, chunk) != 4 || chunk[0] != 1 ||
            chunk[1] != B || chunk[2] != B || chunk[3] != B)
            return fail(why, "The soft values of the segmentation file are not stored in 16 x 16 x 16 blocks.");
        Hid t = type(H5Dget_type(soft.get()));
        // Raw chunks skip HDF5's type conversion as well, so no other number format can be
        // accepted.
        if (H5Tequal(t.get(), H5T_IEEE_F32LE) <= 0) return fail(why, "The soft values are not little-endian float32.");
    }
    hsize_t m = 0;
    {
        Hid d = dataset(H5Dopen2(f.get(), "blocks", H5P_DEFAULT));
        Hid s = d ? space(H5Dget_space(d.get())) : Hid();
        hsize_t shape[2] = {};
        if (!s || H5Sget_simple_extent_ndims(s.get()) != 2 || H5Sget_simple_extent_dims(s.get(), shape, nullptr) < 0 ||
            shape[1] != 2)
            return fail(why, kDamaged);
        m = shape[0];
    }
    const int64_t nbx = blocksAlong(layers.nx), nby = blocksAlong(layers.ny), nbz = blocksAlong(layers.nz);
    if (m > hsize_t(n) * hsize_t(nbx * nby * nbz)) return fail(why, kDamaged);
    std::vector<int64_t> index(2 * m);
    if (!readRows(f.get(), "blocks", H5T_NATIVE_INT64, m, 2, index.data())) return fail(why, kDamaged);

    // HDF5 reads the chunks one by one (the library is not built for threads); they are
    // inflated afterwards in parallel.
    std::vector<std::vector<unsigned char>> packed(m);
    // HDF5 fills in one mask per chunk; a set bit means that the filter at that place was skipped.
    std::vector<uint32_t> masks(m, 0);
    for (hsize_t j = 0; j < m; ++j) {
        const int64_t row = index[2 * j], b = index[2 * j + 1];
        // Checked before use: the row later selects a layer, and the block number becomes a chunk
        // offset.
        if (row < 0 || hsize_t(row) >= n || b < 0 || b >= nbx * nby * nbz)
            return fail(why, "A block of the segmentation file lies outside its grid.");
        // The same arithmetic as in writeContent; the two must change together.
        const hsize_t offset[4] = {hsize_t(row), hsize_t(b / (nbx * nby) * B), hsize_t(b / nbx % nby * B), hsize_t(b % nbx * B)};
        hsize_t size = 0;
        // Size 0 means that the list names a chunk the dataset does not hold. The upper limit
        // keeps a wrong size from causing a huge allocation.
        if (H5Dget_chunk_storage_size(soft.get(), offset, &size) < 0 || size == 0 || size > 2 * kBlockBytes)
            return fail(why, "A block of the segmentation file is missing or damaged.");
        packed[j].resize(size);
        if (H5Dread_chunk(soft.get(), H5P_DEFAULT, offset, &masks[j], packed[j].data()) < 0)
            return fail(why, "A block of the segmentation file could not be read.");
    }
    std::vector<std::vector<float>> blocks(m);
    const long count = long(m);
    // A parallel loop cannot be left with a return, so failures are gathered here and reported
    // after it.
    bool intact = true;
#pragma omp parallel for schedule(dynamic, 16) reduction(&& : intact)
    for (long j = 0; j < count; ++j) {
        std::vector<unsigned char> raw(kBlockBytes);
        const std::vector<unsigned char>& in = packed[size_t(j)];
        bool ok = true;
        if (masks[size_t(j)] & 1u) {  // the deflate filter was skipped for this chunk: stored as it is
            // An unfiltered chunk must have the full block size, since there is no decompression
            // to check its length.
            ok = in.size() == kBlockBytes;
            if (ok) raw = in;
        } else {
            // `got` goes in as the room available and comes back as the bytes produced. A stream
            // that ends early is refused, as is one that does not fit.
            uLongf got = uLongf(kBlockBytes);
            ok = uncompress(raw.data(), &got, in.data(), uLong(in.size())) == Z_OK && got == kBlockBytes;
        }
        if (ok) {
            std::vector<float>& voxels = blocks[size_t(j)];
            voxels.resize(SparseLayer::kBlockVoxels);
            for (size_t v = 0; v < voxels.size(); ++v) {
                uint32_t bits = 0;
                // Reverses the byte split in writeContent: 00 00 80 3F becomes 0x3F800000, which
                // is 1.0f.
                for (int k = 0; k < 4; ++k) bits |= uint32_t(raw[4 * v + size_t(k)]) << (8 * k);
                std::memcpy(&voxels[v], &bits, 4);
            }
        }
        intact = intact && ok;
    }
    if (!intact) return fail(why, "A block of the segmentation file is damaged.");
    // Done serially, because several blocks may be appended to the same layer.
    for (hsize_t j = 0; j < m; ++j)
        layers.layers[size_t(index[2 * j])].blocks.emplace_back(index[2 * j + 1], std::move(blocks[j]));
    // The list in the file need not be sorted, but layers must be. Sorting also brings repeated
    // blocks together, where checkLayers finds them.
    for (SparseLayer& layer : layers.layers)
        std::sort(layer.blocks.begin(), layer.blocks.end(),
                  [](const auto& a, const auto& c) { return a.first < c.first; });
    if (!checkLayers(layers, why)) return false;
    out = std::move(layers);
    return true;
}

}  // namespace

// The layers are checked first because writeContent relies on their sizes and order. The path is
// not touched until the complete image exists, so a failure before that leaves an existing file as
// it was.
bool writeSegmentationFile(const LabelLayers& layers, const std::string& path, std::string* why) {
    quietHdf5();
    if (!checkLayers(layers, why)) return false;
    std::string image;
    if (!writeContent(layers, image, why)) return false;
    return writeBytesAtomically(path, image, why);
}

bool readSegmentationFile(const std::string& path, LabelLayers& layers, std::string* why) {
    quietHdf5();
    struct stat info;
    // Tested before HDF5 is asked, so that a missing file gets its own reason instead of being
    // called the wrong kind.
    if (::stat(path.c_str(), &info) != 0) return fail(why, "The file " + path + " does not exist.");
    return readContent(path, layers, why);
}

// A quick look at the first 8 bytes for HDF5's signature. Any HDF5 file that begins with it
// passes; whether it holds a segmentation is decided by readSegmentationFile.
bool looksLikeSegmentationFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char head[8] = {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // A file shorter than 8 bytes fails on the count, before the bytes are compared.
    return n == 8 && std::memcmp(head, "\x89HDF\r\n\x1a\n", 8) == 0;
}
