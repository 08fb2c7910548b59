#pragma once
#include "Tool.h"

class TargetTool : public Tool {
public:
};
