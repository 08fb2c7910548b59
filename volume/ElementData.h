#pragma once
// What every reader shares: the element types a file may hold, the size checks made
// before anything is allocated, the bounded bulk read and the parallel conversion to float.

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

class VoxelVolume;
enum class VoxelStorage : unsigned char;

enum class ElementType { UInt8, Int8, UInt16, Int16, UInt32, Int32, Float32, Float64 };

int elementSize(ElementType type);
// The ORIGINAL_TYPE name: "UINT8", "INT8", ..., "FLOAT", "DOUBLE".
const char* originalTypeName(ElementType type);

bool hostIsLittleEndian();

// The most voxels a volume may hold: 2^40 (4 TB of float voxels), far beyond what memory
// holds, so that every count and byte size below it fits in 64 bits with room to spare. What
// the machine can really take is checked against its memory (MemoryCheck.h).
constexpr int64_t kMaxVoxelCount = int64_t(1) << 40;

// True when all three dimensions are positive, each fits an int (the coordinates' type), the
// voxel count is at most kMaxVoxelCount, and elementBytes is 1 to 8.
bool dimensionsAcceptable(int64_t nx, int64_t ny, int64_t nz, int elementBytes);

// Reads up to `bytes` bytes from the current position of `file` in one bulk read, never more
// than the file still holds: the buffer is sized by what is there, not by what a header claims.
// Returns the bytes read (shorter when the file ends early).
std::vector<unsigned char> readAvailable(std::FILE* file, int64_t bytes);

// Converts `count` elements of `type` at `src` into `dst` (in parallel, split as a static loop),
// reversing the bytes of each element first when `swapBytes` is set. Elements past `count`
// are left as they are.
void convertElements(const unsigned char* src, size_t count, ElementType type, bool swapBytes, float* dst);
// The same on the calling thread only.
void convertElementsSerial(const unsigned char* src, size_t count, ElementType type, bool swapBytes, float* dst);

// The reason every reader gives when its voxel data stop before the header's promise is kept:
// "The file ends after 100 of 128 bytes of voxel data." A reader never makes up the rest.
std::string shortDataReason(int64_t present, int64_t promised);

// True when `file` holds at least `bytes` bytes from `offset`; otherwise false with
// shortDataReason in `why`. Asked before the volume is allocated.
bool dataComplete(std::FILE* file, int64_t offset, int64_t bytes, std::string* why);

// Converts what `raw` holds into `volume`'s voxels (already allocated) and sets ORIGINAL_TYPE
// (with the volume's keepFileWidth and an 8- or 16-bit integer type, copies them compact);
// false with shortDataReason in `why` when `raw` holds fewer bytes than the voxels need.
bool adoptElements(VoxelVolume& volume, const std::vector<unsigned char>& raw, ElementType type,
                   bool bigEndianData, std::string* why);

// The bytes `file` holds from `offset` to its end; 0 when the offset lies past it or the size
// cannot be told.
int64_t bytesAvailable(std::FILE* file, int64_t offset);

// Reads up to `count` elements of `type` stored from byte `offset` of `file` and converts them
// into `dst`, in parallel, straight from the file: each thread reads its own run of the
// elements (the split of a static OpenMP loop over the voxels, so it makes the first touch of
// the pages the later loops use) a chunk of `chunkBytes` at a time into a buffer of its own,
// with no copy of the whole data in between. Returns the number of elements converted: fewer
// when the file ends early, and then only the elements before the end are written.
size_t readConvertedElements(std::FILE* file, int64_t offset, size_t count, ElementType type, bool swapBytes,
                             float* dst, size_t chunkBytes = size_t(1) << 19);

// The same read with no conversion: `count` elements of `size` bytes each, copied as stored
// into `dst`, in parallel parts, each thread making the first touch of its own part.
size_t readStoredElements(std::FILE* file, int64_t offset, size_t count, size_t size, unsigned char* dst,
                          size_t chunkBytes = size_t(1) << 19);

// The compact storage of `type` (8- and 16-bit integers); false for the others.
bool compactStorageOf(ElementType type, VoxelStorage& storage);
// Bytes per voxel `volume` will hold once voxels of `type` are read into it.
int storedBytesFor(const VoxelVolume& volume, ElementType type);

// readConvertedElements into all of `volume`'s voxels (already allocated), from data stored in
// the byte order given (with the volume's keepFileWidth and an 8- or 16-bit integer type, into
// its compact storage, as stored); sets ORIGINAL_TYPE. False with shortDataReason in `why` when the file
// ends (or is cut while being read) before every voxel is read.
bool readElementsInto(VoxelVolume& volume, std::FILE* file, int64_t offset, ElementType type, bool bigEndianData,
                      std::string* why);

// Closes the FILE when the handle goes.
struct FileCloser { void operator()(std::FILE* f) const { if (f) std::fclose(f); } };

// Header text of the readers.
// One line up to a line feed (not included); false at end of file with nothing read.
bool readHeaderLine(std::FILE* file, std::string& line);
// A stream over `text` in the C locale: the GUI toolkit may have set one in which "0.5" is not a half.
std::istringstream classicStream(const std::string& text);
