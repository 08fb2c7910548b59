/*
 * Turns soft segment values on a DICOM series' grid into a Segmentation file and reads such a file
 * back into label layers. Both directions first re-read the source headers through readSources,
 * whose slice order is the z order of the grid and whose UIDs, positions and orientation tie the
 * two files together. Writing goes from either public writer into writeSegments, which quantises
 * the values to bytes, drops empty frames, describes the segments and frames, and saves through a
 * temporary file. Reading checks identity, size and segments, then places each frame on a source
 * slice, and only then unpacks pixels, one segment at a time. Failures return false with a
 * sentence in `why`.
 */
#include "DicomSeg.h"

#include "dcmtk/config/osconfig.h"

#include "dcmtk/dcmdata/dctk.h"
#include "dcmtk/dcmfg/fgderimg.h"
#include "dcmtk/dcmfg/fgfracon.h"
#include "dcmtk/dcmfg/fgpixmsr.h"
#include "dcmtk/dcmfg/fgplanor.h"
#include "dcmtk/dcmfg/fgplanpo.h"
#include "dcmtk/dcmiod/cielabutil.h"
#include "dcmtk/dcmiod/iodreferences.h"
#include "dcmtk/dcmseg/segdoc.h"
#include "dcmtk/dcmseg/segment.h"
#include "dcmtk/oflog/oflog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

const char* const kSegmentationStorage = "1.2.840.10008.5.1.4.1.1.66.4";

// `why` may be null when the caller wants no reason, so messages go through here rather than being
// assigned directly.
void setWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
}

// dcmtk logs its warnings to standard error by default; the callers report failures themselves.
void quietDcmtk() {
    // A function-local static is initialised once, even with several threads calling, so the
    // logger is configured on the first call and later calls cost nothing.
    static const bool once = [] {
        OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
        return true;
    }();
    (void)once;
}

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Returns all values of the element joined by backslashes, so Pixel Spacing comes back as both
// numbers in one string, ready to be written out again. A missing element gives an empty string,
// which callers test for instead of an error code.
std::string text(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    return item.findAndGetOFStringArray(tag, value).good() ? std::string(value.c_str()) : std::string();
}

// A decimal string within DICOM's 16 characters, whatever the process locale.
std::string decimal(double value) {
    // Ten significant digits keep the length in bounds: a sign, ten digits, a point and an
    // exponent such as e-05 make exactly 16 characters. to_chars adds no terminator, so the string
    // is built from the end pointer it returns.
    char out[32];
    const auto result = std::to_chars(out, out + sizeof out, value, std::chars_format::general, 10);
    return std::string(out, result.ptr);
}

// The position is kept twice: as numbers for measuring distances, and as the source's own text so
// that writing it into a SEG brings no rounding.
struct SourceSlice {
    std::string sopClass, sopInstance;
    double position[3] = {0, 0, 0};
    std::string positionText[3];
};

// Index k in `slices` is file k and also z = k in the volume. The other fields come from the first
// file only; readSources checks that the later files agree in series UID, rows and columns.
struct SourceSeries {
    std::vector<SourceSlice> slices;
    std::string studyUid, seriesUid, frameOfReferenceUid, patientId;
    double orientation[6] = {1, 0, 0, 0, 1, 0};
    std::string orientationText[6];
    std::string pixelSpacing, sliceThickness;
    int rows = 0, columns = 0;
    DcmFileFormat first;  // the first slice's header, for the patient and study attributes

    // Component i of the cross product of the row and column directions, the axis along which
    // slices are stacked. The default orientation (1,0,0, 0,1,0) gives (0,0,1).
    double normal(int i) const {
        const double* r = orientation;
        const double* c = orientation + 3;
        const double n[3] = {r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2], r[0] * c[1] - r[1] * c[0]};
        return n[i];
    }
};

