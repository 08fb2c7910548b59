#pragma once
// What each tool does with a press, a motion and a release, as plain C++ over the document.
// The windowed tool classes only translate mouse events into these calls.
//
// Positions are continuous voxel positions; `plane` is the plane of the view the pointer is
// in (1 XY, 2 XZ, 3 YZ), which cuts the brush box in 2-D paint mode.

#include "BrushKernel.h"
#include "VoxelVolume.h"

#include <memory>
#include <string>

class DenseSnapshot;
class Document;
struct IntensityWindow;

// The grey values over which every intensity-aware tool normalises: the window the views show
// (DisplayedWindow of the document's brightness and contrast), or the volume's whole intensity
// range when the document says so or the views show no window. With the display untouched both
// are the whole range.
IntensityWindow ToolWindow(const Document& doc);
// What the tool panel says of it, in real-world values (RealWorldValue): "Tools weigh -160 to
// 240 (window shown)" or "Tools weigh -1024 to 3071 (whole range)"; "" before a volume is loaded.
std::string ToolWindowText(const Document& doc);

// Which buttons a press reports.
struct Buttons {
    bool left = false, right = false;
};

// The paint brush and the clone brush: one stroke of soft dabs from press to release. The
// paint brush compares grey values with the voxel under each dab (power 6); the clone brush
// with a reference picked beforehand (power 5, more tolerant).
class BrushStroke : public BrushSettings {
public:
    enum class Reference { UnderPointer, Picked };
    BrushStroke(int power, Reference reference) : power(power), reference(reference) {}

    // Takes the undo snapshot, moves the views to the voxel, sets the paint value from the
    // buttons and paints the first dab.
    void Press(Document& doc, const Point3d& position, int plane, Buttons buttons);
    // A motion with a button held.
    void Drag(Document& doc, const Point3d& position, int plane);
    void Release(Document& doc, const Point3d& position, int plane);
    // The clone brush's reference: the grey value of the voxel under the position (cut towards
    // zero), normalised over the tool window in force now; a later change of the window leaves
    // it as it is.
    void PickReference(const Document& doc, const Point3d& position);
    // One dab; reports the brush box to the document first.
    void DabAt(Document& doc, const Point3d& position, int plane);

    // 1 adds, 0 erases; set at each left or right press. A release that reaches the tool
    // without a press (the press was in another window) adds.
    double paintValue = 1.0;
    // Normalised grey value of the clone brush; kept across tool changes and volume loads.
    double referenceIntensity = 0.0;

private:
    int power;
    Reference reference;
};

// The smoothing brush: one pass on each release. Every pass reads the neighbours from the
// segmentation as it was when the tool was chosen, overwritten in the box of each pass by the
// values just before that pass; the reference keeps only the 16³ blocks written since
// (DenseSnapshot), so choosing the tool costs nothing of the size of the volume.
class SmoothAction : public BrushSettings {
public:
    SmoothAction();
    ~SmoothAction();
    SmoothAction(const SmoothAction&) = delete;
    SmoothAction& operator=(const SmoothAction&) = delete;

    // Takes the reference anew, from the segmentation as it is now. It watches `doc`'s writes
    // until End, so the document must outlive it.
    void Begin(Document& doc);
    // Drops the reference while another tool is in use.
    void End();
    void Release(Document& doc, const Point3d& position, int plane);
    // One pass at the position; without a reference (or with one of another document or grid)
    // the reference is taken first.
    void SmoothAt(Document& doc, const Point3d& position, int plane);

    // The reference while the tool is chosen, else null.
    const DenseSnapshot* Reference() const { return reference.get(); }

private:
    std::unique_ptr<DenseSnapshot> reference;
    const Document* referenceOf = nullptr;
};

// The bucket fill: the press picks adding or erasing, the release fills.
class FillAction : public BrushSettings {
public:
    void Press(Buttons buttons);
    void Release(Document& doc, const Point3d& position);
    // The fill from the voxel at the position; reports the box of every voxel it reached. It
    // spreads in three dimensions in both paint modes.
    void FillAt(Document& doc, const Point3d& position);

    double paintValue = 1.0;
};

// The target: a release moves the views to the voxel, which it returns (rounded, inside the
// grid) for the clipboard.
Point3i TargetAt(Document& doc, const Point3d& position);
