/*
 * Saves and loads segmentations held as a label table plus one sparse layer of soft values per
 * row, where table row i describes layer i. saveLabels checks the grid, then picks a writer from
 * the file name: native file, segments in overlap layers, label map, or one volume per label.
 * loadLabels picks a reader in much the same way, and for NIfTI and NRRD also by the number of
 * volumes. The readers build a local LabelLayers and hand it over only once everything has
 * succeeded. Errors travel as false plus a sentence in why. shareOverlaps separately scales down
 * soft values that sum to more than 1.
 */
#include "LabelFiles.h"

#include "FileKind.h"
#include "LabelTableFile.h"
#include "SegmentationFile.h"
#include "VolumeWriters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

// Edge of a cubic block in voxels; within a block the values run x fastest, then y, then z.
constexpr int B = SparseLayer::kBlock;

// Lets a refusal be written as a single return statement; a null why just drops the reason.
bool fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// stat follows symbolic links, so a link to a regular file counts; a directory or a failed stat
// does not.
bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string dimsText(int x, int y, int z) {
    return std::to_string(x) + " x " + std::to_string(y) + " x " + std::to_string(z);
}

// Shortest text that reads back as the same value, whatever the process locale.
std::string number(double value) {
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room and its error code needs no test.
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

// Rounds up, so that a partly covered last block counts: if B were 8, n = 17 would give 3 blocks
// and n = 0 none.
int blocksAlong(int n) { return (n + B - 1) / B; }

// Calls f(x, y, z, value) for every voxel of the grid that a block of `layer` holds.
template <typename F>
void forEachStored(const LabelLayers& layers, const SparseLayer& layer, F&& f) {
    const int nbx = blocksAlong(layers.nx), nby = blocksAlong(layers.ny);
    for (const auto& [b, voxels] : layer.blocks) {
        // A block number is bx + nbx * (by + nby * bz), taken apart here: with nbx = 3 and nby =
        // 2, b = 10 gives bx 1, by 1 and bz 1, each then multiplied by B to get the block's first
        // voxel.
        const int x0 = int(b % nbx) * B, y0 = int(b / nbx % nby) * B, z0 = int(b / (int64_t(nbx) * nby)) * B;
        // Blocks at the far faces can reach past the grid. The second test of each loop skips that
        // padding, so f gets only coordinates inside the grid.
        for (int z = 0; z < B && z0 + z < layers.nz; ++z)
            for (int y = 0; y < B && y0 + y < layers.ny; ++y)
                for (int x = 0; x < B && x0 + x < layers.nx; ++x)
                    f(x0 + x, y0 + y, z0 + z, voxels[size_t(x + B * (y + B * z))]);
    }
}

// Widened to size_t before multiplying, since a grid of 2048 x 2048 x 1024 voxels already exceeds
// a 32-bit int.
size_t voxelIndex(const LabelLayers& l, int x, int y, int z) {
    return size_t(x) + size_t(l.nx) * (size_t(y) + size_t(l.ny) * size_t(z));
}

// Guards the writers, which use one row number for both table and layers, and which take their
// sizes from the layers while handing `like` to writeImage.
bool checkGrid(const LabelLayers& layers, const VoxelVolume& like, std::string* why) {
    if (layers.layers.size() != layers.table.size())
        return fail(why, "The segmentation has a different number of layers and labels.");
    if (layers.nx != like.dims.x || layers.ny != like.dims.y || layers.nz != like.dims.z)
        return fail(why, "The segmentation's dimensions (" + dimsText(layers.nx, layers.ny, layers.nz) +
                             ") differ from the volume's (" + dimsText(like.dims.x, like.dims.y, like.dims.z) + ").");
    return true;
}

// The label map: at each voxel the value of the label above 0.5 there, else 0. Labels sum to at
// most 1, so at most one is above 0.5; a file from elsewhere may break that rule, and then the
// larger soft value wins (the earlier row on a tie), so the map never depends on table order
// more than it must.
std::vector<std::uint16_t> labelMap(const LabelLayers& layers) {
    const size_t n = size_t(layers.nx) * size_t(layers.ny) * size_t(layers.nz);
    std::vector<std::uint16_t> map(n, 0);
    // Block by block, so that the largest value so far is kept for one block, not the grid.
    const int nbx = blocksAlong(layers.nx), nby = blocksAlong(layers.ny), nbz = blocksAlong(layers.nz);
    // Holds pointers into the layers, not copies, so the layers must stay unchanged until the map
    // is done. Rows are appended in table order, which is what settles a tie below.
    std::vector<std::vector<std::pair<std::uint16_t, const std::vector<float>*>>> byBlock(size_t(nbx) * nby * nbz);
    for (size_t row = 0; row < layers.table.size(); ++row)
        for (const auto& [b, voxels] : layers.layers[row].blocks)
            byBlock[size_t(b)].emplace_back(layers.table[row].value, &voxels);
    const long blocks = long(byBlock.size());
#pragma omp parallel for schedule(dynamic, 8)
    // byBlock is only read from here on, and dynamic scheduling evens out the work between blocks
    // that hold many labels and blocks that hold none.
    for (long b = 0; b < blocks; ++b) {
        const auto& present = byBlock[size_t(b)];
        if (present.empty()) continue;
        float best[SparseLayer::kBlockVoxels];
        std::uint16_t value[SparseLayer::kBlockVoxels];
        // Starting at 0.5 with a strict comparison leaves the map at 0 unless a label exceeds one
        // half: values 0.5 and 0.5 give 0, while 0.6 and 0.7 give the second label.
        std::fill(best, best + SparseLayer::kBlockVoxels, 0.5f);
        std::fill(value, value + SparseLayer::kBlockVoxels, std::uint16_t(0));
        for (const auto& [v, voxels] : present)
            for (int k = 0; k < SparseLayer::kBlockVoxels; ++k)
                if ((*voxels)[size_t(k)] > best[k]) {
                    best[k] = (*voxels)[size_t(k)];
                    value[k] = v;
                }
        const int x0 = int(b % nbx) * B, y0 = int(b / nbx % nby) * B, z0 = int(b / (long(nbx) * nby)) * B;
        // Each block writes its own voxels of the map only.
        for (int z = 0; z < B && z0 + z < layers.nz; ++z)
            for (int y = 0; y < B && y0 + y < layers.ny; ++y)
                for (int x = 0; x < B && x0 + x < layers.nx; ++x)
                    map[voxelIndex(layers, x0 + x, y0 + y, z0 + z)] = value[x + B * (y + B * z)];
    }
    return map;
}

// Shifting fixes the byte order whatever the machine's own is: 0x0102 in two bytes goes out as 02
// 01.
void putLittle(std::vector<unsigned char>& bytes, uint32_t bits, int size) {
    for (int b = 0; b < size; ++b) bytes.push_back((unsigned char)(bits >> (8 * b)));
}

bool saveLabelMap(const LabelLayers& layers, const VoxelVolume& like, const std::string& path, std::string* why) {
    std::uint16_t highest = 0;
    // The type follows the highest value in the table, not in the voxels, so an unpainted label of
    // value 300 still makes the file 16-bit.
    for (const LabelInfo& l : layers.table) highest = std::max(highest, l.value);
    ImageLayout layout;
    layout.type = highest <= 255 ? ImageType::UInt8 : ImageType::UInt16;
    layout.description = "Carvell label map";
    // With no labels highest is 0, and calMax still comes out as 1.
    layout.calMax = highest > 1 ? highest : 1;
    const FrameSource frame = [&](int, std::vector<unsigned char>& bytes) {
        // Built inside the callback, so that the map is freed as soon as its bytes are in the
        // buffer.
        const std::vector<std::uint16_t> map = labelMap(layers);
        const int size = layout.type == ImageType::UInt8 ? 1 : 2;
        // putLittle appends, so this relies on the buffer arriving empty.
        bytes.reserve(map.size() * size_t(size));
        for (std::uint16_t v : map) putLittle(bytes, v, size);
        return true;
    };
    return writeImage(like, path, layout, frame, {}, why);
}

bool saveProbability(const LabelLayers& layers, const VoxelVolume& like, const std::string& path, std::string* why) {
    // Without labels the image would have zero frames. A label map has no such limit, as it is one
    // frame of zeros then.
    if (layers.table.empty()) return fail(why, "The segmentation has no labels to write.");
    ImageLayout layout;
    layout.type = ImageType::Float32;
    // One frame for each table row, in table order. loadProbability pairs volumes and rows by
    // position alone, so this order must match that of the table file written with the image.
    layout.frames = int(layers.table.size());
    layout.description = "Carvell probability map";
    layout.calMax = 1;
    const FrameSource frame = [&](int i, std::vector<unsigned char>& bytes) {
        // Straight from the blocks into the file's bytes: absent blocks are the zeros already there.
        bytes.assign(size_t(layers.nx) * size_t(layers.ny) * size_t(layers.nz) * 4, 0);
        forEachStored(layers, layers.layers[size_t(i)], [&](int x, int y, int z, float v) {
            uint32_t bits;
            // memcpy gets at the float's bit pattern without breaking the aliasing rules; the loop
            // below then stores it low byte first.
            std::memcpy(&bits, &v, 4);
            unsigned char* p = bytes.data() + 4 * voxelIndex(layers, x, y, z);
            for (int b = 0; b < 4; ++b) p[b] = (unsigned char)(bits >> (8 * b));
        });
        return true;
    };
    return writeImage(like, path, layout, frame, {}, why);
}

// 3D Slicer's segmentation: each label a binary segment (its voxels above 0.5) of its own value;
// a segment goes into the first layer where it overlaps no segment already there.
bool saveSlicerSeg(const LabelLayers& layers, const VoxelVolume& like, const std::string& path, std::string* why) {
    const size_t n = size_t(layers.nx) * size_t(layers.ny) * size_t(layers.nz);
    // Each entry is a full grid of label values, 0 where still free. The layer and extent of each
    // row are remembered for the header fields, which are written only after all segments are
    // placed.
    std::vector<std::vector<std::uint16_t>> planes;
    std::vector<int> layerOf(layers.table.size(), 0);
    std::vector<std::array<int, 6>> extents(layers.table.size());
    std::vector<size_t> above;
    for (size_t row = 0; row < layers.table.size(); ++row) {
        above.clear();
        // Starts inside out, each low bound at the grid size and each high bound at -1. The first
        // voxel therefore sets both ends, and e[1] still below 0 afterwards means that no voxel
        // was found.
        std::array<int, 6> e{layers.nx, -1, layers.ny, -1, layers.nz, -1};
        forEachStored(layers, layers.layers[row], [&](int x, int y, int z, float v) {
            if (!(v > 0.5f)) return;
            above.push_back(voxelIndex(layers, x, y, z));
            e = {std::min(e[0], x), std::max(e[1], x), std::min(e[2], y), std::max(e[3], y), std::min(e[4], z),
                 std::max(e[5], z)};
        });
        if (e[1] < 0) e = {0, -1, 0, -1, 0, -1};  // Slicer's extent of an empty segment
        extents[row] = e;
        size_t layer = 0;
        // First fit: if A overlaps B and B overlaps C but A and C are apart, A goes into layer 0,
        // B into layer 1 and C back into layer 0. Only the voxels in `above` are tested, so a
        // segment without voxels fits the first layer there is.
        for (; layer < planes.size(); ++layer) {
            bool free = true;
            for (size_t i : above) free = free && planes[layer][i] == 0;
            if (free) break;
        }
        if (layer == planes.size()) planes.emplace_back(n, 0);
        for (size_t i : above) planes[layer][i] = layers.table[row].value;
        layerOf[row] = int(layer);
    }
    // An empty table has placed nothing, but the image still needs one component, here all
    // background.
    if (planes.empty()) planes.emplace_back(n, 0);

    std::uint16_t highest = 0;
    for (const LabelInfo& l : layers.table) highest = std::max(highest, l.value);
    ImageLayout layout;
    layout.type = highest <= 255 ? ImageType::UInt8 : ImageType::UInt16;
    // The overlap layers become the components of each voxel, so the frame below has to interleave
    // them.
    layout.components = int(planes.size());
    std::vector<std::pair<std::string, std::string>> fields;
    for (size_t row = 0; row < layers.table.size(); ++row) {
        const LabelInfo& l = layers.table[row];
        const std::string key = "Segment" + std::to_string(row) + "_";
        std::string colour;
        // The header wants fractions, not bytes: 255 is written as 1 and 51 as 0.2.
        for (int c = 0; c < 3; ++c) colour += (c ? " " : "") + number(l.colour[size_t(c)] / 255.0);
        std::string extent;
        for (int k = 0; k < 6; ++k) extent += (k ? " " : "") + std::to_string(extents[row][size_t(k)]);
        // A name on one header line: a line break would end the field.
        std::string name = l.name;
        for (char& c : name)
            if (c == '\n' || c == '\r') c = ' ';
        fields.emplace_back(key + "Color", colour);
        fields.emplace_back(key + "ColorAutoGenerated", "0");
        fields.emplace_back(key + "Extent", extent);
        // The ID is built from the label value, so it is unique as long as the values in the table
        // are.
        fields.emplace_back(key + "ID", "Segment_" + std::to_string(l.value));
        fields.emplace_back(key + "LabelValue", std::to_string(l.value));
        fields.emplace_back(key + "Layer", std::to_string(layerOf[row]));
        fields.emplace_back(key + "Name", name);
        fields.emplace_back(key + "NameAutoGenerated", "0");
        fields.emplace_back(key + "Tags", "Segmentation.Status:inprogress|");
    }
    fields.emplace_back("Segmentation_ContainedRepresentationNames", "Binary labelmap|");
    fields.emplace_back("Segmentation_ConversionParameters", "");
    fields.emplace_back("Segmentation_MasterRepresentation", "Binary labelmap");
    // The extents above count from the first voxel of the image written here, hence an offset of
    // zero.
    fields.emplace_back("Segmentation_ReferenceImageExtentOffset", "0 0 0");
    fields.emplace_back("Segmentation_SourceRepresentation", "Binary labelmap");
    const FrameSource frame = [&](int, std::vector<unsigned char>& bytes) {
        const int size = layout.type == ImageType::UInt8 ? 1 : 2;
        bytes.reserve(n * planes.size() * size_t(size));
        // All layers of one voxel come before the next voxel: with two layers the order is voxel 0
        // layer 0, voxel 0 layer 1, voxel 1 layer 0.
        for (size_t i = 0; i < n; ++i)
            for (const auto& plane : planes) putLittle(bytes, plane[i], size);
        return true;
    };
    return writeImage(like, path, layout, frame, fields, why);
}

// ---- Reading ----

bool readTableFor(const std::string& imagePath, const LabelLoadOptions& options, LabelTable& table, bool& found,
                  std::string* why) {
    // A table named in the options beats one lying beside the image. Having neither is a success
    // with found left false, but a table that is there and cannot be read fails the whole load
    // instead of being passed over.
    found = false;
    if (!options.tablePath.empty()) {
        found = true;
        return readLabelTable(options.tablePath, table, why);
    }
    const std::string beside = tableFileFor(imagePath);
    if (!beside.empty()) {
        found = true;
        return readLabelTable(beside, table, why);
    }
    return true;
}

bool checkDims(const LabelLoadOptions& options, int x, int y, int z, std::string* why) {
    const Point3i& d = options.dims;
    // Dimensions of all zeros mean that the caller asks for no particular size; a single non-zero
    // one makes all three count.
    if ((d.x || d.y || d.z) && (d.x != x || d.y != y || d.z != z))
        return fail(why, "Its dimensions (" + dimsText(x, y, z) + ") differ from the volume's (" + dimsText(d.x, d.y, d.z) +
                             ").");
    return true;
}

// Rows of `table` take the names, colours and visibility a table file gives their values.
void applyTable(LabelTable& table, const LabelTable& names) {
    // Matching goes by label value, not by row position. Rows without a match keep what they have,
    // values known only to `names` add no row, and of two entries with the same value the later
    // one counts.
    std::map<int, const LabelInfo*> byValue;
    for (const LabelInfo& l : names) byValue[l.value] = &l;
    for (LabelInfo& l : table)
        if (auto it = byValue.find(l.value); it != byValue.end()) {
            l.name = it->second->name;
            l.colour = it->second->colour;
            l.visible = it->second->visible;
        }
}

// 0 is the background and never a label value, so it can signal that all values are taken. With 1,
// 2 and 4 in use the result is 3.
std::uint16_t nextFreeValue(const std::set<int>& used) {
    for (int v = 1; v <= 65535; ++v)
        if (!used.count(v)) return std::uint16_t(v);
    return 0;
}

// Fills the rows of `out` from an image of whole numbers: each non-zero voxel is 1 in the row
// `rowOfValue` gives its value (the caller made a row for every value present).
void addLabelMap(const VoxelVolume& v, LabelLayers& out, const std::vector<int>& rowOfValue) {
    // Blocks are the outer loops, so each one is complete before the next begins. Every layer thus
    // gets its blocks in rising block number, and a block is stored only for the labels found in
    // it.
    const int nbx = blocksAlong(out.nx), nby = blocksAlong(out.ny), nbz = blocksAlong(out.nz);
    std::vector<std::pair<int, std::vector<float>>> open;  // row → its block being filled
    for (int bz = 0; bz < nbz; ++bz)
        for (int by = 0; by < nby; ++by)
            for (int bx = 0; bx < nbx; ++bx) {
                open.clear();
                for (int z = 0; z < B && bz * B + z < out.nz; ++z)
                    for (int y = 0; y < B && by * B + y < out.ny; ++y)
                        for (int x = 0; x < B && bx * B + x < out.nx; ++x) {
                            const float value = v.at(bx * B + x, by * B + y, bz * B + z);
                            if (value == 0) continue;
                            // The float can serve as an index because classify has let through
                            // only whole numbers from 0 to 65535.
                            const int row = rowOfValue[size_t(value)];
                            auto it = std::find_if(open.begin(), open.end(), [row](const auto& p) { return p.first == row; });
                            if (it == open.end()) {
                                open.emplace_back(row, std::vector<float>(SparseLayer::kBlockVoxels, 0.0f));
                                // emplace_back may have moved the elements, so the iterator has to
                                // be taken anew.
                                it = open.end() - 1;
                            }
                            it->second[size_t(x + B * (y + B * z))] = 1.0f;
                        }
                const int64_t b = bx + int64_t(nbx) * (by + int64_t(nby) * bz);
                for (auto& [row, voxels] : open) out.layers[size_t(row)].blocks.emplace_back(b, std::move(voxels));
            }
}

// How the voxels are to be read: as whole numbers that each name a label, or as the strength of
// one label in 0..1.
enum class ValueKind { LabelMap, Soft };

// Whole numbers are considered first: a file of only 0 and 1 is a label map, 0 with 0.5 is soft,
// and 0.5 with 3 is refused. `present` is filled for a label map only and has an entry for each
// value from 0 to 65535, so callers can index it by value.
bool classify(const VoxelVolume& v, ValueKind& kind, std::vector<bool>& present, std::string* why) {
    bool integers = true, unit = true;
    float low = 0, high = 0;
    for (float x : v.voxels) {
        // Caught here because NaN would leave no trace in low and high, and infinity would count
        // as whole under trunc.
        if (!std::isfinite(x)) return fail(why, "The file holds values that are not finite numbers.");
        integers = integers && x == std::trunc(x);
        unit = unit && x >= 0 && x <= 1;
        low = std::min(low, x);
        high = std::max(high, x);
    }
    if (!integers) {
        if (!unit)
            return fail(why, "The file holds values that are neither whole numbers (a label map) nor all within 0..1 "
                             "(soft values); they run from " + number(low) + " to " + number(high) + ".");
        kind = ValueKind::Soft;
        return true;
    }
    // This test and the next must come before the casts to size_t below, which need values inside
    // the array.
    if (low < 0) return fail(why, "The file holds negative values (down to " + number(low) + "); label values are 1..65535.");
    if (high > 65535) return fail(why, "The file holds values up to " + number(high) + "; label values are 1..65535.");
    kind = ValueKind::LabelMap;
    present.assign(65536, false);
    for (float x : v.voxels) present[size_t(x)] = true;
    return true;
}

bool loadImage(const std::string& path, const LabelLoadOptions& options, LabelLayers& out, std::string* why) {
    VoxelVolume v;
    std::string reason;
    if (!v.load(path, &reason)) return fail(why, reason.empty() ? "The file could not be read." : reason);
    if (!checkDims(options, v.dims.x, v.dims.y, v.dims.z, why)) return false;
    // The values the file means, as nibabel gives them: some tools store soft values as 8-bit
    // numbers with a slope of 1/255.
    const double slope = v.meta.getDouble(RESCALE_SLOPE, 1), intercept = v.meta.getDouble(RESCALE_INTERCEPT, 0);
    // Must run before classify, which judges the meant values and not the stored ones. A stored 10
    // with slope 0.5 and intercept 1 becomes 6; a slope of 0 or a non-finite number leaves the
    // voxels as stored.
    if (std::isfinite(slope) && std::isfinite(intercept) && slope != 0 && (slope != 1 || intercept != 0))
        for (float& x : v.voxels) x = float(double(x) * slope + intercept);
    ValueKind kind;
    std::vector<bool> present;
    if (!classify(v, kind, present, why)) return false;
    LabelTable named;
    bool found = false;
    if (!readTableFor(path, options, named, found, why)) return false;

    LabelLayers layers;
    layers.nx = v.dims.x;
    layers.ny = v.dims.y;
    layers.nz = v.dims.z;
    // A one-label probability map whose values happen to be 0 and 1 only reads as a label map of
    // value 1; its table of one other value says what it is.
    bool binary = kind == ValueKind::LabelMap;
    // Any value from 2 up clears the flag. For soft values the flag starts out false, so the still
    // empty `present` is not looked at.
    for (size_t value = 2; binary && value < present.size(); ++value) binary = !present[value];
    // A single row of value 7 turns the 0 and 1 voxels into full strength of label 7. With a row
    // of value 1 the label map path below gives the same result, so nothing needs changing.
    if (binary && named.size() == 1 && named.front().value != 1) kind = ValueKind::Soft;
    if (kind == ValueKind::Soft) {
        // One label; a table of one row (as the probability export writes beside a single
        // label) names it.
        LabelInfo l;
        // A table of several rows cannot tell which one is meant, so the label keeps its defaults
        // then.
        if (named.size() == 1) l = named.front();
        layers.table.push_back(l);
        layers.layers.push_back(sparseLayer(v.data(), v.dims.x, v.dims.y, v.dims.z));
        out = std::move(layers);
        return true;
    }
    // Goes from label value to row, -1 for none. The rows of the table file come first and in its
    // order, even those without voxels; values it does not name follow in rising order.
    std::vector<int> rowOfValue(65536, -1);
    for (const LabelInfo& l : named) {
        rowOfValue[l.value] = int(layers.table.size());
        layers.table.push_back(l);
    }
    for (int value = 1; value <= 65535; ++value)
        if (present[size_t(value)] && rowOfValue[size_t(value)] < 0) {
            LabelInfo l;
            l.value = std::uint16_t(value);
            l.name = defaultLabelName(value);
            // The size before the push is the index of the new row, so default colours follow the
            // row and default names the value.
            l.colour = defaultLabelColour(layers.table.size());
            rowOfValue[size_t(value)] = int(layers.table.size());
            layers.table.push_back(l);
        }
    // addLabelMap indexes the layers by row, so they must all exist before it runs. A label
    // without voxels keeps a layer with no blocks.
    layers.layers.resize(layers.table.size());
    addLabelMap(v, layers, rowOfValue);
    out = std::move(layers);
    return true;
}

bool loadProbability(const std::string& path, const LabelLoadOptions& options, LabelLayers& out, std::string* why,
                     int frames, const std::function<bool(const NiftiFrameSink&, std::string*)>& read) {
    // The table is read before the voxels, so that a wrong one is refused early. After that each
    // volume is turned into a sparse layer as it arrives, and `read` hides which of the two
    // formats it comes from.
    LabelTable named;
    bool found = false;
    if (!readTableFor(path, options, named, found, why)) return false;
    // Volumes and rows are paired by position, so the counts must agree: with 3 volumes and 2 rows
    // the third volume would have no row to take.
    if (found && named.size() != size_t(frames))
        return fail(why, "The file holds " + std::to_string(frames) + " volumes, but its table names " +
                             std::to_string(named.size()) + " labels.");
    LabelLayers layers;
    std::string reason;
    // Returning false tells the reader to stop, and the sink sets reason before it does so.
    const NiftiFrameSink sink = [&](int frame, int, VoxelVolume& v) {
        // The first volume sets the grid for all layers; later ones are taken to share it, as they
        // come from the same file.
        if (frame == 0) {
            if (!checkDims(options, v.dims.x, v.dims.y, v.dims.z, &reason)) return false;
            layers.nx = v.dims.x;
            layers.ny = v.dims.y;
            layers.nz = v.dims.z;
        }
        // The test is written as a negation so that NaN, which fails both comparisons, is refused
        // as well.
        for (float x : v.voxels)
            if (!(x >= 0 && x <= 1)) {
                reason = "Volume " + std::to_string(frame + 1) + " of the file holds values outside 0..1, "
                         "which are not soft values.";
                return false;
            }
        LabelInfo l;
        if (found) {
            l = named[size_t(frame)];
        } else {
            l.value = std::uint16_t(frame + 1);
            l.name = defaultLabelName(frame + 1);
            l.colour = defaultLabelColour(size_t(frame));
        }
        // Table and layers grow together, which keeps row i and layer i about the same label.
        layers.table.push_back(l);
        layers.layers.push_back(sparseLayer(v.data(), v.dims.x, v.dims.y, v.dims.z));
        return true;
    };
    if (!read(sink, &reason)) return fail(why, reason.empty() ? "The file could not be read." : reason);
    out = std::move(layers);
    return true;
}

// How many volumes a NIfTI or NRRD file holds, from a first pass over its header only.
int countFrames(const std::string& path, bool nifti) {
    // Stays 0 if the reader never gets to a volume; loadLabels then goes on to loadImage. The
    // reader's own result is not used, since stopping early is intended here.
    int frames = 0;
    const NiftiFrameSink peek = [&](int, int n, VoxelVolume&) {
        frames = n;
        return false;  // the first volume says how many there are; stop there
    };
    if (nifti) readNiftiFrames(path, peek);
    else readNrrdFrames(path, peek);
    return frames;
}

bool loadSlicerSeg(const std::string& path, const LabelLoadOptions& options, LabelLayers& out, std::string* why) {
    // Works in three passes: the header fields are gathered into segments, each segment then gets
    // its layer and a value unique in the table, and last each is cut out of its plane as a mask.
    // The second pass needs all fields and the number of planes, so it cannot be merged into the
    // first.
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<VoxelVolume> planes;
    std::string reason;
    // All planes are kept until the end, because several segments may share one and their fields
    // are looked at only after reading.
    const NrrdFrameSink keep = [&](int, int, VoxelVolume& v) {
        if (planes.empty() && !checkDims(options, v.dims.x, v.dims.y, v.dims.z, &reason)) return false;
        planes.push_back(std::move(v));
        return true;
    };
    if (!readNrrdFrames(path, keep, &fields, &reason)) return fail(why, reason.empty() ? "The file could not be read." : reason);
    struct Segment {
        std::string name, id;
        std::array<std::uint8_t, 3> colour{128, 128, 128};
        // Files of Slicer before layers (4.10 and older) give neither: each segment is a
        // component of its own, holding 1 where it is.
        int layer = -1, labelValue = -1;
        bool colourGiven = false;
    };
    // Ordered by index, so the rows follow the segment numbers and not the order of the header
    // lines. `rows` keeps pointers to the entries, which a map leaves valid as it grows.
    std::map<int, Segment> segments;
    for (const auto& [key, value] : fields) {
        // Keys of the whole segmentation also begin with Segment and have to be told apart first.
        if (key.rfind("Segment", 0) != 0 || key.rfind("Segmentation", 0) == 0) continue;
        const size_t underscore = key.find('_');
        int index = -1;
        // The index starts after the 7 letters of Segment and must reach up to the underscore:
        // Segment12_Name gives 12, Segment1a_Name is skipped, and Segment_Name leaves the index at
        // -1 and is skipped too.
        if (underscore == std::string::npos ||
            std::from_chars(key.data() + 7, key.data() + underscore, index).ptr != key.data() + underscore || index < 0)
            continue;
        const std::string field = key.substr(underscore + 1);
        Segment& s = segments[index];
        // Takes the text only if all of it is a number, so 2x fails and leaves target as it was.
        auto integer = [&](int& target) {
            int x = 0;
            const auto r = std::from_chars(value.data(), value.data() + value.size(), x);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return false;
            target = x;
            return true;
        };
        // For Layer and LabelValue the parsing happens inside the condition. When it succeeds the
        // condition is false, and the tests that follow match no other name, so nothing more is
        // done.
        if (field == "Name") s.name = value;
        else if (field == "ID") s.id = value;
        else if (field == "Layer" && !integer(s.layer))
            return fail(why, "The field " + key + " is not a whole number.");
        else if (field == "LabelValue" && !integer(s.labelValue))
            return fail(why, "The field " + key + " is not a whole number.");
        else if (field == "Color") {
            std::istringstream in(value);
            // Makes the point the decimal mark even where the program's locale uses a comma.
            in.imbue(std::locale::classic());
            double c[3];
            if (!(in >> c[0] >> c[1] >> c[2])) return fail(why, "The field " + key + " does not hold three numbers.");
            // Clamped before rounding, so that the cast to 8 bits cannot wrap; 0.5 becomes 128.
            for (int k = 0; k < 3; ++k)
                s.colour[size_t(k)] = std::uint8_t(std::lround(std::clamp(c[k], 0.0, 1.0) * 255.0));
            s.colourGiven = true;
        }
    }
    if (segments.empty()) {
        // A NRRD named .seg.nrrd without segment fields: an ordinary label map.
        return loadImage(path, options, out, why);
    }
    LabelLayers layers;
    layers.nx = planes.front().dims.x;
    layers.ny = planes.front().dims.y;
    layers.nz = planes.front().dims.z;
    std::set<int> used;
    std::vector<std::pair<const Segment*, int>> rows;  // segment, its Carvell value
    int position = 0;
    for (auto& [index, s] : segments) {
        // Without a Layer field and with several planes, the rank among the sorted segments picks
        // the plane: segments 0, 2 and 5 take planes 0, 1 and 2. With a single plane they all use
        // that one.
        if (s.layer == -1) s.layer = planes.size() > 1 ? position : 0;
        if (s.labelValue == -1) s.labelValue = 1;
        ++position;
        if (s.layer < 0 || size_t(s.layer) >= planes.size())
            return fail(why, "Segment " + std::to_string(index) + " lies in layer " + std::to_string(s.layer) +
                                 ", which the file does not hold.");
        if (s.labelValue < 1 || s.labelValue > 65535)
            return fail(why, "Segment " + std::to_string(index) + " has the label value " + std::to_string(s.labelValue) +
                                 "; label values are 1..65535.");
        // Values need be unique only within a layer in Slicer; here across the table.
        const int value = used.count(s.labelValue) ? nextFreeValue(used) : s.labelValue;
        // Earlier segments keep their values and later ones give way: 1, 1, 2 become 1, 2 and 3,
        // as the second takes the first free value and the third then finds 2 in use.
        if (value == 0) return fail(why, "The file holds more segments than there are label values.");
        used.insert(value);
        rows.emplace_back(&s, value);
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        const Segment& s = *rows[r].first;
        LabelInfo l;
        l.value = std::uint16_t(rows[r].second);
        // The name falls back to the ID and then to the default for the value, which may be a
        // renumbered one.
        l.name = !s.name.empty() ? s.name : (!s.id.empty() ? s.id : defaultLabelName(l.value));
        l.colour = s.colourGiven ? s.colour : defaultLabelColour(r);
        layers.table.push_back(l);
        const VoxelVolume& plane = planes[size_t(s.layer)];
        std::vector<float> mask(plane.voxels.size());
        // Compared with the value in the file, not the one in the table, which may differ after
        // renumbering. Exact comparison works because a float holds every whole number up to
        // 65535.
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = plane.voxels[i] == float(s.labelValue) ? 1.0f : 0.0f;
        layers.layers.push_back(sparseLayer(mask.data(), layers.nx, layers.ny, layers.nz));
    }
    // The file has names of its own, so a table lying beside it is not searched for. One named by
    // the caller is matched against the values after renumbering.
    if (!options.tablePath.empty()) {
        LabelTable names;
        if (!readLabelTable(options.tablePath, names, why)) return false;
        applyTable(layers.table, names);
    }
    out = std::move(layers);
    return true;
}

// The segmentation file of earlier versions: one label's soft values, read as they always were
// (8-bit masks of 0 and 255 scaled to 0..1, everything clamped to 0..1, NaN to 0).
bool loadLegacyVtk(const std::string& path, const LabelLoadOptions& options, LabelLayers& out, std::string* why) {
    VoxelVolume v;
    std::string reason;
    if (!v.readVtk(path, &reason)) return fail(why, reason.empty() ? "The file could not be read." : reason);
    if (!checkDims(options, v.dims.x, v.dims.y, v.dims.z, why)) return false;
    // Only volumes marked as 8-bit are scaled, so a stored 255 comes to 1; others go into the
    // clamp as they are.
    const float scale = v.meta.getString(ORIGINAL_TYPE, "") == "UINT8" ? 1.0f / 255.0f : 1.0f;
    for (float& x : v.voxels) {
        const double y = double(x * scale);
        // NaN is neither above 1 nor at least 0, so it falls through both tests to the last 0.
        x = float(y > 1.0 ? 1.0 : (y >= 0.0 ? y : 0.0));
    }
    LabelLayers layers;
    layers.nx = v.dims.x;
    layers.ny = v.dims.y;
    layers.nz = v.dims.z;
    layers.table.push_back(LabelInfo{});
    if (!options.tablePath.empty()) {
        LabelTable names;
        if (!readLabelTable(options.tablePath, names, why)) return false;
        // The file holds one label, so the first row applies whatever its value is, and further
        // rows are not used.
        if (!names.empty()) layers.table.front() = names.front();
    }
    layers.layers.push_back(sparseLayer(v.data(), v.dims.x, v.dims.y, v.dims.z));
    out = std::move(layers);
    return true;
}

}  // namespace

