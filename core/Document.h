#pragma once
// The document: the volume being segmented, its soft segmentation, the undo copy, and the
// editing and display state every window shows. No toolkit here: a test or a command line
// drives it directly, and windows learn of its changes through DocumentObserver.
//
// Operations take plain arguments and return plain results; none throws or shows anything.

#include "BrushKernel.h"
#include "LabelStore.h"
#include "LabelTable.h"
#include "SliceRenderKernel.h"
#include "UndoHistory.h"
#include "VoxelVolume.h"

#include <functional>
#include <string>
#include <vector>

struct DicomSeriesInfo;

// What a window needs to hear when the document changes. Calls arrive on the thread that
// changed the document, after the change.
class DocumentObserver {
public:
    // Segmentation voxels inside the box (upper bounds exclusive) are about to change or have
    // changed during an edit, or have been put back by an undo or a redo; nothing needs to be
    // drawn before the event that made the change is done.
    virtual void VoxelsChanged(const VoxelBox& box) = 0;
    // The whole segmentation changed (clear, a loaded or recovered file): redraw every view.
    virtual void SegmentationReplaced() = 0;
    // The slice along `axis` (0 x, 1 y, 2 z) moved.
    virtual void SliceChanged(int axis) = 0;
    // Something that changes every pixel's look: brightness, contrast, interpolation, overlay.
    virtual void DisplayChanged() = 0;
    // A new volume replaced the old one, with a new, empty segmentation.
    virtual void VolumeReplaced() = 0;
    // The segmentation became different from what was last saved or loaded, or the same again.
    virtual void ModifiedChanged() {}
    // The label table changed (a row added, removed or edited, another label made active).
    virtual void LabelsChanged() {}

protected:
    ~DocumentObserver() = default;
};

// Told before the values the document keeps dense (the active label's) change, so that a copy
// taken earlier can keep the old values of just the blocks that change (copy on write): a
// reference the smoothing brush reads, a snapshot an autosave writes. Calls arrive on the thread
// that writes, before the write.
class DenseWriteWatcher {
public:
    // The voxels of `box` (inside the grid) of `dense` are about to change.
    virtual void BeforeDenseWrite(const VoxelVolume& dense, const VoxelBox& box) = 0;
    // `dense` was replaced as a whole by a new grid (a new volume): nothing taken earlier
    // describes it any more.
    virtual void DenseReset(const VoxelVolume& dense) = 0;

protected:
    ~DenseWriteWatcher() = default;
};

// How the views draw the document. Colour components are kept as stored, unchecked; the
// views use their low 8 bits.
struct DisplaySettings {
    double brightness = 0, contrast = 0;  // -1 .. 1 each
    bool linear = true;                   // trilinear display, else the nearest voxel
    bool segmentationVisible = true;
    int overlayR = 255, overlayG = 255, overlayB = 0;
    float overlayAlpha = 0.3f;
    int interfaceR = 150, interfaceG = 230, interfaceB = 150;
    // Values between 0 and 0.5 tinted in proportion, so that a stroke shows from its first dab.
    bool softValues = true;
};

class Document {
public:
    Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    void AddObserver(DocumentObserver* observer);
    void RemoveObserver(DocumentObserver* observer);
    // Every write of the dense values is told to the watchers first, whatever makes it: an edit,
    // an undo or redo, another label made active.
    void AddWriteWatcher(DenseWriteWatcher* watcher);
    void RemoveWriteWatcher(DenseWriteWatcher* watcher);
    // Every change of the blocks of the labels kept apart from the dense one (OtherLabels) is
    // told to these watchers first.
    void AddStoreWatcher(StoreWriteWatcher* watcher) { labels.AddWriteWatcher(watcher); }
    void RemoveStoreWatcher(StoreWriteWatcher* watcher) { labels.RemoveWriteWatcher(watcher); }
    // The label whose values the dense field holds now: the active one, except during an undo
    // or redo (a dense watcher asks it to know whose values are about to change).
    std::uint32_t DenseLabelId() const { return denseId; }
    // True while the watchers hear of writes that only move values between the dense field and
    // the store (another label made dense): no label's values change by them.
    bool MovingDense() const { return movingDense; }
    // Whether history block `block` of the dense field may hold a value other than +0; false
    // means it holds zeros only.
    bool DenseBlockMayHold(std::int64_t block) const {
        return block >= 0 && size_t(block) < denseMayHold.size() && denseMayHold[size_t(block)] != 0;
    }

