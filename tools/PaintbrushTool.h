#pragma once
#include "Tool.h"

class PaintbrushTool : public Tool {
public:
};
