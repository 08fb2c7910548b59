#pragma once
// One row of a segmentation's label table, as the document keeps it and as label files carry
// it. Values are unique within a table; 0 is never a label (it is the background of a label map).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct LabelInfo {
    std::uint16_t value = 1;                    // 1..65535
    std::string name = "Label 1";
    std::array<std::uint8_t, 3> colour{255, 255, 0};   // sRGB, 0..255
    bool visible = true;
    bool locked = false;
};

using LabelTable = std::vector<LabelInfo>;
