#pragma once
// Precompiled for every unit that uses wxWidgets: these headers dominate compile time.
#include <wx/wx.h>
#include <wx/graphics.h>
#include <wx/dcbuffer.h>
#include <wx/image.h>
#include <wx/clipbrd.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/clrpicker.h>
