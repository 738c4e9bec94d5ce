// Folders: the two Preferences folders, standing in for the system's folder
// lookup, mapped to the XDG base directories:
//   local domain (system-wide, read first, never created by us):
//       the first absolute entry of $XDG_CONFIG_DIRS, default /etc/xdg;
//   user domain (read second, the one written, created on demand):
//       $XDG_CONFIG_HOME when absolute, else $HOME/.config (the home folder
//       from the password database when HOME is unset or relative).
// Files keep the system's own names and sit directly in these folders
// (e.g. ~/.config/com.norvane.Halcyx.Device.prefs.xml); the reverse-domain
// names keep them apart from other programs' files.
//
// Paths are re-read from the environment at every call, so a test may point
// both folders at temporary ones with setenv, or fix them with
// FOLDERS_SetPreferences, which takes precedence over the environment.
#pragma once

#include <cstddef>
#include <sys/types.h>

enum FoldersDomain : int {
    FOLDERS_LOCAL_DOMAIN = 0,
    FOLDERS_USER_DOMAIN = 1,
};

// Writes the domain's Preferences folder (no trailing '/') to buffer.
// With create set, the user folder and its missing parents are created
// (mode 0700); create is ignored for the local domain. Returns buffer, or
// NULL when the folder is unknown, cannot be created, is not a folder, or
// the path does not fit in size bytes.
char* FOLDERS_GetPreferences(int domain, bool create, char* buffer, size_t size);

// The same, then "/" and the file name. NULL also for a NULL or empty name
// or a name holding '/'.
char* FOLDERS_GetPreferencesFile(int domain, bool create, const char* fileName, char* buffer, size_t size);

// Fixes the folders (copied; absolute paths); NULL returns that domain to the
// environment lookup. Meant for tests and tools with folders of their own.
void FOLDERS_SetPreferences(const char* localFolder, const char* userFolder);

// Per-thread user, for a service that reads and writes preferences on behalf
// of its clients: from now on the calling thread's user folder is that of
// `uid`. For the process's own effective user that is the lookup above (its
// environment is that user's own); for any other user it is the home folder
// from the password database, then "/.config" (another user's environment
// is not ours to read). FOLDERS_SetPreferences still takes precedence. False,
// leaving the thread as it was, when the user has no absolute home folder.
bool FOLDERS_SetThreadUser(uid_t uid);
// Returns the calling thread to the process's own lookup.
void FOLDERS_ClearThreadUser();
