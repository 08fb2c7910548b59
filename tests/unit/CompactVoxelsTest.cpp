// An image kept in its file's width (8- and 16-bit integers) reads, through every kernel and
// every tool, exactly as the same image held as floats: bit for bit, not nearly.
#include "BrushKernel.h"
#include "Document.h"
#include "ElementData.h"
#include "FillKernel.h"
#include "PaintKernel.h"
#include "ReferenceVolume.h"
#include "SliceRenderKernel.h"
#include "SmoothKernel.h"
#include "Statistics.h"
#include "ToolActions.h"
#include "VoxelVolume.h"
#include "WindowLevel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using reference::ScratchDir;

struct Kind {
    VoxelStorage storage;
    const char* name;
    int lo, hi;          // the type's range
    int16_t datatype;    // NIfTI's code
};
const Kind kKinds[] = {
    {VoxelStorage::UInt8, "uint8", 0, 255, 2},
    {VoxelStorage::Int8, "int8", -128, 127, 256},
    {VoxelStorage::UInt16, "uint16", 0, 65535, 512},
    {VoxelStorage::Int16, "int16", -32768, 32767, 4},
};

// More than one 16³ block in every direction, odd sizes.
const Point3i kDims(37, 29, 21);

// Random whole values of the kind: mostly a CT-like band with its extremes among them, so that
// the weights' tables and the windows meet both.
VoxelVolume RandomFloats(const Kind& k, std::mt19937& rng) {
    VoxelVolume v(kDims, Point3d(0.8, 0.7, 1.3));
    const int bandLo = std::max(k.lo, -200), bandHi = std::min(k.hi, 250);
    std::uniform_int_distribution<int> band(bandLo, bandHi), any(k.lo, k.hi), pick(0, 19);
    // Smooth regions so that fills spread, noise on them, a few values from the whole range.
    for (int z = 0; z < kDims.z; ++z)
        for (int y = 0; y < kDims.y; ++y)
            for (int x = 0; x < kDims.x; ++x) {
                const int region = (x / 9 + y / 7 + z / 5) % 3;
                int value = bandLo + (bandHi - bandLo) * region / 2 + band(rng) % 9;
                if (pick(rng) == 0) value = any(rng);
                v.at(x, y, z) = float(std::clamp(value, k.lo, k.hi));
            }
    v.meta.setString(ORIGINAL_TYPE, "test");
    return v;
}

// The same values in the kind's storage, written independently of the volume's own converters.
VoxelVolume CompactCopy(const VoxelVolume& floats, const Kind& k) {
    VoxelVolume c;
    c.dims = floats.dims;
    c.spacing = floats.spacing;
    c.meta = floats.meta;
    c.makeCompact(k.storage);
    const size_t n = floats.voxels.size();
    for (size_t i = 0; i < n; ++i) {
        const int v = int(floats.voxels[i]);
        switch (k.storage) {
        case VoxelStorage::UInt8: c.stored[i] = uint8_t(v); break;
        case VoxelStorage::Int8: c.stored[i] = uint8_t(int8_t(v)); break;
        case VoxelStorage::UInt16: { const uint16_t u = uint16_t(v); std::memcpy(&c.stored[2 * i], &u, 2); break; }
        case VoxelStorage::Int16: { const int16_t s = int16_t(v); std::memcpy(&c.stored[2 * i], &s, 2); break; }
        case VoxelStorage::Float: break;
        }
    }
    return c;
}

VoxelVolume RandomSegmentation(std::mt19937& rng) {
    VoxelVolume s(kDims, Point3d(0.8, 0.7, 1.3));
    std::uniform_real_distribution<float> soft(0.0f, 1.0f);
    for (float& v : s.voxels) v = soft(rng) < 0.7f ? 0.0f : soft(rng);
    return s;
}

bool SameBits(const VoxelVolume& a, const VoxelVolume& b) {
    return a.voxels.size() == b.voxels.size() &&
           std::memcmp(a.voxels.data(), b.voxels.data(), a.voxels.size() * sizeof(float)) == 0;
}

Point3d RandomPosition(std::mt19937& rng) {
    std::uniform_real_distribution<double> x(0, kDims.x - 1), y(0, kDims.y - 1), z(0, kDims.z - 1);
    return {x(rng), y(rng), z(rng)};
}

}  // namespace

