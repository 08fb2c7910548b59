// The document's labels: which one the dense segmentation holds, the edits of the table, the
// write through which every tool paints, and the exchange form for label files.
#include "Document.h"

#include "ViewAxes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

namespace {

// Soft label values live in two places: the label named by denseId sits in the dense segmentation
// volume, and the others lie as sparse blocks in the LabelStore. denseMayHold has one byte per
// block, and a zero there means the block of the dense volume holds nothing. PlaceDense is the one
// place here that swaps which label is dense, and it refuses while an edit step is open, so
// callers end the step first. Table edits and replacements keep the old state in a LabelChange
// attached to the step, then change the store, then place the active label and notify observers.
constexpr int E = LabelStore::kEdge;

// Colours far apart in hue and lightness for the first labels, then hues a golden angle apart.
const std::array<std::uint8_t, 3> kPalette[] = {
    {255, 255, 0}, {255, 0, 0},     {0, 200, 0},   {0, 120, 255}, {255, 128, 0}, {200, 0, 255},
    {0, 230, 230}, {255, 100, 180}, {140, 90, 40}, {120, 255, 120}, {90, 90, 255}, {255, 200, 150},
};

// Turns n into a fully saturated hue, then dims it by one of five light levels from 0.55 to 1.0.
// For n = 12 the angle is 1650.096 mod 360 = 210.096, so h is about 3.50 and x about 0.498; case 3
// with light 1.0 gives (0, 127, 255).
std::array<std::uint8_t, 3> HueColour(int n) {
    const double h = std::fmod(n * 137.508, 360.0) / 60.0;
    const double x = 1.0 - std::fabs(std::fmod(h, 2.0) - 1.0);
    double r = 0, g = 0, b = 0;
    switch (int(h)) {
    case 0: r = 1, g = x; break;
    case 1: r = x, g = 1; break;
    case 2: g = 1, b = x; break;
    case 3: g = x, b = 1; break;
    case 4: r = x, b = 1; break;
    default: r = 1, b = x; break;
    }
    // Since 7 and 5 share no factor, five successive n take five different light levels, which
    // separates colours whose hues come close.
    const double light = 0.55 + 0.45 * ((n * 7) % 5) / 4.0;
    return {std::uint8_t(std::lround(255 * r * light)), std::uint8_t(std::lround(255 * g * light)),
            std::uint8_t(std::lround(255 * b * light))};
}

// Sum of the channel differences, from 0 for equal colours to 765 for black against white; yellow
// (255, 255, 0) and red (255, 0, 0) are 255 apart.
int ColourDistance(const std::array<std::uint8_t, 3>& a, const std::array<std::uint8_t, 3>& b) {
    int d = 0;
    for (int i = 0; i < 3; ++i) d += std::abs(int(a[i]) - int(b[i]));
    return d;
}

// The upper bounds of a box are exclusive, so x1 may equal the width and still fit.
bool FitsGrid(const VoxelBox& b, const Point3i& d) {
    return b.x0 >= 0 && b.y0 >= 0 && b.z0 >= 0 && b.x1 <= d.x && b.y1 <= d.y && b.z1 <= d.z;
}

}  // namespace

// Flags each block that the box touches, after clipping the box to the volume. Flags are only ever
// raised here, so a flagged block may still be all zero, but a block with values must never stay
// unflagged: PlaceDense and Labels skip unflagged blocks.
void Document::MarkMayHold(const VoxelBox& box) {
    const Point3i d = segmentation.dims;
    const VoxelBox c{std::max(box.x0, 0), std::min(box.x1, d.x), std::max(box.y0, 0), std::min(box.y1, d.y),
                     std::max(box.z0, 0), std::min(box.z1, d.z)};
    if (c.empty() || denseMayHold.size() != size_t(labels.BlockCount())) return;
    const Point3i g = labels.Grid();
    // The upper bound is exclusive, hence the minus one: were the edge 8, a box from 5 to 17 would
    // touch blocks 0 to 2, while one from 5 to 16 would stop at block 1.
    for (int bz = c.z0 / E; bz <= (c.z1 - 1) / E; ++bz)
        for (int by = c.y0 / E; by <= (c.y1 - 1) / E; ++by) {
            std::uint8_t* row = &denseMayHold[size_t(std::int64_t(g.x) * (by + std::int64_t(g.y) * bz))];
            std::fill(row + c.x0 / E, row + (c.x1 - 1) / E + 1, std::uint8_t(1));
        }
}

