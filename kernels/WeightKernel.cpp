#include "WeightKernel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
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
    if (std::isfinite(lo) && std::isfinite(hi) && std::floor(lo) == lo && lo >= -kWholeLimit && hi <= kWholeLimit &&
        hi - lo < kWidest) {
        const WholeSpan range{(long long)lo, (long long)std::floor(hi) - (long long)lo + 1};
        if (TablePays(kind, range.count, weighings)) return range;
    }
    const std::string type = volume.meta.getString(ORIGINAL_TYPE, "");
    if (type == "FLOAT" || type == "DOUBLE" || !TablePays(kind, 1, weighings)) return {};
    const GreyRange found = ScanRange(volume, reach, true);
    if (!found.any || found.hi - found.lo >= kWidest) return {};
    const WholeSpan span{(long long)found.lo, (long long)found.hi - (long long)found.lo + 1};
    return TablePays(kind, span.count, weighings) ? span : WholeSpan();
}

WeightTable WeightTable::Against(double reference, WholeSpan span, const Weighing& weighing) {
    WeightTable table;
    if (span.count <= 0 || span.count > kMaxTableEntries) return table;
    table.span = span;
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

// Whether WholeNumber holds, without branches or conversions, so that a run is counted in
// vector steps: below 2^23 adding and taking away 2^23 rounds a float to a whole number, above
// it every float is one; NaN fails every comparison.
inline bool Whole(float v) {
    const float m = std::fabs(v);
    const float rounded = (m + 8388608.0f) - 8388608.0f;
    return (m <= kWholeLimit) & ((m >= 8388608.0f) | (rounded == m));
}

// The loops below are written for the vectoriser (this file is compiled with its dynamic cost
// model) and cloned for AVX2; they hold no sums of floating-point values, so every width gives
// the same bits.
__attribute__((target_clones("avx2", "default"))) int CountWhole(const float* a, const float* b, int n) {
    int count = 0;
    if (b) {
        for (int i = 0; i < n; ++i) count += Whole(a[i]) & Whole(b[i]);
    } else {
        for (int i = 0; i < n; ++i) count += Whole(a[i]);
    }
    return count;
}

inline double Clamped(double base) { return base < 0.0 ? 0.0 : base; }

// 1 - |reference - a| (or 1 - |a - b|) for each grey value, normalised as NormalizeIntensity
// does, below 0 taken as 0: the bases IntensityWeight raises to the exponent. Returns 1 when
// one of them is not a number.
__attribute__((target_clones("avx2", "default"))) int Bases(const float* a, const float* b, double reference,
                                                             double lo, double hi, int n, double* out) {
    int anyNaN = 0;
    if (hi == lo) {
        // Every grey value, even one that is not a number, normalises to 0.
        const double base = Clamped(1.0 - std::fabs((b ? 0.0 : reference) - 0.0));
        for (int i = 0; i < n; ++i) out[i] = base;
        return std::isnan(base) ? 1 : 0;
    }
    const double range = hi - lo;
    if (b) {
        for (int i = 0; i < n; ++i) {
            const double base = 1.0 - std::fabs((double(a[i]) - lo) / range - (double(b[i]) - lo) / range);
            anyNaN |= base != base;
            out[i] = Clamped(base);
        }
    } else {
        for (int i = 0; i < n; ++i) {
            const double base = 1.0 - std::fabs(reference - (double(a[i]) - lo) / range);
            anyNaN |= base != base;
            out[i] = Clamped(base);
        }
    }
    return anyNaN;
}

}  // namespace

void WeightBatch::Against(const WeightTable& table, double reference, const float* grey, int n, double* out) {
    const double k = weighing.exponent;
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
            const bool anyNaN = Bases(grey + start, nullptr, reference, weighing.intensityMin,
                                      weighing.intensityMax, end - start, o);
            PowersOfBases(o, end - start, k, o);
            if (anyNaN) {
                for (int i = start; i < end; ++i) {
                    if (std::isnan(1.0 - std::fabs(reference - weighing.Normalize(grey[i])))) o[i - start] = 0.0;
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
            const double base = 1.0 - std::fabs(reference - weighing.Normalize(g));
            if (std::isnan(base)) o[i - start] = 0.0;
            else Queue(base < 0.0 ? 0.0 : base, i - start);
        }
        Flush(o);
    }
}

void WeightBatch::Between(const WeightTable& pairs, const float* a, const float* b, int n, double* out) {
    const double k = weighing.exponent;
    int lastA = 0, lastB = 0;
    double lastWeight = -1.0;
    for (int start = 0; start < n; start += kBatch) {
        const int end = std::min(n, start + kBatch);
        double* o = out + start;
        if (pairs.empty() && CountWhole(a + start, b + start, end - start) == 0) {
            const bool anyNaN = Bases(a + start, b + start, 0.0, weighing.intensityMin, weighing.intensityMax,
                                      end - start, o);
            PowersOfBases(o, end - start, k, o);
            if (anyNaN) {
                for (int i = start; i < end; ++i) {
                    if (std::isnan(1.0 - std::fabs(weighing.Normalize(a[i]) - weighing.Normalize(b[i])))) o[i - start] = 0.0;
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
            const double base = 1.0 - std::fabs(weighing.Normalize(g) - weighing.Normalize(h));
            if (std::isnan(base)) o[i - start] = 0.0;
            else Queue(base < 0.0 ? 0.0 : base, i - start);
        }
        Flush(o);
    }
}
