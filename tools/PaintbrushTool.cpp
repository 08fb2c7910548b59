#include "PaintbrushTool.h"