// Swaps the dense volume over to label id. The order matters: the old label's values are taken
// into the store first, watchers are told while the old voxels are still readable, the flagged
// blocks are zeroed, and only then are the new label's values written in.
void Document::PlaceDense(std::uint32_t id) {
    // An open step may have kept dense blocks that belong to the present label, so the swap waits
    // until the step has ended; a caller that forgets to end it gets no swap and no error.
    if (id == denseId || history.StepOpen()) return;
    if (denseMayHold.size() != size_t(labels.BlockCount()) || segmentation.dims != labels.Dims()) return;
    labels.TakeFromDense(denseId, segmentation, denseMayHold);
    // A label that left the table (an undone New label) holds nothing worth keeping.
    if (labels.RowOf(denseId) < 0) labels.DropLayer(denseId);
    // Every block written below, emptied or filled, is told to the watchers before anything is.
    if (!watchers.empty()) {
        // The flag is up only while watchers are told of the move, which sets these calls apart
        // from those for a real edit.
        movingDense = true;
        for (std::int64_t b = 0; b < std::int64_t(denseMayHold.size()); ++b)
            if (denseMayHold[size_t(b)]) TellWatchers(labels.BlockBox(b));
        // Blocks that only the incoming label occupies are added here; those already flagged were
        // told in the loop above and are not repeated.
        if (const LabelStore::Layer* layer = labels.LayerOf(id))
            for (const auto& entry : *layer)
                if (!denseMayHold[size_t(entry.first)]) TellWatchers(labels.BlockBox(entry.first));
        movingDense = false;
    }
    // A large segmentation gives its pages back, so that painting label after label does not
    // keep the pages of every label ever active.
    if (releaseVoxels(segmentation.voxels)) std::fill(denseMayHold.begin(), denseMayHold.end(), std::uint8_t(0));
    // Clears only what may hold values, and lowers each flag with its block. After a release the
    // flags are all zero and this loop does nothing.
    for (std::int64_t b = 0; b < std::int64_t(denseMayHold.size()); ++b) {
        if (!denseMayHold[size_t(b)]) continue;
        const VoxelBox bb = labels.BlockBox(b);
        for (int z = bb.z0; z < bb.z1; ++z)
            for (int y = bb.y0; y < bb.y1; ++y) std::fill_n(&segmentation.at(bb.x0, y, z), bb.x1 - bb.x0, 0.0f);
        denseMayHold[size_t(b)] = 0;
    }
    // The flags go along because the incoming values make blocks occupied again; denseId changes
    // last, once volume and flags agree with the new label.
    labels.GiveToDense(id, segmentation, denseMayHold);
    denseId = id;
}

// Gives the single LabelChange of the open step, attaching one on first use, so that several
// writes in one stroke share it. The cast is unchecked: a part of another type on the step would
// break it.
LabelChange& Document::OpenLabelChange() {
    auto* change = static_cast<LabelChange*>(history.OpenPart());
    if (!change) {
        history.AttachPart(std::make_unique<LabelChange>(labels));
        change = static_cast<LabelChange*>(history.OpenPart());
    }
    return *change;
}

VoxelBox Document::WriteActive(const VoxelBox& box, const std::function<VoxelBox(VoxelVolume&)>& kernel) {
    return WriteActive(std::vector<VoxelBox>{box}, kernel);
}

