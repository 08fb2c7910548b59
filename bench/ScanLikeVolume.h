#pragma once
// The grey volume the brush benchmarks share: 128^3 voxels of 0.5 with smooth structures and
// noise, like a scan, in each kind of grey values the readers hand over.

#include "VoxelVolume.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace bench {

// Float: real-valued grey values, all distinct; ScaledFloat: a 16-bit scan stored as floats
// through a scale factor, as many NIfTI float files are.
enum GreyKind { Bits8, Bits16, Float, ScaledFloat };

inline const char* GreyLabel(long kind) {
    switch (kind) {
    case Bits8: return "8-bit";
    case Bits16: return "16-bit";
    case Float: return "float";
    default: return "scaled float";
    }
}

inline VoxelVolume ScanLikeVolume(GreyKind kind) {
    VoxelVolume v(Point3i(128, 128, 128), Point3d(0.5, 0.5, 0.5));
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.f, 1.f);
    for (int z = 0; z < 128; ++z)
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                const double t = std::sin(x * 0.07) * std::cos(y * 0.05) + std::sin(z * 0.09);
                float& g = v.at(x, y, z);
                switch (kind) {
                case Bits8: g = float(std::clamp(int(128 + 50 * t + 8 * noise(random)), 0, 255)); break;
                case Bits16: g = float(std::clamp(int(400 + 700 * t + 30 * noise(random)), -1024, 3071)); break;
                case Float: g = float(0.37 * (400 + 700 * t + 30 * noise(random))); break;
                case ScaledFloat: g = 0.37f * float(int(400 + 700 * t + 30 * noise(random))); break;
                }
            }
    v.meta.setString(ORIGINAL_TYPE, kind == Bits8 ? "UINT8" : kind == Bits16 ? "INT16" : "FLOAT");
    return v;
}

// The same image as the program holds it once read from a file of its kind: 8- and 16-bit
// values kept in that width (VoxelStorage), floats as they are.
inline VoxelVolume AsTheProgramHoldsIt(const VoxelVolume& v, GreyKind kind) {
    if (kind != Bits8 && kind != Bits16) return v;
    VoxelVolume kept;
    kept.dims = v.dims;
    kept.spacing = v.spacing;
    kept.meta = v.meta;
    kept.makeCompact(kind == Bits8 ? VoxelStorage::UInt8 : VoxelStorage::Int16);
    for (size_t i = 0; i < v.voxels.size(); ++i) {
        if (kind == Bits8) {
            kept.stored[i] = static_cast<unsigned char>(v.voxels[i]);
        } else {
            const int16_t s = int16_t(v.voxels[i]);
            std::memcpy(&kept.stored[2 * i], &s, 2);
        }
    }
    return kept;
}

}  // namespace bench
