#include "ToolActions.h"

#include "DenseSnapshot.h"
#include "Document.h"
#include "FillKernel.h"
#include "PaintKernel.h"
#include "SmoothKernel.h"
#include "WindowLevel.h"

#include <algorithm>
#include <locale>
#include <sstream>
#include <vector>

namespace {

void SetPaintValue(Buttons buttons, double& paintValue) {
    // The left button wins when both are down; any other press leaves the value as it was.
    if (buttons.left) paintValue = 1.0;
    else if (buttons.right) paintValue = 0.0;
}

// The document's paint mode decides here whether the box is flat or 3-D. Dabs and smoothing passes
// use this; the fill builds its own box because it is 3-D in both modes.
VoxelBox BoxFor(const Document& doc, const Point3d& position, int radius, int plane) {
    const VoxelVolume& volume = doc.Volume();
    return BrushBox(position, radius, volume.dims, volume.spacing, doc.PaintMode3D(), plane);
}

double Normalized(const Document& doc, const Point3i& voxel) {
    const IntensityWindow window = ToolWindow(doc);
    return WindowIntensity(doc.Volume().value(voxel.x, voxel.y, voxel.z), window.bottom, window.top);
}

}  // namespace

IntensityWindow ToolWindow(const Document& doc) {
    IntensityWindow window{doc.IntensityMin(), doc.IntensityMax()};
    if (doc.ToolsUseWholeRange()) return window;
    const DisplaySettings& d = doc.Display();
    DisplayedWindow(d.brightness, d.contrast, doc.IntensityMin(), doc.IntensityMax(), window);
    return window;
}

std::string ToolWindowText(const Document& doc) {
    if (!doc.VolumeLoaded()) return "";
    const IntensityWindow window = ToolWindow(doc);
    const VolumeMetadata& meta = doc.Volume().meta;
    const double a = RealWorldValue(window.bottom, meta), b = RealWorldValue(window.top, meta);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(6);
    // + 0.0: an end of -0 reads 0.
    out << "Tools weigh " << std::min(a, b) + 0.0 << " to " << std::max(a, b) + 0.0
        << (doc.ToolsUseWholeRange() ? " (whole range)" : " (window shown)");
    return out.str();
}

void BrushStroke::DabAt(Document& doc, const Point3d& position, int plane) {
    if (!doc.Editable()) return;
    const VoxelVolume& volume = doc.Volume();
    DabParams params;
    params.position = position;
    params.radiusSquared = radiusSquared;
    params.inverseRadiusSquared = inverseRadiusSquared;
    const IntensityWindow window = ToolWindow(doc);
    params.intensityMin = window.bottom;
    params.intensityMax = window.top;
    if (reference == Reference::UnderPointer) {
        params.reference = Normalized(doc, RoundToGrid(position, volume.dims));
    } else {
        params.reference = referenceIntensity;
    }
    params.exponent = SensitivityExponent(sensitivity, power);
    params.paintValue = paintValue;
    const VoxelBox box = BoxFor(doc, position, radius, plane);
    doc.WriteActive(box, [&](VoxelVolume& values) {
        PaintDab(volume, values, box, params);
        return box;
    });
}

void BrushStroke::Press(Document& doc, const Point3d& position, int plane, Buttons buttons) {
    doc.BeginEdit(reference == Reference::UnderPointer ? "paint stroke" : "clone stroke");
    doc.SetSlices(RoundToGrid(position, doc.Volume().dims));
    // Must come before the first dab, which already uses the value; drags and the release get no
    // buttons and reuse it.
    SetPaintValue(buttons, paintValue);
    DabAt(doc, position, plane);
}

void BrushStroke::Drag(Document& doc, const Point3d& position, int plane) {
    // A drag whose press went elsewhere (the middle button, another window) still paints as
    // one step, so that every write can be undone.
    if (!doc.EditOpen()) doc.BeginEdit(reference == Reference::UnderPointer ? "paint stroke" : "clone stroke");
    DabAt(doc, position, plane);
}