// The more exact name is tried first: for scan.nii.gz the candidates are scan.nii.txt, then
// scan.txt. An empty result means that neither is a regular file.
std::string tableFileFor(const std::string& imagePath) {
    std::vector<std::string> candidates{tableBesidePath(imagePath)};
    const FileKind kind = fileKindOf(imagePath);
    std::string stem = imagePath;
    for (const char* suffix : {".nii.gz", ".nii", ".nrrd", ".mha", ".mhd", ".vtk"})
        if (kind != FileKind::Unknown && hasSuffix(stem, suffix)) {
            stem.resize(stem.size() - std::strlen(suffix));
            break;
        }
    // An unchanged stem means that no known suffix was cut off, and then there is no second
    // candidate.
    if (stem != imagePath) candidates.push_back(stem + ".txt");
    for (const std::string& c : candidates)
        if (exists(c)) return c;
    return {};
}

// Only .gz is cut off, so the image format stays in the name: scan.nii.gz gives scan.nii.txt and
// scan.nrrd gives scan.nrrd.txt. Images that differ in format alone thus get separate tables.
std::string tableBesidePath(const std::string& imagePath) {
    std::string base = imagePath;
    if (hasSuffix(base, ".gz")) base.resize(base.size() - 3);
    return base + ".txt";
}

