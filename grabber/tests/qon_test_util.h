// Helpers of the Qon and network grabber tests: golden frames from
// data/qon_golden.txt, memory streams, polling, and grabber handles that close
// themselves.
#pragma once

#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/poll.h"
#include "grabber/imbrex.h"
#include "tobra/s_file.h"

inline std::map<std::string, std::vector<uint8_t>> LoadQonGolden() {
    std::map<std::string, std::vector<uint8_t>> golden;
    std::ifstream in("data/qon_golden.txt");
    std::string name, hex;
    while (in >> name >> hex) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        golden[name] = bytes;
    }
    return golden;
}

inline const std::vector<uint8_t>& Golden(const std::string& name) {
    static const auto golden = LoadQonGolden();
    static const std::vector<uint8_t> none;
    auto it = golden.find(name);
    return it == golden.end() ? none : it->second;
}

// Bytes written to a growing memory stream.
inline std::vector<uint8_t> MemBytes(File* f) {
    auto* p = static_cast<const uint8_t*>(FILE_MemData(f));
    int64_t n = FILE_MemSize(f);
    return p && n > 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

using testsupport::Eventually;

// Closes the grabber and drops the reference.
struct HandleCloser {
    void operator()(Imbrexor* g) const { Imbrex_Close(g); }
};
using HandlePtr = std::unique_ptr<Imbrexor, HandleCloser>;
