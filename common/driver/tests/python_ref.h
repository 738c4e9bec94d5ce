// Outside references for the driver core's tests: runs a program (python3,
// edid-decode, cvt) once and hands back what it printed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Standard output of `command` run by the shell; `ok` false when it could
// not run or exited non-zero.
inline std::vector<uint8_t> RunTool(const std::string& command, bool* ok)
{
    std::vector<uint8_t> out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (ok) *ok = false;
        return out;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    const int status = pclose(p);
    if (ok) *ok = status == 0;
    return out;
}

// Bytes a Python 3 script writes to sys.stdout.buffer. The script is passed
// in a here-document, so it may hold any quotes.
inline std::vector<uint8_t> PythonBytes(const std::string& script, bool* ok)
{
    return RunTool("python3 - <<'PYEOF'\n" + script + "\nPYEOF\n", ok);
}

inline std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
