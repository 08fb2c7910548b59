// The undo history against a model that keeps a full copy of every state: random edits, whole
// volume steps, undos and redos must give back every bit, within the memory budget.
#include "UndoHistory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

bool SameBits(const VoxelVolume& a, const VoxelBuffer& b) {
    return a.voxels.size() == b.size() && std::memcmp(a.voxels.data(), b.data(), b.size() * sizeof(float)) == 0;
}

float FromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

VoxelBox Clipped(const VoxelBox& b, const Point3i& d) {
    VoxelBox c{std::max(b.x0, 0), std::min(b.x1, d.x), std::max(b.y0, 0), std::min(b.y1, d.y),
               std::max(b.z0, 0), std::min(b.z1, d.z)};
    return c;
}

bool Inside(const VoxelBox& inner, const VoxelBox& outer) {
    return inner.empty() || (inner.x0 >= outer.x0 && inner.x1 <= outer.x1 && inner.y0 >= outer.y0 &&
                             inner.y1 <= outer.y1 && inner.z0 >= outer.z0 && inner.z1 <= outer.z1);
}

// The smallest box holding every voxel whose bits differ between the two states.
VoxelBox Difference(const VoxelVolume& v, const VoxelBuffer& other) {
    VoxelBox b{v.dims.x, 0, v.dims.y, 0, v.dims.z, 0};
    for (int z = 0; z < v.dims.z; ++z)
        for (int y = 0; y < v.dims.y; ++y)
            for (int x = 0; x < v.dims.x; ++x) {
                const size_t i = v.index(x, y, z);
                if (std::memcmp(&v.voxels[i], &other[i], 4) == 0) continue;
                b = {std::min(b.x0, x), std::max(b.x1, x + 1), std::min(b.y0, y), std::max(b.y1, y + 1),
                     std::min(b.z0, z), std::max(b.z1, z + 1)};
            }
    return b.empty() ? VoxelBox{} : b;
}

// Writes values of one random kind into the box (clipped): what a tool, a clear or a load writes,
// and values no tool writes but which must come back all the same.
void Write(VoxelVolume& v, const VoxelBox& box, std::mt19937& random) {
    const VoxelBox b = Clipped(box, v.dims);
    const int kind = int(random() % 6);
    const float constants[] = {0.0f, 1.0f, 0.5f, -0.0f, FromBits(0x7fc01234u)};
    const float constant = constants[random() % 5];
    const double phase = double(random() % 1000) / 100.0;
    for (int z = b.z0; z < b.z1; ++z)
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x) {
                float& f = v.at(x, y, z);
                switch (kind) {
                case 0: f = constant; break;
                case 1: f = float(0.5 + 0.5 * std::sin(0.3 * x + 0.2 * y + 0.1 * z + phase)); break;  // soft edges
                case 2: f = FromBits(uint32_t(random())); break;  // incompressible, NaNs included
                case 3: f = (random() & 1) ? 1.0f : 0.0f; break;
                case 4: f = std::min(1.0f, f + 0.25f); break;     // a blend over what was there
                default: if ((x + y + z) % 7 == 0) f = 0.75f; break;
                }
            }
}

VoxelBox RandomBox(const Point3i& d, std::mt19937& random) {
    auto range = [&](int n, int& lo, int& hi) {
        lo = int(random() % unsigned(n + 8)) - 4;
        hi = lo + int(random() % unsigned(n / 2 + 4));
    };
    VoxelBox b;
    range(d.x, b.x0, b.x1);
    range(d.y, b.y0, b.y1);
    range(d.z, b.z0, b.z1);
    return b;
}

// The history's expected contents: every state the edits went through, the steps the history
// still holds ([lo, hi) of the model's steps) and how many of them are done.
struct Model {
    std::vector<VoxelBuffer> states;  // states[i]: after model step i - 1; states[0] initial
    std::vector<std::string> names;          // names[i]: model step i
    size_t at = 0;                            // the state the volume should be in
    size_t lo = 0, hi = 0;

    std::string UndoName() const { return at > lo ? names[at - 1] : ""; }
    std::string RedoName() const { return at < hi ? names[at] : ""; }
    void Push(const std::string& name, const VoxelBuffer& state) {
        states.resize(at + 1);
        names.resize(at);
        states.push_back(state);
        names.push_back(name);
        ++at;
        hi = at;
    }
    // The history's rule: oldest done steps first, then the latest undone, never `keep`.
    void Trim(size_t count, size_t keep) {
        while (hi - lo > count) {
            if (keep > lo) ++lo;
            else --hi;
        }
    }
};