    // ---- Files ----
    // Reads any volume file, or the largest DICOM series of a folder. On success the volume, its name, its intensity range and a zero
    // segmentation and undo copy replace the old ones, brightness and contrast go back to 0 and
    // the slices to the middle of each axis, and the undo history starts empty. On false nothing changed and `why`, when given,
    // holds the reader's reason (possibly empty).
    bool LoadVolume(const std::string& path, std::string* why = nullptr);
    // LoadVolume's reading half, which touches no document and so may run on another thread
    // while the window shows progress; `name` receives the name LoadVolume would give the
    // volume. AdoptVolume then takes the result.
    static bool ReadVolume(const std::string& path, VoxelVolume& volume, std::string& name, std::string* why = nullptr);
    // A DICOM series as findDicomSeries found it. `note` receives what the user should know of a
    // series loaded despite small flaws; `progress` (0..1) returns false to cancel, which fails
    // the load with nothing changed.
    bool LoadSeries(const DicomSeriesInfo& series, std::string* why = nullptr, std::string* note = nullptr,
                    const std::function<bool(double)>& progress = {});
    // The same for a volume already in memory, named `name`; false, changing nothing, with `why`
    // when it describes no grid the views can show (no voxels, a spacing that is not positive)
    // or when the memory still available cannot hold what editing it takes (EditingBytes).
    bool AdoptVolume(VoxelVolume loaded, const std::string& name, std::string* why = nullptr);
    // Memory that editing a volume of `voxels` voxels may take beyond the volume itself: the
    // active label's values painted everywhere, and the undo history's budget.
    int64_t EditingBytes(int64_t voxels) const;
    enum class SegmentationLoad { Loaded, Unreadable, WrongDimensions };
    // Reads any volume file; adopts its values (8-bit files scaled by 1/255, all clamped to
    // 0..1, NaN to 0) and the volume's spacing only when its dims match the volume's, as one
    // undo step, so that an undo brings back what was replaced. Otherwise nothing changes.
    SegmentationLoad LoadSegmentation(const std::string& path);
    // Writes every label in the volume's geometry (LabelFiles.h): as NIfTI (.nii, .nii.gz) or
    // NRRD (.nrrd) a label map (each voxel the value of the label above 0.5, 8-bit when the
    // values fit) or a probability map (32-bit float, a volume per label), with the table beside
    // it; as .seg.nrrd a 3D Slicer segmentation. False with `why` when it could not be written;
    // an earlier file of that name is left intact.
    bool ExportSegmentation(const std::string& path, bool labelMap, std::string* why = nullptr) const;
    // Reads a label or probability map of the volume's dims in any format the program loads, as
    // one undo step: values in 0..1 are taken as they are, any other non-zero value becomes 1,
    // NaN 0. False with `why` (giving both sizes when they differ), changing nothing.
    bool ImportSegmentation(const std::string& path, std::string* why = nullptr);
    // Empty when the segmentation can be exported as a DICOM SEG (the volume came from a series
    // of single-frame DICOM images), else the reason it cannot, in the user's words.
    std::string DicomSegUnavailable() const;
    // Writes the labels as a DICOM SEG over the loaded series (DicomSeg.h): a segment per label
    // in table order, with its name, colour and property, BINARY (above 0.5) or FRACTIONAL.
    // False with `why`.
    bool ExportDicomSeg(const std::string& path, bool fractional, std::string* why = nullptr) const;
    // Reads a DICOM SEG made on the loaded series as one undo step (ReplaceLabels): a label per
    // segment (readDicomSeg), which then count as saved; `note` says what overlapping segments
    // gave up. False with `why`, changing nothing, for a SEG of another series or a volume not
    // loaded from one.
    bool LoadDicomSeg(const std::string& path, std::string* why = nullptr, std::string* note = nullptr);
    // Writes by the name's suffix: a .cseg holds every label and the table (saveLabels); any
    // other name the legacy VTK float file of the active label, refused while the table has
    // more than one label (SingleLabelFileRefusal). False, with `why` when given, when the file
    // could not be written; an earlier file of that name is left intact. A save marks the
    // segmentation unmodified.
    bool SaveSegmentation(const std::string& path, std::string* why = nullptr);
    // Empty with one label; with several, why a file of one label would lose the others.
    std::string SingleLabelFileRefusal() const;
    enum class LabelFileLoad { Loaded, NotLabels, Failed };
    // Reads a file that carries labels (a .cseg, a .seg.nrrd, a label map with a table beside it
    // or with several distinct values) through loadLabels and puts them in with ReplaceLabels, as
    // one undo step; with `countsAsSaved` the document is then unmodified. Segments that overlap
    // above a sum of 1 share their voxels in proportion (shareOverlaps; `note` says how many
    // voxels, and the document stays modified). NotLabels, changing nothing, for a VTK file and
    // for a file of one label without a table (LoadSegmentation and ImportSegmentation read
    // those into the active label as before); Failed with `why`, changing nothing.
    LabelFileLoad LoadLabelFile(const std::string& path, bool countsAsSaved, std::string* why = nullptr,
                                std::string* note = nullptr);
    // For a save made elsewhere (on another thread) from Segmentation(): it is saved now.
    void MarkSaved();
    // True when the segmentation may differ from what was last saved or loaded: while an edit
    // is open, and whenever the undo history stands at another step than it did then. Undoing
    // or redoing back to the saved step makes it unmodified again; once that step has left the
    // history (a new edit after undoing past it) nothing but a save or a load does.
    bool Modified() const { return modified; }

