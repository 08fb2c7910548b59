// The intensity-aware tools on CT, driven through ToolActions as the views drive them: the
// program's own phantom (scripts/make-phantom.py) against the truth the script writes beside it,
// with the display at the soft-tissue preset and with the tools told to weigh the whole range.
#include "Document.h"
#include "ToolActions.h"
#include "WindowLevel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kFat = 1, kLiver = 4, kAorta = 6;

class CtPhantomTools : public ::testing::Test {
protected:
    static fs::path root;
    static bool available;

    static void SetUpTestSuite() {
        root = fs::temp_directory_path() / ("carvell-ctwindow-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        const std::string command = "/usr/bin/python3 '" CARVELL_SOURCE_DIR "/scripts/make-phantom.py' '" +
                                    (root / "phantom.vtk").string() + "' 2>/dev/null";
        const int status = ::access("/usr/bin/python3", X_OK) == 0 ? std::system(command.c_str()) : -1;
        available = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void SetUp() override {
        if (!available) GTEST_SKIP() << "numpy is not available to /usr/bin/python3";
        std::string why, name;
        ASSERT_TRUE(doc.LoadVolume((root / "phantom.vtk").string(), &why)) << why;
        ASSERT_TRUE(Document::ReadVolume((root / "phantom-truth.vtk").string(), truth, name, &why)) << why;
        truth = truth.asFloat();  // read as an image, in its file's width
        ASSERT_EQ(truth.dims, doc.Volume().dims);
    }

    // The display as the Brightness-Contrast dialog's preset of that name leaves it.
    void PickPreset(const std::string& preset) {
        for (const WindowPreset& p : WindowPresets(doc.Volume(), doc.IntensityMin(), doc.IntensityMax())) {
            if (p.name != preset) continue;
            const BrightnessContrast bc = BrightnessContrastFor(p.window, doc.IntensityMin(), doc.IntensityMax());
            doc.SetBrightnessContrast(bc.brightness, bc.contrast);
            return;
        }
        FAIL() << "no preset " << preset;
    }

    // A mm position of the phantom as a continuous voxel position.
    Point3d At(double x, double y, double z) const {
        const Point3d s = doc.Volume().spacing;
        return {x / s.x, y / s.y, z / s.z};
    }

    // Dice of (segmentation > 0.5) against the truth's `label`, over the voxels of `region`.
    double Dice(int label, const std::vector<char>& region) const {
        long long both = 0, seg = 0, organ = 0;
        const VoxelVolume& s = doc.Segmentation();
        for (size_t i = 0; i < s.voxels.size(); ++i) {
            if (!region[i]) continue;
            const bool painted = s.voxels[i] > 0.5f, in = int(truth.voxels[i]) == label;
            both += painted && in;
            seg += painted;
            organ += in;
        }
        return seg + organ == 0 ? 0.0 : 2.0 * double(both) / double(seg + organ);
    }
    // Segmented voxels (above 0.5) whose truth is not `label`.
    long long Outside(int label) const {
        long long n = 0;
        const VoxelVolume& s = doc.Segmentation();
        for (size_t i = 0; i < s.voxels.size(); ++i) n += s.voxels[i] > 0.5f && int(truth.voxels[i]) != label;
        return n;
    }
    // Segmented voxels (above 0.5) whose truth is `label`.
    long long Inside(int label) const {
        long long n = 0;
        const VoxelVolume& s = doc.Segmentation();
        for (size_t i = 0; i < s.voxels.size(); ++i) n += s.voxels[i] > 0.5f && int(truth.voxels[i]) == label;
        return n;
    }
    std::vector<char> Segmented() const {
        std::vector<char> out(doc.Segmentation().voxels.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = doc.Segmentation().voxels[i] > 0.5f;
        return out;
    }

    Document doc;
    VoxelVolume truth;
};
fs::path CtPhantomTools::root;
bool CtPhantomTools::available = false;

}  // namespace

// What a user does: pick the soft-tissue preset, then paint the liver and fill the aorta. Each
// use is measured where the tool reaches: the voxels the same use turns over when every weight
// is 1 (sensitivity 0), against the truth's organ there, with "Whole range" beside it. The liver
// uses lie where fat and soft tissue come within the brush's reach at its rim: soft tissue is
// near enough the liver's grey that the soft-tissue window at the default sensitivity still
// weighs the two much alike, so a use centred on that boundary spreads across it either way.
TEST_F(CtPhantomTools, SoftTissueWindowKeepsPaintAndFillInTheirOrgan) {
    struct Use {
        const char* name;
        int organ;
        std::function<void(Document&, double sensitivity)> apply;
    };
    // Three strokes back and forth over 10 mm, 10 mm inside the liver's side towards the body wall.
    auto stroke = [this](Document& d, double sensitivity) {
        BrushStroke brush(6, BrushStroke::Reference::UnderPointer);
        brush.sensitivity = sensitivity;
        bool pressed = false;
        for (int pass = 0; pass < 3; ++pass)
            for (int i = 0; i <= 20; ++i) {
                const Point3d p = At(28.0, pass % 2 ? 60.0 - i * 0.5 : 50.0 + i * 0.5, 66.0);
                if (!pressed) brush.Press(d, p, 1, Buttons{true, false});
                else brush.Drag(d, p, 1);
                pressed = true;
            }
        brush.Release(d, At(28.0, 60.0, 66.0), 1);
    };
    auto fill = [this](const Point3d& mm) {
        return [this, mm](Document& d, double sensitivity) {
            FillAction bucket;
            bucket.sensitivity = sensitivity;
            bucket.Press(Buttons{true, false});
            bucket.Release(d, At(mm.x, mm.y, mm.z));
        };
    };
    const Use uses[] = {
        {"paint stroke in the liver", kLiver, stroke},
        {"fill clicked in the liver", kLiver, fill({30.0, 60.0, 66.0})},
        {"fill clicked in the aorta", kAorta, fill({72.0, 72.0, 60.0})},
    };
    const BrushSettings defaults;
    for (const Use& use : uses) {
        SCOPED_TRACE(use.name);
        double dice[2] = {0, 0};
        long long fat[2] = {0, 0}, outside[2] = {0, 0};
        for (bool whole : {false, true}) {
            doc.SetBrightnessContrast(0, 0);
            PickPreset("Soft tissue");
            doc.SetToolsUseWholeRange(whole);
            doc.ClearSegmentation();
            use.apply(doc, 0.0);
            const std::vector<char> region = Segmented();
            doc.ClearSegmentation();
            use.apply(doc, defaults.sensitivity);
            ASSERT_GT(Inside(use.organ), 1000) << "the use reached its organ";
            dice[whole] = Dice(use.organ, region);
            fat[whole] = Inside(kFat);
            outside[whole] = Outside(use.organ);
            RecordProperty(std::string(use.name) + (whole ? ", whole range" : ", soft tissue") + ": Dice",
                           std::to_string(dice[whole]));
        }
        std::cout << use.name << ": Dice " << dice[0] << " in the soft-tissue window (" << outside[0]
                  << " voxels outside the organ), " << dice[1] << " over the whole range (" << outside[1] << ")\n";
        EXPECT_GE(dice[0], 0.9);
        EXPECT_EQ(fat[0], 0) << "fat lies below the organs' grey values, beyond what the window shows apart";
        EXPECT_LT(outside[0], outside[1]);
        if (use.organ == kAorta) {
            EXPECT_EQ(outside[0], 0);
            EXPECT_LT(dice[1], 0.5) << "the whole range no longer tells the aorta from the tissue around it";
        }
    }
}

// The display untouched: the tools weigh the whole range, as they always have.
TEST_F(CtPhantomTools, UntouchedDisplayWeighsTheWholeRange) {
    const IntensityWindow window = ToolWindow(doc);
    EXPECT_EQ(window.bottom, doc.IntensityMin());
    EXPECT_EQ(window.top, doc.IntensityMax());
    EXPECT_EQ(ToolWindowText(doc), "Tools weigh -1024 to 1034 (window shown)");
    PickPreset("Soft tissue");
    const IntensityWindow soft = ToolWindow(doc);
    EXPECT_NEAR(soft.bottom, -160, 1e-9);
    EXPECT_NEAR(soft.top, 240, 1e-9);
    EXPECT_EQ(ToolWindowText(doc), "Tools weigh -160 to 240 (window shown)");
    doc.SetToolsUseWholeRange(true);
    EXPECT_EQ(ToolWindowText(doc), "Tools weigh -1024 to 1034 (whole range)");
}

// pydicom's CT slice (a real abdomen at the level of a vertebra, the aorta in front of it, stored
// values with a rescale to HU): a fill clicked in the aorta, against the aorta as a threshold
// at 100 HU connected to the click finds it.
TEST(CtRealTools, FillInTheAortaOfPydicomsCtStaysInIt) {
    const std::string path = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
    if (!fs::exists(path)) GTEST_SKIP() << "pydicom's test files are not installed";
    Document doc;
    std::string why;
    ASSERT_TRUE(doc.LoadVolume(path, &why)) << why;
    const VoxelVolume& v = doc.Volume();
    ASSERT_EQ(v.dims, Point3i(128, 128, 1));
    const double slope = v.meta.getDouble(RESCALE_SLOPE, 1.0), intercept = v.meta.getDouble(RESCALE_INTERCEPT, 0.0);
    ASSERT_EQ(intercept, -1024.0);
    const Point3i seed(90, 8, 0);
    std::vector<char> aorta(v.voxelsHeld(), 0);
    std::vector<Point3i> front{seed};
    aorta[v.index(seed.x, seed.y, 0)] = 1;
    while (!front.empty()) {
        const Point3i p = front.back();
        front.pop_back();
        for (const Point3i& q : {Point3i(p.x + 1, p.y, 0), Point3i(p.x - 1, p.y, 0), Point3i(p.x, p.y + 1, 0), Point3i(p.x, p.y - 1, 0)}) {
            if (q.x < 0 || q.y < 0 || q.x >= 128 || q.y >= 128) continue;
            const size_t i = v.index(q.x, q.y, 0);
            if (aorta[i] || v.value(i) * slope + intercept < 100) continue;
            aorta[i] = 1;
            front.push_back(q);
        }
    }
    long long organ = 0;
    for (char c : aorta) organ += c;
    ASSERT_GT(organ, 300);
    ASSERT_LT(organ, 2000) << "the threshold found the aorta alone";
    double dice[2] = {0, 0};
    long long outside[2] = {0, 0};
    for (bool whole : {false, true}) {
        doc.ClearSegmentation();
        doc.SetBrightnessContrast(0, 0);
        for (const WindowPreset& p : WindowPresets(v, doc.IntensityMin(), doc.IntensityMax())) {
            if (p.name != "Soft tissue") continue;
            const BrightnessContrast bc = BrightnessContrastFor(p.window, doc.IntensityMin(), doc.IntensityMax());
            doc.SetBrightnessContrast(bc.brightness, bc.contrast);
        }
        doc.SetToolsUseWholeRange(whole);
        FillAction bucket;
        bucket.Press(Buttons{true, false});
        bucket.Release(doc, Point3d(seed.x, seed.y, 0));
        long long both = 0, painted = 0;
        for (size_t i = 0; i < v.voxelsHeld(); ++i) {
            const bool on = doc.Segmentation().voxels[i] > 0.5f;
            painted += on;
            both += on && aorta[i];
            outside[whole] += on && !aorta[i];
        }
        dice[whole] = 2.0 * double(both) / double(painted + organ);
        RecordProperty(whole ? "whole range: Dice" : "soft tissue: Dice", std::to_string(dice[whole]));
    }
    std::cout << "fill clicked in pydicom's CT aorta: Dice " << dice[0] << " in the soft-tissue window (" << outside[0]
              << " voxels outside), " << dice[1] << " over the whole range (" << outside[1] << ")\n";
    EXPECT_GE(dice[0], 0.9);
    EXPECT_LT(outside[0], outside[1]);
}
