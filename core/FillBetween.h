#pragma once
// Edit > Fill between slices as plain C++ over the document: the fill of the label's gaps along
// the axis of the active view, held as a preview that nothing has written yet, then kept as one
// edit or dropped. The windows only draw ValueAt and forward Apply and Cancel.
//
// A preview belongs to the segmentation it was computed from: any change to the segmentation
// while it is shown (a stroke, an undo, a load) ends it unapplied, so that Apply never writes a
// fill of voxels that have since changed.

#include "Document.h"
#include "InterpolateKernel.h"

#include <functional>
#include <string>
#include <vector>

class FillBetweenPreview : private DocumentObserver {
public:
    explicit FillBetweenPreview(Document& doc) : document(doc) {}
    ~FillBetweenPreview();
    FillBetweenPreview(const FillBetweenPreview&) = delete;
    FillBetweenPreview& operator=(const FillBetweenPreview&) = delete;

    // The undo step an Apply leaves ("Undo fill between slices").
    static constexpr const char* kEditName = "fill between slices";

    // The axis the command works along for an active plane (1 XY, 2 XZ, 3 YZ): the one its view
    // steps through (its normal, ViewAxes); z before the pointer has been in any view.
    static int AxisForPlane(int plane);
    static char AxisLetter(int axis) { return char('x' + axis); }

    // Computes the fill along the active plane's axis and shows it as the preview (a preview
    // already shown is dropped first). False, with no preview and the document untouched, when
    // there is nothing to fill; `message` then says why, else what the preview holds.
    bool Start(std::string& message);
    bool Active() const { return active; }
    int Axis() const { return fill.axis; }
    const SliceFill& Fill() const { return fill; }
    // The value the fill gives voxel (x, y, z), or 0 where it fills nothing (and while no
    // preview is shown).
    float ValueAt(int x, int y, int z) const;

    // Writes the preview into the segmentation as one edit named kEditName, ends the preview
    // and returns the box it wrote (empty when no preview was shown).
    VoxelBox Apply();
    // Ends the preview with the document as it was.
    void Cancel();
    // Called whenever a shown preview ends: applied, cancelled, or dropped by a change to the
    // segmentation. Not called by the destructor.
    void OnEnded(std::function<void()> call) { ended = std::move(call); }

private:
    void End();
    void VoxelsChanged(const VoxelBox&) override { Dropped(); }
    void SegmentationReplaced() override { Dropped(); }
    void SliceChanged(int) override {}
    void DisplayChanged() override {}
    void VolumeReplaced() override { Dropped(); }
    void Dropped() {
        if (active && !applying) End();
    }

    Document& document;
    SliceFill fill;
    // For each position along the axis, the index of its slice in fill.slices, or -1.
    std::vector<int> sliceAt;
    Point3i dims;
    bool active = false, applying = false;
    std::function<void()> ended;
};
