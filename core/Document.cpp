#include "Document.h"

#include "DicomSeg.h"
#include "DicomSeries.h"
#include "FileKind.h"
#include "LabelFiles.h"
#include "MemoryCheck.h"
#include "SegmentationFile.h"
#include "VolumeWriters.h"
#include "SliceRenderKernel.h"
#include "ViewAxes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <locale>
#include <sstream>
#include <utility>

namespace {

bool UsableSpacing(double s) { return std::isfinite(s) && s > 0; }

// A reader's success still has to describe a grid the views can show.
bool UsableVolume(const VoxelVolume& v) {
    const Point3i d = v.getDims();
    const Point3d s = v.getSpacing();
    if (d.x < 1 || d.y < 1 || d.z < 1) return false;
    if (v.voxelsHeld() != size_t(d.x) * size_t(d.y) * size_t(d.z)) return false;
    return UsableSpacing(s.x) && UsableSpacing(s.y) && UsableSpacing(s.z);
}

// A zero volume of the given shape in `target`. A buffer of about the right size is reused and
// cleared in parallel, in the split the kernels' loops use; otherwise fresh memory, which reads
// as zeros without being touched.
void ResetToZero(VoxelVolume& target, const Point3i& dims, const Point3d& spacing) {
    const size_t count = size_t(dims.x) * size_t(dims.y) * size_t(dims.z);
    // Reuse needs a buffer that is big enough but not much more than twice too big: a capacity of
    // 100 serves counts from 50 to 100, while 49 gets fresh memory, so a small volume does not
    // hold on to a large block.
    if (target.voxels.capacity() >= count && target.voxels.capacity() / 2 <= count) {
        // Elements kept by resize still hold the previous segmentation, so the loop has to clear
        // the whole range.
        target.voxels.resize(count);
        float* v = target.voxels.data();
        const long n = long(count);
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i) v[i] = 0.0f;
    } else {
        target.voxels = VoxelBuffer();  // the old block goes before the new one comes
        target.voxels = zeroVoxels(count);
    }
    target.dims = dims;
    target.spacing = spacing;
    target.meta = VolumeMetadata();
}

std::ostringstream ClassicStream() {
    // The toolkit sets the user's locale; figures are always written with a decimal point.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    return text;
}

}  // namespace

template <typename Write>
void Document::ReplaceAll(const char* name, Write write) {
    BeginEdit(name);
    const Point3i d = segmentation.dims;
    const VoxelBox all{0, d.x, 0, d.y, 0, d.z};
    BeforeDenseWrite(all);
    write(segmentation.voxels);
    MarkMayHold(all);
    if (labels.table.size() > 1) labels.Settle(segmentation, denseId, all, paintOver, OpenLabelChange());
    EndEdit();
    Notify([](DocumentObserver& o) { o.SegmentationReplaced(); });
}

Document::Document() {
    volume.allocate(1, 1, 1, 1.0, 1.0, 1.0);
    segmentation = VoxelVolume(volume.getDims(), Point3d(1, 1, 1));
    history.Reset(volume.getDims());
    StoredLabel first;
    first.id = denseId;
    first.info.colour = {std::uint8_t(display.overlayR), std::uint8_t(display.overlayG), std::uint8_t(display.overlayB)};
    labels.table.push_back(first);
    labels.activeId = denseId;
    labels.nextId = denseId + 1;
    labels.Reset(volume.getDims());
    denseMayHold.assign(size_t(labels.BlockCount()), 0);
}

// Null and already registered observers are ignored, so nobody is notified twice. The pointer is
// kept without ownership: an observer has to be removed before it is destroyed.
void Document::AddObserver(DocumentObserver* observer) {
    if (observer && std::find(observers.begin(), observers.end(), observer) == observers.end())
        observers.push_back(observer);
}

void Document::RemoveObserver(DocumentObserver* observer) {
    observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
}

void Document::AddWriteWatcher(DenseWriteWatcher* watcher) {
    if (watcher && std::find(watchers.begin(), watchers.end(), watcher) == watchers.end()) watchers.push_back(watcher);
}

void Document::RemoveWriteWatcher(DenseWriteWatcher* watcher) {
    watchers.erase(std::remove(watchers.begin(), watchers.end(), watcher), watchers.end());
}

