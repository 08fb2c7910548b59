#include "WeightKernel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include <immintrin.h>

// glibc's vector maths library (libmvec), named by the x86-64 vector function ABI: b is SSE
// (any x86-64; glibc picks an SSE4.1 or SSE2 body itself), d AVX2, e AVX-512. Only the
// functions compiled for the matching target call the wider ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
extern "C" {
__m128d _ZGVbN2v_log(__m128d);
__m128d _ZGVbN2v_exp(__m128d);
__m256d _ZGVdN4v_log(__m256d);
__m256d _ZGVdN4v_exp(__m256d);
__m512d _ZGVeN8v_log(__m512d);
__m512d _ZGVeN8v_exp(__m512d);
}

namespace {

// Below e^-700 (1e-304) every weight is as good as 0; clamping there keeps exp off its slow
// path for results that would underflow, as high sensitivities give for most voxels.
constexpr double kLeastExponent = -700.0;

// 0 must give 0 for a positive exponent; log(0) is -inf, which sends libmvec to its slow path,
// so a zero base is raised to DBL_MIN instead and its result replaced afterwards.
inline __m128d Power2(__m128d b, __m128d k, __m128d zeroGives) {
    const __m128d t = _mm_max_pd(_mm_mul_pd(k, _ZGVbN2v_log(_mm_max_pd(b, _mm_set1_pd(DBL_MIN)))),
                                 _mm_set1_pd(kLeastExponent));
    const __m128d w = _ZGVbN2v_exp(t);
    const __m128d zero = _mm_cmpeq_pd(b, _mm_setzero_pd());
    return _mm_or_pd(_mm_andnot_pd(zero, w), _mm_and_pd(zero, zeroGives));
}

void PowersBaseline(const double* base, int n, double k, double* out) {
    const __m128d kv = _mm_set1_pd(k), zeroGives = _mm_set1_pd(k > 0.0 ? 0.0 : 1.0);
    int i = 0;
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, Power2(_mm_loadu_pd(base + i), kv, zeroGives));
    if (i < n) {
        double rest[2] = {base[i], 1.0};
        _mm_storeu_pd(rest, Power2(_mm_loadu_pd(rest), kv, zeroGives));
        out[i] = rest[0];
    }
}

__attribute__((target("avx2,fma"))) inline __m256d Power4(__m256d b, __m256d k, __m256d zeroGives) {
    const __m256d t = _mm256_max_pd(_mm256_mul_pd(k, _ZGVdN4v_log(_mm256_max_pd(b, _mm256_set1_pd(DBL_MIN)))),
                                    _mm256_set1_pd(kLeastExponent));
    const __m256d w = _ZGVdN4v_exp(t);
    return _mm256_blendv_pd(w, zeroGives, _mm256_cmp_pd(b, _mm256_setzero_pd(), _CMP_EQ_OQ));
}

__attribute__((target("avx2,fma"))) void PowersAvx2(const double* base, int n, double k, double* out) {
    const __m256d kv = _mm256_set1_pd(k), zeroGives = _mm256_set1_pd(k > 0.0 ? 0.0 : 1.0);
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, Power4(_mm256_loadu_pd(base + i), kv, zeroGives));
    if (i < n) {
        double rest[4] = {1.0, 1.0, 1.0, 1.0};
        std::copy(base + i, base + n, rest);
        _mm256_storeu_pd(rest, Power4(_mm256_loadu_pd(rest), kv, zeroGives));
        std::copy(rest, rest + (n - i), out + i);
    }
}

__attribute__((target("avx512f"))) void PowersAvx512(const double* base, int n, double k, double* out) {
    const __m512d kv = _mm512_set1_pd(k), zeroGives = _mm512_set1_pd(k > 0.0 ? 0.0 : 1.0);
    const __m512d least = _mm512_set1_pd(DBL_MIN), floor = _mm512_set1_pd(kLeastExponent);
    for (int i = 0; i < n; i += 8) {
        // The tail is masked: lanes past n read and write nothing.
        const __mmask8 lanes = n - i >= 8 ? __mmask8(0xFF) : __mmask8((1u << (n - i)) - 1u);
        const __m512d b = _mm512_mask_loadu_pd(_mm512_set1_pd(1.0), lanes, base + i);
        // The zero-masked max, as GCC 12's plain one warns about its own undefined operand.
        const __m512d t = _mm512_maskz_max_pd(0xFF, _mm512_mul_pd(kv, _ZGVeN8v_log(_mm512_maskz_max_pd(0xFF, b, least))), floor);
        __m512d w = _ZGVeN8v_exp(t);
        w = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(b, _mm512_setzero_pd(), _CMP_EQ_OQ), w, zeroGives);
        _mm512_mask_storeu_pd(out + i, lanes, w);
    }
}

}  // namespace
#pragma GCC diagnostic pop

