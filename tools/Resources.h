#pragma once
#include <wx/string.h>

// Path of an image under Res/: the working directory first, then beside the executable
// (and one folder up, where the build tree sits inside the source tree).
wxString ResourcePath(const wxString& fileName);