void Document::TellWatchers(const VoxelBox& box) {
    const Point3i d = segmentation.dims;
    const VoxelBox c{std::max(box.x0, 0), std::min(box.x1, d.x), std::max(box.y0, 0), std::min(box.y1, d.y),
                     std::max(box.z0, 0), std::min(box.z1, d.z)};
    if (c.empty()) return;
    for (DenseWriteWatcher* w : watchers) w->BeforeDenseWrite(segmentation, c);
}

void Document::BeforeDenseWrite(const VoxelBox& box) {
    history.BeforeWrite(segmentation, box);
    TellWatchers(box);
}

bool Document::LoadVolume(const std::string& path, std::string* why) {
    VoxelVolume loaded;
    std::string name;
    return ReadVolume(path, loaded, name, why) && AdoptVolume(std::move(loaded), name, why);
}

namespace {
// A series is called by its description, or else by the folder its files lie in.
std::string SeriesName(const DicomSeriesInfo& series) {
    // Without a description, a first file "scans/head/001.dcm" gives "head"; a bare file name has
    // no parent folder and falls through to the fixed name.
    std::string name = series.description;
    if (name.empty() && !series.files.empty())
        name = std::filesystem::path(series.files.front()).parent_path().filename().string();
    return name.empty() ? "DICOM series" : name;
}
}  // namespace

bool Document::ReadVolume(const std::string& path, VoxelVolume& volume, std::string& name, std::string* why) {
    // The image is only read, through the volume's accessors, so it keeps 8- and 16-bit voxels
    // as the file holds them.
    volume.keepFileWidth = true;
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        const std::vector<DicomSeriesInfo> found = findDicomSeries(path, why);
        if (found.empty() || !volume.readDicomSeries(found.front(), why)) return false;
        name = SeriesName(found.front());
        return true;
    }
    std::string reason;
    if (!volume.load(path, &reason)) {
        if (why) *why = reason;
        return false;
    }
    // A compressed file is named without its whole suffix: "brain.nii.gz" is "brain".
    std::filesystem::path named(path);
    if (named.extension() == ".gz") named = named.stem();
    name = named.stem().string();
    return true;
}

bool Document::LoadSeries(const DicomSeriesInfo& series, std::string* why, std::string* note,
                          const std::function<bool(double)>& progress) {
    VoxelVolume loaded;
    loaded.keepFileWidth = true;  // as ReadVolume reads an image
    if (!loaded.readDicomSeries(series, why, note, progress) || !AdoptVolume(std::move(loaded), SeriesName(series), why))
        return false;
    if (!series.multiFrame) dicomSourceFiles = series.files;
    return true;
}

int64_t Document::EditingBytes(int64_t voxels) const {
    // The smoothing brush's reference and the autosave's snapshot copy only what is written
    // while they live, and the dense label takes memory only where it is painted; so this is
    // what painting every voxel would take.
    return voxels * int64_t(sizeof(float)) + int64_t(history.Budget());
}

bool Document::AdoptVolume(VoxelVolume loaded, const std::string& name, std::string* why) {
    if (!UsableVolume(loaded)) {
        if (why) *why = "The volume describes no voxels, or a voxel size that is not positive.";
        return false;
    }
    // The old volume and segmentation are freed before the new segmentation is made.
    int64_t available = availableMemoryBytes();
    if (available >= 0)
        available += int64_t(volume.heldBytes() + segmentation.heldBytes());
    if (!memoryFits(EditingBytes(loaded.voxelCount()), available, why, "Editing the volume")) return false;
    volumeName = name;
    dicomSourceFiles.clear();
    const Point3i dims = loaded.getDims();
    volume = std::move(loaded);
    ResetToZero(segmentation, dims, volume.getSpacing());
    for (DenseWriteWatcher* w : watchers) w->DenseReset(segmentation);
    history.Reset(dims);
    // The table stays; the values of every label go with the old volume.
    labels.Reset(dims);
    denseId = labels.activeId;
    denseMayHold.assign(size_t(labels.BlockCount()), 0);
    IntensityRange(volume, intensityMin, intensityMax);
    display.brightness = display.contrast = 0;
    slices = Point3i(dims.x / 2, dims.y / 2, dims.z / 2);
    volumeLoaded = true;
    Notify([](DocumentObserver& o) { o.VolumeReplaced(); });
    MarkSaved();
    return true;
}

