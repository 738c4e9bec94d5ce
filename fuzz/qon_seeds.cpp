// Writes the seed corpus of the Qon fuzz target: for each answer decoder a
// connection's worth of valid frames (hello, the decoder's answer, the login
// start and challenge, keep-alive, messages, a frame of unknown kind), built
// by hand in big-endian order. Usage: fuzz_qon_seeds DIRECTORY
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Appends big-endian fields to b. Each method returns the object itself, so a frame is written as
// one chain; the functions below return copies, as the chain's temporary ends with the statement.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint32_t v) { b.push_back(uint8_t(v)); return *this; }
    // u8 keeps the low eight bits, so no masks are needed: u32(0x0300) appends 00 00 03 00.
    Bytes& u16(uint32_t v) { u8(v >> 8); return u8(v); }
    Bytes& u32(uint32_t v) { u16(v >> 16); return u16(v); }
    Bytes& add(const std::vector<uint8_t>& o) { b.insert(b.end(), o.begin(), o.end()); return *this; }
    // Appends no terminating zero; a caller that needs one adds it, as case 12 of Answer does.
    Bytes& str(const char* s) { while (*s) u8(uint8_t(*s++)); return *this; }
    Bytes& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
};

// The length leaves out itself and the kind word (0 here) and counts sequence, code and payload.
// With an empty payload it is 8, in a frame of 16 bytes.
std::vector<uint8_t> Request(uint32_t seq, uint32_t code, const Bytes& p) {
    return Bytes().u32(uint32_t(p.b.size()) + 8).u32(0).u32(seq).u32(code).add(p.b).b;
}
// Kind 1. The 5 is four bytes of sequence and one of status.
std::vector<uint8_t> Response(uint32_t seq, uint32_t status, const Bytes& p) {
    return Bytes().u32(uint32_t(p.b.size()) + 5).u32(1).u32(seq).u8(status).add(p.b).b;
}
// Kind 2 has no sequence, so only the code's four bytes are added.
std::vector<uint8_t> Message(uint32_t code, const Bytes& p) {
    return Bytes().u32(uint32_t(p.b.size()) + 4).u32(2).u32(code).add(p.b).b;
}
Bytes Mode() { return Bytes().u32(8).u32(4).u32(60000); }
// The second field, 8, is the number of bytes after it: 1 + 1 + 2 + 4.
Bytes Pcm(uint32_t rate) { return Bytes().u16(0).u16(8).u8(2).u8(1).u16(16).u32(rate); }

// The case numbers follow the decoders array in the fuzz target; a change of order there needs the
// same change here. 15 has no decoder and gets an empty payload.
Bytes Answer(int which) {
    switch (which) {
    case 0: return Bytes().u32(0x0300);
    case 1: return Mode().u8(1);
    case 2: return Bytes().u8(0).add(Mode().b).u8(1);
    case 3: return Bytes().zeros(82);
    // Six letters and 26 zeros fill the 32 bytes of the target's serial buffer.
    case 4: return Bytes().str("SERIAL").zeros(26);
    case 5: return Bytes().u8(0).u8(11).str("Name");
    case 6: return Bytes().u8(0).u8(10).u32(3).zeros(24);
    case 7: return Bytes().u8(0);
    case 8: return Bytes().zeros(48);
    case 9: return Bytes().str("Description");
    case 10: return Pcm(48000).add(Pcm(44100).b).u16(5).u16(0);
    case 11: return Bytes().u8(0).add(Pcm(48000).b);
    case 12: return Bytes().u16(1).u32(1).u32(2).u32(3).str("host").u8(0).u16(2).u16(5557).u32(0x7F000001);
    case 13: return Bytes().u32(0x0300).add(Mode().b).u32(0).u32(0).u32(8).u32(4).u32(0).zeros(64);
    case 14: return Bytes().u32(0x0300).add(Mode().b).zeros(16).u32(0);
    default: return Bytes();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    int written = 0;
    for (int which = 0; which < 16; ++which)
        for (int buffer = 0; buffer < 2; ++buffer) {
            Bytes in;
            // Decoder 13 with a buffer gives 0x8D: the target takes 0x8D % 16 = 13 and tests 0x80
            // separately.
            in.u8(uint32_t(which | (buffer ? 0x80 : 0)));
            in.add(Request(1, 0, Bytes().u32(0).u32(0x13).u16(1).u16(2).u16(3).u8(0).u8(0)));
            // Sequence 1 is the waiting request the target registers, and 2 below is its login in
            // progress; other numbers would not find them.
            in.add(Response(1, 0, Answer(which)));
            in.add(Response(2, 0, Bytes().u8(0)));
            in.add(Request(2, 1, Bytes().u8(0).zeros(16)));
            // One above the lastSequence of 0x100 that the target sets.
            in.add(Response(0x101, 0, Bytes().u32(2)));
            in.add(Request(3, 19, Bytes()));
            in.add(Message(0, Bytes().u8(1)));
            in.add(Message(1, Mode()));
            in.add(Message(2, Bytes().u32(0x0300).add(Mode().b).u32(0).u32(0).u32(8).u32(4).zeros(64)));
            in.add(Message(6, Pcm(48000)));
            // Kind 5 is none of the three above. Its length matches its six bytes, so that the
            // request after it starts on a frame boundary.
            in.add(Bytes().u32(6).u32(5).zeros(6).b);
            in.add(Request(4, 77, Bytes().u8(1)));
            std::string path = std::string(argv[1]) + "/seed-" + std::to_string(written++);
            FILE* f = std::fopen(path.c_str(), "wb");
            if (!f) return 1;
            std::fwrite(in.b.data(), 1, in.b.size(), f);
            std::fclose(f);
        }
    std::printf("%d seeds\n", written);
    return 0;
}
