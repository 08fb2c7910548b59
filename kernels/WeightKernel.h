#pragma once
// Weighing grey values against each other (IntensityWeight) in bulk, for the dab, the smoothing
// pass and the fill alike: one table scheme for whole-number grey values, and a vectorised power
// function for the grey values no table holds.
//
// Exactness: a whole-number grey value within WholeNumber's reach (every voxel of an 8- or
// 16-bit file, and of a 32-bit one up to 1e9 either side of 0) is always weighed with
// IntensityWeight itself, from a table or one by one, so that the tools give the plain kernels'
// bits on such data. A grey value at or beyond an end of the window the weights are normalised
// over (WindowIntensity), whatever its kind, counts as a whole number does: against the
// reference, or against a whole number or another such value, it gets IntensityWeight's bits.
// Other grey values (float files) take the vectorised power, which stays within 1e-15 of
// std::pow (see PowersOfBases).

#include "BrushKernel.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// How grey values are weighed: the window that normalises them (WindowIntensity), and the
// exponent.
struct Weighing {
    double intensityMin = 0.0, intensityMax = 0.0;
    double exponent = 4.0;
    double Normalize(double v) const { return WindowIntensity(v, intensityMin, intensityMax); }
};

// When a table of weights pays. Each entry costs one power function when the table is made,
// whether or not a voxel ever looks it up, so a table is made only when it needs at most one
// power function per kWeighingsPerEntry weighings it may serve: when the box meets few of its
// values it costs an eighth more than weighing every voxel alone, and when the box meets them
// all it saves nearly all of that. A pair table computes each of its symmetric entries once.
// kMaxTableEntries (512 KB of doubles, every value a 16-bit file can hold) keeps lookups inside
// the second-level cache.
constexpr long long kWeighingsPerEntry = 8;
constexpr long long kMaxTableEntries = 65536;

enum class TableKind { Reference, Pairs };  // count entries, or count x count

inline bool TablePays(TableKind kind, long long count, long long weighings) {
    if (count <= 0 || count > kMaxTableEntries) return false;
    const long long stored = kind == TableKind::Pairs ? count * count : count;
    const long long computed = kind == TableKind::Pairs ? count * (count + 1) / 2 : count;
    return stored <= kMaxTableEntries && computed <= weighings / kWeighingsPerEntry;
}

// A run of whole numbers: lowest .. lowest + count - 1; count 0 for none.
struct WholeSpan {
    long long lowest = 0, count = 0;
};

// The whole numbers a table for `reach` (the voxels whose grey values will be weighed) should
// cover, `weighings` the number of weights it may serve. The whole numbers from the window's
// bottom to its top, each rounded outwards, are taken without a look at the box when the table
// pays (8- and most 16-bit files; in a float file only a window whose bottom is whole): every
// whole number outside them weighs as the nearer end (WeightTable::Find). Otherwise the box's
// whole numbers are scanned, except in a float file (ORIGINAL_TYPE FLOAT or DOUBLE), which
// seldom holds any. Count 0 when no table pays.
WholeSpan TableSpan(const VoxelVolume& volume, const VoxelBox& reach, const Weighing& weighing,
                    long long weighings, TableKind kind);

// IntensityWeight of each whole number of a span against one reference (TableKind::Reference),
// or of every pair of them (TableKind::Pairs); the entries are IntensityWeight's own bits.
class WeightTable {
public:
    WeightTable() = default;  // holds nothing
    static WeightTable Against(double reference, WholeSpan span, const Weighing& weighing);
    static WeightTable Pairs(WholeSpan span, const Weighing& weighing);

    bool empty() const { return span.count == 0; }
    const WholeSpan& Span() const { return span; }

    // False when the value lies outside the table, unless the table covers the whole window:
    // then a value beyond an end normalises as that end does and takes its weight.
    bool Find(int whole, double& weight) const {
        long long i = (long long)whole - span.lowest;
        if (!Index(i)) return false;
        weight = weights[size_t(i)];
        return true;
    }
    bool Find(int whole, int other, double& weight) const {
        long long i = (long long)whole - span.lowest, j = (long long)other - span.lowest;
        if (!Index(i) || !Index(j)) return false;
        weight = weights[size_t(i * span.count + j)];
        return true;
    }
    // True when every whole number finds a weight.
    bool CoversWindow() const { return edges; }

private:
    // Sets `edges` when the span reaches both ends of the weighing's window of width.
    void CheckEdges(const Weighing& weighing);
    bool Index(long long& i) const {
        if (i >= 0 && i < span.count) return true;
        if (!edges) return false;
        i = i < 0 ? 0 : span.count - 1;
        return true;
    }

    WholeSpan span;
    bool edges = false;
    std::vector<double> weights;
};

