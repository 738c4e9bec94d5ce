// Writes the seed corpus of the discovery fuzz target: searches answered by
// valid replies of one or two grabbers (repeated), replies with a foreign
// cookie, short and long datagrams, requests, and replies of other device
// types, for searches of any type and of types 3, 9 and 18.
// Usage: fuzz_finder_seeds DIRECTORY
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Reply(uint32_t type, const char* name, uint16_t port) {
    Bytes r(55, 0);
    r[0] = 1;
    for (int i = 0; i < 4; i++) r[5 + i] = uint8_t(type >> (24 - 8 * i));
    std::memcpy(&r[13], name, std::strlen(name) < 32 ? std::strlen(name) : 32);
    r[45] = 0;
    r[46] = 3;  // version 3.30.8
    r[48] = 30;
    r[50] = 8;
    r[51] = uint8_t(port >> 8);
    r[52] = uint8_t(port);
    return r;
}

// One datagram of the target's input: length, flags, bytes.
void Add(Bytes* input, const Bytes& datagram, uint8_t flags) {
    input->push_back(uint8_t(datagram.size()));
    input->push_back(flags);
    input->insert(input->end(), datagram.begin(), datagram.end());
}

bool Put(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    int n = 0;
    for (uint8_t wanted : {uint8_t(0xFF), uint8_t(3), uint8_t(9), uint8_t(18)}) {
        const uint32_t type = wanted == 0xFF ? 3 : wanted;
        Bytes two{wanted};
        Add(&two, Reply(type, "SN-ALPHA", 5557), 1);
        Add(&two, Reply(type, "SN-BETA", 5558), 1);
        Add(&two, Reply(type, "SN-ALPHA", 5557), 1);  // answered twice
        ok = Put(dir + "/finder-" + std::to_string(n++), two) && ok;

        Bytes odd{wanted};
        Add(&odd, Reply(type, "foreign cookie", 5557), 0);
        Bytes shortReply = Reply(type, "short", 5557);
        shortReply.pop_back();
        Add(&odd, shortReply, 1);
        Bytes longReply = Reply(type, "0123456789abcdef0123456789abcdef", 5557);
        longReply.resize(80, 0xAA);
        Add(&odd, longReply, 1);
        Bytes request = Reply(type, "request", 0);
        request[0] = 0;
        request.resize(45);
        Add(&odd, request, 1);
        Add(&odd, Reply(type + 1, "other type", 5557), 1);
        Add(&odd, Bytes(), 0);
        ok = Put(dir + "/finder-" + std::to_string(n++), odd) && ok;
    }
    return ok ? 0 : 1;
}