// Runs the kernel on the dense volume, then lets the other labels give way or hold their ground in
// the voxels written. Returns the box the kernel reports, or an empty box without running it when
// the dense label has left the table or is locked.
VoxelBox Document::WriteActive(const std::vector<VoxelBox>& boxes, const std::function<VoxelBox(VoxelVolume&)>& kernel) {
    const int row = labels.RowOf(denseId);
    if (row < 0 || labels.table[size_t(row)].info.locked) return VoxelBox();
    // Must come before the kernel runs, while the old voxels are still there to be kept.
    for (const VoxelBox& box : boxes) MarkChanged(box);
    const VoxelBox written = kernel(segmentation);
    if (written.empty()) return written;
    // With a single label there is no other to settle against, so no LabelChange is opened.
    if (labels.table.size() > 1)
        for (const VoxelBox& box : boxes) {
            // The kernel may report more than it could write; only the reported boxes were kept.
            const VoxelBox w{std::max(written.x0, box.x0), std::min(written.x1, box.x1), std::max(written.y0, box.y0),
                             std::min(written.y1, box.y1), std::max(written.z0, box.z0), std::min(written.z1, box.z1)};
            if (!w.empty()) labels.Settle(segmentation, denseId, w, paintOver, OpenLabelChange());
        }
    return written;
}

// Switching labels is no undo step of its own, but it ends one that is open. Choosing the label
// already active succeeds without notifying anyone.
bool Document::SetActiveLabel(std::uint32_t id) {
    if (labels.RowOf(id) < 0) return false;
    if (id == labels.activeId) return true;
    if (history.StepOpen()) EndEdit();
    labels.activeId = id;
    PlaceDense(id);
    Notify([](DocumentObserver& o) { o.LabelsChanged(); });
    return true;
}

// Frames a change of the table as one named undo step: the table is kept before change() runs, and
// the dense swap follows EndEdit because PlaceDense does nothing inside a step. activeBefore lets
// a caller that has already moved activeId record the earlier one.
template <typename Change>
bool Document::TableEdit(const char* name, Change change, std::uint32_t activeBefore) {
    if (history.StepOpen()) EndEdit();
    BeginEdit(name);
    OpenLabelChange().KeepTable(activeBefore);
    const bool changed = change();
    EndEdit();
    PlaceDense(labels.activeId);
    Notify([](DocumentObserver& o) { o.LabelsChanged(); });
    Notify([](DocumentObserver& o) { o.DisplayChanged(); });
    return changed;
}

// Adds a label, makes it active and returns its id, or returns 0 with nothing changed when all
// values from 1 to 65535 are taken.
std::uint32_t Document::NewLabel() {
    std::set<int> used;
    for (const StoredLabel& l : labels.table) used.insert(l.info.value);
    // One above the highest value in use, so gaps are left alone at first: 1, 2, 7 gives 8. Only
    // when 65535 is taken does the search fall back to the lowest gap: 1, 2, 65535 gives 3.
    int value = used.empty() ? 1 : *used.rbegin() + 1;
    if (value > 65535) {
        value = 1;
        while (value <= 65535 && used.count(value)) ++value;
        if (value > 65535) return 0;
    }
    // The colour farthest from every colour in use, among the palette and some golden-angle hues.
    std::array<std::uint8_t, 3> best{255, 255, 0};
    int bestDistance = -1;
    // The number of candidates grows with the table, so a long table still has more of them than
    // it has colours in use.
    const int candidates = int(std::size(kPalette)) + 64 + int(labels.table.size());
    for (int n = 0; n < candidates; ++n) {
        const auto colour = n < int(std::size(kPalette)) ? kPalette[n] : HueColour(n);
        int nearest = 3 * 255;
        for (const StoredLabel& l : labels.table) nearest = std::min(nearest, ColourDistance(colour, l.info.colour));
        // Strictly greater, so on a tie the earlier candidate wins. In an empty table every
        // candidate scores 765 and the first palette colour is taken.
        if (nearest > bestDistance) {
            bestDistance = nearest;
            best = colour;
        }
    }
    StoredLabel made;
    made.id = labels.nextId++;
    made.info.value = std::uint16_t(value);
    made.info.name = "Label " + std::to_string(value);
    made.info.colour = best;
    TableEdit("new label", [&] {
        labels.table.push_back(made);
        labels.activeId = made.id;
        return true;
    });
    return made.id;
}

