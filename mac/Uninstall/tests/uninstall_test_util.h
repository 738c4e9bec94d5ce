// A temporary root for the uninstaller's tests and look program: an installed
// package (files, folders, a systemd unit, a stand-in driver host that is a
// copy of sleep, the privileged helper copied to its installed place, its
// receipt), foreign files beside it, a receipt path that passes through a
// link to a folder outside, and stand-in systemctl and consent programs that
// log their arguments. Folders are 0755 and files 0644 or 0755 whatever the
// umask, as an install makes them (the helper trusts nothing else). The
// helper is pointed at it through its environment; nothing outside the
// temporary folder is touched. Needs HELPER_PROGRAM, the built helper.
#pragma once

#include "mac/Uninstall/UninstallCore.h"
#include "platform/auth/auth.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct UninstallTestRoot {
    std::string base;     // the temporary folder
    std::string root;     // base/root: the installed system
    std::string outside;  // base/outside: reached only through a link
    std::string helper;   // the helper's copy at its installed place below root

    static void Write(const std::string& path, const std::string& text, mode_t mode = 0644)
    {
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
    static void MakeDir(const std::string& path)
    {
        mkdir(path.c_str(), 0755);
        chmod(path.c_str(), 0755);
    }
    static bool Exists(const std::string& path)
    {
        struct stat st{};
        return lstat(path.c_str(), &st) == 0;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Builds everything; false when the temporary folder cannot be made.
    bool Make(bool withPackage = true)
    {
        unsetenv("PKEXEC_UID");  // the helper obeys the root override only outside pkexec
        char tmpl[] = "/tmp/uninstall_root_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        base = tmpl;
        root = base + "/root";
        outside = base + "/outside";
        MakeDir(root);
        for (const char* d : {"/usr", "/usr/local", "/usr/local/bin", "/usr/local/share", "/usr/local/share/halcyx",
                              "/usr/local/share/halcyx/receipts", "/usr/local/share/halcyx/data",
                              "/usr/local/share/halcyx/kept", "/usr/local/lib", "/usr/local/lib/systemd",
                              "/usr/local/lib/systemd/system", "/opt"})
            MakeDir(root + d);
        // The helper at its place below the root: it finds the receipt from there.
        helper = root + HALCYX_UNINSTALL_HELPER;
        const std::string installed = HALCYX_UNINSTALL_HELPER;  // every folder above it
        for (size_t slash = installed.find('/', 1); slash != std::string::npos; slash = installed.find('/', slash + 1))
            MakeDir(root + installed.substr(0, slash));
        if (system(("cp '" HELPER_PROGRAM "' '" + helper + "'").c_str()) != 0) return false;
        chmod(helper.c_str(), 0755);
        const std::string receipt = HALCYX_RECEIPT_FILE;  // absolute, below /usr/local by default
        Write(root + "/usr/local/share/halcyx/kept/foreign.txt", "the user's");  // not in the receipt
        Write(root + "/usr/local/bin/other", "another package's");                // not in the receipt
        MakeDir(outside);
        Write(outside + "/secret", "outside");
        symlink(outside.c_str(), (root + "/opt/halcyx").c_str());
        Write(base + "/systemctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + base + "/systemctl.log\"\n", 0755);
        Write(base + "/launcher", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + base + "/launcher.log\"\nexec \"$@\"\n",
              0755);
        Write(base + "/refusing", "#!/bin/sh\nexit 126\n", 0755);
        setenv("HALCYX_UNINSTALL_ROOT", root.c_str(), 1);
        setenv("HALCYX_SYSTEMCTL", (base + "/systemctl").c_str(), 1);
        Auth_SetLauncher((base + "/launcher").c_str());
        if (!withPackage) {
            Write(root + receipt, "usr/\nusr/local/\nusr/local/bin/\n");
            return true;
        }
        Write(root + "/usr/local/bin/Flashkin", "flashkin", 0755);
        Write(root + "/usr/local/share/halcyx/data/image.bin", "data");
        Write(root + "/usr/local/share/halcyx/kept/ours.txt", "ours");
        Write(root + "/usr/local/lib/systemd/system/halcyx-quensa.service", "[Unit]\n");
        if (system(("cp /bin/sleep '" + root + "/usr/local/bin/Quensa'").c_str()) != 0) return false;
        Write(root + receipt,
              "usr/\nusr/local/\nusr/local/bin/\nusr/local/bin/Flashkin\nusr/local/bin/Quensa\n"
              "usr/local/lib/systemd/system/halcyx-quensa.service\n"
              "usr/local/share/halcyx/\nusr/local/share/halcyx/receipts/\n" +
                  receipt.substr(1) +
                  "\n"
                  "usr/local/share/halcyx/data/\nusr/local/share/halcyx/data/image.bin\n"
                  "usr/local/share/halcyx/kept/\nusr/local/share/halcyx/kept/ours.txt\n"
                  "opt/halcyx/secret\n");
        return true;
    }
    void Remove()
    {
        unsetenv("HALCYX_UNINSTALL_ROOT");
        unsetenv("HALCYX_SYSTEMCTL");
        Auth_SetLauncher(nullptr);
        Auth_SetRunAsRoot(-1);
        if (!base.empty()) (void)system(("rm -rf '" + base + "'").c_str());
        base.clear();
    }
    std::string ReceiptPath() const { return root + HALCYX_RECEIPT_FILE; }
};
