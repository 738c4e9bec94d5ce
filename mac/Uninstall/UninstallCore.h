// The uninstaller's work without its windows: the package receipt (the list
// of installed files and folders that the project's install step writes),
// the filter of shared system folders, the sorting into services, drivers,
// files and folders, the paced removal steps handed to the privileged
// helper, and the relaunch from a temporary copy with its removal at exit.
//
// Receipt. A text file, one installed path per line, relative to the root
// ("usr/local/bin/Flashkin"); a folder's line ends with '/'. The install
// step lists every file it installed and every folder it created (a folder
// that was there before, such as an existing prefix, is not listed), and the
// receipt itself. It lies at a fixed place relative to the installed
// programs, so an install made with another prefix than the configured one
// finds its own receipt: the uninstaller from its program's folder, the
// helper from its own.
//
// Helper requests (platform/auth), each a list of words answered by one line
// ("ok", "failed <why>" or "refused <why>"):
//   forget                 removes the receipt
//   stop-service <path>    a systemd unit file of the receipt: stop, disable
//   stop-driver <path>     the driver host program of the receipt: its
//                          running processes are asked to end (SIGTERM)
//   rm <path>              a file of the receipt
//   rmdir <path>           a folder of the receipt (when empty)
// A path already gone is answered "ok gone". The helper reads the receipt
// itself and refuses any path it does not list and any path that passes
// through a symbolic link; it serves nothing ("refused <why>" in place of
// "ready") unless the receipt and every folder above it are root's and
// writable by no one else (Auth_OpenTrusted).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The receipt id of the driver package and the file the install step writes
// at the configured prefix. Where the receipt and the helper lie relative to
// the folder of the installed programs and to the helper's own folder (the
// build computes them from the install folders).
inline constexpr const char* UNINSTALL_RECEIPT_ID = "org.halcyx.driver";
#ifndef HALCYX_RECEIPT_FILE
#define HALCYX_RECEIPT_FILE "/usr/local/share/halcyx/receipts/org.halcyx.driver.receipt"
#endif
#ifndef HALCYX_RECEIPT_FROM_PROGRAM
#define HALCYX_RECEIPT_FROM_PROGRAM "../share/halcyx/receipts/org.halcyx.driver.receipt"
#endif
#ifndef HALCYX_HELPER_FROM_PROGRAM
#define HALCYX_HELPER_FROM_PROGRAM "../libexec/halcyx/halcyx-uninstall-helper"
#endif
#ifndef HALCYX_RECEIPT_FROM_HELPER
#define HALCYX_RECEIPT_FROM_HELPER "../../share/halcyx/receipts/org.halcyx.driver.receipt"
#endif

// `relative` taken from the folder `folder` (absolute), with "." and ".."
// resolved by name: "/usr/local/bin" + "../share/x" gives
// "/usr/local/share/x". An absolute `relative` is answered as it is, cleaned.
std::string Uninstall_JoinPath(const std::string& folder, const std::string& relative);

// The receipt and the helper of the install the program at `programPath`
// belongs to.
struct UninstallInstall {
    std::string receipt;
    std::string helper;
};
UninstallInstall Uninstall_InstalledPaths(const std::string& programPath);

// Reads a receipt: every path (*all, without the folders' '/') and the
// folders (*dirs), relative as listed; false (both empty) when the file
// cannot be read, is not a regular file, is larger than 16 MiB or holds a NUL
// byte. Empty lines are skipped. The Fd form reads an open descriptor
// (which it leaves open).
bool Uninstall_ReadReceipt(const std::string& path, std::vector<std::string>* all, std::vector<std::string>* dirs);
bool Uninstall_ReadReceiptFd(int fd, std::vector<std::string>* all, std::vector<std::string>* dirs);

// The shared system folders that are never removed, relative to the root.
const std::vector<std::string>& Uninstall_SharedFolders();
// Removes the shared folders from the list and puts "/" in front of every
// path that lacks it.
void Uninstall_ProcessFileList(std::vector<std::string>* list);

