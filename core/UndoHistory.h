#pragma once
// The undo history of a segmentation: a list of named steps, each holding only the blocks of the
// volume that the step changed, within a memory budget. Blocks holding one value are kept as
// that value; the others as byte planes compressed with LZ4 when the step ends (or as they are
// taken, once the step's plain copies pass plainLimitBytes).
//
// A step keeps, for each block (kBlockEdge^3 voxels) it touched, the values that block does not
// hold now: before the step while the step is done, after it once undone. Undo and redo exchange
// those values with the volume's, so both restore every bit (NaN payloads and -0 included).
//
// The history trusts that every write to the segmentation between Reset and the next Reset is
// reported through BeforeWrite inside a step; a write it was not told of is not undone.
// Nothing here throws except std::bad_alloc from the containers, and nothing shows anything.
// One thread at a time; the passes over many blocks use OpenMP inside.

#include "BrushKernel.h"
#include "VoxelVolume.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class UndoHistory {
public:
    // Edge of the cubic blocks a step copies; small enough that a brush dab copies little more
    // than its box, large enough that a block compresses well.
    static constexpr int kBlockEdge = 16;
    // min(1 GiB, a quarter of the physical memory).
    static size_t DefaultBudget();

    // Plain copies an open step may hold; beyond them (a clear or a load of a painted volume)
    // blocks are compressed as they are taken.
    static constexpr size_t kDefaultPlainLimit = size_t(64) << 20;

    explicit UndoHistory(size_t budgetBytes = DefaultBudget(), size_t plainLimitBytes = kDefaultPlainLimit);
    ~UndoHistory();
    UndoHistory(UndoHistory&&) noexcept;
    UndoHistory& operator=(UndoHistory&&) noexcept;

    // What a step changed besides the voxels of the segmentation it is given (other labels, a
    // label table): undo and redo call Exchange, which swaps what it keeps with the document's
    // state, after the step's blocks are exchanged. A step whose blocks changed nothing is kept
    // when its part is not empty.
    class StepPart {
    public:
        virtual ~StepPart() = default;
        virtual bool Empty() const = 0;
        virtual size_t Bytes() const = 0;
        virtual void Exchange() = 0;
    };
    // The open step's part, null before one is attached; the step owns it.
    StepPart* OpenPart() const { return open ? current.part.get() : nullptr; }
    void AttachPart(std::unique_ptr<StepPart> part);
    // A number the caller gives the open step (which label its blocks belong to); the layers of
    // the steps Undo and Redo would take, 0 when none.
    void SetOpenLayer(uint32_t layer) { if (open) current.layer = layer; }
    uint32_t UndoLayer() const { return CanUndo() ? steps[done - 1].layer : 0; }
    uint32_t RedoLayer() const { return CanRedo() ? steps[done].layer : 0; }
    // Whether the steps Undo and Redo would take carry a part.
    bool UndoHasPart() const { return CanUndo() && steps[done - 1].part; }
    // The boxes holding every voxel Undo and Redo would change; empty when none.
    VoxelBox UndoBox() const { return CanUndo() ? steps[done - 1].box : VoxelBox(); }
    VoxelBox RedoBox() const { return CanRedo() ? steps[done].box : VoxelBox(); }
    bool RedoHasPart() const { return CanRedo() && steps[done].part; }

    // A new volume: forgets every step, open or not.
    void Reset(const Point3i& dims);
    // The next BeforeWrite calls belong to a step of this name. A step still open is closed first
    // (keeping every block it copied, since there is no segmentation here to compare with).
    void BeginStep(const std::string& name);
    // Before `box` (clipped to the grid) of `segmentation` is written: copies each block it
    // touches that the open step has not copied yet. Does nothing without an open step or with
    // an empty box. A segmentation whose dims differ from Reset's starts a new history on them.
    void BeforeWrite(const VoxelVolume& segmentation, const VoxelBox& box);
    // The step is over: blocks whose values did not change are dropped, the rest compressed, the
    // budget applied. A step that changed nothing is not kept, and then leaves the steps that can
    // be redone in place (the segmentation is what they expect); a kept step drops them.
    void EndStep(const VoxelVolume& segmentation);
    bool StepOpen() const { return open; }

    // Names the segmentation's state as the history sees it: the latest done step, or the
    // state before the oldest step kept. Undoing back to a state gives its number again; a
    // state the history can no longer reach (dropped steps, a Reset) never comes back, so a
    // number kept from then matches nothing. The open step is not counted until it ends.
    uint64_t State() const { return done > 0 ? steps[done - 1].id : baseState; }

    bool CanUndo() const { return done > 0; }
    bool CanRedo() const { return done < steps.size(); }
    // The names of the steps Undo and Redo would take; "" when none.
    std::string UndoName() const;
    std::string RedoName() const;
    // Put back the values of the latest done (or earliest undone) step, keeping the values they
    // replace for the way back, and return the box holding every voxel that changed (empty when
    // there was nothing to do, or when `segmentation` is not the grid of the history). A step
    // still open is ended first.
    VoxelBox Undo(VoxelVolume& segmentation);
    VoxelBox Redo(VoxelVolume& segmentation);

    // Bytes the history holds now, the open step's included (not the few MB of scratch kept
    // between calls, see Workspace).
    size_t MemoryBytes() const;
    size_t StepCount() const { return steps.size(); }
    size_t Budget() const { return budget; }
    // A new budget, applied at once: the oldest steps go until the history fits (the latest
    // step that can be undone stays).
    void SetBudget(size_t bytes);