bool Supported(VectorLevel level) {
    switch (level) {
    case VectorLevel::Avx512: return __builtin_cpu_supports("avx512f");
    case VectorLevel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    default: return true;
    }
}

VectorLevel BestVectorLevel() {
    static const VectorLevel best = Supported(VectorLevel::Avx512) ? VectorLevel::Avx512
                                    : Supported(VectorLevel::Avx2) ? VectorLevel::Avx2
                                                                   : VectorLevel::Baseline;
    return best;
}

void PowersOfBases(VectorLevel level, const double* base, int n, double exponent, double* out) {
    if (n <= 0) return;
    if (!Supported(level)) level = VectorLevel::Baseline;
    switch (level) {
    case VectorLevel::Avx512: PowersAvx512(base, n, exponent, out); break;
    case VectorLevel::Avx2: PowersAvx2(base, n, exponent, out); break;
    default: PowersBaseline(base, n, exponent, out); break;
    }
}

void PowersOfBases(const double* base, int n, double exponent, double* out) {
    PowersOfBases(BestVectorLevel(), base, n, exponent, out);
}

WholeSpan TableSpan(const VoxelVolume& volume, const VoxelBox& reach, const Weighing& weighing,
                    long long weighings, TableKind kind) {
    // Wider spans never pay; checked first, so that no count overflows.
    constexpr double kWidest = double(kMaxTableEntries);
    const double lo = weighing.intensityMin, hi = weighing.intensityMax;
    const std::string type = volume.meta.getString(ORIGINAL_TYPE, "");
    const bool floatFile = type == "FLOAT" || type == "DOUBLE";
    if (std::isfinite(lo) && std::isfinite(hi) && lo >= -kWholeLimit && hi <= kWholeLimit &&
        std::ceil(hi) - std::floor(lo) < kWidest && (!floatFile || std::floor(lo) == lo)) {
        const long long bottom = (long long)std::floor(lo), top = (long long)std::ceil(hi);
        const WholeSpan window{bottom, top - bottom + 1};
        if (TablePays(kind, window.count, weighings)) return window;
    }
    if (floatFile || !TablePays(kind, 1, weighings)) return {};
    const GreyRange found = ScanRange(volume, reach, true);
    if (!found.any || found.hi - found.lo >= kWidest) return {};
    const WholeSpan span{(long long)found.lo, (long long)found.hi - (long long)found.lo + 1};
    return TablePays(kind, span.count, weighings) ? span : WholeSpan();
}

void WeightTable::CheckEdges(const Weighing& weighing) {
    // A window of zero width tells apart the values above it from the one at it, so its end
    // entry does not stand for the values beyond.
    const double lo = weighing.intensityMin, hi = weighing.intensityMax;
    edges = hi > lo && double(span.lowest) <= lo && double(span.lowest + span.count - 1) >= hi;
}

WeightTable WeightTable::Against(double reference, WholeSpan span, const Weighing& weighing) {
    WeightTable table;
    if (span.count <= 0 || span.count > kMaxTableEntries) return table;
    table.span = span;
    table.CheckEdges(weighing);
    table.weights.resize(size_t(span.count));
    double* weights = table.weights.data();
#pragma omp parallel for schedule(static) if (span.count > 1024)
    for (long long i = 0; i < span.count; ++i) {
        weights[i] = IntensityWeight(reference, weighing.Normalize(double(span.lowest + i)), weighing.exponent);
    }
    return table;
}

WeightTable WeightTable::Pairs(WholeSpan span, const Weighing& weighing) {
    WeightTable table;
    if (span.count <= 0 || span.count * span.count > kMaxTableEntries) return table;
    table.span = span;
    table.CheckEdges(weighing);
    const long long count = span.count;
    table.weights.resize(size_t(count * count));
    double* weights = table.weights.data();
#pragma omp parallel for schedule(dynamic, 8)
    for (long long i = 0; i < count; ++i) {
        const double a = weighing.Normalize(double(span.lowest + i));
        for (long long j = i; j < count; ++j) {
            const double w = IntensityWeight(a, weighing.Normalize(double(span.lowest + j)), weighing.exponent);
            weights[i * count + j] = w;
            weights[j * count + i] = w;
        }
    }
    return table;
}