// Reads every source header up to the pixel data.
bool readSources(const std::vector<std::string>& files, SourceSeries& series, std::string* why) {
    quietDcmtk();
    if (files.empty()) {
        setWhy(why, "The volume was not loaded from a DICOM series.");
        return false;
    }
    series.slices.clear();
    for (size_t k = 0; k < files.size(); ++k) {
        DcmFileFormat file;
        // Stopping at the pixel data keeps this cheap for a long series, since only header
        // attributes are used.
        const OFCondition read = file.loadFileUntilTag(files[k].c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength,
                                                       ERM_autoDetect, DCM_PixelData);
        if (read.bad()) {
            setWhy(why, "The source image " + fileName(files[k]) + " could not be read again (" + read.text() + ").");
            return false;
        }
        DcmDataset& d = *file.getDataset();
        // An image without Number of Frames counts as one frame, so the value starts at 1 and only
        // a number above 1 is refused.
        Sint32 frames = 1;
        if (d.findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames > 1) {
            setWhy(why, "A DICOM SEG is made over a series of single-frame images; " + fileName(files[k]) + " holds " +
                            std::to_string(frames) + " frames.");
            return false;
        }
        SourceSlice slice;
        slice.sopClass = text(d, DCM_SOPClassUID);
        slice.sopInstance = text(d, DCM_SOPInstanceUID);
        // The loop stops at the first component that is missing or not finite, so a slice that
        // gets past the check below has three usable numbers and their three texts.
        bool positioned = !slice.sopInstance.empty();
        for (int i = 0; i < 3 && positioned; ++i) {
            OFString value;
            positioned = d.findAndGetFloat64(DCM_ImagePositionPatient, slice.position[i], i).good() &&
                         d.findAndGetOFString(DCM_ImagePositionPatient, value, i).good() && std::isfinite(slice.position[i]);
            slice.positionText[i] = value.c_str();
        }
        if (!positioned) {
            setWhy(why, "The source image " + fileName(files[k]) + " gives no SOP Instance UID or no position.");
            return false;
        }
        Uint16 rows = 0, columns = 0;
        d.findAndGetUint16(DCM_Rows, rows);
        d.findAndGetUint16(DCM_Columns, columns);
        const std::string seriesUid = text(d, DCM_SeriesInstanceUID);
        // The first file sets what the series is, and each later one is compared with it in the
        // else branch.
        if (k == 0) {
            series.studyUid = text(d, DCM_StudyInstanceUID);
            series.seriesUid = seriesUid;
            series.frameOfReferenceUid = text(d, DCM_FrameOfReferenceUID);
            series.patientId = text(d, DCM_PatientID);
            series.pixelSpacing = text(d, DCM_PixelSpacing);
            series.sliceThickness = text(d, DCM_SliceThickness);
            series.rows = rows;
            series.columns = columns;
            for (int i = 0; i < 6; ++i) {
                OFString value;
                if (d.findAndGetFloat64(DCM_ImageOrientationPatient, series.orientation[i], i).bad() ||
                    d.findAndGetOFString(DCM_ImageOrientationPatient, value, i).bad()) {
                    setWhy(why, "The source image " + fileName(files[k]) + " gives no orientation.");
                    return false;
                }
                series.orientationText[i] = value.c_str();
            }
            // Keeps the header beyond this iteration: the writer imports patient and study from
            // it, and the reader takes the pixel spacing from it.
            series.first = file;
        } else if (seriesUid != series.seriesUid || rows != series.rows || columns != series.columns) {
            setWhy(why, "The source images are not one series of one size.");
            return false;
        }
        series.slices.push_back(std::move(slice));
    }
    // Files that all lack the UID would have compared equal above, so the missing UID has to be
    // caught separately.
    if (series.seriesUid.empty()) {
        setWhy(why, "The source series has no Series Instance UID.");
        return false;
    }
    return true;
}

// A DICOM UID has at most 64 characters, so the buffer has room for it and its terminator.
std::string newUid(const char* root) {
    char uid[100];
    dcmGenerateUniqueIdentifier(uid, root);
    return uid;
}

// Bit k of the whole pixel data is frame k / (rows x columns)'s pixel k % (rows x columns): the
// frames follow each other with no padding, as dcmtk 3.6.7 does not do when a frame's pixel
// count is not a multiple of 8.
std::vector<Uint8> packBits(const std::vector<Uint8>& pixels) {
    // The division rounds up to whole bytes. Two frames of 3 x 3 pixels are 18 bits, so 3 bytes,
    // and the padding below makes them 4; the second frame starts at bit 9, which is bit 1 of byte
    // 1.
    std::vector<Uint8> packed((pixels.size() + 7) / 8 + 1, 0);
    for (size_t i = 0; i < pixels.size(); ++i)
        if (pixels[i]) packed[i / 8] |= Uint8(1u << (i % 8));
    packed.resize(packed.size() - 1);
    if (packed.size() % 2) packed.push_back(0);  // an OB value has an even length
    return packed;
}

// Always returns false, so that a caller can set the reason, with dcmtk's own text appended, and
// leave in one statement.
bool fail(std::string* why, const std::string& text, const OFCondition& condition) {
    setWhy(why, text + " (" + condition.text() + ").");
    return false;
}

}  // namespace

// The order and the codes both carry meaning: segPropertyNamed falls back to the first row, and
// readDicomSeg finds a row by its type code, so type codes must stay distinct. The names are what
// labels store, so renaming a row makes labels that hold the old name fall back to the first.
const std::vector<SegProperty>& segProperties() {
    static const std::vector<SegProperty> list = {
        {"Tissue", "85756007", "Tissue", "85756007", "Tissue"},
        {"Bone", "91723000", "Anatomical Structure", "272673000", "Bone"},
        {"Brain", "91723000", "Anatomical Structure", "12738006", "Brain"},
        {"Heart", "91723000", "Anatomical Structure", "80891009", "Heart"},
        {"Kidney", "91723000", "Anatomical Structure", "64033007", "Kidney"},
        {"Liver", "91723000", "Anatomical Structure", "10200004", "Liver"},
        {"Lung", "91723000", "Anatomical Structure", "39607008", "Lung"},
        {"Spleen", "91723000", "Anatomical Structure", "78961009", "Spleen"},
    };
    return list;
}

// The returned reference points into the static list and stays valid for the rest of the run.
const SegProperty& segPropertyNamed(const std::string& name) {
    for (const SegProperty& p : segProperties())
        if (name == p.name) return p;
    return segProperties().front();
}

