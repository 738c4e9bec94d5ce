// Surroundings of the tests that run the assistant daemon on demand: the
// daemon processes of a service directory, their end, file reading, waits
// with a safety limit, and environment settings restored afterwards.
#pragma once

#include "testsupport/poll.h"
#include <sys/stat.h>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ixenv {

// The daemon program the processes must run (IX_DAEMON of the test).
#ifndef IX_DAEMON
#error "IX_DAEMON names the daemon program"
#endif

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Processes running the daemon binary with our service directory.
inline std::vector<pid_t> DaemonPids(const std::string& serviceDir) {
    std::vector<pid_t> pids;
    char self[PATH_MAX];
    if (!realpath(IX_DAEMON, self)) return pids;
    const std::string want = "HALCYX_SERVICE_DIR=" + serviceDir;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        char exe[PATH_MAX];
        const std::string base = "/proc/" + std::string(e->d_name);
        ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;
        exe[n] = 0;
        if (std::strcmp(exe, self) != 0) continue;
        const std::string env = ReadFile(base + "/environ");
        for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
            if (env.compare(at, want.size() + 1, want + '\0') == 0 ||
                (env.compare(at, want.size(), want) == 0 && at + want.size() == env.size())) {
                pids.push_back(pid);
                break;
            }
            if (env.find('\0', at) == std::string::npos) break;
        }
    }
    if (d) closedir(d);
    return pids;
}

// Gone, or a zombie nobody reaped yet.
inline bool Gone(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

using testsupport::Eventually;

class Env {
public:
    void Set(const char* name, const std::string& value) {
        Save(name);
        setenv(name, value.c_str(), 1);
    }
    void Append(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        Set(name, old && *old ? std::string(old) + ":" + value : value);
    }
    ~Env() {
        for (auto& [name, value] : saved_) {
            if (value.first) {
                setenv(name.c_str(), value.second.c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    void Save(const char* name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name);
        saved_[name] = {v != nullptr, v ? v : ""};
    }
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

// A fresh root for a daemon test (services, preferences, system preferences
// and sanitizer reports below it, the node directory at "/nodes"), with the
// environment pointing there. False when it cannot be made.
inline bool MakeDaemonRoot(const char* prefix, Env& env, std::string* root) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    *root = tmpl;
    for (const char* d : {"/services", "/config", "/system", "/reports"})
        if (mkdir((*root + d).c_str(), 0700) != 0) return false;
    env.Set("HALCYX_SERVICE_DIR", *root + "/services");
    env.Set("HALCYX_DEV_DIR", *root + "/nodes");
    env.Set("XDG_CONFIG_HOME", *root + "/config");
    env.Set("XDG_CONFIG_DIRS", *root + "/system");
    env.Append("ASAN_OPTIONS", "log_path=" + *root + "/reports/asan");
    env.Append("TSAN_OPTIONS", "log_path=" + *root + "/reports/tsan");
    return true;
}

}  // namespace ixenv