PowerMemo::PowerMemo(double width, double exponent, VectorLevel level)
    : width(width), inverseWidth(width > 0.0 ? 1.0 / width : 0.0), exponent(exponent),
      level(level != VectorLevel::Baseline && __builtin_cpu_supports("avx2") ? VectorLevel::Avx2 : VectorLevel::Baseline) {
    if (!(width > 0.0) || !std::isfinite(width)) return;
    rows = int(std::min(double(kRows), std::floor(width) + 2.0));
    // calloc: a fresh mapping reads as zeros without a pass over it, and the rows no face
    // reaches are never touched.
    entries.reset(static_cast<uint64_t*>(std::calloc(size_t(rows) * kSlots, sizeof(uint64_t))));
    if (!entries) rows = 0;
}

namespace {
uint64_t Bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
double FromBits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}
}  // namespace

// A base's entry depends on how `centre` rounds: both bodies below compute it with a separate
// multiply and subtract (the AVX2 one is compiled without FMA, so that no contraction can fuse
// them), and the tests compare them.
void PowerMemo::Scalar(double* values, int n) {
    uint64_t* table = entries.get();
    for (int i = 0; i < n; ++i) {
        const double base = values[i];
        if (base == 1.0) continue;  // pow(1, y) is 1 for every y: the faces of equal grey values
        const double q = (1.0 - base) * width + 0.5;
        if (!(q >= 0.0 && q < double(rows))) {  // also a base that is not a number
            values[i] = std::pow(base, exponent);
            continue;
        }
        const int d = int(q);
        const double centre = 1.0 - double(d) * inverseWidth;
        const uint64_t off = Bits(base) - Bits(centre) + uint64_t(kSlots / 2);
        if (off >= uint64_t(kSlots)) {
            values[i] = std::pow(base, exponent);
            continue;
        }
        uint64_t& entry = table[size_t(d) * kSlots + size_t(off)];
        if (entry == 0) entry = ~Bits(std::pow(base, exponent));  // no weight's bits are all ones
        values[i] = FromBits(~entry);
    }
}

// Four bases at a time; a group with a base off the table, or one not yet computed, goes
// through the scalar body, which fills the entry for the next time.
__attribute__((target("avx2"))) void PowerMemo::Gathered(double* values, int n) {
    const long long* table = reinterpret_cast<const long long*>(entries.get());
    const __m256d one = _mm256_set1_pd(1.0), w = _mm256_set1_pd(width), half = _mm256_set1_pd(0.5);
    const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(double(rows)), inverse = _mm256_set1_pd(inverseWidth);
    const __m256i shift = _mm256_set1_epi64x(kSlots / 2), outside = _mm256_set1_epi64x(~(long long)(kSlots - 1));
    const __m256i none = _mm256_setzero_si256();
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d base = _mm256_loadu_pd(values + i);
        const __m256d q = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(one, base), w), half);
        const __m256d inRows = _mm256_and_pd(_mm256_cmp_pd(q, zero, _CMP_GE_OQ), _mm256_cmp_pd(q, top, _CMP_LT_OQ));
        // Lanes outside the rows are zeroed, so that their conversion stays in range; no entry is
        // read for them.
        const __m128i d32 = _mm256_cvttpd_epi32(_mm256_and_pd(q, inRows));
        const __m256d centre = _mm256_sub_pd(one, _mm256_mul_pd(_mm256_cvtepi32_pd(d32), inverse));
        const __m256i off = _mm256_add_epi64(_mm256_sub_epi64(_mm256_castpd_si256(base), _mm256_castpd_si256(centre)), shift);
        const __m256i inSlots = _mm256_cmpeq_epi64(_mm256_and_si256(off, outside), none);
        const __m256i found = _mm256_and_si256(inSlots, _mm256_castpd_si256(inRows));
        const __m256i index = _mm256_add_epi64(_mm256_slli_epi64(_mm256_cvtepi32_epi64(d32), 3), off);
        const __m256i entry = _mm256_mask_i64gather_epi64(none, table, _mm256_and_si256(index, found), found, 8);
        const __m256d isOne = _mm256_cmp_pd(base, one, _CMP_EQ_OQ);
        const __m256i empty = _mm256_cmpeq_epi64(entry, none);
        const __m256d missing = _mm256_andnot_pd(isOne, _mm256_castsi256_pd(empty));
        if (_mm256_movemask_pd(missing) != 0) {
            Scalar(values + i, 4);
            continue;
        }
        const __m256d weight = _mm256_castsi256_pd(_mm256_xor_si256(entry, _mm256_set1_epi64x(-1)));
        _mm256_storeu_pd(values + i, _mm256_blendv_pd(weight, one, isOne));
    }
    Scalar(values + i, n - i);
}

