// Writes the seed corpus of the device-node fuzz target: connections that
// open the node and then issue control commands whose handlers copy in and
// out inside the declared windows (small copies over the socket, large ones
// through the pipe), with right and hostile answers, reads of several sizes,
// a refused open and requests the server must turn away.
// Usage: fuzz_devnode_seeds DIRECTORY
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devnode/devnode.h"
#include "platform/devnode/devnode_wire.h"

using namespace devnode_wire;

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
void Append(Bytes* b, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b->insert(b->end(), p, p + sizeof v);
}

constexpr uint64_t kWindow = 0x10000000;
constexpr uint64_t kWindowLength = 1 << 20;

// Shape byte 0: every field made well-formed by the target (0x10: the length
// as given); how byte 0: the reply socket (5 none, 6 two sockets, 7 a pipe).
void AddRequest(Bytes* in, uint16_t op, uint32_t command, uint32_t length, const Bytes& record,
                uint8_t shape = 0, uint8_t how = 0) {
    Request rq{};
    rq.magic = kMagic;
    rq.version = kVersion;
    rq.op = uint16_t(op - 1);  // the target maps op % 3 + 1
    rq.command = command;
    rq.length = length;
    rq.windowCount = 1;
    rq.windows[0] = {kWindow, kWindowLength};
    in->push_back(shape);
    Append(in, rq);
    in->insert(in->end(), record.begin(), record.end());
    in->push_back(how);
}

// A record of copy steps: kind (1 in, 0 out; 2: stop at a failure), address, length.
Bytes Steps(std::initializer_list<std::pair<uint8_t, uint32_t>> steps, size_t size) {
    Bytes r;
    uint64_t address = kWindow;
    for (auto [kind, length] : steps) {
        r.push_back(kind);
        Append(&r, address);
        Append(&r, length);
        address += length;
    }
    r.resize(size, 0);
    return r;
}

uint32_t Word(uint32_t dir, uint32_t size, uint32_t number) { return dir | (size << 16) | ('V' << 8) | number; }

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
    std::vector<Bytes> seeds;
    const uint32_t inOut = DEVNODE_IOC_IN | DEVNODE_IOC_OUT;
    // Copies in and out over the socket, each answered as asked (answer bytes
    // follow the request: 0 right, 1 failed, 2 another kind, 3 another
    // length, 4 pipe never read, 5 cut short).
    for (uint8_t answer = 0; answer < 6; answer++) {
        Bytes in;
        AddRequest(&in, OpOpen, 0, 0, {});
        const Bytes record = Steps({{1, 64}, {0, 128}, {3, 16}}, 64);
        AddRequest(&in, OpIoctl, Word(inOut, 64, 1), 64, record);
        in.insert(in.end(), {answer, answer, answer});
        seeds.push_back(in);
    }
    // Large copies out through the pipe, read or not.
    for (uint8_t answer : {uint8_t(0), uint8_t(4)}) {
        Bytes in;
        AddRequest(&in, OpOpen, 0, 0, {});
        AddRequest(&in, OpIoctl, Word(DEVNODE_IOC_IN, 32, 2), 32, Steps({{0, 200000}, {0, 70000}}, 32));
        in.insert(in.end(), {answer, answer});
        seeds.push_back(in);
    }
    // Reads of each handler behaviour, a command without record, an out-only command.
    {
        Bytes in;
        AddRequest(&in, OpOpen, 0, 0, {});
        for (uint32_t length : {4096u, 4097u, 4098u, 0u}) AddRequest(&in, OpRead, 0, length, {});
        AddRequest(&in, OpIoctl, Word(DEVNODE_IOC_VOID, 0, 3), 0, {});
        AddRequest(&in, OpIoctl, Word(DEVNODE_IOC_OUT, 8191, 4), 0, {});
        seeds.push_back(in);
    }
    // A refused open, then a command on the unopened connection.
    {
        Bytes in;
        AddRequest(&in, OpOpen, 0x40000000u, 0, {});
        AddRequest(&in, OpIoctl, Word(inOut, 4, 5), 4, Bytes{0xF0, 0, 0, 0});
        seeds.push_back(in);
    }
    // Requests the server must turn away: a second open, no descriptor, a
    // pipe for a socket, a wrong length.
    for (uint8_t how : {uint8_t(5), uint8_t(6), uint8_t(7)}) {
        Bytes in;
        AddRequest(&in, OpOpen, 0, 0, {});
        AddRequest(&in, OpOpen, 0, 0, {});
        AddRequest(&in, OpIoctl, Word(inOut, 16, 6), 16, Bytes(16, 0), 0, how);
        seeds.push_back(in);
    }
    {
        Bytes in;
        AddRequest(&in, OpOpen, 0, 0, {});
        AddRequest(&in, OpIoctl, Word(inOut, 16, 7), 8, Bytes(8, 0), 0x10);
        seeds.push_back(in);
    }
    bool ok = true;
    for (size_t i = 0; i < seeds.size(); i++) ok = Put(dir + "/devnode-" + std::to_string(i), seeds[i]) && ok;
    return ok ? 0 : 1;
}
