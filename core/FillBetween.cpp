/*
 * Computes a fill for the empty slices between painted ones, holds it apart from the document, and
 * either writes it as one edit or drops it. Start builds the fill and a table from position along
 * the axis to filled slice, which ValueAt uses for its lookups; the document is observed only
 * while a preview is active. Apply, Cancel and a change to the segmentation all finish in End,
 * which stops observing, clears the state and then calls the ended callback.
 */
#include "FillBetween.h"

#include "ViewAxes.h"

#include <cstdio>

FillBetweenPreview::~FillBetweenPreview() {
    if (active) document.RemoveObserver(this);
}

int FillBetweenPreview::AxisForPlane(int plane) {
    const int normal = ViewAxes::NormalOfPlane(plane);
    return normal >= 0 ? normal : 2;
}

bool FillBetweenPreview::Start(std::string& message) {
    if (active) Cancel();
    SliceFillParams params;
    params.axis = AxisForPlane(document.ActivePlane());
    const char letter = AxisLetter(params.axis);
    char text[200];
    if (!document.Editable()) {
        std::snprintf(text, sizeof text, "Fill between slices needs a volume with its segmentation.");
        message = text;
        return false;
    }
    // Computed into a local, so that the two refusals below leave no half-set preview behind.
    SliceFill computed = FillBetweenSlices(document.Segmentation(), params);
    const size_t keys = computed.keys.size();
    if (keys < 2) {
        std::snprintf(text, sizeof text,
                      "Fill between slices needs at least two slices with painted voxels along %c; found %zu.", letter,
                      keys);
        message = text;
        return false;
    }
    if (computed.slices.empty()) {
        std::snprintf(text, sizeof text,
                      "The %zu slices with painted voxels along %c have no empty slice between them to fill.", keys,
                      letter);
        message = text;
        return false;
    }
    std::snprintf(text, sizeof text, "Filled %zu slices between %zu key slices along %c.", computed.slices.size(), keys,
                  letter);
    message = text;

    fill = std::move(computed);
    dims = document.Segmentation().getDims();
    // If fill.slices holds positions 4 and 5 in that order, sliceAt[4] is 0, sliceAt[5] is 1 and
    // the rest stay -1.
    sliceAt.assign(size_t(AxisOf(dims, fill.axis)), -1);
    for (size_t i = 0; i < fill.slices.size(); ++i) sliceAt[size_t(fill.slices[i].index)] = int(i);
    active = true;
    document.AddObserver(this);
    return true;
}

float FillBetweenPreview::ValueAt(int x, int y, int z) const {
    if (!active || x < 0 || y < 0 || z < 0 || x >= dims.x || y >= dims.y || z >= dims.z) return 0.0f;
    const int along = AxisOf(Point3i(x, y, z), fill.axis);
    const int i = sliceAt[size_t(along)];
    if (i < 0) return 0.0f;
    const FilledSlice& s = fill.slices[size_t(i)];
    const VoxelBox& b = s.box;
    if (x < b.x0 || x >= b.x1 || y < b.y0 || y >= b.y1 || z < b.z0 || z >= b.z1) return 0.0f;
    // The values cover the box only, x fastest, then y, then z: in a box 4 wide and 3 high, offset
    // (1, 2, 1) is at 1 + 4 * (2 + 3 * 1) = 21.
    const size_t w = size_t(b.x1 - b.x0), h = size_t(b.y1 - b.y0);
    return s.values[size_t(x - b.x0) + w * (size_t(y - b.y0) + h * size_t(z - b.z0))];
}

VoxelBox FillBetweenPreview::Apply() {
    if (!active) return VoxelBox();
    // Our own writes must not drop the preview while it is being written.
    applying = true;
    document.BeginEdit(kEditName);
    // Slice by slice: the undo step keeps the filled slices, not the keys between them.
    std::vector<VoxelBox> boxes;
    for (const FilledSlice& s : fill.slices) boxes.push_back(s.box);
    const VoxelBox box = document.WriteActive(boxes, [&](VoxelVolume& values) { return ApplySliceFill(fill, values); });
    document.EndEdit();
    applying = false;
    End();
    return box;
}

void FillBetweenPreview::Cancel() {
    if (active) End();
}

void FillBetweenPreview::End() {
    active = false;
    document.RemoveObserver(this);
    fill = SliceFill();
    sliceAt.clear();
    // The callback comes last, when Active already answers false and the fill is gone.
    if (ended) ended();
}
