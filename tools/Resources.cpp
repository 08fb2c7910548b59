/*
 * Tests up to three places for an image and returns the first hit; if none has it, the relative
 * path comes back, still naming no file.
 */
#include "Resources.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>

wxString ResourcePath(const wxString& fileName) {
    const wxString relative = "Res/" + fileName;
    if (wxFileName::FileExists(relative)) return relative;
    const wxString exeDir = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    for (const wxString& dir : {exeDir + "/Res/", exeDir + "/../Res/"}) {
        if (wxFileName::FileExists(dir + fileName)) return dir + fileName;
    }
    return relative;
}
