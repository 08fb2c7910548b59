// A DICOM SEG read onto a small series: a SEG names the series it was made over, so every input
// is read against the same source, a series of three slices of 5 x 3 pixels (a frame whose bits
// do not fill whole bytes) written by the seeds script. The seeds are SEGs made over it by the
// program's own writer, BINARY and FRACTIONAL, for the fuzzer to take apart.
#include "DicomSeg.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

std::vector<std::string> sources;
const Point3i kDims(3, 5, 3);

void writeSeeds(const std::string& folder) {
    std::filesystem::create_directories(folder);
    VoxelVolume values(kDims, Point3d(0.5, 0.5, 2));
    for (int z = 0; z < kDims.z; ++z)
        for (int y = 0; y < kDims.y; ++y)
            for (int x = 0; x < kDims.x; ++x) values.at(x, y, z) = float((x + 2 * y + 3 * z) % 5) / 4.0f;
    SegSegment segment;
    segment.name = "Label 1";
    segment.values = &values;
    writeDicomSeg(sources, {segment}, SegKind::Binary, folder + "/binary.dcm");
    writeDicomSeg(sources, {segment, segment}, SegKind::Fractional, folder + "/fractional.dcm");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* folder = std::getenv("CARVELL_SEG_SOURCE");
    const std::string source = folder ? folder : "build-fuzz/seg-source";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(source, error)) sources.push_back(entry.path().string());
    std::sort(sources.begin(), sources.end());  // slice0, slice1, slice2: the slice order
    if (const char* seeds = std::getenv("CARVELL_SEG_SEEDS"); seeds && !sources.empty()) writeSeeds(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (sources.empty()) return 0;
    const std::string path = writeFuzzFile("input.dcm", data, size);
    SegRead read;
    std::string why;
    if (isDicomSegFile(path) && readDicomSeg(path, sources, kDims, read, &why)) {
        // Whatever a file says, the labels lie on the series' grid, within 0..1 and summing to 1 at most.
        const LabelLayers& l = read.labels;
        if (l.nx != kDims.x || l.ny != kDims.y || l.nz != kDims.z || l.table.size() != l.layers.size()) std::abort();
        std::vector<float> sum(size_t(kDims.x) * kDims.y * kDims.z, 0.0f);
        for (size_t row = 0; row < l.table.size(); ++row) {
            const std::vector<float> values = denseLayer(l, row);
            for (size_t i = 0; i < values.size(); ++i) {
                if (!(values[i] >= 0.0f && values[i] <= 1.0f)) std::abort();
                sum[i] += values[i];
            }
        }
        for (float v : sum)
            if (!(v <= 1.0f + 1e-5f)) std::abort();
    }
    return 0;
}