TEST(CompactVoxels, EveryKernelReadsTheImageAsItsFloats) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        std::mt19937 rng(unsigned(k.datatype));
        const VoxelVolume floats = RandomFloats(k, rng);
        const VoxelVolume compact = CompactCopy(floats, k);
        ASSERT_TRUE(compact.compact());
        EXPECT_EQ(compact.heldBytes() / compact.voxelsHeld(), size_t(storageBytes(k.storage)));
        ASSERT_TRUE(SameGrid(compact, floats));
        EXPECT_EQ(compact.asFloat().voxels, std::vector<float>(floats.voxels.begin(), floats.voxels.end()));
        for (int i = 0; i < 200; ++i) {
            const Point3d p = RandomPosition(rng);
            ASSERT_EQ(compact.sampleLinear(p.x, p.y, p.z), floats.sampleLinear(p.x, p.y, p.z));
        }

        // The ranges the tools and the display take.
        double lo[2], hi[2];
        IntensityRange(floats, lo[0], hi[0]);
        IntensityRange(compact, lo[1], hi[1]);
        EXPECT_EQ(lo[0], lo[1]);
        EXPECT_EQ(hi[0], hi[1]);
        const VoxelBox inner{3, 30, 2, 25, 4, 19};
        for (bool whole : {false, true}) {
            const GreyRange a = ScanRange(floats, inner, whole), b = ScanRange(compact, inner, whole);
            EXPECT_TRUE(a.any == b.any && a.lo == b.lo && a.hi == b.hi) << "whole " << whole;
        }
        double p1[2], p99[2];
        ASSERT_TRUE(PercentileRange(floats, 0.01, 0.99, p1[0], p99[0], 5000));
        ASSERT_TRUE(PercentileRange(compact, 0.01, 0.99, p1[1], p99[1], 5000));
        EXPECT_EQ(p1[0], p1[1]);
        EXPECT_EQ(p99[0], p99[1]);

        // Dabs, fills and smoothing passes in turn on two segmentations, one over each image;
        // windows narrower than the range too, so that values beyond its ends meet the weights.
        VoxelVolume segF = RandomSegmentation(rng), segC = segF;
        const double windows[][2] = {{lo[0], hi[0]}, {-100, 150}, {k.lo + 10.0, k.lo + 60.0}};
        for (int step = 0; step < 18; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const double* w = windows[step % 3];
            const Point3d p = RandomPosition(rng);
            const double radius = 2.0 + step % 5;
            const VoxelBox box = BrushBox(p, radius, kDims, floats.spacing, step % 2 == 0, 1 + step % 3);
            switch (step / 3 % 3) {
            case 0: {
                DabParams d;
                d.position = p;
                d.radiusSquared = radius * radius;
                d.inverseRadiusSquared = 1 / d.radiusSquared;
                d.intensityMin = w[0];
                d.intensityMax = w[1];
                d.reference = WindowIntensity(floats.at(int(p.x), int(p.y), int(p.z)), w[0], w[1]);
                d.paintValue = step % 2;
                PaintDab(floats, segF, box, d);
                PaintDab(compact, segC, box, d);
                PaintDabPlain(floats, segF, box, d);
                PaintDabPlain(compact, segC, box, d);
                break;
            }
            case 1: {
                FillParams f;
                f.position = p;
                f.radiusSquared = 4 * radius * radius;
                f.inverseRadiusSquared = 1 / f.radiusSquared;
                f.intensityMin = w[0];
                f.intensityMax = w[1];
                f.paintValue = step % 2;
                const VoxelBox a = BucketFill(floats, segF, f), b = BucketFill(compact, segC, f);
                EXPECT_TRUE(a.x0 == b.x0 && a.x1 == b.x1 && a.y0 == b.y0 && a.y1 == b.y1 && a.z0 == b.z0 && a.z1 == b.z1);
                break;
            }
            default: {
                SmoothParams s;
                s.position = p;
                s.radiusSquared = radius * radius;
                s.intensityMin = w[0];
                s.intensityMax = w[1];
                // Each pass reads the segmentation as it was before it, as the tool's reference
                // does within one pass's box.
                const VoxelBox all{0, kDims.x, 0, kDims.y, 0, kDims.z};
                const VoxelVolume beforeF = segF, beforeC = segC;
                SmoothPass(floats, segF, SmoothReference{all, beforeF.data()}, box, s);
                SmoothPass(compact, segC, SmoothReference{all, beforeC.data()}, box, s);
                const VoxelVolume againF = segF, againC = segC;
                SmoothPassPlain(floats, segF, SmoothReference{all, againF.data()}, box, s);
                SmoothPassPlain(compact, segC, SmoothReference{all, againC.data()}, box, s);
                break;
            }
            }
            ASSERT_TRUE(SameBits(segF, segC));
        }

        // Statistics of what was painted.
        const SegmentationStatistics a = SegmentationStatistics::Compute(floats, segF);
        const SegmentationStatistics b = SegmentationStatistics::Compute(compact, segC);
        EXPECT_TRUE(a.hasGrey && b.hasGrey);
        EXPECT_EQ(a.greyCount, b.greyCount);
        // Sums over threads, which the reduction adds up in the order they finish.
        EXPECT_DOUBLE_EQ(a.mean, b.mean);
        EXPECT_DOUBLE_EQ(a.standardDeviation, b.standardDeviation);
        EXPECT_EQ(a.minimum, b.minimum);
        EXPECT_EQ(a.maximum, b.maximum);

        // The three views' pixels, nearest and trilinear, magnified and not.
        for (ViewKind view : {ViewKind::Axial, ViewKind::Sagittal, ViewKind::Coronal}) {
            for (bool linear : {false, true}) {
                const int width = 97, height = 83;
                const ViewAxes axes = IdentityViewAxes(view);
                const SliceGeometry g = MakeSliceGeometry(axes, kDims, 7 + int(view), width, height);
                GreyMapping m;
                m.intensityMin = -100;
                m.intensityMax = 200;
                m.contrast = 0.2;
                m.linear = linear;
                std::vector<unsigned char> greyF(3 * width * height), maskF(greyF.size()), greyC(greyF.size()),
                    maskC(greyF.size());
                RenderSliceRegion(floats, segF, g, m, PixelRect{0, width, 0, height}, greyF.data(), maskF.data());
                RenderSliceRegion(compact, segC, g, m, PixelRect{0, width, 0, height}, greyC.data(), maskC.data());
                EXPECT_EQ(greyF, greyC) << "view " << int(view) << " linear " << linear;
                EXPECT_EQ(maskF, maskC);
            }
        }
    }
}