void PowerMemo::Powers(double* values, int n) {
    if (n <= 0) return;
    if (level == VectorLevel::Avx2 && rows > 0) Gathered(values, n);
    else Scalar(values, n);
}

void WeightBatch::Queue(double base, int slot) {
    bases[size_t(pending)] = base;
    slots[size_t(pending)] = slot;
    ++pending;
}

void WeightBatch::Flush(double* out) {
    if (pending == 0) return;
    PowersOfBases(bases.data(), pending, weighing.exponent, bases.data());
    for (int j = 0; j < pending; ++j) out[slots[size_t(j)]] = bases[size_t(j)];
    pending = 0;
}

namespace {

// The loops below are written for the vectoriser (this file is compiled with its dynamic cost
// model) and cloned for AVX2; they hold no sums of floating-point values, so every width gives
// the same bits.
__attribute__((target_clones("avx2", "default"))) int CountWhole(const float* a, const float* b, int n) {
    int count = 0;
    if (b) {
        for (int i = 0; i < n; ++i) count += IsWholeNumber(a[i]) & IsWholeNumber(b[i]);
    } else {
        for (int i = 0; i < n; ++i) count += IsWholeNumber(a[i]);
    }
    return count;
}

inline double Clamped(double base) { return base < 0.0 ? 0.0 : base; }
inline double Unit(double t) {
    t = t < 0.0 ? 0.0 : t;
    return t > 1.0 ? 1.0 : t;
}

// Bit 0 of what Bases returns: a base is not a number; bit 1: a grey value lies at or beyond
// an end of the window.
constexpr int kSomeNaN = 1, kSomeEdge = 2;

// 1 - |reference - a| (or 1 - |a - b|) for each grey value, normalised as WindowIntensity
// does, below 0 taken as 0: the bases IntensityWeight raises to the exponent. Returns the
// flags above.
__attribute__((target_clones("avx2", "default"))) int Bases(const float* a, const float* b, double reference,
                                                             double lo, double hi, int n, double* out) {
    int anyNaN = 0;
    if (hi == lo) {
        // A threshold: every grey value, even one that is not a number, normalises to 0 or 1.
        for (int i = 0; i < n; ++i) {
            const double ta = double(a[i]) > hi ? 1.0 : 0.0;
            const double base = 1.0 - std::fabs((b ? (double(b[i]) > hi ? 1.0 : 0.0) : reference) - ta);
            anyNaN |= base != base;
            out[i] = Clamped(base);
        }
        return (anyNaN ? kSomeNaN : 0) | kSomeEdge;
    }
    const double range = hi - lo;
    int anyEdge = 0;
    if (b) {
        for (int i = 0; i < n; ++i) {
            const double ta = (double(a[i]) - lo) / range, tb = (double(b[i]) - lo) / range;
            const double base = 1.0 - std::fabs(Unit(ta) - Unit(tb));
            anyNaN |= base != base;
            anyEdge |= (ta <= 0.0) | (ta >= 1.0) | (tb <= 0.0) | (tb >= 1.0);
            out[i] = Clamped(base);
        }
    } else {
        for (int i = 0; i < n; ++i) {
            const double t = (double(a[i]) - lo) / range;
            const double base = 1.0 - std::fabs(reference - Unit(t));
            anyNaN |= base != base;
            anyEdge |= (t <= 0.0) | (t >= 1.0);
            out[i] = Clamped(base);
        }
    }
    return (anyNaN ? kSomeNaN : 0) | (anyEdge ? kSomeEdge : 0);
}

}  // namespace

namespace {

inline bool AtEdge(double t) { return t == 0.0 || t == 1.0; }

// IntensityWeight of a reference against a window's two ends, each computed once when first
// asked for: every grey value at or beyond an end weighs exactly that, whichever path it takes.
class EdgeWeights {
public:
    EdgeWeights(double reference, double exponent) : reference(reference), exponent(exponent) {}
    double operator()(double t) {
        double& w = t == 0.0 ? bottom : top;
        if (w < 0.0) w = IntensityWeight(reference, t, exponent);
        return w;
    }

private:
    double reference, exponent;
    double bottom = -1.0, top = -1.0;
};

}  // namespace

