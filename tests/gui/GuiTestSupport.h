#pragma once
// Shared helpers for the GUI tests: a real MainWindow per test, small volumes written as VTK
// files to a temporary folder, event pumping and pixel reads.
//
//   class MyTest : public guitest::MainWindowTest {};
//   TEST_F(MyTest, Something) {
//       ASSERT_TRUE(LoadVolume(guitest::MakeVolume({4, 3, 2}, {1, 1, 1}, [](int x, int, int) { return x; })));
//       guitest::PaintNow(window->ViewOfPlane(1));
//       EXPECT_EQ(guitest::PixelAt(window->ViewOfPlane(1)->displayImage, 1, 0), guitest::Rgb(...));
//   }

#include "ImageWindow.h"
#include "MainWindow.h"
#include "VoxelVolume.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/gdicmn.h>
#include <wx/image.h>
#include <wx/stopwatch.h>
#include <wx/utils.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <unistd.h>

namespace guitest {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir = std::filesystem::temp_directory_path() /
              ("carvell-gui-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" +
               std::to_string(counter++));
        std::filesystem::create_directories(dir);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& fileName) const { return (dir / fileName).string(); }

private:
    std::filesystem::path dir;
};

// Lets queued events, deferred destruction and pending repaints run.
inline void Pump(int milliseconds = 0) {
    wxStopWatch watch;
    do {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        if (milliseconds > 0) wxMilliSleep(5);
    } while (watch.Time() < milliseconds);
}

// Pumps events until the condition holds or the time runs out; returns the condition.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 2000) {
    wxStopWatch watch;
    while (!condition()) {
        if (watch.Time() > timeoutMs) return condition();
        wxTheApp->ProcessPendingEvents();
        wxYield();
        wxMilliSleep(5);
    }
    return true;
}

// A volume whose voxel (x, y, z) holds value(x, y, z).
inline VoxelVolume MakeVolume(const Point3i& dims, const Point3d& spacing,
                              const std::function<float(int, int, int)>& value) {
    VoxelVolume volume(dims, spacing);
    for (int z = 0; z < dims.z; ++z)
        for (int y = 0; y < dims.y; ++y)
            for (int x = 0; x < dims.x; ++x) volume.at(x, y, z) = value(x, y, z);
    return volume;
}

// Writes the volume as a VTK file into the folder and returns its path ("" if it failed).
inline std::string WriteVolume(const TempDir& dir, const std::string& fileName, const VoxelVolume& volume) {
    const std::string path = dir.path(fileName);
    return volume.saveVtk(path) ? path : std::string();
}

// A maximised MainWindow, shown, with its first events processed.
inline MainWindow* MakeMainWindow() {
    auto* window = new MainWindow("Carvell");
    window->Show(true);
    Pump();
    return window;
}

// Without a window manager (as under Xvfb) Maximize() leaves the frame at 800 x 800; this
// gives it the whole screen, for views that need more room.
inline void FillScreen(MainWindow* window) {
    const wxRect screen = wxGetClientDisplayRect();
    window->SetSize(screen);
    WaitFor([&] { return window->GetSize() == screen.GetSize(); });
    Pump();
}

// Destroy() is deferred: the pump lets the toolkit really delete the frame.
inline void DestroyMainWindow(MainWindow*& window) {
    if (!window) return;
    window->Destroy();
    window = nullptr;
    Pump();
}

// Repaints the window now, through its real paint handler.
inline void PaintNow(wxWindow* window) {
    window->Refresh();
    window->Update();
    Pump();
}

// Changes the document's display settings as the dialogs do, so that the views hear of it.
template <typename Change>
void SetDisplay(MainWindow* window, Change change) {
    DisplaySettings d = window->GetDocument().Display();
    change(d);
    window->GetDocument().SetDisplay(d);
}

struct Rgb {
    int r = 0, g = 0, b = 0;
    Rgb() = default;
    Rgb(int r_, int g_, int b_) : r(r_), g(g_), b(b_) {}
    explicit Rgb(int grey) : r(grey), g(grey), b(grey) {}
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb& o) const { return !(*this == o); }
};
inline std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

inline Rgb PixelAt(const wxImage& image, int x, int y) {
    return Rgb(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

// What the view's paint handler puts on the screen (image, band, counter and cursor),
// drawn into a bitmap instead of the window.
inline wxImage RenderedImage(ImageWindow* view) { return view->RenderToImage(); }

// One MainWindow per test, a temporary folder, and a one-call volume load.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { window = MakeMainWindow(); }
    void TearDown() override { DestroyMainWindow(window); }

    // Writes the volume to the temporary folder and loads it through the real load command.
    bool LoadVolume(const VoxelVolume& volume, const std::string& fileName = "volume.vtk") {
        const std::string path = WriteVolume(temp, fileName, volume);
        return !path.empty() && window->LoadVolumeFile(path);
    }

    MainWindow* window = nullptr;
    TempDir temp;
};

}  // namespace guitest