// Removes a label and its values as one undo step. It refuses an unknown id and the last remaining
// label, so the table never becomes empty here.
bool Document::DeleteLabel(std::uint32_t id, std::string* why) {
    const int row = labels.RowOf(id);
    if (row < 0) {
        if (why) *why = "There is no such label.";
        return false;
    }
    if (labels.table.size() == 1) {
        if (why) *why = "The last label cannot be deleted.";
        return false;
    }
    if (history.StepOpen()) EndEdit();
    // Taken before activeId moves on, so that the kept table names the label that was active when
    // the user asked for the deletion.
    const std::uint32_t wasActive = labels.activeId;
    // The values of the label that goes must be in the blocks the edit keeps, not dense.
    if (id == labels.activeId) {
        // The row below takes over, or the row above when the last one goes: of three rows,
        // deleting row 0 activates row 1, and deleting row 2 also activates row 1.
        const size_t next = size_t(row) + 1 < labels.table.size() ? size_t(row) + 1 : size_t(row) - 1;
        labels.activeId = labels.table[next].id;
        PlaceDense(labels.activeId);
    }
    TableEdit("delete label", [&] {
        LabelChange& change = OpenLabelChange();
        if (const LabelStore::Layer* layer = labels.LayerOf(id)) {
            // The block numbers are copied out first, so the loop does not walk the layer while
            // its blocks are being kept; the layer is dropped only once each block is in the
            // change.
            std::vector<std::int64_t> blocks;
            for (const auto& entry : *layer) blocks.push_back(entry.first);
            for (std::int64_t b : blocks) change.KeepBlock(id, b);
            labels.DropLayer(id);
        }
        labels.table.erase(labels.table.begin() + row);
        return true;
    }, wasActive);
    Notify([](DocumentObserver& o) { o.SegmentationReplaced(); });
    return true;
}

// Replaces a label's whole info as one undo step. Values must be at least 1 and unique across the
// table; an info equal to the old one returns true without adding a step.
bool Document::SetLabelInfo(std::uint32_t id, const LabelInfo& info, std::string* why) {
    const int row = labels.RowOf(id);
    if (row < 0) {
        if (why) *why = "There is no such label.";
        return false;
    }
    if (info.value < 1) {
        if (why) *why = "A label's value lies between 1 and 65535.";
        return false;
    }
    for (const StoredLabel& l : labels.table)
        if (l.id != id && l.info.value == info.value) {
            if (why) *why = "Another label has the value " + std::to_string(info.value) + ".";
            return false;
        }
    const LabelInfo& old = labels.table[size_t(row)].info;
    // The step is named after the first difference found, though all of them are applied: a new
    // name together with a new colour reads "rename label".
    const char* name = "change label";
    if (old.name != info.name) name = "rename label";
    else if (old.colour != info.colour) name = "recolour label";
    else if (old.value != info.value) name = "change label value";
    else if (old.visible != info.visible) name = info.visible ? "show label" : "hide label";
    else if (old.locked != info.locked) name = info.locked ? "lock label" : "unlock label";
    else if (old.property != info.property) name = "change label property";
    else return true;
    TableEdit(name, [&] {
        labels.table[size_t(row)].info = info;
        return true;
    });
    return true;
}

