#include "ClonebrushTool.h"