struct UninstallLists {
    std::vector<std::string> all;    // processed
    std::vector<std::string> files;  // all without the folders
    std::vector<std::string> dirs;   // processed
};
// The receipt's lists as the start page shows and hands on (empty when it
// cannot be read).
UninstallLists Uninstall_ListReceipt(const std::string& receiptPath);

struct UninstallPlan {
    std::vector<std::string> services;  // systemd units among the files
    std::vector<std::string> drivers;   // the driver host among the files
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    // The progress bar's maximum: every step plus one.
    int maximum() const { return int(services.size() + drivers.size() + files.size() + dirs.size()) + 1; }
};
// Services: files in ".../systemd/system/" ending in ".service"; drivers:
// files named "Quensa" (the driver host, stopped before its files go).
UninstallPlan Uninstall_SortPaths(std::vector<std::string> files, std::vector<std::string> dirs);

// What the removal needs from outside.
struct UninstallSteps {
    // Runs one helper request; false only when the rights are gone (the
    // helper refused to start or went away), which stops the removal.
    std::function<bool(const std::vector<std::string>& request)> run;
    // The step text (none: unchanged) and the step number, before each step
    // after the first, and at the end (empty text, the maximum).
    std::function<void(const std::optional<std::string>& text, int step)> progress;
    // The phase text ("Removing files...").
    std::function<void(const std::string& text)> status;
    std::function<int64_t()> now;             // ms; NULL: TIME_Now
    std::function<void(int64_t ms)> sleep;    // NULL: THREAD_Sleep
};
// Whether the helper's `reply` to `request` means that something of the
// receipt stays on disk: a removal (forget, rm, rmdir) answered otherwise
// than "ok". Stopping a service or a driver host that was not running is no
// failure of the removal.
bool Uninstall_RemovalFailed(const std::vector<std::string>& request, const std::string& reply);

// Sleeps until `start` + 10 * step ms unless that time has passed.
void Uninstall_DelayForStep(int step, int64_t start, const UninstallSteps& steps);
// The removal in order: forget the receipt, stop the services, stop the
// driver hosts, remove the files, remove the folders last to first; each
// step at least 10 ms after the previous. True when it ran to the end.
bool Uninstall_Remove(const UninstallPlan& plan, const UninstallSteps& steps);

// ---- Relaunch ------------------------------------------------------------------------

// The running program's own path (/proc/self/exe, never argv[0]); empty when
// it cannot be read.
std::string Uninstall_ProgramPath();
// Whether to relaunch from a copy: not with "--dont-exec" as the first of at
// least two arguments, and not when the program runs from below "/tmp/".
bool Uninstall_ShouldRelaunch(int argc, char** argv, const std::string& programPath);
// Makes a new directory from "/tmp/Uninstall.XXXXXX" (owner only), copies
// the program into it under its name and answers the copy's path; empty on
// failure (nothing left behind).
std::string Uninstall_PrepareCopy(const std::string& programPath);
// Replaces the process by the copy with "--dont-exec", its folder the
// working directory; returns only when that fails. The copy learns the
// program it was copied from (`originPath`, which its install's receipt and
// helper are found from) through Uninstall_OriginPath. The signals that
// quit the copy (SIGTERM, SIGINT, SIGHUP) are held across the replacement
// (pending, not lost), until the copy is ready for them.
void Uninstall_Exec(const std::string& copyPath, const std::string& originPath);
// The program the running one was copied from by Uninstall_Exec, or
// `programPath` itself when it is no copy; read once at start (it clears
// what the first process left for it, so nothing started later sees it).
std::string Uninstall_OriginPath(const std::string& programPath);
// When `programPath` lies in a directory "/tmp/Uninstall.<suffix>/", removes
// that directory and everything in it without following symbolic links (a
// directory that is a link, or not the caller's, is left alone). True when
// it removed something.
bool Uninstall_RemoveSelf(const std::string& programPath);
