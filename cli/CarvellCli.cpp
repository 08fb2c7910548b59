// carvell-cli: the volume library from the command line, for scripts and for checking what the
// program makes of a file without opening a window.
//
//   carvell-cli info PATH [--series N] [--raw OUT]
//   carvell-cli series FOLDER
//
// Each subcommand is one row of the table in main(): a name, a usage line and a function
// taking the arguments after the name and returning the exit status.
#include "DicomSeries.h"
#include "VoxelVolume.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Shortest text that reads back as the same value, whatever the process locale.
template <typename T>
std::string number(T value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

int failed(const std::string& reason) {
    std::fprintf(stderr, "Could not load volume.\n%s\n", reason.c_str());
    return 1;
}

int usageError(const std::string& message, const char* usage) {
    std::fprintf(stderr, "%s\nusage: carvell-cli %s\n", message.c_str(), usage);
    return 1;
}

// Options after the positional arguments: "--name value" pairs, the names given in `known`.
struct Options {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> named;
    std::string error;
    const std::string* find(const std::string& name) const {
        for (const auto& [key, value] : named)
            if (key == name) return &value;
        return nullptr;
    }
};

Options parseOptions(const std::vector<std::string>& args, const std::vector<std::string>& known) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) != 0) {
            o.positional.push_back(args[i]);
            continue;
        }
        bool isKnown = false;
        for (const auto& k : known) isKnown = isKnown || k == args[i];
        if (!isKnown || i + 1 >= args.size()) {
            o.error = isKnown ? args[i] + " needs a value." : "Unknown option " + args[i] + ".";
            return o;
        }
        o.named.emplace_back(args[i], args[i + 1]);
        ++i;
    }
    return o;
}

bool parseIndex(const std::string& text, int& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Writes the voxels as little-endian float32, x fastest, through a temporary file beside the
// target, so that a failed write leaves no half file under the asked name.
bool writeRaw(const VoxelVolume& volume, const std::string& path) {
    const std::string temporary = path + ".part";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return false;
    std::vector<unsigned char> block;
    const size_t step = size_t(1) << 20;
    bool ok = true;
    for (size_t start = 0; ok && start < volume.voxels.size(); start += step) {
        const size_t n = std::min(step, volume.voxels.size() - start);
        block.resize(4 * n);
        for (size_t i = 0; i < n; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &volume.voxels[start + i], 4);
            for (int b = 0; b < 4; ++b) block[4 * i + b] = (unsigned char)(bits >> (8 * b));
        }
        ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
    }
    ok = std::fclose(f) == 0 && ok;
    std::error_code error;
    if (ok) fs::rename(temporary, path, error);
    if (!ok || error) {
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

const char* const kInfoUsage = "info PATH [--series N] [--raw OUT]";
const char* const kSeriesUsage = "series FOLDER";

int infoCommand(const std::vector<std::string>& args) {
    const Options o = parseOptions(args, {"--series", "--raw"});
    if (!o.error.empty()) return usageError(o.error, kInfoUsage);
    if (o.positional.size() != 1) return usageError("info takes one path.", kInfoUsage);
    const std::string& path = o.positional.front();

    VoxelVolume volume;
    std::string why;
    std::error_code error;
    if (fs::is_directory(path, error)) {
        std::vector<DicomSeriesInfo> series = findDicomSeries(path, &why);
        if (series.empty()) return failed(why);
        int index = 1;  // the largest series comes first
        if (const std::string* chosen = o.find("--series")) {
            if (!parseIndex(*chosen, index) || index < 1 || index > int(series.size()))
                return usageError("--series takes a number from 1 to " + std::to_string(series.size()) +
                                      " (see carvell-cli series).",
                                  kInfoUsage);
        }
        std::string note;
        if (!volume.readDicomSeries(series[size_t(index - 1)], &why, &note)) return failed(why);
        if (!note.empty()) std::fprintf(stderr, "Note: %s\n", note.c_str());
    } else {
        if (o.find("--series")) return usageError("--series applies to a folder.", kInfoUsage);
        if (!volume.load(path, &why)) return failed(why.empty() ? "The file could not be read." : why);
    }

    const Point3i d = volume.getDims();
    const Point3d s = volume.getSpacing();
    std::string text = "dims " + std::to_string(d.x) + " " + std::to_string(d.y) + " " + std::to_string(d.z) + "\n";
    text += "spacing " + number(s.x) + " " + number(s.y) + " " + number(s.z) + "\n";
    text += "origin";
    for (const char* key : ORIGIN_KEYS) text += " " + number(volume.meta.getDouble(key, 0.0));
    text += "\ndirection";
    for (int axis = 0; axis < 3; ++axis)
        for (int c = 0; c < 3; ++c) text += " " + number(volume.meta.getDouble(DIRECTION_KEYS[axis][c], axis == c ? 1.0 : 0.0));
    text += "\ntype " + volume.meta.getString(ORIGINAL_TYPE, "") + "\n";
    float low = std::numeric_limits<float>::infinity(), high = -low;
    for (float v : volume.voxels)
        if (!std::isnan(v)) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    if (low > high) low = high = std::nanf("");
    text += "range " + number(low) + " " + number(high) + "\n";
    std::fputs(text.c_str(), stdout);

    if (const std::string* raw = o.find("--raw")) {
        if (!writeRaw(volume, *raw)) {
            std::fprintf(stderr, "Could not write %s.\n", raw->c_str());
            return 1;
        }
    }
    return 0;
}

int seriesCommand(const std::vector<std::string>& args) {
    const Options o = parseOptions(args, {});
    if (!o.error.empty()) return usageError(o.error, kSeriesUsage);
    if (o.positional.size() != 1) return usageError("series takes one folder.", kSeriesUsage);
    std::string why;
    const std::vector<DicomSeriesInfo> series = findDicomSeries(o.positional.front(), &why);
    if (series.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    // Tab-separated, so that descriptions with blanks stay one field.
    for (size_t i = 0; i < series.size(); ++i) {
        const DicomSeriesInfo& s = series[i];
        std::printf("%zu\t%s\t%s\t%s\t%dx%dx%d\t%d\n", i + 1, s.uid.c_str(), s.description.c_str(), s.modality.c_str(),
                    s.columns, s.rows, s.slices, s.fileCount);
    }
    return 0;
}

struct Command {
    const char* name;
    const char* usage;
    int (*run)(const std::vector<std::string>& args);
};

}  // namespace

int main(int argc, char** argv) {
    static const Command commands[] = {
        {"info", kInfoUsage, infoCommand},
        {"series", kSeriesUsage, seriesCommand},
    };
    if (argc >= 2) {
        for (const Command& c : commands)
            if (std::strcmp(argv[1], c.name) == 0) return c.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "usage:\n");
    for (const Command& c : commands) std::fprintf(stderr, "  carvell-cli %s\n", c.usage);
    return 1;
}
