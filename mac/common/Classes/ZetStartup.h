// The start-up and shutdown every program of the system shares: it starts
// the libraries the program contains, in order, and, where the program
// contains the grabber client library, installs the client library's
// saved-settings hooks, so a local grabber gets its saved settings when it
// is opened and changed settings are saved, in every program.
//
// Every program writes the user's files (movies, pictures, settings), so the
// start-up also ignores SIGXFSZ: a write past the file-size limit (ulimit -f)
// then fails with EFBIG and takes the path of a full disk (the user is told,
// the file keeps what was written) instead of ending the program.
#pragma once

enum class ZetLibraries {
    Utility,  // the utility library only (media-framework plug-in, uninstaller)
    Local,    // the client library without the network part (firmware upgrade)
    Network,  // the whole client library (capture application, preference pane,
              // assistant, QuickTime component)
};

// Starts the libraries (counted, as the libraries are) and ignores SIGXFSZ;
// false when the network part cannot start.
bool ZetStartLibraries(ZetLibraries libraries);
// Stops what ZetStartLibraries started, in reverse order.
void ZetStopLibraries(ZetLibraries libraries);