struct PropertyCase {
    const char* name;
    unsigned seed;
    size_t budget;
};

void PrintTo(const PropertyCase& c, std::ostream* os) { *os << c.name; }

class UndoHistoryProperty : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(UndoHistoryProperty, EveryStateComesBackBitForBitWithinTheBudget) {
    const PropertyCase& c = GetParam();
    const bool unbounded = c.budget == std::numeric_limits<size_t>::max();
    // So that the test cannot pass by never reaching what it checks.
    int undone = 0, redone = 0, trimmed = 0;
    for (unsigned round = 0; round < 6; ++round) {
        std::mt19937 random(c.seed * 100 + round);
        // Dims that end inside a block, on a block's edge, and one voxel thin.
        const int sizes[] = {1, 5, 16, 17, 31, 33, 40};
        const Point3i dims(sizes[random() % 7], sizes[random() % 7], sizes[random() % 7]);
        SCOPED_TRACE("round " + std::to_string(round) + " dims " + std::to_string(dims.x) + "x" +
                     std::to_string(dims.y) + "x" + std::to_string(dims.z));
        VoxelVolume seg(dims, Point3d(1, 1, 1));
        Write(seg, {0, dims.x, 0, dims.y, 0, dims.z}, random);
        // Plain copies until the step ends, compressed as taken, or either by the step's size.
        const size_t plainLimits[] = {UndoHistory::kDefaultPlainLimit, 0, 40000};
        UndoHistory history(c.budget, plainLimits[round % 3]);
        history.Reset(dims);
        Model model;
        model.states.push_back(seg.voxels);
        int stepNumber = 0;

        for (int op = 0; op < 120; ++op) {
            SCOPED_TRACE("op " + std::to_string(op));
            const unsigned what = random() % 20;
            if (what < 9) {
                // A stroke, a fill (a large box announced, a small part written) or a clear/load.
                const std::string name = "step " + std::to_string(++stepNumber);
                history.BeginStep(name);
                bool copied = false;
                if (what == 8) {
                    const VoxelBox all{0, dims.x, 0, dims.y, 0, dims.z};
                    history.BeforeWrite(seg, all);
                    copied = true;
                    Write(seg, all, random);
                } else {
                    const int dabs = 1 + int(random() % 4);
                    for (int d = 0; d < dabs; ++d) {
                        const VoxelBox announced = RandomBox(dims, random);
                        history.BeforeWrite(seg, announced);
                        copied = copied || !Clipped(announced, dims).empty();
                        VoxelBox written = announced;
                        if (what == 7) {
                            written.x1 = std::min(written.x1, written.x0 + 3);
                            written.y1 = std::min(written.y1, written.y0 + 2);
                        }
                        Write(seg, written, random);
                    }
                }
                // Now and then a new step starts while this one is still open: it is closed
                // without comparing, so it stays even if it changed nothing.
                if (random() % 10 == 0) {
                    history.BeginStep("unused");
                    if (copied) {
                        model.Push(name, seg.voxels);
                        model.Trim(history.StepCount(), model.at - 1);
                    }
                    history.EndStep(seg);
                } else {
                    history.EndStep(seg);
                    if (!SameBits(seg, model.states[model.at])) {
                        model.Push(name, seg.voxels);
                        model.Trim(history.StepCount(), model.at - 1);
                    }
                }
            } else if (what < 14) {
                const VoxelBuffer before = seg.voxels;
                const bool could = history.CanUndo();
                ASSERT_EQ(could, model.at > model.lo);
                const VoxelBox box = history.Undo(seg);
                if (could) {
                    ++undone;
                    --model.at;
                    model.Trim(history.StepCount(), model.at);
                }
                ASSERT_TRUE(SameBits(seg, model.states[model.at]));
                EXPECT_TRUE(Inside(Difference(seg, before), box));
            } else if (what < 19) {
                const VoxelBuffer before = seg.voxels;
                const bool could = history.CanRedo();
                ASSERT_EQ(could, model.at < model.hi);
                const VoxelBox box = history.Redo(seg);
                if (could) {
                    ++redone;
                    ++model.at;
                    model.Trim(history.StepCount(), model.at - 1);
                }
                ASSERT_TRUE(SameBits(seg, model.states[model.at]));
                EXPECT_TRUE(Inside(Difference(seg, before), box));
            } else {
                // Calls that must change nothing: a write announced outside any step, an empty
                // box, an end without a beginning.
                history.BeforeWrite(seg, RandomBox(dims, random));
                history.EndStep(seg);
                history.BeginStep("empty");
                history.BeforeWrite(seg, VoxelBox{3, 3, 0, 5, 0, 5});
                history.EndStep(seg);
            }
            ASSERT_EQ(history.StepCount(), model.hi - model.lo);
            ASSERT_EQ(history.UndoName(), model.UndoName());
            ASSERT_EQ(history.RedoName(), model.RedoName());
            ASSERT_TRUE(history.MemoryBytes() <= c.budget || history.StepCount() == 1)
                << history.MemoryBytes() << " bytes in " << history.StepCount() << " steps";
            if (unbounded) {
                ASSERT_EQ(model.lo, 0u);
            }
            if (model.lo > 0 || model.hi + 1 < model.states.size()) ++trimmed;
        }
        // Walk the whole kept history back and forth once more.
        while (history.CanUndo()) {
            history.Undo(seg);
            --model.at;
            ASSERT_TRUE(SameBits(seg, model.states[model.at]));
        }
        while (history.CanRedo()) {
            history.Redo(seg);
            ++model.at;
            ASSERT_TRUE(SameBits(seg, model.states[model.at]));
        }
    }
    EXPECT_GT(undone, 50);
    EXPECT_GT(redone, 30);
    if (!unbounded) {
        EXPECT_GT(trimmed, 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Budgets, UndoHistoryProperty,
                         ::testing::Values(PropertyCase{"unbounded", 1, std::numeric_limits<size_t>::max()},
                                           PropertyCase{"a few steps", 2, 6 * 1024},
                                           PropertyCase{"one step", 3, 1},
                                           PropertyCase{"a few steps again", 4, 12 * 1024}),
                         [](const ::testing::TestParamInfo<PropertyCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

// A brush dab in a big volume keeps a few compressed blocks, not a copy of the volume; a fill's
// large announced box keeps only the blocks the fill changed.
TEST(UndoHistory, AStepKeepsOnlyTheBlocksItChangedAndSaysWhereTheyAre) {
    const Point3i dims(128, 128, 96);
    VoxelVolume seg(dims, Point3d(1, 1, 1));
    UndoHistory history;
    history.Reset(dims);

    history.BeginStep("fill");
    history.BeforeWrite(seg, {0, 128, 0, 128, 0, 96});
    for (int z = 40; z < 44; ++z)
        for (int y = 50; y < 52; ++y)
            for (int x = 20; x < 30; ++x) seg.at(x, y, z) = 0.5f + 0.01f * float(x);
    EXPECT_GT(history.MemoryBytes(), 0u);
    history.EndStep(seg);
    ASSERT_EQ(history.StepCount(), 1u);
    // 10 x 2 x 4 voxels span 2 x 1 x 1 blocks; a full copy would be 6 MB.
    EXPECT_LT(history.MemoryBytes(), 2 * 16 * 16 * 16 * sizeof(float));
    const VoxelBuffer painted = seg.voxels;
    const VoxelBox box = history.Undo(seg);
    EXPECT_TRUE(Inside(VoxelBox{20, 30, 50, 52, 40, 44}, box));
    EXPECT_TRUE(Inside(box, VoxelBox{16, 48, 48, 64, 32, 48}));
    EXPECT_EQ(seg.voxels, VoxelBuffer(seg.voxels.size(), 0.0f));
    EXPECT_EQ(history.RedoName(), "fill");
    EXPECT_EQ(history.UndoName(), "");
    history.Redo(seg);
    EXPECT_TRUE(SameBits(seg, painted));
    EXPECT_EQ(history.UndoName(), "fill");
}

// Clearing a volume painted in a few places keeps those places only, and the undo of the clear
// gives back the soft values exactly.
TEST(UndoHistory, AClearKeepsOnlyWhatWasPaintedAndUndoesExactly) {
    const Point3i dims(100, 90, 80);
    VoxelVolume seg(dims, Point3d(1, 1, 1));
    std::mt19937 random(7);
    std::uniform_real_distribution<float> soft(0.0f, 1.0f);
    for (int z = 30; z < 50; ++z)
        for (int y = 30; y < 50; ++y)
            for (int x = 30; x < 50; ++x) seg.at(x, y, z) = soft(random);
    const VoxelBuffer painted = seg.voxels;
    UndoHistory history;
    history.Reset(dims);
    history.BeginStep("Clear all");
    history.BeforeWrite(seg, {0, 100, 0, 90, 0, 80});
    seg.fill(0.0f);
    history.EndStep(seg);
    EXPECT_LT(history.MemoryBytes(), size_t(3 * 3 * 3) * 16 * 16 * 16 * sizeof(float) + 4096);
    history.Undo(seg);
    EXPECT_TRUE(SameBits(seg, painted));
}

TEST(UndoHistory, AStepLargerThanTheBudgetStillUndoesAndIsTheOnlyOneKept) {
    const Point3i dims(40, 40, 40);
    VoxelVolume seg(dims, Point3d(1, 1, 1));
    UndoHistory history(1000);
    history.Reset(dims);
    std::mt19937 random(11);
    std::vector<VoxelBuffer> states{seg.voxels};
    for (int i = 0; i < 3; ++i) {
        history.BeginStep("step " + std::to_string(i));
        history.BeforeWrite(seg, {0, 40, 0, 40, 0, 40});
        Write(seg, {0, 40, 0, 40, 0, 40}, random);
        history.EndStep(seg);
        states.push_back(seg.voxels);
        EXPECT_EQ(history.StepCount(), 1u);
        EXPECT_EQ(history.UndoName(), "step " + std::to_string(i));
    }
    EXPECT_GT(history.MemoryBytes(), 1000u);
    history.Undo(seg);
    EXPECT_TRUE(SameBits(seg, states[2]));
    EXPECT_FALSE(history.CanUndo());
    history.Redo(seg);
    EXPECT_TRUE(SameBits(seg, states[3]));
}

// What the history is told must be harmless when it cannot apply: no step open, another grid,
// a step that changed nothing (which must leave the undone steps ready to redo).
TEST(UndoHistory, CallsThatCannotApplyChangeNothing) {
    const Point3i dims(20, 20, 20);
    VoxelVolume seg(dims, Point3d(1, 1, 1));
    UndoHistory history;
    history.Reset(dims);
    EXPECT_TRUE(history.Undo(seg).empty());
    EXPECT_TRUE(history.Redo(seg).empty());
    history.BeforeWrite(seg, {0, 20, 0, 20, 0, 20});
    history.EndStep(seg);
    EXPECT_EQ(history.StepCount(), 0u);
    EXPECT_EQ(history.MemoryBytes(), 0u);

    history.BeginStep("paint stroke");
    history.BeforeWrite(seg, {2, 5, 2, 5, 2, 5});
    seg.at(3, 3, 3) = 1.0f;
    history.EndStep(seg);
    history.Undo(seg);
    ASSERT_EQ(history.RedoName(), "paint stroke");

    history.BeginStep("smoothing stroke");
    history.BeforeWrite(seg, {0, 20, 0, 20, 0, 20});
    history.EndStep(seg);  // nothing written
    EXPECT_EQ(history.RedoName(), "paint stroke");
    EXPECT_EQ(history.StepCount(), 1u);

    // A segmentation of other dims is not the one the history describes.
    VoxelVolume other(Point3i(20, 20, 21), Point3d(1, 1, 1));
    EXPECT_TRUE(history.Redo(other).empty());
    EXPECT_EQ(other.voxels, VoxelBuffer(other.voxels.size(), 0.0f));
    history.Redo(seg);
    EXPECT_EQ(seg.at(3, 3, 3), 1.0f);

    // Writing into another grid without a Reset starts a new history on it.
    history.BeginStep("fill");
    history.BeforeWrite(other, {0, 4, 0, 4, 0, 4});
    other.at(1, 1, 1) = 1.0f;
    history.EndStep(other);
    EXPECT_EQ(history.StepCount(), 1u);
    EXPECT_EQ(history.UndoName(), "fill");
    history.Undo(other);
    EXPECT_EQ(other.at(1, 1, 1), 0.0f);
}

TEST(UndoHistory, TheDefaultBudgetIsAGibibyteOrAQuarterOfTheMemory) {
    const size_t b = UndoHistory::DefaultBudget();
    EXPECT_GT(b, size_t(16) << 20);
    EXPECT_LE(b, size_t(1) << 30);
}

}  // namespace
