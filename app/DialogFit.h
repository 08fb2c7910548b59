#pragma once
// Dialogs that are as large as their contents. Under a window manager GTK learns the size of a
// dialog's decorations only once the dialog is on the screen; a size worked out before that from a
// guess can leave the dialog's last row, its buttons, cut off below the client area.

class wxDialog;
class wxSizer;

// Gives the dialog the sizer, the sizer's minimum as the dialog's smallest client size and at
// least that size now, and checks again every time the dialog is shown.
void FitToContents(wxDialog& dialog, wxSizer* sizer);
// The same for a dialog that has its sizer already (wx's own dialogs).
void FitToContents(wxDialog& dialog);
