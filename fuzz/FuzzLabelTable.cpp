#include "FuzzSupport.h"
#include "LabelTableFile.h"

#include <string>

// Any text as a label table: parsed, and when it parses, written as ITK-SNAP's and parsed again,
// which must give the same values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LabelTable table;
    if (!parseLabelTable(std::string(reinterpret_cast<const char*>(data), size), table)) return 0;
    LabelTable again;
    if (!parseLabelTable(formatItkSnapTable(table), again) || again.size() != table.size()) __builtin_trap();
    for (size_t i = 0; i < table.size(); ++i)
        if (again[i].value != table[i].value || again[i].colour != table[i].colour) __builtin_trap();
    return 0;
}