// Puts one dense volume into the form the writers take: a table of one row with its one layer, on
// the volume's own grid.
LabelLayers singleLabel(const VoxelVolume& segmentation, const LabelInfo& label) {
    LabelLayers l;
    l.nx = segmentation.dims.x;
    l.ny = segmentation.dims.y;
    l.nz = segmentation.dims.z;
    l.table.push_back(label);
    l.layers.push_back(sparseLayer(segmentation.data(), l.nx, l.ny, l.nz));
    return l;
}

// The comparison is strict, so a voxel exactly at the threshold does not count. Voxels of absent
// blocks are not visited, so the threshold must be 0 or more for the counts to hold for the whole
// grid.
std::vector<std::int64_t> voxelsAbove(const LabelLayers& layers, float threshold) {
    std::vector<std::int64_t> counts(layers.table.size(), 0);
    for (size_t row = 0; row < layers.layers.size() && row < counts.size(); ++row)
        forEachStored(layers, layers.layers[row], [&](int, int, int, float v) { counts[row] += v > threshold; });
    return counts;
}

bool saveLabels(const LabelLayers& layers, const VoxelVolume& like, const std::string& path,
                const LabelSaveOptions& options, std::string* why, std::vector<std::string>* written) {
    // The list grows as files are finished. If the table fails after the image was written, the
    // call returns false but the list still names the image.
    if (written) written->clear();
    if (!checkGrid(layers, like, why)) return false;
    const FileKind kind = fileKindOf(path);
    bool ok = false, withTable = false;
    switch (kind) {
    case FileKind::CarvellSeg: ok = writeSegmentationFile(layers, path, why); break;
    case FileKind::SlicerSeg: ok = saveSlicerSeg(layers, like, path, why); break;
    case FileKind::Nifti:
    case FileKind::Nrrd:
        ok = options.probability ? saveProbability(layers, like, path, why) : saveLabelMap(layers, like, path, why);
        // Plain images hold only numbers, so they are the ones that can get a table file. It is
        // written only where the caller names a path; none is derived from the image's.
        withTable = true;
        break;
    default:
        return fail(why, std::string("The file name must end in ") + kCarvellSegSuffix +
                             ", .seg.nrrd, .nii, .nii.gz or .nrrd.");
    }
    if (!ok) return false;
    if (written) written->push_back(path);
    if (withTable && !options.tablePath.empty()) {
        if (!writeLabelTable(layers.table, options.tablePath, why)) return false;
        if (written) written->push_back(options.tablePath);
    }
    return true;
}