Document::SegmentationLoad Document::LoadSegmentation(const std::string& path) {
    VoxelVolume loaded;
    if (!loaded.load(path)) return SegmentationLoad::Unreadable;
    if (loaded.getDims() != volume.getDims()) return SegmentationLoad::WrongDimensions;
    const size_t n = size_t(volume.voxelCount());
    if (loaded.voxels.size() < n || segmentation.voxels.size() < n) return SegmentationLoad::WrongDimensions;

    // Masks saved by other programs as 8-bit images hold 0 and 255.
    if (loaded.meta.getString(ORIGINAL_TYPE, "") == "UINT8") {
        const float scale = 1.0f / 255.0f;
        for (float& v : loaded.voxels) v *= scale;
    }
    segmentation.spacing = volume.getSpacing();
    ReplaceAll("load segmentation", [&](VoxelBuffer& voxels) {
        for (size_t i = 0; i < n; ++i) {
            const double v = loaded.voxels[i];
            // Written so that NaN, failing both comparisons, becomes 0.
            voxels[i] = float(v > 1.0 ? 1.0 : (v >= 0.0 ? v : 0.0));
        }
    });
    MarkSaved();
    return SegmentationLoad::Loaded;
}

bool Document::ExportSegmentation(const std::string& path, bool labelMap, std::string* why) const {
    // Through the label file service, as carvell-cli exports, so that both write the same bytes;
    // the table goes beside the image as the menu's export promises. Every label goes: a label
    // map holds each one's value, a probability map one volume each, a Slicer file a segment each.
    LabelSaveOptions options;
    options.probability = !labelMap;
    if (fileKindOf(path) != FileKind::SlicerSeg) options.tablePath = tableBesidePath(path);
    LabelLayers layers = Labels();
    if (labels.table.size() == 1) {
        // The one label is drawn in the overlay colour, and that is the colour its table says.
        layers.table[0].colour = {std::uint8_t(display.overlayR), std::uint8_t(display.overlayG),
                                  std::uint8_t(display.overlayB)};
    }
    return saveLabels(layers, volume, path, options, why);
}

bool Document::ImportSegmentation(const std::string& path, std::string* why) {
    VoxelVolume loaded;
    std::string reason;
    if (!loaded.load(path, &reason)) {
        if (why) *why = reason.empty() ? "The file could not be read." : reason;
        return false;
    }
    const Point3i d = loaded.getDims(), v = volume.getDims();
    if (d != v || loaded.voxels.size() != segmentation.voxels.size()) {
        if (why) {
            std::ostringstream text = ClassicStream();
            text << "The file holds " << d.x << " x " << d.y << " x " << d.z << " voxels; the volume has " << v.x
                 << " x " << v.y << " x " << v.z << ".";
            *why = text.str();
        }
        return false;
    }
    ReplaceAll("import segmentation", [&](VoxelBuffer& voxels) {
        for (size_t i = 0; i < loaded.voxels.size(); ++i) {
            const float value = loaded.voxels[i];
            // Written so that NaN, failing every comparison, becomes 0.
            voxels[i] = value >= 0.0f && value <= 1.0f ? value : (value != 0.0f && value == value ? 1.0f : 0.0f);
        }
    });
    return true;
}

std::string Document::DicomSegUnavailable() const {
    if (!volumeLoaded) return "No volume is loaded.";
    if (dicomSourceFiles.empty())
        return "A DICOM SEG is made only for a volume loaded from a DICOM series of single-frame images.";
    return std::string();
}

bool Document::ExportDicomSeg(const std::string& path, bool fractional, std::string* why) const {
    if (const std::string reason = DicomSegUnavailable(); !reason.empty()) {
        if (why) *why = reason;
        return false;
    }
    return writeLabelsDicomSeg(dicomSourceFiles, Labels(), fractional ? SegKind::Fractional : SegKind::Binary, path, why);
}

bool Document::LoadDicomSeg(const std::string& path, std::string* why, std::string* note) {
    if (const std::string reason = DicomSegUnavailable(); !reason.empty()) {
        if (why) *why = reason;
        return false;
    }
    SegRead read;
    if (!readDicomSeg(path, dicomSourceFiles, volume.getDims(), read, why)) return false;
    if (!ReplaceLabels(std::move(read.labels), why)) return false;
    MarkSaved();
    if (note) *note = read.note;
    return true;
}

bool Document::SaveSegmentation(const std::string& path, std::string* why) {
    if (fileKindOf(path) == FileKind::CarvellSeg) {
        if (!saveLabels(Labels(), volume, path, {}, why)) return false;
    } else {
        if (const std::string refusal = SingleLabelFileRefusal(); !refusal.empty()) {
            if (why) *why = refusal;
            return false;
        }
        if (!segmentation.saveVtk(path)) return false;
    }
    MarkSaved();
    return true;
}