// Reads one voxel from wherever the label lives, the dense volume or the store. Outside the volume
// the value is 0.
float Document::LabelValueAt(std::uint32_t id, int x, int y, int z) const {
    const Point3i d = segmentation.dims;
    if (x < 0 || y < 0 || z < 0 || x >= d.x || y >= d.y || z >= d.z) return 0.0f;
    if (id == denseId) return segmentation.at(x, y, z);
    return labels.ValueAt(id, x, y, z);
}

// Finds the label with the greatest value at a voxel. The comparison is strict, so equal values go
// to the earlier row, and a voxel where no label is above zero gives id 0. Hidden labels count
// too.
std::uint32_t Document::LabelAt(int x, int y, int z, float* value) const {
    std::uint32_t best = 0;
    float bestValue = 0.0f;
    for (const StoredLabel& l : labels.table) {
        const float v = LabelValueAt(l.id, x, y, z);
        if (v > bestValue) {
            bestValue = v;
            best = l.id;
        }
    }
    if (value) *value = bestValue;
    return best;
}

// Collects, for each visible label that is not dense, pointers to the blocks that the slice passes
// through; a null entry means the label has no block there. The pointers lead into the store and
// into scratch, so neither may change while the result is in use.
std::vector<SliceLabel> Document::SliceLabels(const ViewAxes& o, int slice, std::vector<std::vector<float>>& scratch) const {
    std::vector<SliceLabel> out;
    const Point3i g = labels.Grid();
    const int counts[3] = {g.x, g.y, g.z};
    // Clamped first, so a slice number outside the volume picks the nearest end layer of blocks.
    const int sliceBlock = std::clamp(slice, 0, std::max(AxisOf(labels.Dims(), o.normal) - 1, 0)) / E;
    // Keyed by bit pattern and shared between labels, so a constant that fills many blocks is
    // spelt out only once.
    std::map<std::uint32_t, size_t> constants;  // a value's bits -> its spelt-out block in scratch
    scratch.clear();
    scratch.reserve(256);
    for (size_t row = 0; row < labels.table.size(); ++row) {
        const StoredLabel& l = labels.table[row];
        if (l.id == denseId || !l.info.visible) continue;
        const LabelStore::Layer* layer = labels.LayerOf(l.id);
        if (!layer) continue;
        SliceLabel s;
        s.row = unsigned(row);
        s.blocksAcross = counts[o.across];
        bool any = false;
        auto take = [&](std::int64_t b, const LabelStore::Block& block) {
            // Undoes b = x + g.x * (y + g.y * z). On a grid of 4 x 3 x 2, block 17 gives x = 1, y
            // = 4 % 3 = 1 and z = 17 / 12 = 1.
            const int at[3] = {int(b % g.x), int((b / g.x) % g.y), int(b / (std::int64_t(g.x) * g.y))};
            if (at[o.normal] != sliceBlock) return;
            if (s.blocks.empty()) s.blocks.assign(size_t(counts[o.across]) * size_t(counts[o.down]), nullptr);
            const float* values = block.data();
            // A block of size 1 stands for a uniform block; readers of the result expect full
            // blocks, so the value is spelt out in scratch.
            if (block.size() == 1) {
                std::uint32_t bits;
                std::memcpy(&bits, &block[0], 4);
                auto it = constants.find(bits);
                if (it == constants.end()) {
                    if (scratch.size() == scratch.capacity()) return;  // pointers into scratch must stay put
                    scratch.emplace_back(size_t(LabelStore::kBlockVoxels), block[0]);
                    it = constants.emplace(bits, scratch.size() - 1).first;
                }
                values = scratch[it->second].data();
            }
            s.blocks[size_t(at[o.across]) + size_t(counts[o.across]) * size_t(at[o.down])] = values;
            any = true;
        };
        // Blocks of one z layer have consecutive numbers, so the ordered map can be entered at the
        // right place: on a 4 x 3 grid, layer 1 is blocks 12 to 23. Along the other axes they are
        // scattered and the whole layer is walked.
        if (o.normal == 2) {
            const std::int64_t from = std::int64_t(g.x) * g.y * sliceBlock, to = from + std::int64_t(g.x) * g.y;
            for (auto it = layer->lower_bound(from); it != layer->end() && it->first < to; ++it) take(it->first, it->second);
        } else {
            for (const auto& [b, block] : *layer) take(b, block);
        }
        if (any) out.push_back(std::move(s));
    }
    return out;
}