bool loadLabels(const std::string& path, const LabelLoadOptions& options, LabelLayers& layers, std::string* why) {
    struct stat info;
    if (path.empty()) return fail(why, "No file was named.");
    if (::stat(path.c_str(), &info) != 0) return fail(why, "The file " + path + " does not exist.");
    const FileKind kind = fileKindOf(path);
    // The file name decides first. The content is probed only when the ending is unknown, so a
    // native file under another name still opens.
    if (kind == FileKind::CarvellSeg || (kind == FileKind::Unknown && looksLikeSegmentationFile(path))) {
        LabelLayers read;
        if (!readSegmentationFile(path, read, why)) return false;
        if (!checkDims(options, read.nx, read.ny, read.nz, why)) return false;
        if (!options.tablePath.empty()) {
            LabelTable names;
            if (!readLabelTable(options.tablePath, names, why)) return false;
            applyTable(read.table, names);
        }
        layers = std::move(read);
        return true;
    }
    if (kind == FileKind::SlicerSeg) return loadSlicerSeg(path, options, layers, why);
    if (kind == FileKind::Vtk) return loadLegacyVtk(path, options, layers, why);
    if (kind == FileKind::Nifti || kind == FileKind::Nrrd) {
        const bool nifti = kind == FileKind::Nifti;
        // The count is needed up front, both to choose between one image and one volume per label
        // and to compare it with the table before the volumes are converted.
        const int frames = countFrames(path, nifti);
        if (frames > 1)
            return loadProbability(path, options, layers, why, frames,
                                   [&](const NiftiFrameSink& sink, std::string* reason) {
                                       return nifti ? readNiftiFrames(path, sink, reason)
                                                    : readNrrdFrames(path, sink, nullptr, reason);
                                   });
    }
    // Takes single volumes and every kind not handled above; loadImage finds out from the values
    // whether they are labels or soft.
    return loadImage(path, options, layers, why);
}

