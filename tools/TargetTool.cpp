#include "TargetTool.h"
