#include "WeightKernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

const VectorLevel kLevels[] = {VectorLevel::Baseline, VectorLevel::Avx2, VectorLevel::Avx512};
const char* Name(VectorLevel level) {
    return level == VectorLevel::Avx512 ? "AVX-512" : level == VectorLevel::Avx2 ? "AVX2" : "baseline";
}

// Stricter and laxer than ==: it tells 0.0 from -0.0, and it accepts two NaNs if their bits agree,
// which == never does.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Every width the processor runs is checked, so that the baseline path of other machines is
// tested here too. Odd lengths reach the tails; a guard behind the last element catches a
// tail that writes past it.
TEST(PowersOfBases, AgreeWithPowWithin1e15AtEveryVectorWidth) {
    std::mt19937 random(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double exponents[] = {0.0, 0.0625, 1.0, 4.0, 7.3, 128.0, 256.0};
    for (VectorLevel level : kLevels) {
        // Running instructions that the processor lacks would end the whole test program, so such
        // levels are passed over.
        if (!Supported(level)) continue;
        SCOPED_TRACE(Name(level));
        for (double k : exponents) {
            // AVX-512 holds 8 doubles and AVX2 holds 4. So 8 fills whole vectors, 9 and 17 leave a
            // tail of one, 1 to 3 are tail only at those widths, and 1000 is a long run without a
            // tail.
            for (int n : {1, 2, 3, 5, 8, 9, 17, 1000}) {
                // The extra element of out is the guard. It holds -7, which no power of a base
                // between 0 and 1 can give.
                std::vector<double> base(size_t(n) + 1), out(size_t(n) + 1, -7.0);
                for (double& b : base) b = unit(random);
                // The generator practically never draws exactly 0 or 1, so both are planted in the
                // longer runs. The short runs keep their random first base, so that ordinary
                // values pass through the tail code too.
                base[0] = n > 3 ? 0.0 : base[0];
                if (n > 5) base[1] = 1.0;
                PowersOfBases(level, base.data(), n, k, out.data());
                for (int i = 0; i < n; ++i) {
                    ASSERT_NEAR(out[size_t(i)], std::pow(base[size_t(i)], k), 1e-15)
                        << "base " << base[size_t(i)] << " exponent " << k << " n " << n;
                }
                ASSERT_EQ(out[size_t(n)], -7.0) << "wrote past the end, n " << n;
            }
        }
    }
}

TEST(PowersOfBases, EdgesOfThePower) {
    // The first rows are exact by contract; the last two within the stated bounds.
    struct Row { const char* name; double base, exponent, expected, tolerance; };
    // The smallest step below one is 2^-53; to the power 256 it gives about 1 - 2.8e-14. That is
    // well outside the tolerance of 1e-15 around 1, so a kernel that rounded this base to 1 would
    // fail. In the last row the true result is 1e-768, far below the smallest double, so std::pow
    // would give 0 as well.
    const Row rows[] = {
        {"zero to a positive power", 0.0, 4.0, 0.0, 0.0},
        {"zero to a tiny power", 0.0, 1e-9, 0.0, 0.0},
        {"zero to the power zero", 0.0, 0.0, 1.0, 0.0},
        {"any base to the power zero", 0.3, 0.0, 1.0, 0.0},
        {"one to a huge power", 1.0, 256.0, 1.0, 0.0},
        {"the smallest step below one", 1.0 - std::ldexp(1.0, -53), 256.0, std::pow(1.0 - std::ldexp(1.0, -53), 256.0), 1e-15},
        {"underflow reads as nothing", 1e-3, 256.0, 0.0, 1e-300},
    };
    for (VectorLevel level : kLevels) {
        if (!Supported(level)) continue;
        for (const Row& r : rows) {
            SCOPED_TRACE(testing::Message() << Name(level) << ": " << r.name);
            // Alone and inside a full vector, in place.
            for (int n : {1, 8}) {
                std::vector<double> v(size_t(n), 0.5);
                // The edge case sits in the last place, with ordinary bases of 0.5 before it when
                // n is 8. Input and output are the same array, so the kernel must not read a base
                // again after writing its power.
                v[size_t(n - 1)] = r.base;
                PowersOfBases(level, v.data(), n, r.exponent, v.data());
                if (r.tolerance == 0.0) EXPECT_EQ(v[size_t(n - 1)], r.expected);
                else EXPECT_NEAR(v[size_t(n - 1)], r.expected, r.tolerance);
                // Catches a tiny negative result, which the tolerance of the underflow row would
                // let through, and also NaN, for which the comparison is false.
                EXPECT_GE(v[size_t(n - 1)], 0.0);
            }
        }
    }
}

TEST(TableSpan, TakesTheVolumesRangeOrScansTheBoxWhenATablePays) {
    VoxelVolume grey(Point3i(40, 1, 1), Point3d(1, 1, 1));
    for (int x = 0; x < 40; ++x) grey.at(x, 0, 0) = float(200 + x % 7);
    grey.at(0, 0, 0) = 100;        // outside the box
    grey.at(39, 0, 0) = 5000.5f;   // not whole: weighed alone, does not widen the table
    const VoxelBox box{1, 40, 0, 1, 0, 1};
    struct Row {
        const char* name;
        double lo, hi;
        long long weighings;
        TableKind kind;
        const char* fileType;
        long long lowest, count;  // count 0: no table
    };
    const Row rows[] = {
        {"8-bit range, no scan", 0, 255, 256 * 8, TableKind::Reference, "UINT8", 0, 256},
        {"8-bit range too wide for the weighings: the box's values", 0, 255, 256 * 8 - 1, TableKind::Reference, "", 200, 7},
        {"wide range: the box's whole numbers only", 100, 5000.5, 1000, TableKind::Reference, "", 200, 7},
        {"a window of fractional ends, rounded outwards", 0.5, 254.5, 100000, TableKind::Reference, "", 0, 256},
        {"a window past the values: its own whole numbers", -160.2, 239.7, 100000, TableKind::Reference, "", -161, 402},
        {"a float file's window of whole bottom", 0, 255, 256 * 8, TableKind::Reference, "FLOAT", 0, 256},
        {"a float file's window of fractional bottom: no table", 0.5, 255, 100000, TableKind::Reference, "FLOAT", 0, 0},
        {"a float file's box is not scanned", 100, 5000.5, 1000, TableKind::Reference, "FLOAT", 0, 0},
        {"too few weighings for any table", 100, 5000.5, 55, TableKind::Reference, "", 0, 0},
        {"pairs of the volume's 256 values", 0, 255, 256 * 257 / 2 * 8, TableKind::Pairs, "", 0, 256},
        {"pairs of 257 values never fit", 0, 256, 1000000000, TableKind::Pairs, "", 200, 7},
        {"pairs of the box's values", 100, 5000.5, 28 * 8, TableKind::Pairs, "", 200, 7},
        {"pairs of the box's values, a weighing short", 100, 5000.5, 28 * 8 - 1, TableKind::Pairs, "", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        grey.meta.setString(ORIGINAL_TYPE, r.fileType);
        const WholeSpan span = TableSpan(grey, box, Weighing{r.lo, r.hi, 4.0}, r.weighings, r.kind);
        EXPECT_EQ(span.count, r.count);
        if (r.count > 0) {
            EXPECT_EQ(span.lowest, r.lowest);
        }
    }
}

// Whole numbers, from a table or not, must carry IntensityWeight's own bits; fractional grey
// values come from the vectorised power. Runs longer than a batch and repeated whole numbers
// outside the table (the kept last weight) are both in the data.
TEST(WeightBatch, WholeNumbersGiveIntensityWeightsBitsAndTheRestLieWithin1e15) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 random(23);
    // Three full batches and a remainder of 5, so that both the change from one batch to the next
    // and a partly filled last batch are run.
    const int n = 3 * WeightBatch::kBatch + 5;
    std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    // Mixed runs are sorted voxel by voxel; runs of a float file (no whole number at all) are
    // weighed in one sweep, and their NaN and infinities must come out as IntensityWeight's.
    for (bool floatRun : {false, true}) {
    SCOPED_TRACE(floatRun ? "runs without whole numbers" : "mixed runs");
    for (int i = 0; i < n && floatRun; ++i) {
        const int kind = int(random() % 8);
        // The last kind gives 0.05, 0.15, 0.25 and so on, never a whole number; a single one would
        // turn the run into a mixed one.
        a[size_t(i)] = kind == 0 ? nan : kind == 1 ? -inf : kind == 2 ? 0.5f : float(random() % 3000) * 0.1f + 0.05f;
        // Every fifth pair holds equal values, so the weight of a grey value with itself is
        // covered too.
        b[size_t(i)] = i % 5 == 0 ? a[size_t(i)] : 0.25f + float(random() % 1000);
    }
    for (int i = 0; i < n && !floatRun; ++i) {
        const int kind = int(random() % 6);
        // The values run from -20 to 279 while the tables below cover 0 to 255, so this kind meets
        // both ends of the table.
        a[size_t(i)] = kind == 0 ? float(random() % 300) - 20.0f           // whole, partly outside the table
                       : kind == 1 ? 7.0f                                   // a run of one whole number
                       : kind == 2 ? float(random() % 3000) * 0.1f          // fractional
                       : kind == 3 ? std::uniform_real_distribution<float>(-50.f, 400.f)(random)
                       : kind == 4 ? (random() % 2 ? nan : inf)
                                   : 1e6f;                                  // far outside the range
        b[size_t(i)] = i % 4 == 0 ? a[size_t(i)] : float(random() % 256);
    }
    for (double k : {0.0, 4.0, 256.0}) {
        SCOPED_TRACE(testing::Message() << "exponent " << k);
        const Weighing weighing{0.0, 255.0, k};
        const double reference = weighing.Normalize(100.0);
        for (bool withTable : {false, true}) {
            SCOPED_TRACE(withTable ? "with tables" : "without tables");
            // The span is given as lowest value and count: {0, 256} covers 0 to 255. Whole numbers
            // beyond it must be computed, and still carry the same bits.
            const WeightTable against = withTable ? WeightTable::Against(reference, {0, 256}, weighing) : WeightTable();
            const WeightTable pairs = withTable ? WeightTable::Pairs({0, 256}, weighing) : WeightTable();
            // If the table came out empty, the run with tables would silently repeat the one
            // without.
            ASSERT_EQ(against.empty(), !withTable);
            ASSERT_EQ(pairs.empty(), !withTable);
            // One batch object serves both calls, so a weight it remembers from Against must not
            // turn up in Between.
            WeightBatch batch(weighing);
            std::vector<double> outA(static_cast<size_t>(n)), outB(static_cast<size_t>(n));
            batch.Against(against, reference, a.data(), n, outA.data());
            batch.Between(pairs, a.data(), b.data(), n, outB.data());
            for (int i = 0; i < n; ++i) {
                const float g = a[size_t(i)], h = b[size_t(i)];
                SCOPED_TRACE(testing::Message() << "grey " << g << " and " << h);
                const double wantA = IntensityWeight(reference, weighing.Normalize(g), k);
                const double wantB = IntensityWeight(weighing.Normalize(g), weighing.Normalize(h), k);
                // The floor of an infinity is that infinity, so infinities count as whole here and
                // must match bit for bit, as NaN must.
                if (std::isnan(g) || g == std::floor(g)) {
                    ASSERT_TRUE(SameBits(outA[size_t(i)], wantA)) << outA[size_t(i)] << " vs " << wantA;
                } else {
                    ASSERT_NEAR(outA[size_t(i)], wantA, 1e-15);
                }
                // For a pair both values must be whole: one fractional partner is enough to bring
                // in the vectorised power and its tolerance.
                if (std::isnan(g) || (g == std::floor(g) && h == std::floor(h))) {
                    ASSERT_TRUE(SameBits(outB[size_t(i)], wantB)) << outB[size_t(i)] << " vs " << wantB;
                } else {
                    ASSERT_NEAR(outB[size_t(i)], wantB, 1e-15);
                }
            }
        }
    }
    }
}

TEST(WeightTable, EntriesAreIntensityWeightsOwnBits) {
    const Weighing weighing{-1024.0, 3071.0, 256.0};
    const WeightTable against = WeightTable::Against(0.3, {-1024, 4096}, weighing);
    const WeightTable pairs = WeightTable::Pairs({40, 200}, weighing);
    double w = -1;
    for (int v : {-1024, 0, 205, 3071}) {
        ASSERT_TRUE(against.Find(v, w));
        EXPECT_TRUE(SameBits(w, IntensityWeight(0.3, weighing.Normalize(v), 256.0)));
    }
    // A table that reaches both ends of the window answers for every whole number beyond
    // them, with the weight of the nearer end; one that does not, only for its own.
    for (int v : {-1025, -100000, 3072, 1000000}) {
        ASSERT_TRUE(against.Find(v, w)) << v;
        EXPECT_TRUE(SameBits(w, IntensityWeight(0.3, weighing.Normalize(v), 256.0))) << v;
        EXPECT_TRUE(SameBits(w, IntensityWeight(0.3, v < 0 ? 0.0 : 1.0, 256.0))) << v;
    }
    ASSERT_TRUE(pairs.Find(41, 239, w));
    EXPECT_TRUE(SameBits(w, IntensityWeight(weighing.Normalize(41), weighing.Normalize(239), 256.0)));
    EXPECT_FALSE(pairs.Find(41, 240, w));
    EXPECT_FALSE(pairs.Find(39, 41, w));
    // A table that would outgrow its limit is not made.
    EXPECT_TRUE(WeightTable::Pairs({0, 257}, weighing).empty());
    EXPECT_TRUE(WeightTable::Against(0.3, {0, kMaxTableEntries + 1}, weighing).empty());
}

// The memo hands out std::pow's bits for every base, met once or again: bases on the rows of a
// window (within a few units of 1 - d / width) come from entries, which two bases must never
// share; the rest, and a memo without rows, are computed each time. Both vector widths.
TEST(PowerMemo, EveryBaseGetsPowsBitsOnFirstAndLaterLookups) {
    struct Row { const char* name; double width; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {"12-bit window", 4095.0},
        {"window of a fraction", 0.5},
        {"16-bit window, wider than the rows", 65535.0},
        {"window beyond int", 1e12},
        {"no width", 0.0},
        {"not a number", nan},
        {"infinite", std::numeric_limits<double>::infinity()},
    };
    std::mt19937 random(5);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<double> bases = {1.0, 0.0, nan, 0.5, 1e-300, std::nextafter(1.0, 0.0)};
        // Bases of faces between whole numbers of the window, and their neighbours a few units
        // in the last place away, so that every slot of a row and its edges are reached.
        for (int i = 0; i < 3000; ++i) {
            const double width = std::isfinite(r.width) && r.width > 0 ? r.width : 4095.0;
            // Mostly near neighbours, so that each row is met by several bases.
            const unsigned span = unsigned(std::min(width, 70000.0)) + 1;
            const double a = double(random() % span);
            const double b = random() % 4 ? a + double(int(random() % 61) - 30) : double(random() % span);
            const double ta = std::clamp(a / width, 0.0, 1.0), tb = std::clamp(b / width, 0.0, 1.0);
            double base = 1.0 - std::fabs(ta - tb);
            bases.push_back(base);
            for (int step = int(random() % 12) - 6; step != 0; step += step > 0 ? -1 : 1) {
                base = std::nextafter(base, step > 0 ? 2.0 : -1.0);
            }
            bases.push_back(std::clamp(base, 0.0, 1.0));
        }
        // Bases off every row, in a run of their own so that the runs above stay on the rows.
        for (int i = 0; i < 200; ++i) bases.push_back(std::uniform_real_distribution<double>(0.0, 1.0)(random));
        for (double k : {0.0, 4.0, 0.37, 256.0}) {
            for (VectorLevel level : {VectorLevel::Baseline, VectorLevel::Avx2}) {
                SCOPED_TRACE(testing::Message() << "exponent " << k << ", " << Name(level));
                PowerMemo memo(r.width, k, level);
                PowerMemo copy(memo);
                for (PowerMemo* m : {&memo, &memo, &copy}) {  // the second round reads the entries
                    std::vector<double> out = bases;
                    m->Powers(out.data(), int(out.size()));
                    for (size_t i = 0; i < bases.size(); ++i) {
                        ASSERT_TRUE(SameBits(out[i], std::pow(bases[i], k)))
                            << "base " << bases[i] << ": " << out[i] << " vs " << std::pow(bases[i], k);
                    }
                }
            }
        }
    }
}