bool isDicomSegFile(const std::string& path) {
    quietDcmtk();
    DcmFileFormat file;
    // Only the header is loaded, so the test stays quick on large files. A file that cannot be
    // parsed as DICOM answers false, the same as one of another class.
    if (file.loadFileUntilTag(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect,
                              DCM_PixelData)
            .bad())
        return false;
    return text(*file.getDataset(), DCM_SOPClassUID) == kSegmentationStorage;
}

namespace {

// The writer proper. `valuesOf(s)` gives segment s's values over the grid `grid`, valid until the
// next call, so that a caller may spell its segments out one at a time; `segments[s].values` is
// not read here.
bool writeSegments(const std::vector<std::string>& sourceFiles, const std::vector<SegSegment>& segments, const Point3i& grid,
                   const std::function<const float*(size_t)>& valuesOf, SegKind kind, const std::string& path,
                   std::string* why) {
    SourceSeries source;
    if (!readSources(sourceFiles, source, why)) return false;
    // Segment numbers are the index plus one in 16 bits, so 65535 is the highest. One segment more
    // would wrap to 0, a number readDicomSeg refuses.
    if (segments.empty() || segments.size() > 65535) {
        setWhy(why, "There is no segment to write.");
        return false;
    }
    // Columns run along x, rows along y and files along z. This comparison has to come before
    // valuesOf is called, because the loops below index its result by `dims`.
    const Point3i dims(source.columns, source.rows, int(source.slices.size()));
    if (grid != dims) {
        setWhy(why, "The segmentation does not lie on the grid of the source series.");
        return false;
    }

    const bool binary = kind == SegKind::Binary;
    const size_t framePixels = size_t(dims.x) * size_t(dims.y);
    // Every frame's pixels as bytes (0 or 1 for BINARY), with the segment and slice it shows.
    struct Frame {
        // Counted from 1, as the file numbers segments, whereas `slice` counts from 0 as an index
        // into source.slices.
        Uint16 segment;
        int slice;
    };
    std::vector<Frame> frames;
    std::vector<Uint8> pixels;
    // Frames come out segment by segment, and within a segment in slice order. `pixels` holds the
    // kept frames alone, so frame f always starts at f * framePixels.
    for (size_t s = 0; s < segments.size(); ++s) {
        // The pointer lasts only until the next valuesOf call, so the segment is fully turned into
        // bytes within this iteration.
        const float* values = valuesOf(s);
        for (int z = 0; z < dims.z; ++z) {
            const size_t start = pixels.size();
            // Room for the frame is added before it is known to hold anything; if it turns out
            // empty, the vector is cut back to `start`.
            pixels.resize(start + framePixels);
            bool any = false;
            for (size_t i = 0; i < framePixels; ++i) {
                // A value of exactly 0.5 is outside a BINARY segment, but as FRACTIONAL it gives
                // 127.5, rounded to 128. A FRACTIONAL value of 0.001 gives 0.255 and becomes 0, so
                // a frame with nothing larger counts as empty.
                const float v = values[size_t(z) * framePixels + i];
                // Written so that NaN, failing every comparison, is 0.
                const Uint8 p = binary ? Uint8(v > 0.5f ? 1 : 0) : Uint8(v > 0.0f ? (v < 1.0f ? std::lround(v * 255.0f) : 255) : 0);
                pixels[start + i] = p;
                any = any || p;
            }
            // Keeping or dropping must happen to both vectors together, or the later frames would
            // be paired with the wrong pixels.
            if (any) frames.push_back({Uint16(s + 1), z});
            else pixels.resize(start);
        }
    }
    if (frames.empty()) {
        setWhy(why, "The segmentation is empty: a DICOM SEG holds no frame then.");
        return false;
    }

    IODGeneralEquipmentModule::EquipmentInfo equipment("Carvell", "Carvell", "1", CARVELL_VERSION);
    ContentIdentificationMacro content("1", "SEGMENTATION", "Segmentation painted in Carvell", "");
    DcmSegmentation* made = nullptr;
    OFCondition result =
        binary ? DcmSegmentation::createBinarySegmentation(made, Uint16(dims.y), Uint16(dims.x), equipment, content)
               : DcmSegmentation::createFractionalSegmentation(made, Uint16(dims.y), Uint16(dims.x),
                                                               DcmSegTypes::SFT_PROBABILITY, 255, equipment, content);
    // Ownership is taken before the result is tested, so that the object is freed on each early
    // return from here on.
    std::unique_ptr<DcmSegmentation> seg(made);
    if (result.bad() || !seg) return fail(why, "The segmentation object could not be made", result);

    result = seg->importFromSourceImage(*source.first.getDataset());
    if (result.bad()) return fail(why, "The source series' patient and study could not be taken over", result);
    // The SEG is a new series and a new instance of the same study, so it needs identifiers of its
    // own. They are set after the import so that these are the values that stand.
    seg->getSeries().setSeriesInstanceUID(newUid(SITE_SERIES_UID_ROOT).c_str());
    seg->getSeries().setSeriesNumber("9901");
    seg->getSeries().setSeriesDescription("Carvell segmentation");
    seg->getSOPCommon().setSOPInstanceUID(newUid(SITE_INSTANCE_UID_ROOT).c_str());
    // Without a frame of reference in the source the plane positions would mean nothing to a
    // reader; the SEG then names one of its own.
    if (source.frameOfReferenceUid.empty())
        seg->getFrameOfReference().setFrameOfReferenceUID(newUid(SITE_INSTANCE_UID_ROOT).c_str());

    // The frames already carry index + 1 as their segment number, so the segments must be added in
    // this same order for the numbers to match.
    for (const SegSegment& s : segments) {
        const SegProperty& property = segPropertyNamed(s.property);
        const CodeSequenceMacro category(property.categoryCode, "SCT", property.categoryMeaning);
        const CodeSequenceMacro type(property.typeCode, "SCT", property.typeMeaning);
        DcmSegment* segment = nullptr;
        // The label must not be empty in the file, hence the stand-by text for an unnamed segment.
        result = DcmSegment::create(segment, s.name.empty() ? "Segment" : s.name.c_str(), category, type,
                                    DcmSegTypes::SAT_MANUAL);
        if (result.bad() || !segment) return fail(why, "The segment could not be described", result);
        double L = 0, a = 0, b = 0;
        // The mask keeps the low 8 bits, so each component is between 0 and 1 after the division;
        // 255 becomes 1.0. The Lab results come already scaled to DICOM's 16-bit range and need
        // only rounding.
        IODCIELabUtil::rgb2DicomLab(L, a, b, (s.red & 255) / 255.0, (s.green & 255) / 255.0, (s.blue & 255) / 255.0);
        segment->setRecommendedDisplayCIELabValue(Uint16(std::lround(L)), Uint16(std::lround(a)), Uint16(std::lround(b)));
        Uint16 number = 0;
        result = seg->addSegment(segment, number);  // the object owns the segment from here
        if (result.bad()) return fail(why, "The segment could not be added", result);
    }

    FGPixelMeasures measures;
    measures.setPixelSpacing(source.pixelSpacing.c_str());
    std::string thickness = source.sliceThickness;
    // Without a thickness in the source, the spacing of the first two slices along the normal
    // serves. With normal (0,0,1) and positions at z = -10 and z = -7.5 the gap is 2.5. A sideways
    // shift between slices does not count, and fabs covers files ordered against the normal. A
    // single slice falls through to "1".
    if (thickness.empty() && source.slices.size() > 1) {
        double gap = 0;
        for (int i = 0; i < 3; ++i) gap += source.normal(i) * (source.slices[1].position[i] - source.slices[0].position[i]);
        thickness = decimal(std::fabs(gap));
    }
    measures.setSliceThickness(thickness.empty() ? "1" : thickness.c_str());
    // Spacing, thickness and orientation are the same for the whole series, so they are stored
    // once as shared groups; position and content go with each frame.
    seg->addForAllFrames(measures);
    std::unique_ptr<FGPlaneOrientationPatient> orientation(FGPlaneOrientationPatient::createMinimal(
        source.orientationText[0].c_str(), source.orientationText[1].c_str(), source.orientationText[2].c_str(),
        source.orientationText[3].c_str(), source.orientationText[4].c_str(), source.orientationText[5].c_str()));
    if (!orientation) return fail(why, "The source orientation could not be written", EC_IllegalParameter);
    seg->addForAllFrames(*orientation);

    // One UID covers both dimensions because they belong to one organisation. The order of the two
    // calls fixes the index positions: 0 is the segment and 1 the plane position, as the frame
    // loop fills them in.
    const std::string dimensionUid = newUid(SITE_INSTANCE_UID_ROOT);
    seg->getDimensions().addDimensionIndex(DCM_ReferencedSegmentNumber, dimensionUid.c_str(),
                                           DCM_SegmentIdentificationSequence, "ReferencedSegmentNumber");
    seg->getDimensions().addDimensionIndex(DCM_ImagePositionPatient, dimensionUid.c_str(), DCM_PlanePositionSequence,
                                           "ImagePositionPatient");

    std::vector<Uint8> frame(framePixels);
    for (size_t f = 0; f < frames.size(); ++f) {
        const SourceSlice& slice = source.slices[size_t(frames[f].slice)];
        std::unique_ptr<FGPlanePosPatient> position(FGPlanePosPatient::createMinimal(
            slice.positionText[0].c_str(), slice.positionText[1].c_str(), slice.positionText[2].c_str()));
        FGFrameContent frameContent;
        // Index values count from 1 in each dimension: segment 2 on the slice at index 4 is
        // written as (2, 5).
        frameContent.setDimensionIndexValues(frames[f].segment, 0);
        frameContent.setDimensionIndexValues(Uint32(frames[f].slice + 1), 1);
        // Each frame names the source image it lies on, taken from the slice it was built over.
        ImageSOPInstanceReferenceMacro reference;
        reference.setReferencedSOPClassUID(slice.sopClass.c_str());
        reference.setReferencedSOPInstanceUID(slice.sopInstance.c_str());
        OFVector<ImageSOPInstanceReferenceMacro> references;
        references.push_back(reference);
        std::unique_ptr<FGDerivationImage> derivation(DcmSegmentation::createDerivationImageFG(references, ""));
        if (!position || !derivation) return fail(why, "A frame's position could not be written", EC_IllegalParameter);
        // The vector holds plain pointers, and the objects remain owned by this iteration, so they
        // must outlive the addFrame call.
        OFVector<FGBase*> perFrame;
        perFrame.push_back(position.get());
        perFrame.push_back(&frameContent);
        perFrame.push_back(derivation.get());
        std::copy(pixels.begin() + std::ptrdiff_t(f * framePixels), pixels.begin() + std::ptrdiff_t((f + 1) * framePixels),
                  frame.begin());
        result = seg->addFrame(frame.data(), frames[f].segment, perFrame);
        if (result.bad()) return fail(why, "A frame could not be added", result);
    }

    // The whole source series is referenced, including slices for which no frame was kept.
    // readDicomSeg relies on the series UID stored here to recognise the series a SEG belongs to.
    IODReferences references;
    for (const SourceSlice& slice : source.slices)
        references.add(new IODImageReference(source.patientId.c_str(), source.studyUid.c_str(), source.seriesUid.c_str(),
                                             slice.sopInstance.c_str(), slice.sopClass.c_str()));
    seg->getCommonInstanceReference().addReferences(references, source.studyUid.c_str());

    DcmFileFormat file;
    result = seg->writeDataset(*file.getDataset());
    if (result.bad()) return fail(why, "The segmentation object could not be completed", result);
    // Must follow writeDataset, because it replaces the pixel data in the finished dataset with
    // the frames packed bit after bit. FRACTIONAL frames take whole bytes and need no repacking.
    if (binary) {
        const std::vector<Uint8> packed = packBits(pixels);
        result = file.getDataset()->putAndInsertUint8Array(DCM_PixelData, packed.data(), Uint32(packed.size()));
        if (result.bad()) return fail(why, "The frames could not be stored", result);
    }

    // The temporary file lies in the target's own directory, so the rename stays within one file
    // system and an earlier file is replaced only once the new one is completely written.
    const std::string temporary = path + ".part";
    result = file.saveFile(temporary.c_str(), EXS_LittleEndianExplicit);
    std::error_code error;
    if (result.good()) std::filesystem::rename(temporary, path, error);
    if (result.bad() || error) {
        // remove overwrites `error`, so the choice of message below goes by `result` alone.
        std::filesystem::remove(temporary, error);
        setWhy(why, result.bad() ? std::string("The file could not be written (") + result.text() + ")."
                                 : "The file could not be put in place.");
        return false;
    }
    return true;
}

}  // namespace