std::string Document::SingleLabelFileRefusal() const {
    if (labels.table.size() < 2) return {};
    return "A VTK file holds one label; save as .cseg to keep all " + std::to_string(labels.table.size()) +
           " labels, or export the active label with File > Export segmentation.";
}

Document::LabelFileLoad Document::LoadLabelFile(const std::string& path, bool countsAsSaved, std::string* why,
                                                std::string* note) {
    const FileKind kind = fileKindOf(path);
    if (kind == FileKind::Vtk) return LabelFileLoad::NotLabels;
    const bool labelFile = kind == FileKind::CarvellSeg || kind == FileKind::SlicerSeg ||
                           (kind == FileKind::Unknown && looksLikeSegmentationFile(path)) || !tableFileFor(path).empty();
    LabelLoadOptions options;
    options.dims = volume.getDims();
    LabelLayers read;
    std::string reason;
    if (!loadLabels(path, options, read, &reason)) {
        if (!labelFile) return LabelFileLoad::NotLabels;
        if (why) *why = reason.empty() ? "The file could not be read." : reason;
        return LabelFileLoad::Failed;
    }
    // One label and no table: the values of the active label, read as before.
    if (!labelFile && read.table.size() < 2) return LabelFileLoad::NotLabels;
    const std::int64_t shared = shareOverlaps(read);
    if (!ReplaceLabels(std::move(read), why)) return LabelFileLoad::Failed;
    if (shared > 0) {
        if (note)
            *note = std::to_string(shared) +
                    " voxels where segments overlapped are shared between them in proportion, so that "
                    "each voxel's labels add up to 1.";
    } else if (countsAsSaved) {
        MarkSaved();
    }
    return LabelFileLoad::Loaded;
}

void Document::MarkSaved() {
    savedState = history.State();
    // Saved during an edit, the file holds part of it: the edit's end is a change still.
    SetModified(history.StepOpen());
}

// Notifies only on a real change, so a long run of edits gives one ModifiedChanged.
void Document::SetModified(bool on) {
    if (modified == on) return;
    modified = on;
    Notify([](DocumentObserver& o) { o.ModifiedChanged(); });
}

void Document::BeginEdit(const std::string& name) {
    if (!history.StepOpen()) PlaceDense(labels.activeId);
    history.BeginStep(name);
    history.SetOpenLayer(denseId);
}

void Document::EndEdit() {
    history.EndStep(segmentation);
    UpdateModified();
}

std::string Document::UndoName() const { return history.UndoName(); }

void Document::Undo() {
    if (history.StepOpen()) history.EndStep(segmentation);
    const bool part = history.UndoHasPart();
    const std::uint32_t before = denseId;
    if (history.CanUndo()) PlaceDense(history.UndoLayer());
    TellWatchers(history.UndoBox());
    const VoxelBox box = history.Undo(segmentation);
    MarkMayHold(box);
    if (labels.RowOf(labels.activeId) < 0) labels.activeId = labels.table.front().id;
    PlaceDense(labels.activeId);
    if (part || denseId != before) {
        Notify([](DocumentObserver& o) { o.LabelsChanged(); });
        Notify([](DocumentObserver& o) { o.SegmentationReplaced(); });
    } else if (!box.empty()) {
        // Only the box changed: the views redraw that, not whole slices of a large volume.
        Notify([&box](DocumentObserver& o) { o.VoxelsChanged(box); });
    }
    UpdateModified();
}

void Document::Redo() {
    if (history.StepOpen()) history.EndStep(segmentation);
    const bool part = history.RedoHasPart();
    const std::uint32_t before = denseId;
    if (history.CanRedo()) PlaceDense(history.RedoLayer());
    TellWatchers(history.RedoBox());
    const VoxelBox box = history.Redo(segmentation);
    MarkMayHold(box);
    if (labels.RowOf(labels.activeId) < 0) labels.activeId = labels.table.front().id;
    PlaceDense(labels.activeId);
    if (part || denseId != before) {
        Notify([](DocumentObserver& o) { o.LabelsChanged(); });
        Notify([](DocumentObserver& o) { o.SegmentationReplaced(); });
    } else if (!box.empty()) {
        Notify([&box](DocumentObserver& o) { o.VoxelsChanged(box); });
    }
    UpdateModified();
}