// Runs of whole numbers only (a 16-bit file) with no pair table take their weights from the
// memo: the bases must be the plain ones, across windows wider and narrower than the data.
TEST(WeightBatch, RunsOfWholeNumbersWithoutATableGiveIntensityWeightsBits) {
    struct Row { const char* name; double lo, hi; int from, to; };
    const Row rows[] = {
        {"CT window over the data", -1024, 3071, -1024, 3072},
        {"narrow window, most values beyond it", 40, 80, -1024, 3072},
        {"unsigned 16-bit", 0, 65535, 0, 65536},
        {"threshold", 100, 100, 0, 200},
        {"window off whole numbers", -0.25, 999.5, -10, 1010},
    };
    std::mt19937 random(9);
    const int n = 4 * WeightBatch::kBatch + 3;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            a[size_t(i)] = float(r.from + int(random() % unsigned(r.to - r.from)));
            // Mostly near neighbours, as in a scan, some equal, some far apart.
            const int kind = int(random() % 4);
            const float near = a[size_t(i)] + float(int(random() % 61) - 30);
            b[size_t(i)] = kind == 0 ? a[size_t(i)] : kind == 1 ? float(r.from + int(random() % unsigned(r.to - r.from))) : near;
        }
        for (double k : {4.0, 0.37, 256.0}) {
            SCOPED_TRACE(testing::Message() << "exponent " << k);
            const Weighing weighing{r.lo, r.hi, k};
            WeightBatch batch(weighing, true);
            for (int round = 0; round < 2; ++round) {
                std::vector<double> out(static_cast<size_t>(n));
                batch.Between(WeightTable(), a.data(), b.data(), n, out.data());
                for (int i = 0; i < n; ++i) {
                    const double want = IntensityWeight(weighing.Normalize(a[size_t(i)]), weighing.Normalize(b[size_t(i)]), k);
                    ASSERT_TRUE(SameBits(out[size_t(i)], want))
                        << "grey " << a[size_t(i)] << " and " << b[size_t(i)] << ": " << out[size_t(i)] << " vs " << want;
                }
            }
        }
    }
}