bool writeDicomSeg(const std::vector<std::string>& sourceFiles, const std::vector<SegSegment>& segments, SegKind kind,
                   const std::string& path, std::string* why) {
    // With no segments the grid is 0 x 0 x 0 and the loop below has nothing to check;
    // writeSegments then refuses the empty list. A first segment without values also gives this
    // grid, but the loop catches it.
    const Point3i grid = !segments.empty() && segments[0].values ? segments[0].values->getDims() : Point3i(0, 0, 0);
    // The voxel count is checked as well as the dimensions, because writeSegments reads a full
    // grid through a bare pointer and would run past a shorter vector.
    for (const SegSegment& s : segments)
        if (!s.values || s.values->getDims() != grid || s.values->voxels.size() != size_t(s.values->voxelCount())) {
            setWhy(why, "The segmentation does not lie on the grid of the source series.");
            return false;
        }
    return writeSegments(sourceFiles, segments, grid, [&](size_t s) { return segments[s].values->data(); }, kind, path,
                         why);
}

bool writeLabelsDicomSeg(const std::vector<std::string>& sourceFiles, const LabelLayers& labels, SegKind kind,
                         const std::string& path, std::string* why) {
    // Row r of the table describes layer r, so the two lists must have the same length before rows
    // are used as indices.
    if (labels.table.size() != labels.layers.size()) {
        setWhy(why, "The labels and their values do not match.");
        return false;
    }
    if (labels.table.empty()) {
        setWhy(why, "The segmentation is empty: a DICOM SEG holds no frame then.");
        return false;
    }
    std::vector<SegSegment> segments;
    // `values` stays null here, since the grids are supplied by the callback below. The label's
    // own value is not passed on: a label valued 7 in the first row is written as segment 1.
    for (const LabelInfo& l : labels.table) {
        SegSegment s;
        s.name = l.name;
        s.red = l.colour[0];
        s.green = l.colour[1];
        s.blue = l.colour[2];
        s.property = l.property;
        segments.push_back(s);
    }
    // One label spelt out at a time: an atlas of a hundred labels over a CT series would not fit
    // in memory as a hundred dense grids.
    std::vector<float> dense;
    return writeSegments(sourceFiles, segments, Point3i(labels.nx, labels.ny, labels.nz),
                         [&](size_t row) {
                             // `dense` lives outside the lambda so that the returned pointer
                             // survives the call. The next assignment replaces the contents, which
                             // is why writeSegments may use a pointer only until it asks for the
                             // next segment.
                             dense = denseLayer(labels, row);
                             return dense.data();
                         },
                         kind, path, why);
}