bool Document::RecoverSegmentation(const VoxelBuffer& values) {
    if (values.size() != segmentation.voxels.size()) return false;
    ReplaceAll("recover", [&](VoxelBuffer& voxels) { std::copy(values.begin(), values.end(), voxels.begin()); });
    return true;
}

void Document::ClearSegmentation() {
    ReplaceAll("clear all", [](VoxelBuffer& voxels) { std::fill(voxels.begin(), voxels.end(), 0.0f); });
}

void Document::MarkChanged(const VoxelBox& box) {
    BeforeDenseWrite(box);
    MarkMayHold(box);
    Notify([&box](DocumentObserver& o) { o.VoxelsChanged(box); });
    if (!box.empty()) SetModified(true);
}

bool Document::Editable() const { return volume.dims == segmentation.dims && volume.voxelsHeld() > 0; }

long long Document::SegmentedVoxelCount() const {
    // The count is raised to at least 0 before the cast, as a negative one would turn into a huge
    // size_t; the smaller of both lengths keeps the loop inside the segmentation.
    const size_t n = std::min(size_t(std::max<int64_t>(volume.voxelCount(), 0)), segmentation.voxels.size());
    long long count = 0;
    for (size_t i = 0; i < n; ++i) {
        // Negated on purpose: a NaN value counts as segmented.
        if (!(segmentation.voxels[i] <= 0.5f)) ++count;
    }
    return count;
}

std::string Document::StatisticsText() const {
    const long long count = SegmentedVoxelCount();
    const Point3d s = volume.getSpacing();
    const double voxelVolume = (s.y * s.x) * s.z;
    std::ostringstream text = ClassicStream();
    text << "Voxel size: " << s.x << ' ' << s.y << ' ' << s.z << " mm\n"
         << "Segmented voxels: " << count << '\n'
         << "Segmented volume: " << double(count) * voxelVolume << " mm³\n";
    return text.str();
}

std::string Document::ClipboardVolumeText() const {
    const Point3d s = volume.getSpacing();
    const double voxelVolume = (s.y * s.x) * s.z;
    // The clipboard figure takes the count through single precision, so above 2^24 voxels
    // it is rounded (16777217 gives 16777216) while the message box shows the exact count.
    const double segmented = double(float(SegmentedVoxelCount())) * voxelVolume;
    std::ostringstream text = ClassicStream();
    // Fixed notation avoids an exponent: 1234567.8 is written as 1234567.800000.
    text.setf(std::ios::fixed, std::ios::floatfield);
    text.precision(6);
    text << segmented;
    return text.str();
}

int Document::SliceCount(int axis) const { return AxisOf(volume.getDims(), axis); }

int Document::Slice(int axis) const { return AxisOf(slices, axis); }

void Document::SetSlice(int axis, int slice) {
    // The inner max keeps the upper bound from dropping below 0, which std::clamp does not allow.
    // With 300 slices, 300 becomes 299 and -4 becomes 0.
    const int kept = std::clamp(slice, 0, std::max(SliceCount(axis) - 1, 0));
    int& current = axis == 0 ? slices.x : (axis == 1 ? slices.y : slices.z);
    // Stopping here also ends the loop when an observer answers SliceChanged by setting the same
    // slice again.
    if (current == kept) return;
    current = kept;
    Notify([axis](DocumentObserver& o) { o.SliceChanged(axis); });
}

// Sends up to three separate notices, so an observer of the first one sees the new z with the old
// x and y.
void Document::SetSlices(const Point3i& p) {
    // z first: the XY view, where most painting happens, follows first.
    SetSlice(2, p.z);
    SetSlice(1, p.y);
    SetSlice(0, p.x);
}

int Document::PlaneSlice(int plane) const {
    const int normal = ViewAxes::NormalOfPlane(plane);
    return normal >= 0 ? Slice(normal) : 0;
}

void Document::SetDisplay(const DisplaySettings& settings) {
    display = settings;
    // One label is drawn in the overlay colour, as before there were labels.
    if (labels.table.size() == 1)
        labels.table.front().info.colour = {std::uint8_t(display.overlayR), std::uint8_t(display.overlayG),
                                            std::uint8_t(display.overlayB)};
    Notify([](DocumentObserver& o) { o.DisplayChanged(); });
}

// Changes these two settings and leaves the rest of `display` alone, where SetDisplay replaces
// them all.
void Document::SetBrightnessContrast(double brightness, double contrast) {
    display.brightness = brightness;
    display.contrast = contrast;
    Notify([](DocumentObserver& o) { o.DisplayChanged(); });
}
