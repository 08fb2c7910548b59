#pragma once
// Helpers for the readers' tests: a scratch folder per test, and what an independent reader
// (nibabel, pydicom, through tests/tools/volume_reference.py) makes of the same real file.

#include "VoxelVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace reference {

namespace fs = std::filesystem;

// A fresh folder named after the running test, removed by the destructor.
struct ScratchDir {
    fs::path path;
    explicit ScratchDir(const char* prefix) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = fs::temp_directory_path() /
               (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string file = (path / name).string();
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

enum class ToolResult { Ok, Missing, Failed };

// Runs the reference script; Missing when the interpreter or its modules are not installed,
// so that a machine without them skips the comparison instead of failing it.
inline ToolResult runTool(const std::string& kind, const std::string& outdir, const std::vector<std::string>& files) {
    const char* python = "/usr/bin/python3";
    if (::access(python, X_OK) != 0) return ToolResult::Missing;
    auto quoted = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string command = std::string(python) + " " + quoted(CARVELL_SOURCE_DIR "/tests/tools/volume_reference.py") +
                          " " + kind + " " + quoted(outdir);
    for (const auto& f : files) command += " " + quoted(f);
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return ToolResult::Failed;
    if (WEXITSTATUS(status) == 2) return ToolResult::Missing;
    return WEXITSTATUS(status) == 0 ? ToolResult::Ok : ToolResult::Failed;
}

struct Volume {
    bool readable = false;
    std::string reason;
    Point3i dims;
    double spacing[3] = {0, 0, 0};  // nan where the file states none
    std::vector<float> voxels;
    // NIfTI only: where nibabel places the volume (LPS), when the header has a transform code,
    // and the header's transform fields in the order the script writes them.
    bool placed = false;
    double origin[3] = {0, 0, 0};
    double axes[3][3] = {};
    std::vector<double> fields;
};

// What the script wrote for the file called `name` (its base name without .gz).
inline Volume load(const std::string& outdir, const std::string& name) {
    Volume v;
    std::ifstream text(outdir + "/" + name + ".txt");
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream in(line);
        in.imbue(std::locale::classic());
        std::string word;
        in >> word;
        if (word == "unreadable") {
            std::getline(in, v.reason);
            return v;
        }
        if (word == "dims") in >> v.dims.x >> v.dims.y >> v.dims.z;
        auto number = [&in] {
            std::string text;
            in >> text;
            return text == "nan" ? std::nan("") : std::stod(text);
        };
        if (word == "spacing")
            for (double& s : v.spacing) s = number();
        if (word == "origin") {
            v.placed = true;
            for (double& o : v.origin) o = number();
        }
        if (word == "axes")
            for (auto& axis : v.axes)
                for (double& c : axis) c = number();
        if (word == "fields")
            while (in >> std::ws && !in.eof()) v.fields.push_back(number());
    }
    std::ifstream raw(outdir + "/" + name + ".f32", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(raw)), {});
    v.voxels.resize(bytes.size() / 4);
    for (size_t i = 0; i < v.voxels.size(); ++i) {
        unsigned char b[4];
        std::memcpy(b, bytes.data() + 4 * i, 4);
        const uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        std::memcpy(&v.voxels[i], &bits, 4);
    }
    const size_t count = size_t(std::max(v.dims.x, 0)) * size_t(std::max(v.dims.y, 0)) * size_t(std::max(v.dims.z, 0));
    v.readable = count > 0 && v.voxels.size() == count;
    if (!v.readable) v.reason = "no reference written";
    return v;
}

// Compares every voxel; NaN matches NaN. Reports the first difference and the number of them.
// Either side a plain vector or a volume's VoxelBuffer.
template <typename Actual, typename Expected>
::testing::AssertionResult sameVoxels(const Actual& actual, const Expected& expected) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "voxel counts differ: " << actual.size() << " vs " << expected.size();
    size_t differences = 0, first = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        const bool same = actual[i] == expected[i] || (std::isnan(actual[i]) && std::isnan(expected[i]));
        if (!same && differences++ == 0) first = i;
    }
    if (differences == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differences << " voxels differ, the first at index " << first << ": "
                                         << actual[first] << " vs " << expected[first];
}

}  // namespace reference