namespace {

// A NIfTI-1 file of one voxel type, little- or big-endian, with a scaling, values given as ints.
std::string NiftiFile(int16_t datatype, int bytesPerVoxel, const Point3i& d, const std::vector<int>& values,
                      bool big) {
    std::string out(352, '\0');
    auto put = [&](size_t at, auto value) {
        unsigned char b[sizeof(value)];
        std::memcpy(b, &value, sizeof(value));
        if (big) std::reverse(b, b + sizeof(value));
        std::memcpy(&out[at], b, sizeof(value));
    };
    put(0, int32_t(348));
    const int16_t dim[8] = {3, int16_t(d.x), int16_t(d.y), int16_t(d.z), 1, 1, 1, 1};
    for (int i = 0; i < 8; ++i) put(40 + 2 * i, dim[i]);
    put(70, datatype);
    put(72, int16_t(8 * bytesPerVoxel));
    const float pixdim[8] = {1, 0.8f, 0.7f, 1.3f, 1, 1, 1, 1};
    for (int i = 0; i < 8; ++i) put(76 + 4 * i, pixdim[i]);
    put(108, 352.0f);
    put(112, 2.0f);    // scl_slope
    put(116, -5.0f);   // scl_inter
    std::memcpy(&out[344], "n+1\0", 4);
    for (int v : values) {
        if (bytesPerVoxel == 1) {
            out.push_back(char(uint8_t(v)));
        } else if (bytesPerVoxel == 2) {
            const size_t at = out.size();
            out.resize(at + 2);
            put(at, uint16_t(v));
        } else {
            const size_t at = out.size();
            out.resize(at + 4);
            put(at, float(v));
        }
    }
    return out;
}

}  // namespace