std::int64_t shareOverlaps(LabelLayers& layers) {
    // The blocks of every layer by block number, so that each block's voxels are summed once.
    std::map<std::int64_t, std::vector<std::vector<float>*>> byBlock;
    // The pointers lead into the caller's layers, so the division below reaches them directly; no
    // block may be added or removed while they are in use.
    for (SparseLayer& layer : layers.layers)
        for (auto& [b, block] : layer.blocks) byBlock[b].push_back(&block);
    std::int64_t shared = 0;
    for (auto& [b, blocks] : byBlock) {
        // A block that one layer alone holds has nothing to share.
        if (blocks.size() < 2) continue;
        const size_t n = blocks.front()->size();
        for (size_t k = 0; k < n; ++k) {
            // Summed in double, which keeps the rounding of the sum itself well below the
            // tolerance used next.
            double sum = 0;
            for (const std::vector<float>* block : blocks) sum += k < block->size() ? (*block)[k] : 0.0f;
            // Within float rounding of 1 is a sum the document takes as it is (ReplaceLabels).
            if (sum <= 1.0 + 1e-5) continue;
            ++shared;
            // Every block is divided by the same sum, taken before any of them changes, so the
            // proportions between the labels are kept.
            for (std::vector<float>* block : blocks)
                if (k < block->size()) (*block)[k] = float((*block)[k] / sum);
        }
    }
    return shared;
}
