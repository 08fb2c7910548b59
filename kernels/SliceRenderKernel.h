#pragma once
// The per-pixel work of a slice view, without any toolkit: mapping pixels to voxel positions,
// resampling the volume and the segmentation into byte images, compositing the overlay, and
// the small geometric rules (the slice band, the views' fitted sizes, the intensity range).
//
// Images are RGB, 3 bytes per pixel, rows top to bottom, pixel (x, y) at 3 * (x + width * y);
// the caller owns them and they must hold width * height pixels.

#include "VoxelVolume.h"

#include <array>
#include <vector>
// IntensityRange, shared with the tools, which weigh grey values against the same range.
#include "BrushKernel.h"
// The mapping between view pixels and voxels, the band and the fitted sizes (the view model).
#include "SliceGeometry.h"

struct GreyMapping {
    double intensityMin = 0, intensityMax = 0;
    double brightness = 0, contrast = 0;
    bool linear = true;  // trilinear sampling, else the nearest voxel
};

// The display grey level (0..255) of a voxel value under the intensity range and the
// brightness-contrast curve; a result that is not a number shows black.
int DisplayGrey(double value, const GreyMapping& mapping);

// Recomputes `grey` (display grey level) and `mask` (trunc(segmentation x 255), low 8 bits)
// inside `rect`, clipped to the image. Pixels outside the rectangle are left as they were.
// Columns are split into contiguous blocks, one per thread. A segmentation whose dims differ
// from the volume's reads as 0.
void RenderSliceRegion(const VoxelVolume& volume, const VoxelVolume& segmentation, const SliceGeometry& g,
                       const GreyMapping& mapping, PixelRect rect, unsigned char* grey, unsigned char* mask);

struct OverlayStyle {
    bool visible = true;
    int r = 255, g = 255, b = 0;
    double alpha = 0.3;
    // Pixels below the segmented threshold (mask bytes 1..126, values up to just below 0.5)
    // are tinted too, with an opacity of alpha x byte / 127, so that a stroke shows before any
    // voxel passes 0.5.
    bool softValues = false;
};

// Writes the composite of `rect` (clipped) into `display`: grey, with segmented pixels (mask
// byte >= 128) blended with the overlay colour and their rim (a neighbour inside the image
// with a mask byte <= 127) in the pure overlay colour. Reads `mask` around the rectangle too.
// With softValues the pixels of mask bytes 1..126 get the fainter blend; segmented pixels and
// their rim look the same either way.
void CompositeRegion(const unsigned char* grey, const unsigned char* mask, unsigned char* display, int width,
                     int height, PixelRect rect, const OverlayStyle& style);

// One label other than the one RenderSliceRegion drew, as its slice cuts it: a pointer per
// 16 x 16 square of the slice to the 16 x 16 x 16 block of values (x fastest) that holds it there,
// null where the label is 0, at blocks[u + blocksAcross * v] for the square u across and v down.
struct SliceLabel {
    unsigned row = 0;  // the label's row of the table, kept in the mask's second and third bytes
    int blocksAcross = 0;
    std::vector<const float*> blocks;
};

// With several labels: sets the mask's second and third bytes of every pixel of `rect` to
// `drawnRow` (the row of the label RenderSliceRegion drew, its byte cleared when it is hidden),
// then wherever one of `others` samples (as RenderSliceRegion does) to a higher byte, takes its
// byte and its row. The dims are the volume's.
void RenderLabelsRegion(const Point3i& dims, const SliceGeometry& g, bool linear, PixelRect rect, unsigned drawnRow,
                        bool drawnVisible, const std::vector<SliceLabel>& others, unsigned char* mask);

// CompositeRegion with each pixel in the colour of its label's row (the mask's second and third
// bytes, see RenderLabelsRegion); a rim also where a neighbour belongs to another label.
void CompositeLabelsRegion(const unsigned char* grey, const unsigned char* mask, unsigned char* display, int width,
                           int height, PixelRect rect, const OverlayStyle& style,
                           const std::vector<std::array<unsigned char, 3>>& colours);
