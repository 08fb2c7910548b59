// Series assembly: one input is a folder of files, cut at each "\0FILE\0" marker (at most eight
// files), scanned, grouped, ordered and read as every series found.
#include "DicomSeries.h"
#include "FuzzSupport.h"
#include "VoxelVolume.h"

#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string marker("\0FILE\0", 6);
    const std::string folder = fuzzFolder() + "/series";
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder, ignored);
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int i = 0; i < 8 && start <= input.size(); ++i) {
        size_t end = input.find(marker, start);
        if (end == std::string::npos || i == 7) end = input.size();
        const std::string piece = input.substr(start, end - start);
        writeFuzzFile("series/f" + std::to_string(i), reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
        start = end + marker.size();
    }
    for (const DicomSeriesInfo& series : findDicomSeries(folder)) {
        VoxelVolume volume;
        std::string why, note;
        volume.readDicomSeries(series, &why, &note);
    }
    DicomSeriesInfo own;
    findSeriesOfFile(folder + "/f0", own);
    return 0;
}
