#include "VoxelVolume.h"

bool VoxelVolume::readNifti(const std::string&) { return false; }