    // ---- Edits and their history ----
    // An edit is one undo step: BeginEdit names it ("paint stroke"), every box is reported
    // with MarkChanged before it is written, EndEdit closes it. An edit that changed nothing
    // leaves no step. Undo takes back the latest step, Redo applies again the latest undone
    // one, and a new edit after undoing drops the undone steps. The history holds only what
    // the steps changed, within a memory budget that drops the oldest steps first.
    void BeginEdit(const std::string& name);
    void EndEdit();
    bool EditOpen() const { return history.StepOpen(); }
    bool CanUndo() const { return history.CanUndo() || history.StepOpen(); }
    bool CanRedo() const { return history.CanRedo(); }
    // The names of the steps Undo and Redo would take; "" when none.
    std::string UndoName() const;
    std::string RedoName() const { return history.RedoName(); }
    void Undo();
    void Redo();
    size_t HistoryBytes() const { return history.MemoryBytes(); }
    size_t HistoryBudget() const { return history.Budget(); }
    void SetHistoryBudget(size_t bytes) { history.SetBudget(bytes); }
    // Puts recovered values (an autosave) in as one undo step; they count as unsaved changes.
    // False, changing nothing, when their count is not the volume's.
    bool RecoverSegmentation(const VoxelBuffer& values);
    // An edit of its own that sets every segmentation voxel to 0.
    void ClearSegmentation();
    // For the tools: runs `kernel` on the active label's values inside the open edit (without
    // one, as MarkChanged, nothing keeps the old values). The box is
    // reported first (the edit keeps its old values, the views hear of it), then the kernel
    // writes and returns the box it wrote (inside `box`), over which the other labels are
    // settled by the paint-over mode and the locks; that box is returned. A locked active label
    // is not written (an empty box comes back).
    VoxelBox WriteActive(const VoxelBox& box, const std::function<VoxelBox(VoxelVolume&)>& kernel);
    // The same for a kernel that writes several boxes (the slices of a fill between slices):
    // each is kept and settled on its own, so nothing between them is touched.
    VoxelBox WriteActive(const std::vector<VoxelBox>& boxes, const std::function<VoxelBox(VoxelVolume&)>& kernel);
    // The active label's values to write into directly: report each box with MarkChanged
    // before writing it. Nothing settles the other labels afterwards (WriteActive does).
    VoxelVolume& EditableSegmentation() { return segmentation; }
    // The voxels of `box` are about to change: the open edit keeps their values, the views hear of it.
    void MarkChanged(const VoxelBox& box);
    // True when the volume and the segmentation describe the same, non-empty grid.
    bool Editable() const;

