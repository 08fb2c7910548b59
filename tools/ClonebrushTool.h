#pragma once
#include "Tool.h"

class ClonebrushTool : public Tool {
public:
};