// Copies the table and the values into the exchange form, with one layer per row in the same
// order, even if it is empty. Blocks come out in ascending order, as ReplaceLabels demands, and
// uniform blocks are written at full size.
LabelLayers Document::Labels() const {
    LabelLayers out;
    const Point3i d = segmentation.dims;
    out.nx = d.x;
    out.ny = d.y;
    out.nz = d.z;
    for (const StoredLabel& l : labels.table) {
        out.table.push_back(l.info);
        SparseLayer layer;
        if (l.id == denseId) {
            std::vector<float> block(size_t(SparseLayer::kBlockVoxels));
            for (std::int64_t b = 0; b < std::int64_t(denseMayHold.size()); ++b) {
                if (!denseMayHold[size_t(b)]) continue;
                const VoxelBox bb = labels.BlockBox(b);
                // The buffer is reused, and a block at the far edge may be narrower than E;
                // clearing it keeps values of the previous block out of the part that is not
                // copied.
                std::fill(block.begin(), block.end(), 0.0f);
                bool any = false;
                for (int z = bb.z0; z < bb.z1; ++z)
                    for (int y = bb.y0; y < bb.y1; ++y) {
                        float* row = &block[size_t(E * ((y - bb.y0) + E * (z - bb.z0)))];
                        std::memcpy(row, &segmentation.at(bb.x0, y, z), size_t(bb.x1 - bb.x0) * sizeof(float));
                        // A raised flag does not prove there are values, so all-zero blocks are
                        // left out. Negative zero counts as content here, which the sign test
                        // catches.
                        for (int x = 0; x < bb.x1 - bb.x0 && !any; ++x) any = row[x] != 0.0f || std::signbit(row[x]);
                    }
                if (any) layer.blocks.emplace_back(b, block);
            }
        } else if (const LabelStore::Layer* stored = labels.LayerOf(l.id)) {
            for (const auto& [b, values] : *stored) {
                if (values.size() == 1) layer.blocks.emplace_back(b, std::vector<float>(size_t(SparseLayer::kBlockVoxels), values[0]));
                else layer.blocks.emplace_back(b, values);
            }
        }
        out.layers.push_back(std::move(layer));
    }
    return out;
}

