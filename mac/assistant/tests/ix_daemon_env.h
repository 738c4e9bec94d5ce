// Surroundings of the tests that run the assistant daemon on demand: its
// registration through a link of the test's own, the daemon processes of a
// service directory, their end, file reading, waits with a safety limit,
// and environment settings restored afterwards.
#pragma once

#include "mac/common/AssistantProtocol/ImbrexAssistant.h"
#include "testsupport/poll.h"
#include <cerrno>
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

// The daemon lets no other process look into it (/proc/PID/exe, environ,
// fd and mem are root's), but every process may read its arguments. So each
// test root registers its own link to the daemon program (RegisterDaemon),
// and the daemon of a service directory is the process whose first argument
// is the program registered there.
inline MachReturn RegisterDaemon(const std::string& root) {
    const std::string link = root + "/ImbrexAssistant";
    if (symlink(IX_DAEMON, link.c_str()) != 0 && errno != EEXIST) return MACH_KERN_FAILURE;
    return Bootstrap_Register(IX_SERVICE_NAME, link.c_str());
}

// Processes running the daemon registered in our service directory.
inline std::vector<pid_t> DaemonPids(const std::string& serviceDir) {
    std::vector<pid_t> pids;
    std::string program = ReadFile(serviceDir + "/" + IX_SERVICE_NAME + ".launch");
    program = program.substr(0, program.find('\n'));
    if (program.empty()) return pids;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string cmdline = ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
        if (cmdline.compare(0, program.size() + 1, program + '\0') == 0) pids.push_back(pid);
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
