#include "VoxelVolume.h"

bool VoxelVolume::readMetaImage(const std::string&) { return false; }
