#include "VoxelVolume.h"

#include <gtest/gtest.h>

TEST(VoxelVolume, Placeholder) {
    VoxelVolume v;
    v.allocate(1, 1, 1, 1, 1, 1);
    EXPECT_EQ(v.voxelCount(), 1);
}