    // ---- Labels ----
    // The table in its order; one row at least. The tools paint the active row's label.
    const std::vector<StoredLabel>& LabelRows() const { return labels.table; }
    std::uint32_t ActiveLabelId() const { return labels.activeId; }
    int ActiveRow() const { return labels.RowOf(labels.activeId); }
    // Not an edit; an open edit is closed first. False for an id not in the table.
    bool SetActiveLabel(std::uint32_t id);
    // One undo step: a label of the next free value ("Label N", a colour distinct from the
    // others), made active. 0 when every value is taken.
    std::uint32_t NewLabel();
    // One undo step: the row and its values go. The last label cannot be deleted (false, `why`).
    bool DeleteLabel(std::uint32_t id, std::string* why = nullptr);
    // One undo step: the row's value, name, colour, shown, locked and property. False with `why`, changing
    // nothing, for a value outside 1..65535 or another row's.
    bool SetLabelInfo(std::uint32_t id, const LabelInfo& info, std::string* why = nullptr);
    // The soft value of a label at a voxel (0 outside the grid or for an unknown id).
    float LabelValueAt(std::uint32_t id, int x, int y, int z) const;
    // The label with the largest value at a voxel (0 when every label is 0 there).
    std::uint32_t LabelAt(int x, int y, int z, float* value = nullptr) const;
    // The labels other than the active one, in blocks (renderers and statistics read them).
    const LabelStore& OtherLabels() const { return labels; }
    // The shown labels other than the active one as the slice `slice` of a view whose axes are
    // `axes` cuts them, for RenderLabelsRegion; `scratch` holds the
    // blocks kept as one value, spelt out, and must outlive the result.
    std::vector<SliceLabel> SliceLabels(const ViewAxes& axes, int slice, std::vector<std::vector<float>>& scratch) const;
    PaintOver PaintOverMode() const { return paintOver; }
    void SetPaintOverMode(PaintOver mode) { paintOver = mode; }
    // A snapshot of the table and every label's values, in table order.
    LabelLayers Labels() const;
    // Puts a whole table with its values in as one undo step, the first row active. False with
    // `why`, changing nothing, when the dims are not the volume's, the table is empty or its
    // values are not unique in 1..65535, a layer or block does not fit, a value lies outside
    // 0..1, or a voxel's labels add up to more than 1.
    bool ReplaceLabels(LabelLayers layers, std::string* why = nullptr);

    // ---- Statistics ----
    // Counted as in the statistics: a value counts unless it is 0.5 or below.
    long long SegmentedVoxelCount() const;
    std::string StatisticsText() const;
    // The segmented volume as the clipboard receives it, in fixed notation.
    std::string ClipboardVolumeText() const;

    // ---- Slices and planes ----
    // The slice of each axis (x: the YZ view's, y: XZ's, z: XY's), each kept inside the grid.
    void SetSlices(const Point3i& p);
    void SetSlice(int axis, int slice);
    int Slice(int axis) const;
    int SliceCount(int axis) const;
    // The slice shown in the view of a plane (1 XY, 2 XZ, 3 YZ); 0 for any other plane.
    int PlaneSlice(int plane) const;
    // The plane of the view the pointer last entered (1 XY, 2 XZ, 3 YZ; 0 before any).
    int ActivePlane() const { return activePlane; }
    void SetActivePlane(int plane) { activePlane = plane; }

