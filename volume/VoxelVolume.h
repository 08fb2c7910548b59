#pragma once
// The volume type shared by the whole program: a dense 3-D array of voxels, x fastest, with the
// voxel spacing and a small metadata dictionary. Voxels are floats, except that an image read
// from a file of 8- or 16-bit integers may keep them in that width (VoxelStorage).
//
// The file operations return false on any failure and never throw or show anything.
// A reader fills the volume it is called on; on false the volume may have been resized,
// so callers read into a fresh volume and adopt it only on success.

#include "HugePageAllocator.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct Point3i {
    int x = 0, y = 0, z = 0;
    Point3i() = default;
    Point3i(int x_, int y_, int z_) : x(x_), y(y_), z(z_) {}
    bool operator==(const Point3i& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const Point3i& o) const { return !(*this == o); }
};

struct Point3d {
    double x = 0, y = 0, z = 0;
    Point3d() = default;
    Point3d(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
    bool operator==(const Point3d& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct VolumeMetadata {
    std::map<std::string, double> doubles;
    std::map<std::string, int32_t> ints;
    std::map<std::string, bool> bools;
    std::map<std::string, std::string> strings;

    void setString(const std::string& key, const std::string& value);
    std::string getString(const std::string& key, const std::string& def) const;
    // The numeric setters cut the key at its first blank; the getters look it up unchanged.
    void setDouble(const std::string& key, double value);
    void setInt(const std::string& key, int value);
    void setBool(const std::string& key, bool value);
    double getDouble(const std::string& key, double def) const;
    int getInt(const std::string& key, int def) const;
    bool getBool(const std::string& key, bool def) const;
};

// Metadata key naming the element type of the file a volume was read from.
inline const char* const ORIGINAL_TYPE = "ORIGINAL_TYPE";

// Where the volume lies in the scanner, in DICOM's and ITK's patient coordinates (LPS,
// millimetres; NIfTI's RAS with the x and y rows negated). A reader that knows it sets all
// twelve doubles: the position of the centre of voxel (0, 0, 0), and for each of the volume's
// axes (x, y, z) the unit vector it points along. Volumes without them lie at 0 with identity
// axes.
inline const char* const ORIGIN_KEYS[3] = {"ORIGIN_X", "ORIGIN_Y", "ORIGIN_Z"};
// DIRECTION_KEYS[axis][component]: component (L, P, S) of the direction of the volume's axis.
inline const char* const DIRECTION_KEYS[3][3] = {{"DIRECTION_XL", "DIRECTION_XP", "DIRECTION_XS"},
                                                 {"DIRECTION_YL", "DIRECTION_YP", "DIRECTION_YS"},
                                                 {"DIRECTION_ZL", "DIRECTION_ZP", "DIRECTION_ZS"}};
// Stored values map to real-world values as value * slope + intercept (DICOM's rescale,
// NIfTI's scl_slope and scl_inter); the voxels themselves stay stored values.
inline const char* const RESCALE_SLOPE = "RESCALE_SLOPE";
inline const char* const RESCALE_INTERCEPT = "RESCALE_INTERCEPT";

// The geometry keys as one value. fromMetadata gives origin 0 and identity axes for any key
// that is missing; toMetadata writes all twelve.
struct VolumeGeometry {
    double origin[3] = {0, 0, 0};
    double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // axes[axis] = unit vector in LPS

    static VolumeGeometry fromMetadata(const VolumeMetadata& meta);
    void toMetadata(VolumeMetadata& meta) const;
};

// A NIfTI header's own transform fields, as the file stored them (RAS, not converted), so
// that a NIfTI written later can carry the source's header unchanged: the two codes (ints),
// srow_x, srow_y, srow_z (NIFTI_SROW_KEYS[row][column]), quatern_b/c/d, qoffset_x/y/z and
// qfac (pixdim[0]) as doubles. The scaling goes to RESCALE_SLOPE and RESCALE_INTERCEPT.
inline const char* const NIFTI_SFORM_CODE = "NIFTI_SFORM_CODE";
inline const char* const NIFTI_QFORM_CODE = "NIFTI_QFORM_CODE";
inline const char* const NIFTI_SROW_KEYS[3][4] = {
    {"NIFTI_SROW_X0", "NIFTI_SROW_X1", "NIFTI_SROW_X2", "NIFTI_SROW_X3"},
    {"NIFTI_SROW_Y0", "NIFTI_SROW_Y1", "NIFTI_SROW_Y2", "NIFTI_SROW_Y3"},
    {"NIFTI_SROW_Z0", "NIFTI_SROW_Z1", "NIFTI_SROW_Z2", "NIFTI_SROW_Z3"}};
inline const char* const NIFTI_QUATERN_KEYS[3] = {"NIFTI_QUATERN_B", "NIFTI_QUATERN_C", "NIFTI_QUATERN_D"};
inline const char* const NIFTI_QOFFSET_KEYS[3] = {"NIFTI_QOFFSET_X", "NIFTI_QOFFSET_Y", "NIFTI_QOFFSET_Z"};
inline const char* const NIFTI_QFAC = "NIFTI_QFAC";

struct DicomSeriesInfo;  // DicomSeries.h

// How a volume holds its voxels. Everything the program computes (the segmentation above all)
// holds floats. An image read with keepFileWidth from a file of 8- or 16-bit integers holds
// them as the file stored them: every such value is exact as a float, so reading it through
// value() or visit() gives exactly what a float volume would, in a half or a quarter of the
// memory, and with as much less fresh memory to touch while the file is read.
enum class VoxelStorage : unsigned char { Float, UInt8, Int8, UInt16, Int16 };

// Bytes per voxel of a storage.
inline int storageBytes(VoxelStorage s) {
    return s == VoxelStorage::Float ? 4 : (s == VoxelStorage::UInt8 || s == VoxelStorage::Int8) ? 1 : 2;
}

class VoxelVolume {
public:
    // The float voxels; empty when the storage is compact. Huge pages when large
    // (HugePageAllocator.h).
    VoxelBuffer voxels;
    // The voxels of a compact storage, storageBytes(storage) each, native byte order.
    ByteBuffer stored;
    VoxelStorage storage = VoxelStorage::Float;
    // Asks the readers to keep 8- and 16-bit integer voxels in their width. Only for an image
    // that everything reads through the accessors below: data(), at() and `voxels` are for
    // float volumes.
    bool keepFileWidth = false;
    Point3i dims;
    Point3d spacing;
    VolumeMetadata meta;

    VoxelVolume() = default;
    VoxelVolume(const Point3i& d, const Point3d& s);

    // Sets dims and spacing and replaces the voxels by zeros; metadata stays.
    void allocate(int nx, int ny, int nz, double sx, double sy, double sz);
    void fill(float value);

    Point3i getDims() const { return dims; }
    Point3d getSpacing() const { return spacing; }
    // 64 bits: a volume may hold more voxels than an int counts (1024^3 is 2^30, 2048^3 is 2^33).
    int64_t voxelCount() const { return int64_t(dims.x) * dims.y * dims.z; }
    float* data() { return voxels.data(); }
    const float* data() const { return voxels.data(); }

    bool compact() const { return storage != VoxelStorage::Float; }
    // Voxels held, whichever the storage (voxelCount() once read).
    size_t voxelsHeld() const { return compact() ? stored.size() / size_t(storageBytes(storage)) : voxels.size(); }
    // Bytes of memory the voxels take.
    size_t heldBytes() const { return compact() ? stored.capacity() : voxels.capacity() * sizeof(float); }
    // The voxel at `i` (or x, y, z) as a float, whichever the storage.
    float value(size_t i) const {
        switch (storage) {
        case VoxelStorage::Float: break;
        case VoxelStorage::UInt8: return float(stored[i]);
        case VoxelStorage::Int8: return float(static_cast<signed char>(stored[i]));
        case VoxelStorage::UInt16: return float(reinterpret_cast<const uint16_t*>(stored.data())[i]);
        case VoxelStorage::Int16: return float(reinterpret_cast<const int16_t*>(stored.data())[i]);
        }
        return voxels[i];
    }
    float value(int x, int y, int z) const { return value(index(x, y, z)); }
    // Calls f(p) with p the voxels as an array of their own type (const float*, const uint8_t*,
    // const int8_t*, const uint16_t*, const int16_t*), for loops over many voxels.
    template <typename F>
    decltype(auto) visit(F&& f) const {
        switch (storage) {
        case VoxelStorage::Float: break;
        case VoxelStorage::UInt8: return f(reinterpret_cast<const uint8_t*>(stored.data()));
        case VoxelStorage::Int8: return f(reinterpret_cast<const int8_t*>(stored.data()));
        case VoxelStorage::UInt16: return f(reinterpret_cast<const uint16_t*>(stored.data()));
        case VoxelStorage::Int16: return f(reinterpret_cast<const int16_t*>(stored.data()));
        }
        return f(static_cast<const float*>(voxels.data()));
    }
    // Makes the storage compact: the floats are freed and `stored` is sized for every voxel,
    // unwritten (HugePageAllocator: fresh pages are touched by whoever fills them).
    void makeCompact(VoxelStorage s);
    // A float volume of the same values, dims, spacing and metadata.
    VoxelVolume asFloat() const;

    size_t index(int x, int y, int z) const {
        return size_t(x) + size_t(dims.x) * (size_t(y) + size_t(dims.y) * size_t(z));
    }
    // With clamp false the caller guarantees the coordinates are inside the grid.
    float& at(int x, int y, int z, bool clamp = false) {
        if (clamp) clampIndex(x, y, z);
        return voxels[index(x, y, z)];
    }
    const float& at(int x, int y, int z, bool clamp = false) const {
        if (clamp) clampIndex(x, y, z);
        return voxels[index(x, y, z)];
    }
    void clampIndex(int& x, int& y, int& z) const {
        x = x < 0 ? 0 : (x >= dims.x ? dims.x - 1 : x);
        y = y < 0 ? 0 : (y >= dims.y ? dims.y - 1 : y);
        z = z < 0 ? 0 : (z >= dims.z ? dims.z - 1 : z);
    }

    // Trilinear interpolation; positions outside read the nearest border voxels. Any storage.
    float sampleLinear(double x, double y, double z) const;
    // Exchanges the voxel values when both volumes hold the same number of voxels,
    // otherwise does nothing. Dims, spacing and metadata stay with their volume.
    void swapValues(VoxelVolume& other);
    // Face neighbours inside the grid, in the order x+1, x-1, y+1, y-1, z+1, z-1.
    void neighbours6(const Point3i& p, std::vector<Point3i>& out) const;
    VolumeMetadata getMetadata() const { return meta; }

    // Every reader takes an optional `why`: on false it holds one sentence, in the user's words,
    // saying what was wrong with the file (for example "The file is not a DICOM file.").

    // Picks the reader by the suffix of the file's name (fileKindOf, FileKind.h): ".vtk",
    // ".mhd"/".mha", ".nii"/".nii.gz", ".nrrd" (".seg.nrrd" too), ".dcm", in any case; a name
    // with none of them is read by what its first bytes hold.
    // A path that does not exist fails first, whatever its name: "The file PATH does not exist."
    // Every reader refuses voxel data that stop short of what the header promises
    // ("The file ends after 100 of 128 bytes of voxel data.") rather than make up the rest.
    bool load(const std::string& path, std::string* why = nullptr);
    // Legacy VTK structured points of one component, binary (big-endian) or text (ASCII).
    bool readVtk(const std::string& path, std::string* why = nullptr);
    // Writes big-endian float structured points through a temporary file beside the target;
    // false when the file cannot be created, written or put in place.
    bool saveVtk(const std::string& path) const;
    bool readMetaImage(const std::string& path, std::string* why = nullptr);
    // NIfTI-1 or NIfTI-2, either byte order, plain or gzip-compressed (told by the content).
    bool readNifti(const std::string& path, std::string* why = nullptr);
    // NRRD with the header in the same file ("NRRD000N"): 3-D, or 4-D with a first axis of one
    // sample; (u)int8/16/32, float or double; raw or gzip; either byte order. The geometry is
    // kept in LPS (a RAS or LAS space is converted). Detached data files are refused.
    bool readNrrd(const std::string& path, std::string* why = nullptr);
    bool readDicom(const std::string& path, std::string* why = nullptr);
    // Reads a series found by findDicomSeries (DicomSeries.h). On success `note`, when given,
    // holds what the user should know about the load (uneven spacing, duplicates left out), or
    // is empty. `progress`, when given, is called with the fraction done after each slice; the
    // read stops and fails when it returns false.
    bool readDicomSeries(const DicomSeriesInfo& series, std::string* why = nullptr, std::string* note = nullptr,
                         const std::function<bool(double fraction)>& progress = {});
};

// Readers of images that hold several volumes over one grid (probability maps, 3D Slicer's
// layers). Each volume in turn is read into one VoxelVolume (dims, spacing, geometry and
// ORIGINAL_TYPE as the 3-D readers give them) and handed to the sink with its number and the
// number of volumes; the sink returns false to stop the read, which then fails (with its own
// `why` left as the sink set it). A 3-D file is one volume. Every check of the 3-D readers holds.
using NiftiFrameSink = std::function<bool(int frame, int frames, VoxelVolume& volume)>;
using NrrdFrameSink = NiftiFrameSink;
// NIfTI-1 or -2: a 4-D file's volumes along its fourth dimension, read in order, so that a
// compressed file is inflated once.
bool readNiftiFrames(const std::string& path, const NiftiFrameSink& each, std::string* why = nullptr);
// NRRD: a 4-D file's volumes along a first axis (interleaved) or a last one, the axis whose
// space direction is "none" (or, without directions, whose kind is not a domain). The
// header's "key:=value" lines go to `keyValues` in file order, when given.
bool readNrrdFrames(const std::string& path, const NrrdFrameSink& each,
                    std::vector<std::pair<std::string, std::string>>* keyValues = nullptr, std::string* why = nullptr);
