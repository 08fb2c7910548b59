#include "BucketTool.h"