// pow(base[i], exponent) into out[i], i < n, for bases in [0, 1] and a finite exponent >= 0,
// computed as exp(exponent * log(base)) with glibc's vector maths library. 0 to the power 0 is
// 1, and 0 to any other power 0. Error: log and exp are each within 4 units in the last place
// (glibc's bound for libmvec), so with t = exponent * log(base) <= 0 the result w = e^t is off by
// at most w * (4.5 |t| + 4) * 2^-53 <= 5.7 * 2^-53 < 1e-15 absolute (|t| e^t <= 1/e); results
// below 1e-304 may read as that or 0. Either pointer may equal the other.
void PowersOfBases(const double* base, int n, double exponent, double* out);

// The vector width PowersOfBases runs at, picked once from what the processor offers; the
// narrower levels are there for other machines and for the tests.
enum class VectorLevel { Baseline, Avx2, Avx512 };
VectorLevel BestVectorLevel();
bool Supported(VectorLevel level);
void PowersOfBases(VectorLevel level, const double* base, int n, double exponent, double* out);

// std::pow(base, exponent) of the bases met so far, for bases in [0, 1] that lie near
// 1 - d / width for a whole number d, as every face between two whole grey values of a window of
// `width` does: the entry of such a base is found from d and from how many units in the last
// place the base lies off 1 - d / width, so that no two bases share one and no key is stored.
// Bases elsewhere, and d beyond kRows, are computed every time. A copy starts empty; an entry
// reads as empty until written, so that only the pages the faces reach are ever touched.
class PowerMemo {
public:
    static constexpr int kRows = 8192;  // 512 KB: d beyond it (steep edges of wide windows) is rare
    static constexpr int kSlots = 8;    // a row's bases lie within four units of its centre

    // `level` picks the vector width of the lookups (AVX2 gathers four at a time); every level
    // gives the same bits.
    PowerMemo(double width, double exponent, VectorLevel level = BestVectorLevel());
    PowerMemo(const PowerMemo& other) : PowerMemo(other.width, other.exponent, other.level) {}
    PowerMemo& operator=(const PowerMemo&) = delete;

    // values[i] = std::pow(values[i], exponent), each with std::pow's own bits, for i < n.
    void Powers(double* values, int n);
    // False when the memo holds no rows (no width, or no memory): Powers then computes each.
    bool HasRows() const { return rows > 0; }

private:
    struct Free {
        void operator()(uint64_t* p) const { std::free(p); }
    };
    void Scalar(double* values, int n);
    void Gathered(double* values, int n);

    double width, inverseWidth, exponent;
    VectorLevel level;
    int rows = 0;
    std::unique_ptr<uint64_t[], Free> entries;
};

// Weighs runs of grey values, with scratch space of its own: one per thread, made before a
// parallel region, so that nothing allocates inside it.
class WeightBatch {
public:
    // Grey values weighed per call of the power function; longer runs are taken in pieces.
    static constexpr int kBatch = 256;

    // With `memoForFaces` Between keeps the powers of whole-number faces in a memo of up to
    // 512 KB (PowerMemo); a batch for Against alone needs none.
    explicit WeightBatch(const Weighing& weighing, bool memoForFaces = false)
        : weighing(weighing), bases(kBatch), slots(kBatch),
          memo(memoForFaces ? weighing.intensityMax - weighing.intensityMin : 0.0, weighing.exponent) {}

    // out[i] = IntensityWeight(reference, normalised grey[i], exponent) for i < n; `table` is
    // empty or was made Against the same reference.
    void Against(const WeightTable& table, double reference, const float* grey, int n, double* out);
    // The same for the integers of an image kept in its file's width (8 and 16 bits), read as
    // they are: every one is a whole number, weighed as Against weighs its whole numbers.
    template <typename T>
    void AgainstWhole(const WeightTable& table, double reference, const T* grey, int n, double* out) {
        int lastWhole = 0;
        double lastWeight = -1.0;
        for (int i = 0; i < n; ++i) {
            const int whole = int(grey[i]);
            if (table.Find(whole, out[i])) continue;
            if (lastWeight < 0.0 || whole != lastWhole) {
                lastWhole = whole;
                lastWeight = IntensityWeight(reference, weighing.Normalize(float(grey[i])), weighing.exponent);
            }
            out[i] = lastWeight;
        }
    }
    // out[i] = IntensityWeight(normalised a[i], normalised b[i], exponent) for i < n; `pairs` is
    // empty or was made as Pairs.
    void Between(const WeightTable& pairs, const float* a, const float* b, int n, double* out);

private:
    void Queue(double base, int slot);
    void Flush(double* out);

    Weighing weighing;
    std::vector<double> bases;
    std::vector<int> slots;
    int pending = 0;
    PowerMemo memo;  // for runs of whole numbers that no pair table holds
};
