// Saved settings of local grabbers: the hooks that apply a grabber's saved
// configuration when the library opens it and save every changed setting to
// the device preference files (at once, or once at the end of a bulk
// configuration). Programs that keep their users' settings install them once.
#pragma once

#include <cstdint>

// Installs the hooks into the local transport (again: no change).
void UsbGrab_InstallSavedSettings();
// Removes them: later opens and changes touch no file.
void UsbGrab_RemoveSavedSettings();
// Saves attempted through the hooks since the process started (every
// single-change save and every whole save counts one).
uint64_t UsbGrab_SavedSettingsCount();
