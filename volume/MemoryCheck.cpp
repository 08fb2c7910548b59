/*
 * Compares a volume's memory need with the kernel's estimate; an estimate that cannot be read
 * becomes -1, which lets the volume through.
 */
#include "MemoryCheck.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>

int64_t parseMemAvailable(const std::string& meminfo) {
    std::istringstream in(meminfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 13, "MemAvailable:") != 0) continue;
        std::istringstream fields(line.substr(13));
        int64_t kib = -1;
        std::string unit;
        // The upper limit keeps the shift to bytes from overflowing.
        if (!(fields >> kib >> unit) || kib < 0 || unit != "kB" || kib > (INT64_MAX >> 10)) return -1;
        return kib << 10;
    }
    return -1;
}

int64_t availableMemoryBytes() {
    std::ifstream file("/proc/meminfo");
    if (!file) return -1;
    // Files under /proc report no size, so the text is read until it ends.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parseMemAvailable(text);
}

bool memoryFits(int64_t bytes, int64_t available, std::string* why, const char* what) {
    // The reserve is subtracted from `available`, since adding it to a huge `bytes` could
    // overflow. With 1024 MiB available, at most 768 MiB fit.
    if (available < 0 || bytes <= available - kMemoryReserve) return true;
    if (why) {
        // The toolkit may have set a locale with a decimal comma; the figures keep a point.
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text.setf(std::ios::fixed, std::ios::floatfield);
        text.precision(1);
        text << what << " needs " << double(bytes) / 1e9 << " GB of memory, but only " << double(available) / 1e9
             << " GB are available.";
        *why = text.str();
    }
    return false;
}

// Counts both copies: 512 × 512 × 512 voxels of 2 bytes held as floats take 6 bytes each,
// 805306368 in all.
bool memoryAllowsVolume(int64_t nx, int64_t ny, int64_t nz, int elementBytes, std::string* why, int storedBytes) {
    // The caller has checked the dimensions, so the product cannot overflow.
    const int64_t bytes = nx * ny * nz * (int64_t(storedBytes) + elementBytes);
    return memoryFits(bytes, availableMemoryBytes(), why);
}