void WeightBatch::Against(const WeightTable& table, double reference, const float* grey, int n, double* out) {
    const double k = weighing.exponent;
    EdgeWeights edge(reference, k);
    // Whole numbers that the table does not hold come in runs (a background of 0 in a float
    // file): the last one's weight is kept.
    int lastWhole = 0;
    double lastWeight = -1.0;
    for (int start = 0; start < n; start += kBatch) {
        const int end = std::min(n, start + kBatch);
        double* o = out + start;
        // A table is made only for whole numbers, so with one the run is not worth counting.
        if (table.empty() && CountWhole(grey + start, nullptr, end - start) == 0) {
            // A run of a float file: every base at once, then the power of the whole run.
            const int flags = Bases(grey + start, nullptr, reference, weighing.intensityMin,
                                    weighing.intensityMax, end - start, o);
            PowersOfBases(o, end - start, k, o);
            if (flags != 0) {
                for (int i = start; i < end; ++i) {
                    const double t = weighing.Normalize(grey[i]);
                    if (std::isnan(1.0 - std::fabs(reference - t))) o[i - start] = 0.0;
                    else if (AtEdge(t)) o[i - start] = edge(t);
                }
            }
            continue;
        }
        for (int i = start; i < end; ++i) {
            const float g = grey[i];
            int whole;
            if (WholeNumber(g, whole)) {
                if (table.Find(whole, o[i - start])) continue;
                if (lastWeight < 0.0 || whole != lastWhole) {
                    lastWhole = whole;
                    lastWeight = IntensityWeight(reference, weighing.Normalize(g), k);
                }
                o[i - start] = lastWeight;
                continue;
            }
            // As IntensityWeight has it, but the power is left to the batch.
            const double t = weighing.Normalize(g);
            const double base = 1.0 - std::fabs(reference - t);
            if (std::isnan(base)) o[i - start] = 0.0;
            else if (AtEdge(t)) o[i - start] = edge(t);
            else Queue(base < 0.0 ? 0.0 : base, i - start);
        }
        Flush(o);
    }
}

void WeightBatch::Between(const WeightTable& pairs, const float* a, const float* b, int n, double* out) {
    const double k = weighing.exponent;
    // Both ends of a face at the window's ends: the weight of 0 against 0 or 1.
    EdgeWeights edge(0.0, k);
    auto bothEdges = [&edge](double ta, double tb) { return edge(ta == tb ? 0.0 : 1.0); };
    // A face with one end at an end of the window and the other a whole number or at an end
    // too: IntensityWeight's own bits.
    auto exact = [&](float g, double ta, float h, double tb, double& w) {
        int whole;
        const bool edgeA = AtEdge(ta), edgeB = AtEdge(tb);
        if (!(edgeA || edgeB) || !(edgeA || WholeNumber(g, whole)) || !(edgeB || WholeNumber(h, whole))) return false;
        w = edgeA && edgeB ? bothEdges(ta, tb) : IntensityWeight(ta, tb, k);
        return true;
    };
    int lastA = 0, lastB = 0;
    double lastWeight = -1.0;
    for (int start = 0; start < n; start += kBatch) {
        const int end = std::min(n, start + kBatch);
        double* o = out + start;
        const int whole = pairs.empty() ? CountWhole(a + start, b + start, end - start) : -1;
        if (whole == end - start && memo.HasRows()) {
            // Whole numbers only (a 16-bit file): their bases are the plain pass's, and the few
            // distinct ones take std::pow once each.
            Bases(a + start, b + start, 0.0, weighing.intensityMin, weighing.intensityMax, end - start, o);
            memo.Powers(o, end - start);
            continue;
        }
        if (whole == 0) {
            const int flags = Bases(a + start, b + start, 0.0, weighing.intensityMin, weighing.intensityMax,
                                    end - start, o);
            PowersOfBases(o, end - start, k, o);
            if (flags != 0) {
                for (int i = start; i < end; ++i) {
                    const double ta = weighing.Normalize(a[i]), tb = weighing.Normalize(b[i]);
                    if (std::isnan(1.0 - std::fabs(ta - tb))) o[i - start] = 0.0;
                    else exact(a[i], ta, b[i], tb, o[i - start]);
                }
            }
            continue;
        }
        for (int i = start; i < end; ++i) {
            const float g = a[i], h = b[i];
            int wa, wb;
            if (WholeNumber(g, wa) && WholeNumber(h, wb)) {
                if (pairs.Find(wa, wb, o[i - start])) continue;
                if (lastWeight < 0.0 || wa != lastA || wb != lastB) {
                    lastA = wa;
                    lastB = wb;
                    lastWeight = IntensityWeight(weighing.Normalize(g), weighing.Normalize(h), k);
                }
                o[i - start] = lastWeight;
                continue;
            }
            const double ta = weighing.Normalize(g), tb = weighing.Normalize(h);
            const double base = 1.0 - std::fabs(ta - tb);
            if (std::isnan(base)) o[i - start] = 0.0;
            else if (!exact(g, ta, h, tb, o[i - start])) Queue(base < 0.0 ? 0.0 : base, i - start);
        }
        Flush(o);
    }
}