private:
    // Blocks x fastest, as voxels are; 64 bits, like every count of a volume's parts.
    using BlockIndex = int64_t;
    enum class Kind : uint8_t { Constant, Raw, Compressed };
    // The values of one block: a constant (its bit pattern), plain floats, or floats shuffled
    // into byte planes and LZ4-compressed.
    struct Block {
        BlockIndex index = 0;
        Kind kind = Kind::Constant;
        uint32_t constant = 0;
        std::vector<uint8_t> bytes;
    };
    struct Step {
        uint64_t id = 0;     // the state it leads to (State)
        std::string name;
        std::vector<Block> blocks;
        VoxelBox box;        // every voxel the step changed lies inside
        size_t bytes = 0;    // what its blocks and its part hold
        uint32_t layer = 0;
        std::unique_ptr<StepPart> part;
    };
    static size_t PartBytes(const Step& s) { return s.part ? s.part->Bytes() : 0; }

    VoxelBox BlockBox(BlockIndex index) const;
    size_t BlockVoxels(BlockIndex index) const;
    static size_t BlockBytes(const Block& b);
    // For each of the n blocks listed, whether the segmentation holds one value there, and which
    // (its bits). Scans runs of neighbouring blocks along x row by row, in memory order: block by
    // block a whole-volume scan costs a TLB miss every few rows.
    void ScanConstant(const VoxelVolume& segmentation, const BlockIndex* blocks, size_t n, uint8_t* isConstant,
                      uint32_t* bits) const;
    // Compresses the open step's plain copies in place, so that a step over the whole volume does
    // not hold a second plain copy of it for long.
    void CompressOpenRawBlocks();
    // Exchanges the step's stored values with the segmentation's; returns the step's box.
    VoxelBox Exchange(Step& step, VoxelVolume& segmentation);
    // Drops the oldest done steps, then the latest undone ones, until the history fits the
    // budget, but never the step at `keep`.
    void ApplyBudget(size_t keep);

    // Per-thread scratch and the output slots of a pass (about 9 MB), kept between calls: fresh
    // memory costs a page fault per 4 KB here, which for a dab's step was most of its time.
    struct Workspace;
    Workspace& Scratch(size_t blocks);
    // Takes the listed blocks (with what ScanConstant found) into the open step compressed.
    void CaptureCompressed(const VoxelVolume& segmentation, const std::vector<BlockIndex>& blocks,
                           const std::vector<uint8_t>& isConstant, const std::vector<uint32_t>& constants);

    size_t budget;
    size_t plainLimit;
    std::unique_ptr<Workspace> workspace;
    Point3i dims;
    Point3i grid;                  // blocks along each axis
    std::vector<Step> steps;       // oldest first; [0, done) done, [done, size) undone
    size_t done = 0;
    size_t totalBytes = 0;         // of the closed steps
    uint64_t lastState = 0;        // the latest number State has handed out
    uint64_t baseState = 0;        // the state before steps[0]

    bool open = false;
    Step current;
    std::vector<int64_t> slotOf;   // block -> its place in current.blocks, -1 when not copied
    size_t openRawBytes = 0;
};
