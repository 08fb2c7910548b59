#include "Autosave.h"
#include "AutosaveJournal.h"
#include "FuzzSupport.h"

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What a replay that succeeds must give: a layer per row, blocks inside the grid in block order,
// each of a whole block's values.
void CheckLabels(const LabelLayers& l, const Point3i& dims) {
    const std::int64_t E = SparseLayer::kBlock;
    const std::int64_t count = ((dims.x + E - 1) / E) * ((dims.y + E - 1) / E) * ((dims.z + E - 1) / E);
    if (l.nx != dims.x || l.ny != dims.y || l.nz != dims.z || l.layers.size() != l.table.size() || l.table.empty())
        __builtin_trap();
    for (const SparseLayer& layer : l.layers) {
        std::int64_t previous = -1;
        for (const auto& [b, values] : layer.blocks) {
            if (b <= previous || b >= count || values.size() != size_t(SparseLayer::kBlockVoxels)) __builtin_trap();
            previous = b;
        }
    }
}

}  // namespace

// The first three bytes choose a grid of up to 40³ voxels; the rest is the journal after the
// header. It is replayed directly, and then as the autosave of a volume with a header that
// names it, through Find and ReadLabels as the recovery reads it; both must agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const Point3i dims(1 + data[0] % 40, 1 + data[1] % 40, 1 + data[2] % 40);
    LabelLayers direct;
    bool directOk = false;
    {
        const std::string path = writeFuzzFile("journal", data, size);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        std::int64_t savedAt = 0;
        directOk = readJournal(fd, 3, dims, &direct, savedAt, nullptr);
        ::close(fd);
        if (directOk) CheckLabels(direct, dims);
    }

    static const std::string volume = writeFuzzFile("volume", reinterpret_cast<const uint8_t*>("voxels"), 6);
    VolumeIdentity id;
    if (!VolumeIdentity::Of(volume, dims, id)) return 0;
    AutosaveStore store(fuzzFolder() + "/store");
    ::mkdir(store.Folder().c_str(), 0700);
    std::vector<unsigned char> file = autosaveHeader(id, kJournalVersion, 1);
    file.insert(file.end(), data + 3, data + size);
    const std::string name = store.FileFor(id);
    if (std::FILE* f = std::fopen(name.c_str(), "wb")) {
        if (!file.empty()) std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    const std::optional<AutosaveInfo> found = store.Find(id);
    if (bool(found) != directOk) __builtin_trap();
    if (found) {
        LabelLayers labels;
        std::string why;
        if (store.ReadLabels(*found, labels, &why)) {
            CheckLabels(labels, dims);
            if (labels.layers.size() != direct.layers.size()) __builtin_trap();
        }
    }
    ::unlink(name.c_str());
    return 0;
}
