// Runs a Python 3 script as an outside reference for the stream, MD5,
// random and address tests, and returns what it printed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace pyref {

// Writes the script to a temporary file, runs "python3 file args" and
// returns its standard output; *ok is false when the run failed.
inline std::string Run(const std::string& script, const std::string& args = "", bool* ok = nullptr) {
    char path[] = "/tmp/tobra_pyref_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        if (ok) *ok = false;
        return {};
    }
    close(fd);
    {
        std::ofstream out(path);
        out << script;
    }
    std::string cmd = std::string("python3 ") + path + " " + args;
    std::string result;
    FILE* p = popen(cmd.c_str(), "r");
    if (p) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) result.append(chunk, n);
        int rc = pclose(p);
        if (ok) *ok = rc == 0;
    } else if (ok) {
        *ok = false;
    }
    unlink(path);
    return result;
}

}  // namespace pyref
