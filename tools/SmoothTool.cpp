#include "SmoothTool.h"