// Swaps in a whole new set of labels as one undo step. All checks run before the first change, so
// a refusal leaves the document as it was, with the reason in why.
bool Document::ReplaceLabels(LabelLayers in, std::string* why) {
    auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    const Point3i d = segmentation.dims;
    if (in.nx != d.x || in.ny != d.y || in.nz != d.z) {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text << "The labels cover " << in.nx << " x " << in.ny << " x " << in.nz << " voxels; the volume has " << d.x
             << " x " << d.y << " x " << d.z << ".";
        return fail(text.str());
    }
    if (in.table.empty()) return fail("The label table is empty.");
    if (in.layers.size() != in.table.size()) return fail("The labels and their values do not match.");
    std::set<int> values;
    for (const LabelInfo& l : in.table) {
        if (l.value < 1) return fail("A label's value lies between 1 and 65535.");
        if (!values.insert(l.value).second) return fail("The value " + std::to_string(l.value) + " is used twice.");
    }
    const std::int64_t blockCount = labels.BlockCount();
    // Per-voxel totals over all labels, held only for blocks that occur in the input.
    std::unordered_map<std::int64_t, std::vector<double>> sums;
    for (const SparseLayer& layer : in.layers) {
        std::int64_t previous = -1;
        for (const auto& [b, block] : layer.blocks) {
            // Numbers must rise strictly within a layer, which also rules out the same block
            // appearing twice, such as 3 followed by 3.
            if (b < 0 || b >= blockCount || b <= previous) return fail("A block of label values lies outside the volume.");
            previous = b;
            if (block.size() != size_t(SparseLayer::kBlockVoxels)) return fail("A block of label values is not whole.");
            std::vector<double>& sum = sums[b];
            if (sum.empty()) sum.assign(block.size(), 0.0);
            for (size_t k = 0; k < block.size(); ++k) {
                // Written as a negated range test so that NaN, which fails both comparisons, is
                // refused as well.
                if (!(block[k] >= 0.0f && block[k] <= 1.0f)) return fail("A label's soft value lies outside 0 to 1.");
                sum[k] += block[k];
            }
        }
    }
    for (const auto& [b, sum] : sums)
        for (double s : sum)
            if (s > 1.0 + 1e-5) return fail("The labels of a voxel add up to more than 1.");

    if (history.StepOpen()) EndEdit();
    BeginEdit("replace labels");
    LabelChange& change = OpenLabelChange();
    change.KeepTable();
    // The dense label's values go inside the edit, which keeps them.
    VoxelBox held;
    for (std::int64_t b = 0; b < std::int64_t(denseMayHold.size()); ++b) {
        if (!denseMayHold[size_t(b)]) continue;
        const VoxelBox bb = labels.BlockBox(b);
        held = held.empty() ? bb
                            : VoxelBox{std::min(held.x0, bb.x0), std::max(held.x1, bb.x1), std::min(held.y0, bb.y0),
                                       std::max(held.y1, bb.y1), std::min(held.z0, bb.z0), std::max(held.z1, bb.z1)};
    }
    if (!held.empty() && FitsGrid(held, d)) {
        // Must precede the zeroing, since it is the old voxels that undo needs. The flags stay
        // raised, and PlaceDense lowers them below.
        BeforeDenseWrite(held);
        for (int z = held.z0; z < held.z1; ++z)
            for (int y = held.y0; y < held.y1; ++y) std::fill_n(&segmentation.at(held.x0, y, z), held.x1 - held.x0, 0.0f);
    }
    for (const StoredLabel& l : labels.table) {
        if (l.id == denseId) continue;
        if (const LabelStore::Layer* layer = labels.LayerOf(l.id)) {
            std::vector<std::int64_t> blocks;
            for (const auto& entry : *layer) blocks.push_back(entry.first);
            for (std::int64_t b : blocks) change.KeepBlock(l.id, b);
            labels.DropLayer(l.id);
        }
    }
    labels.table.clear();
    for (size_t i = 0; i < in.table.size(); ++i) {
        StoredLabel row;
        // Fresh ids, not those of the old rows, so the new active id differs from denseId and
        // PlaceDense does not return early.
        row.id = labels.nextId++;
        row.info = std::move(in.table[i]);
        labels.table.push_back(row);
        for (auto& [b, block] : in.layers[i].blocks) {
            bool any = false;
            for (float v : block) any = any || v != 0.0f;
            if (!any) continue;
            // Kept before anything is written, so the change records the block as it stood before
            // this label had it.
            change.KeepBlock(row.id, b);
            LabelStore::Block kept = std::move(block);
            if (std::all_of(kept.begin(), kept.end(), [&](float v) { return v == kept[0]; })) kept.assign(1, kept[0]);
            labels.EditLayer(row.id)[b] = std::move(kept);
        }
    }
    labels.activeId = labels.table.front().id;
    EndEdit();
    // All new labels were stored as sparse blocks, the first one included; this moves the first
    // into the dense volume. The former dense label is no longer in the table, so PlaceDense drops
    // its layer.
    PlaceDense(labels.activeId);
    Notify([](DocumentObserver& o) { o.LabelsChanged(); });
    Notify([](DocumentObserver& o) { o.SegmentationReplaced(); });
    return true;
}
