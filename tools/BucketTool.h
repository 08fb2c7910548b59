#pragma once
#include "Tool.h"

class BucketTool : public Tool {
public:
};
