#include "VoxelVolume.h"

bool VoxelVolume::readDicom(const std::string&) { return false; }