namespace {

// The item of a functional group sequence `group` for one frame: the frame's own, else the
// shared one.
DcmItem* functionalGroup(DcmItem* perFrame, DcmItem* shared, const DcmTagKey& group) {
    // Either parent may be null, and a group found in neither gives null, which callers must test.
    // The frame's own group is tried first, so it overrides a shared one.
    DcmItem* item = nullptr;
    if (perFrame && perFrame->findAndGetSequenceItem(group, item, 0).good() && item) return item;
    if (shared && shared->findAndGetSequenceItem(group, item, 0).good() && item) return item;
    return nullptr;
}

}  // namespace

bool readDicomSeg(const std::string& path, const std::vector<std::string>& sourceFiles, const Point3i& dims, SegRead& out,
                  std::string* why) {
    quietDcmtk();
    DcmFileFormat file;
    // Unlike the source headers, this file is loaded whole, because its pixel data are needed
    // further down.
    OFCondition result = file.loadFile(path.c_str());
    if (result.bad()) return fail(why, "The file could not be read as DICOM", result);
    DcmDataset& d = *file.getDataset();
    if (text(d, DCM_SOPClassUID) != kSegmentationStorage) {
        setWhy(why, "The file is not a DICOM Segmentation.");
        return false;
    }
    SourceSeries source;
    if (!readSources(sourceFiles, source, why)) return false;
    // The slices and the output layers are indexed by `dims`, so a difference in any direction
    // would put frames in the wrong place or outside the grid.
    if (source.columns != dims.x || source.rows != dims.y || int(source.slices.size()) != dims.z) {
        setWhy(why, "The loaded volume is not the grid of its source series.");
        return false;
    }

    // Only the first referenced series is looked at, which is the one compared with the loaded
    // series.
    DcmItem* referenced = nullptr;
    const std::string referencedSeries = d.findAndGetSequenceItem(DCM_ReferencedSeriesSequence, referenced, 0).good() && referenced
                                             ? text(*referenced, DCM_SeriesInstanceUID)
                                             : std::string();
    if (referencedSeries.empty()) {
        setWhy(why, "The segmentation does not say which series it was made on.");
        return false;
    }
    if (referencedSeries != source.seriesUid) {
        setWhy(why, "The segmentation was made on another series (" + referencedSeries + "), not the loaded one (" +
                        source.seriesUid + ").");
        return false;
    }
    const std::string frameOfReference = text(d, DCM_FrameOfReferenceUID);
    // A source without a frame of reference skips this check: writeSegments gives such a SEG a new
    // UID of its own, which could not match anything.
    if (!source.frameOfReferenceUid.empty() && frameOfReference != source.frameOfReferenceUid) {
        setWhy(why, "The segmentation lies in another frame of reference than the loaded series.");
        return false;
    }

    // Attributes that are missing leave these starting values. Zeros are refused by the checks
    // below, while a missing maximum means 255, the value the writer uses.
    Uint16 rows = 0, columns = 0, bits = 0, maximum = 255;
    Sint32 frameCount = 0;
    d.findAndGetUint16(DCM_Rows, rows);
    d.findAndGetUint16(DCM_Columns, columns);
    d.findAndGetUint16(DCM_BitsAllocated, bits);
    d.findAndGetSint32(DCM_NumberOfFrames, frameCount);
    const std::string type = text(d, DCM_SegmentationType);
    out.fractional = type == "FRACTIONAL";
    if (out.fractional) d.findAndGetUint16(DCM_MaximumFractionalValue, maximum);
    if (int(columns) != dims.x || int(rows) != dims.y) {
        setWhy(why, "The segmentation's frames are " + std::to_string(columns) + " x " + std::to_string(rows) +
                        " pixels; the series' images are " + std::to_string(dims.x) + " x " + std::to_string(dims.y) + ".");
        return false;
    }
    // A maximum of 0 has to be refused here because the fractional values are later divided by it.
    if ((type != "BINARY" && !out.fractional) || bits != (out.fractional ? 8 : 1) || maximum == 0 || frameCount < 1) {
        setWhy(why, "The segmentation is neither a BINARY nor a FRACTIONAL one of 8 bits.");
        return false;
    }

    DcmSequenceOfItems* segmentSequence = nullptr;
    if (d.findAndGetSequence(DCM_SegmentSequence, segmentSequence).bad() || !segmentSequence || segmentSequence->card() == 0) {
        setWhy(why, "The segmentation describes no segment.");
        return false;
    }
    if (segmentSequence->card() > 65535) {
        setWhy(why, "The segmentation describes more segments than a label table holds.");
        return false;
    }
    LabelLayers labels;
    labels.nx = dims.x;
    labels.ny = dims.y;
    labels.nz = dims.z;
    // Sequence order becomes table order, and with it the order in which overlapping segments are
    // settled at the end.
    for (unsigned long i = 0; i < segmentSequence->card(); ++i) {
        DcmItem& item = *segmentSequence->getItem(i);
        Uint16 number = 0;
        if (item.findAndGetUint16(DCM_SegmentNumber, number).bad() || number == 0) {
            setWhy(why, "Segment " + std::to_string(i + 1) + " of the segmentation has no segment number.");
            return false;
        }
        // Frames find their row by segment number, so a number used twice would leave it open
        // which segment a frame belongs to.
        for (const LabelInfo& other : labels.table)
            if (other.value == number) {
                setWhy(why, "The segment number " + std::to_string(number) + " is used twice.");
                return false;
            }
        LabelInfo label;
        label.value = number;
        label.name = text(item, DCM_SegmentLabel);
        if (label.name.empty()) label.name = "Label " + std::to_string(number);
        // The colour is replaced only if all three components can be read; otherwise the label
        // keeps its default.
        Uint16 lab[3];
        bool coloured = true;
        for (int k = 0; k < 3 && coloured; ++k)
            coloured = item.findAndGetUint16(DCM_RecommendedDisplayCIELabValue, lab[k], unsigned(k)).good();
        if (coloured) {
            double r = 0, g = 0, b = 0;
            IODCIELabUtil::dicomLab2RGB(r, g, b, lab[0], lab[1], lab[2]);
            const double rgb[3] = {r, g, b};
            // A Lab colour can lie outside the RGB range, so each component is clamped before
            // scaling; without that the conversion to 8 bits could wrap to a quite different
            // shade.
            for (int k = 0; k < 3; ++k)
                label.colour[size_t(k)] = std::uint8_t(std::lround(std::clamp(rgb[k], 0.0, 1.0) * 255.0));
        }
        DcmItem* typeItem = nullptr;
        // A type code that is not in the list, or no type at all, leaves the label's default
        // property in place.
        if (item.findAndGetSequenceItem(DCM_SegmentedPropertyTypeCodeSequence, typeItem, 0).good() && typeItem) {
            const std::string code = text(*typeItem, DCM_CodeValue);
            for (const SegProperty& p : segProperties())
                if (code == p.typeCode) label.property = p.name;
        }
        labels.table.push_back(label);
    }

    const size_t framePixels = size_t(dims.x) * size_t(dims.y);
    Uint8* pixels = nullptr;
    DcmElement* pixelElement = nullptr;
    if (d.findAndGetElement(DCM_PixelData, pixelElement).bad() || !pixelElement ||
        pixelElement->getUint8Array(pixels).bad() || !pixels) {
        setWhy(why, "The segmentation holds no uncompressed pixel data.");
        return false;
    }
    const size_t length = pixelElement->getLength();
    // BINARY frames are packed without gaps, so the bits of all frames are summed before rounding
    // up: two frames of 9 pixels need (18 + 7) / 8 = 3 bytes. Longer data are accepted, which
    // allows for the padding byte.
    const size_t needed = out.fractional ? framePixels * size_t(frameCount) : (framePixels * size_t(frameCount) + 7) / 8;
    if (length < needed) {
        setWhy(why, "The segmentation's pixel data stop short of its " + std::to_string(frameCount) + " frames.");
        return false;
    }

    DcmItem* shared = nullptr;
    d.findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0);
    DcmSequenceOfItems* perFrameSequence = nullptr;
    d.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrameSequence);
    // One description for each frame lets the same index f address both the description and the
    // pixels.
    if (!perFrameSequence || perFrameSequence->card() != unsigned(frameCount)) {
        setWhy(why, "The segmentation does not describe each of its frames.");
        return false;
    }

    // Slices are found by position: the nearest source slice, within a tenth of the smallest
    // voxel edge, in the plane and along the normal.
    double gap = 1e300;
    // With a single slice the loop does not run and the gap stays huge, so the pixel spacing alone
    // decides the tolerance.
    for (size_t k = 1; k < source.slices.size(); ++k) {
        double g = 0;
        for (int i = 0; i < 3; ++i) g += source.normal(i) * (source.slices[k].position[i] - source.slices[k - 1].position[i]);
        gap = std::min(gap, std::fabs(g));
    }
    double pixelSpacing[2] = {1, 1};
    for (int i = 0; i < 2; ++i) source.first.getDataset()->findAndGetFloat64(DCM_PixelSpacing, pixelSpacing[i], i);
    // For pixels of 0.7 x 0.7 and slices 2.5 apart this is 0.07, far less than half a slice gap,
    // so a frame cannot match two neighbouring slices.
    const double tolerance = 0.1 * std::min({gap, pixelSpacing[0], pixelSpacing[1]});

    // Every frame checked and placed first: its row of the table and its slice.
    struct Placed {
        size_t row;
        int slice;
    };
    std::vector<Placed> placed(perFrameSequence->card());
    for (unsigned long f = 0; f < perFrameSequence->card(); ++f) {
        DcmItem* perFrame = perFrameSequence->getItem(f);
        DcmItem* identification = functionalGroup(perFrame, shared, DCM_SegmentIdentificationSequence);
        Uint16 segment = 0;
        if (!identification || identification->findAndGetUint16(DCM_ReferencedSegmentNumber, segment).bad()) {
            setWhy(why, "Frame " + std::to_string(f + 1) + " names no segment.");
            return false;
        }
        // The table size stands for "not found", as no row has that index.
        size_t row = labels.table.size();
        for (size_t r = 0; r < labels.table.size(); ++r)
            if (labels.table[r].value == segment) row = r;
        if (row == labels.table.size()) {
            setWhy(why, "Frame " + std::to_string(f + 1) + " names segment " + std::to_string(segment) +
                            ", which the segmentation does not describe.");
            return false;
        }
        DcmItem* orientation = functionalGroup(perFrame, shared, DCM_PlaneOrientationSequence);
        DcmItem* position = functionalGroup(perFrame, shared, DCM_PlanePositionSequence);
        double o[6], p[3];
        // Both loops stop at the first value that cannot be read, so `o` and `p` are used below
        // only when completely filled.
        bool known = orientation && position;
        for (int i = 0; i < 6 && known; ++i) known = orientation->findAndGetFloat64(DCM_ImageOrientationPatient, o[i], i).good();
        for (int i = 0; i < 3 && known; ++i) known = position->findAndGetFloat64(DCM_ImagePositionPatient, p[i], i).good();
        if (!known) {
            setWhy(why, "Frame " + std::to_string(f + 1) + " gives no plane position or orientation.");
            return false;
        }
        // The comparison is negated so that NaN, which fails it, is refused too. The tolerance of
        // 0.001 allows for directions rounded when written as decimal text.
        for (int i = 0; i < 6; ++i)
            if (!(std::fabs(o[i] - source.orientation[i]) <= 1e-3)) {
                setWhy(why, "Frame " + std::to_string(f + 1) + " lies in another orientation than the series' images.");
                return false;
            }
        // Squared distances are enough to find the nearest slice; the root is taken once, for the
        // tolerance. If the position holds NaN, no distance is smaller and the slice stays -1,
        // which is refused.
        int slice = -1;
        double nearest = 1e300;
        for (size_t k = 0; k < source.slices.size(); ++k) {
            double distance = 0;
            for (int i = 0; i < 3; ++i) distance += (p[i] - source.slices[k].position[i]) * (p[i] - source.slices[k].position[i]);
            if (distance < nearest) {
                nearest = distance;
                slice = int(k);
            }
        }
        if (slice < 0 || !(std::sqrt(nearest) <= tolerance)) {
            setWhy(why, "Frame " + std::to_string(f + 1) + " lies on none of the series' slices.");
            return false;
        }
        placed[f] = {row, slice};
    }

    // One segment at a time over the grid, with the sum of the segments before it, so that
    // memory does not grow with the number of segments.
    const size_t voxels = framePixels * size_t(dims.z);
    // `values` is the current segment's grid and `taken` the sum of those before it. These two are
    // the only dense grids needed, however many segments there are.
    std::vector<float> values(voxels), taken(voxels, 0.0f);
    std::int64_t reduced = 0;
    for (size_t row = 0; row < labels.table.size(); ++row) {
        // Clears the previous segment, so that slices without a frame for this one read as zero.
        std::fill(values.begin(), values.end(), 0.0f);
        for (size_t f = 0; f < placed.size(); ++f) {
            if (placed[f].row != row) continue;
            float* target = values.data() + size_t(placed[f].slice) * framePixels;
            // Frames are stored in file order, not in slice order, so the source offset follows f
            // while the target offset follows the slice found for it.
            const size_t first = f * framePixels;
            if (out.fractional) {
                // With a maximum of 100, a stored 50 becomes 0.5, and a stored 120 is held at 1.
                const float scale = 1.0f / float(maximum);
                for (size_t i = 0; i < framePixels; ++i) target[i] = std::min(1.0f, float(pixels[first + i]) * scale);
            } else {
                for (size_t i = 0; i < framePixels; ++i) {
                    // The bit position counts through all frames, the same layout packBits writes:
                    // with 9 pixels a frame, the first pixel of frame 1 is bit 9, so byte 1
                    // shifted by 1.
                    const size_t bit = first + i;
                    target[i] = (pixels[bit / 8] >> (bit % 8)) & 1 ? 1.0f : 0.0f;
                }
            }
        }
        // If earlier segments took 0.75 at a voxel and this one wants 0.5, it gets 0.25 and is
        // counted as reduced. For BINARY segments this means the first one keeps the voxel and
        // later ones get 0 there.
        for (size_t i = 0; i < voxels; ++i) {
            const float room = std::max(0.0f, 1.0f - taken[i]);
            if (values[i] > room) {
                values[i] = room;
                ++reduced;
            }
            taken[i] += values[i];
        }
        // One layer is added for each table row in the same order, which keeps the table and the
        // layers in step as writeLabelsDicomSeg expects.
        labels.layers.push_back(sparseLayer(values.data(), dims.x, dims.y, dims.z));
    }
    out.note = reduced > 0 ? "Segments overlap at " + std::to_string(reduced) +
                                 " voxels; there the later segments keep only what the earlier ones leave of 1."
                           : std::string();
    // The labels are handed over only after everything has succeeded, so a failed read leaves
    // out.labels as it was, though out.fractional may already have changed.
    out.labels = std::move(labels);
    return true;
}