    // ---- Editing and display state ----
    bool PaintMode3D() const { return paintMode3D; }
    void SetPaintMode3D(bool on) { paintMode3D = on; }
    // Whether the intensity-aware tools normalise grey values over the volume's whole range
    // rather than over the window the views show (ToolWindow in ToolActions).
    bool ToolsUseWholeRange() const { return toolsUseWholeRange; }
    void SetToolsUseWholeRange(bool on) { toolsUseWholeRange = on; }
    const DisplaySettings& Display() const { return display; }
    void SetDisplay(const DisplaySettings& settings);
    void SetBrightnessContrast(double brightness, double contrast);
    // Common zoom of the views relative to their fitted sizes.
    double Zoom() const { return zoom; }
    void SetZoom(double z) { zoom = z; }

    // ---- What is loaded ----
    const VoxelVolume& Volume() const { return volume; }
    const VoxelVolume& Segmentation() const { return segmentation; }
    bool VolumeLoaded() const { return volumeLoaded; }
    // The volume's file name without folder and extension; "None" before the first load.
    const std::string& VolumeName() const { return volumeName; }
    double IntensityMin() const { return intensityMin; }
    double IntensityMax() const { return intensityMax; }

    // For tests that build states no edit can reach (a segmentation of other dims, NaN values).
    VoxelVolume& VolumeForTest() { return volume; }
    VoxelVolume& SegmentationForTest() { return segmentation; }

private:
    // Makes label `id` the one whose values `segmentation` holds; not an edit, and never
    // while an edit is open.
    void PlaceDense(std::uint32_t id);
    void MarkMayHold(const VoxelBox& box);
    // Before `box` of the dense values is written: the open edit keeps it, the watchers hear of it.
    void BeforeDenseWrite(const VoxelBox& box);
    void TellWatchers(const VoxelBox& box);
    // The open edit's record of what it changed in `labels`, made on first use.
    LabelChange& OpenLabelChange();
    // A table edit named `name` of its own: `change` edits labels.table and returns false to
    // leave no step.
    template <typename Change>
    bool TableEdit(const char* name, Change change, std::uint32_t activeBefore = 0);
    void SetModified(bool on);
    // Modified or not as the history now stands against the saved step.
    void UpdateModified() { SetModified(history.State() != savedState); }
    // An edit named `name` that rewrites every segmentation voxel through write(voxels): one
    // undo step, and the views told once that everything changed.
    template <typename Write>
    void ReplaceAll(const char* name, Write write);
    template <typename F>
    void Notify(F f) {
        // A copy, so that an observer may remove itself while being told.
        const std::vector<DocumentObserver*> current = observers;
        for (DocumentObserver* o : current) f(*o);
    }

    VoxelVolume volume;
    // The values of one label, the active one whenever no undo or redo is under way.
    VoxelVolume segmentation;
    std::uint32_t denseId = 1;
    bool movingDense = false;
    // Per history block: whether `segmentation` may hold a value other than 0 there.
    std::vector<std::uint8_t> denseMayHold;
    LabelStore labels;
    PaintOver paintOver = PaintOver::AllLabels;
    UndoHistory history;
    // The files of the DICOM series the volume was loaded from, in slice order; empty for any
    // other source.
    std::vector<std::string> dicomSourceFiles;
    double intensityMin = 0, intensityMax = 0;
    bool volumeLoaded = false;
    bool modified = false;
    uint64_t savedState = 0;  // the history's State() when last saved or loaded
    std::string volumeName = "None";
    Point3i slices;
    int activePlane = 0;
    bool paintMode3D = true;
    bool toolsUseWholeRange = false;
    DisplaySettings display;
    double zoom = 1.0;
    std::vector<DocumentObserver*> observers;
    std::vector<DenseWriteWatcher*> watchers;
};
