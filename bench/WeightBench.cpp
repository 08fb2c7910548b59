// The power function of the weights on 4096 bases in 0 .. 1: one std::pow per base (what the
// plain kernels call) against the vectorised one at each width this processor runs.
#include "WeightKernel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<double> Bases() {
    std::vector<double> bases(4096);
    std::mt19937 random(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (double& b : bases) b = unit(random);
    return bases;
}

// Exponent 4 is the tools' start value (sensitivity 0.5), 256 their highest.
void PowPerBase(benchmark::State& state) {
    const std::vector<double> bases = Bases();
    std::vector<double> out(bases.size());
    const double k = double(state.range(0));
    for (auto _ : state) {
        for (size_t i = 0; i < bases.size(); ++i) out[i] = std::pow(bases[i], k);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * (long long)bases.size());
}
BENCHMARK(PowPerBase)->Arg(4)->Arg(256);

void VectorPowers(benchmark::State& state) {
    const VectorLevel level = VectorLevel(state.range(0));
    if (!Supported(level)) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    const std::vector<double> bases = Bases();
    std::vector<double> out(bases.size());
    const double k = double(state.range(1));
    for (auto _ : state) {
        PowersOfBases(level, bases.data(), int(bases.size()), k, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * (long long)bases.size());
    state.SetLabel(level == VectorLevel::Avx512 ? "AVX-512" : level == VectorLevel::Avx2 ? "AVX2" : "baseline");
}
BENCHMARK(VectorPowers)->ArgsProduct({{int(VectorLevel::Baseline), int(VectorLevel::Avx2), int(VectorLevel::Avx512)}, {4, 256}});

}  // namespace