// The readers keep the width only when asked, for the 8- and 16-bit types, in either byte
// order, and a document's image is read so; everything the tools do on it equals what they do
// on the same values stored as floats.
TEST(CompactVoxels, ADocumentsImageKeepsItsFilesWidthAndItsToolsActAsOnFloats) {
    ScratchDir dir("carvell-compact");
    for (const Kind& k : kKinds) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (big ? " big-endian" : ""));
            std::mt19937 rng(unsigned(k.datatype) + big);
            const VoxelVolume floats = RandomFloats(k, rng);
            std::vector<int> values(floats.voxels.begin(), floats.voxels.end());
            const int width = storageBytes(k.storage);
            const std::string typed = dir.write("typed.nii", NiftiFile(k.datatype, width, kDims, values, big));
            const std::string asFloats = dir.write("floats.nii", NiftiFile(16, 4, kDims, values, big));

            VoxelVolume plain, kept;
            kept.keepFileWidth = true;
            ASSERT_TRUE(plain.load(typed));
            ASSERT_TRUE(kept.load(typed));
            EXPECT_FALSE(plain.compact());
            ASSERT_TRUE(kept.compact());
            EXPECT_EQ(kept.storage, k.storage);
            EXPECT_EQ(kept.asFloat().voxels, plain.voxels);
            EXPECT_EQ(kept.meta.getString(ORIGINAL_TYPE, ""), plain.meta.getString(ORIGINAL_TYPE, ""));
            EXPECT_EQ(kept.meta.getDouble(RESCALE_SLOPE, 0), 2.0);
            // A cut file is refused as before, with the same reason.
            const std::string whole = NiftiFile(k.datatype, width, kDims, values, big);
            const std::string cut = dir.write("cut.nii", whole.substr(0, whole.size() - 3));
            VoxelVolume cutPlain, cutKept;
            cutKept.keepFileWidth = true;
            std::string whyPlain, whyKept;
            EXPECT_FALSE(cutPlain.load(cut, &whyPlain));
            EXPECT_FALSE(cutKept.load(cut, &whyKept));
            EXPECT_EQ(whyKept, whyPlain);

            Document typedDoc, floatDoc;
            std::string why;
            ASSERT_TRUE(typedDoc.LoadVolume(typed, &why)) << why;
            ASSERT_TRUE(floatDoc.LoadVolume(asFloats, &why)) << why;
            EXPECT_TRUE(typedDoc.Volume().compact());
            EXPECT_FALSE(floatDoc.Volume().compact());
            EXPECT_EQ(typedDoc.IntensityMin(), floatDoc.IntensityMin());
            EXPECT_EQ(typedDoc.IntensityMax(), floatDoc.IntensityMax());
            // The tools as a user drives them: a paint stroke, a clone stroke, a fill and a
            // smoothing pass, in 2-D and in 3-D, then an undo.
            for (Document* d : {&typedDoc, &floatDoc}) {
                SmoothAction smooth;
                smooth.Begin(*d);
                for (bool threeD : {false, true}) {
                    d->SetPaintMode3D(threeD);
                    BrushStroke paint(6, BrushStroke::Reference::UnderPointer), clone(5, BrushStroke::Reference::Picked);
                    paint.Press(*d, {10.2, 12.5, 9.0}, 1, Buttons{true, false});
                    paint.Drag(*d, {18.7, 14.1, 9.0}, 1);
                    paint.Release(*d, {22.0, 15.0, 9.0}, 1);
                    clone.PickReference(*d, {27.0, 20.0, 14.0});
                    clone.Press(*d, {26.0, 8.0, 11.0}, 2, Buttons{true, false});
                    clone.Release(*d, {26.0, 8.0, 15.0}, 2);
                    FillAction fill;
                    fill.Press(Buttons{true, false});
                    fill.Release(*d, {5.0, 24.0, 17.0});
                    smooth.SmoothAt(*d, {16.0, 13.0, 9.0}, 3);
                }
                smooth.End();
                d->Undo();
            }
            ASSERT_TRUE(SameBits(typedDoc.Segmentation(), floatDoc.Segmentation()));
            EXPECT_GT(SegmentationStatistics::Compute(typedDoc.Volume(), typedDoc.Segmentation()).voxels, 0);
        }
    }
}
