#pragma once
#include "Tool.h"

class SmoothTool : public Tool {
public:
};