// Paints once more before closing the edit, so a press, three drags and a release make five dabs
// in one undo step, and a plain click makes two.
void BrushStroke::Release(Document& doc, const Point3d& position, int plane) {
    if (!doc.EditOpen()) doc.BeginEdit(reference == Reference::UnderPointer ? "paint stroke" : "clone stroke");
    DabAt(doc, position, plane);
    doc.EndEdit();
}

void BrushStroke::PickReference(const Document& doc, const Point3d& position) {
    const VoxelVolume& volume = doc.Volume();
    if (volume.voxelsHeld() == 0) return;
    referenceIntensity = Normalized(doc, TruncToGrid(position, volume.dims));
}

SmoothAction::SmoothAction() = default;
SmoothAction::~SmoothAction() = default;

void SmoothAction::Begin(Document& doc) {
    if (reference && referenceOf == &doc) {
        reference->Retake();
        return;
    }
    reference.reset();
    reference = std::make_unique<DenseSnapshot>(doc);
    referenceOf = &doc;
}

void SmoothAction::End() {
    reference.reset();
    referenceOf = nullptr;
}

void SmoothAction::SmoothAt(Document& doc, const Point3d& position, int plane) {
    if (!doc.Editable()) return;
    if (!reference || referenceOf != &doc || reference->Dims() != doc.Segmentation().dims) Begin(doc);
    SmoothParams params;
    params.position = position;
    params.radiusSquared = radiusSquared;
    params.exponent = SensitivityExponent(sensitivity, 6);
    const IntensityWindow window = ToolWindow(doc);
    params.intensityMin = window.bottom;
    params.intensityMax = window.top;
    const VoxelBox box = BoxFor(doc, position, radius, plane);
    doc.WriteActive(box, [&](VoxelVolume& values) {
        if (box.empty()) return box;
        // The box's values as they are now; the document told the reference of the box before
        // this call, and Refresh hands the blocks the box covers whole back to the document, so
        // they are copied again before the kernel writes them.
        reference->Refresh(box);
        reference->BeforeDenseWrite(values, box);
        const VoxelBox reach = SmoothReach(box, values.dims);
        std::vector<float> near(size_t(reach.voxelCount()));
        reference->Read(reach, near.data());
        SmoothPass(doc.Volume(), values, SmoothReference{reach, near.data()}, box, params);
        return box;
    });
}

// There is no press or drag step: one release is one pass and one undo step, so repeated clicks
// smooth further and are undone singly.
void SmoothAction::Release(Document& doc, const Point3d& position, int plane) {
    doc.BeginEdit("smoothing");
    SmoothAt(doc, position, plane);
    doc.EndEdit();
}

// Only stores the value; the segmentation is untouched until the release.
void FillAction::Press(Buttons buttons) { SetPaintValue(buttons, paintValue); }

void FillAction::FillAt(Document& doc, const Point3d& position) {
    if (!doc.Editable()) return;
    FillParams params;
    params.position = position;
    params.radiusSquared = radiusSquared;
    params.inverseRadiusSquared = inverseRadiusSquared;
    params.exponent = SensitivityExponent(sensitivity, 6);
    params.paintValue = paintValue;
    const IntensityWindow window = ToolWindow(doc);
    params.intensityMin = window.bottom;
    params.intensityMax = window.top;
    // The fill's box is known only once it is done; the ball it cannot leave is reported first,
    // so that the edit keeps every voxel the fill may write.
    const VoxelVolume& volume = doc.Volume();
    const VoxelBox box = doc.WriteActive(BrushBox(position, radius + 1.0, volume.dims, volume.spacing, true, 1),
                                         [&](VoxelVolume& values) { return BucketFill(volume, values, params); });
    // The views hear of the box the fill reached, as they heard of the ball before it.
    doc.MarkChanged(box);
}

// The edit is closed even when FillAt returns early, so none is left open for the next tool.
void FillAction::Release(Document& doc, const Point3d& position) {
    doc.BeginEdit("fill");
    FillAt(doc, position);
    doc.EndEdit();
}

Point3i TargetAt(Document& doc, const Point3d& position) {
    // The clipboard names the voxel the views move to, so the rounded index is kept inside the grid.
    const Point3i voxel = RoundToGrid(position, doc.Volume().dims);
    doc.SetSlices(voxel);
    return voxel;
}
