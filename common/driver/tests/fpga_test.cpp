// The FPGA image download into a recording board: the built-in images
// arrive bit for bit and pass the board models' check; a last packet that
// ends inside a byte, a stream that ends early, failing slots (the first
// error wins, the end step always runs) and the images' own format, with
// Python's zlib reading the streams the driver carries.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/driver/fpga.h"
#include "common/driver/fpga_image.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/tests/python_ref.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"

namespace {

// Returns raw as a zlib stream, the form that segments marked FPGA_COMPRESSION_ZLIB carry. A
// failed compression is reported as a test failure but does not stop the caller.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw)
{
    // compressBound gives the worst case for this input, so the buffer cannot be too small.
    // compress2 then overwrites size with the length it really wrote, and the resize below cuts
    // the unused tail, which would otherwise be stored as part of the stream.
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), uLong(raw.size()), 6), Z_OK);
    out.resize(size);
    return out;
}

// Repeatable pseudo-random bytes: the same n and seed give the same data on every run, so a test
// can rebuild what it sent. The arithmetic is unsigned and wraps modulo 2^32 by design.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after very short
        // periods.
        b = uint8_t(x >> 16);
    }
    return v;
}

// A descriptor over caller-owned segments.
struct Image {
    // Runs parallel to segments: stored[i] owns the bytes that segments[i] describes. A test that
    // replaces an entry here has to correct the matching length itself.
    std::vector<std::vector<uint8_t>> stored;
    std::vector<fpga_segment> segments;
    fpga_firmware fw{};

    // Appends one segment. bits is what the segment claims to hold once unpacked and may
    // deliberately disagree with the data.
    void add(std::vector<uint8_t> data, uint32_t compression, uint64_t bits)
    {
        stored.push_back(std::move(data));
        // The data pointer stays null until get() fills it in. The length comes from
        // stored.back(), so the bytes must be stored first.
        segments.push_back({uint32_t(bits), nullptr, uint32_t(stored.back().size()), compression});
        // The total stays 0, which is why the downloads of these images are recorded as "start 0".
        // The unit is 8 bits.
        fw = {nullptr, uint32_t(segments.size()), 8, 0};
    }
    // Call this after the last change to stored or segments: it takes the pointers afresh, so
    // storage replaced after add() is picked up. It leaves lengths, bits and unit_bits as the test
    // set them. The result points into this object and is valid only while the object lives
    // unchanged.
    const fpga_firmware* get()
    {
        for (size_t i = 0; i < segments.size(); i++) segments[i].data = stored[i].data();
        fw.segments = segments.data();
        return &fw;
    }
};

uint64_t BitsReceived(const RecordingBoard& rb)
{
    uint64_t bits = 0;
    for (uint32_t b : rb.packetBits) bits += b;
    return bits;
}

// ---------------------------------------------------------------------------
// The built-in images

struct BuiltIn {
    // Also becomes the test's name suffix, so it must be unique and limited to letters and digits.
    const char* name;
    const fpga_firmware* fw;
    uint32_t family;
};

// googletest finds this by argument-dependent lookup and uses it in failure messages; without it
// the parameter would be shown as raw bytes.
void PrintTo(const BuiltIn& c, std::ostream* os) { *os << c.name << " image, family " << c.family; }

class BuiltInImage : public ::testing::TestWithParam<BuiltIn> {};

TEST_P(BuiltInImage, ArrivesBitForBitAndPassesTheBoardCheck)
{
    const BuiltIn& c = GetParam();
    RecordingBoard rb;
    ASSERT_EQ(zetcom_grab_io_fpga_download(&rb.io, c.fw), 0);
    const std::vector<uint8_t> expected = fpga_image_make(c.family);
    EXPECT_EQ(rb.total, expected.size());
    ASSERT_EQ(rb.received.size(), expected.size());
    EXPECT_TRUE(rb.received == expected);
    EXPECT_TRUE(fpga_image_check(rb.received.data(), rb.received.size(), c.family, nullptr));
    // Start, at least one packet, and end. This is an ASSERT because front() and back() below are
    // undefined on an empty list.
    ASSERT_GE(rb.calls.size(), 3u);
    EXPECT_EQ(rb.calls.front(), "start " + std::to_string(expected.size()));
    EXPECT_EQ(rb.calls.back(), "end");
    // The images are whole bytes, so even the shorter last packet has 8 bits per unit. For 638840
    // bytes in packets of 512, that is 1247 full packets and one of 376 bytes, or 3008 bits.
    for (size_t i = 0; i < rb.packetUnits.size(); i++) {
        EXPECT_LE(rb.packetUnits[i], FPGA_PACKET_BYTES);
        EXPECT_EQ(rb.packetBits[i], rb.packetUnits[i] * 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, BuiltInImage,
                         ::testing::Values(BuiltIn{"quensa", &fpga_firmware_quensa, FPGA_IMAGE_QUENSA},
                                           BuiltIn{"tormel", &fpga_firmware_tormel, FPGA_IMAGE_TORMEL},
                                           BuiltIn{"tormel2", &fpga_firmware_tormel2, FPGA_IMAGE_TORMEL2}),
                         [](const ::testing::TestParamInfo<BuiltIn>& info) { return std::string(info.param.name); });

TEST(FpgaImage, TheBuiltInDescriptorsHaveTheFamiliesSizes)
{
    const struct {
        const fpga_firmware* fw;
        uint32_t total;
    } cases[] = {{&fpga_firmware_quensa, 638840}, {&fpga_firmware_tormel, 1484404}, {&fpga_firmware_tormel2, 2253224}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.fw->total, c.total);
        EXPECT_EQ(c.fw->count, 1u);
        EXPECT_EQ(c.fw->unit_bits, 8u);
        // The single segment covers the whole unpacked image, so its bits must agree with total.
        EXPECT_EQ(c.fw->segments[0].bits, uint64_t(c.total) * 8);
        EXPECT_EQ(c.fw->segments[0].compression, FPGA_COMPRESSION_ZLIB);
    }
}

// Python's zlib reads the streams the driver carries: the images it finds
// have the families' sizes and the payload CRCs their headers state.
TEST(FpgaImage, PythonInflatesTheCarriedStreamsToValidImages)
{
    // mkstemp replaces the X's in place, so this has to be a writable array; afterwards it holds
    // the real file name.
    char path[] = "/tmp/fpga_streamsXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    for (const fpga_firmware* fw : {&fpga_firmware_quensa, &fpga_firmware_tormel, &fpga_firmware_tormel2}) {
        // Each stream is preceded by its length in 4 bytes, so the script can tell where the next
        // one begins. They are written in the host's byte order and read as little-endian.
        const uint32_t n = fw->segments[0].length;
        fwrite(&n, 4, 1, f);
        fwrite(fw->segments[0].data, 1, n, f);
    }
    // Closing flushes the buffered data, which must happen before Python opens the file. It also
    // closes fd, which the FILE took over.
    fclose(f);
    bool ok = false;
    // The script walks the records by moving past each length and then each stream. It compares
    // the stated length with the size of the whole image, header included, while the CRC covers
    // only what follows the first 32 bytes.
    const std::string out = AsText(PythonBytes(std::string(R"(
import struct, zlib
data = open(")") + path + R"(", "rb").read()
at = 0
while at < len(data):
    n = struct.unpack_from("<I", data, at)[0]; at += 4
    image = zlib.decompress(data[at:at + n]); at += n
    magic, family, version, length, crc = struct.unpack_from("<8sIIII", image)
    print(magic.decode(), family, hex(version), length, len(image), crc == zlib.crc32(image[32:]))
)",
                                               &ok));
    // Removed before the assertion, so a missing python3 does not leave the file behind.
    remove(path);
    ASSERT_TRUE(ok) << "python3 is needed as the reference";
    EXPECT_EQ(out,
              "HLCXFPGA 1 0x1a00001 638840 638840 True\n"
              "HLCXFPGA 2 0x1b00001 1484404 1484404 True\n"
              "HLCXFPGA 3 0x2b47b8c 2253224 2253224 True\n");
}

TEST(FpgaImage, TheCheckRefusesEveryBrokenPart)
{
    const std::vector<uint8_t> good = fpga_image_make(FPGA_IMAGE_QUENSA);
    EXPECT_EQ(good, fpga_image_make(FPGA_IMAGE_QUENSA));  // deterministic
    fpga_image_header h{};
    // Family 0 accepts an image of any family, and the header is handed back through h.
    ASSERT_TRUE(fpga_image_check(good.data(), good.size(), 0, &h));
    EXPECT_EQ(h.family, FPGA_IMAGE_QUENSA);
    EXPECT_EQ(h.length, 638840u);
    EXPECT_TRUE(fpga_image_check(good.data(), good.size(), FPGA_IMAGE_QUENSA, nullptr));
    EXPECT_FALSE(fpga_image_check(good.data(), good.size(), FPGA_IMAGE_TORMEL, nullptr));

    std::vector<uint8_t> bad = good;
    bad[good.size() / 2] ^= 0x01;  // one payload bit
    EXPECT_FALSE(fpga_image_check(bad.data(), bad.size(), 0, nullptr));
    bad = good;
    bad[0] = 'X';  // magic
    EXPECT_FALSE(fpga_image_check(bad.data(), bad.size(), 0, nullptr));
    // The data is intact but one byte shorter than the length its header states.
    EXPECT_FALSE(fpga_image_check(good.data(), good.size() - 1, 0, nullptr));  // truncated
    // Ten bytes cannot hold even the header, so the check has to refuse before reading its later
    // fields.
    EXPECT_FALSE(fpga_image_check(good.data(), 10, 0, nullptr));
    bad = good;
    // The family field follows the 8-byte magic. The check is called with family 0, so the refusal
    // comes from the unknown value and not from a mismatch with the caller's wish.
    bad[8] = 9;  // unknown family
    EXPECT_FALSE(fpga_image_check(bad.data(), bad.size(), 0, nullptr));
    // An unknown family yields an empty vector, not an error code.
    EXPECT_TRUE(fpga_image_make(99).empty());
    EXPECT_EQ(fpga_image_make(FPGA_IMAGE_TORMEL2).size(), 2253224u);
}

// ---------------------------------------------------------------------------
// Packets and ends

struct Cut {
    const char* name;
    uint32_t bytes;     // stored
    // Negative for a segment that stops before its data does, positive for one that claims more
    // than its data holds.
    int64_t bitDelta;   // the segment's bits: bytes x 8 + delta
    uint64_t bitsSent;  // what the board must receive
};

void PrintTo(const Cut& c, std::ostream* os)
{
    *os << c.name << ": " << c.bytes << " bytes, bit delta " << c.bitDelta << ", " << c.bitsSent << " bits sent";
}

class DownloadCut : public ::testing::TestWithParam<Cut> {};

TEST_P(DownloadCut, TheLastPacketCarriesExactlyTheRemainingBits)
{
    const Cut& c = GetParam();
    const std::vector<uint8_t> raw = Pattern(c.bytes, 3);
    Image img;
    // Computed signed, since the delta may be negative: 1500 bytes with -3 gives 11997 bits.
    img.add(Deflate(raw), FPGA_COMPRESSION_ZLIB, uint64_t(int64_t(c.bytes) * 8 + c.bitDelta));
    RecordingBoard rb;
    ASSERT_EQ(zetcom_grab_io_fpga_download(&rb.io, img.get()), 0);
    EXPECT_EQ(BitsReceived(rb), c.bitsSent);
    const uint64_t wholeBytes = c.bitsSent / 8;
    // A partial byte still takes a whole one: 11997 bits arrive as 1500 bytes, of which 1499 are
    // complete and the last has 5 valid bits.
    ASSERT_EQ(rb.received.size(), (c.bitsSent + 7) / 8);
    EXPECT_TRUE(std::equal(rb.received.begin(), rb.received.begin() + long(wholeBytes), raw.begin()));
    // Skipped for whole bytes, where the remainder below could be 0 for a full last packet: 8192
    // bits leave 0 modulo 4096, yet that packet carries 4096.
    if (c.bitsSent % 8) {
        // The partial byte's leading bits (the configuration's bit order is
        // the loader's business: the byte arrives whole).
        EXPECT_EQ(rb.received.back(), raw[wholeBytes]);
        // For 11997 bits, two full packets take 8192 and the last carries 3805 bits in 476 units.
        // For 8193 bits it carries a single bit in one unit.
        EXPECT_EQ(rb.packetBits.back(), c.bitsSent % (FPGA_PACKET_BYTES * 8));
        EXPECT_EQ(rb.packetUnits.back(), (rb.packetBits.back() + 7) / 8);
    }
    EXPECT_EQ(rb.calls.back(), "end");
}

// The bits sent are the smaller of what the segment claims and what its stream yields. In the last
// case the segment claims 16000 bits, the stream gives 12000, and the download still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cuts, DownloadCut,
    ::testing::Values(Cut{"WholeBytes", 1500, 0, 1500 * 8},
                      Cut{"ThreeBitsShort", 1500, -3, 1500 * 8 - 3},
                      Cut{"EndsInsideTheFirstPacket", 1500, 100 * 8 + 3 - 1500 * 8, 100 * 8 + 3},
                      Cut{"OneBitInTheLastPacket", 1025, -7, 1024 * 8 + 1},
                      Cut{"ExactlyTwoPackets", 1024, 0, 1024 * 8},
                      Cut{"StreamEndsBeforeTheBits", 1500, 4000, 1500 * 8}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

TEST(Download, SegmentsOfEveryKindFollowOneAnother)
{
    const std::vector<uint8_t> a = Pattern(700, 1), b = Pattern(900, 2);
    // A byte seen twice is followed by a count of further repeats: 2 + 8 gives the ten sevens. A
    // lone byte stands for itself.
    const std::vector<uint8_t> rle = {7, 7, 8, 9};  // 7 x 10, then 9
    Image img;
    img.add(a, FPGA_COMPRESSION_NONE, a.size() * 8);
    img.add(rle, FPGA_COMPRESSION_RLE, 11 * 8);
    img.add(Deflate(b), FPGA_COMPRESSION_ZLIB, b.size() * 8);
    RecordingBoard rb;
    ASSERT_EQ(zetcom_grab_io_fpga_download(&rb.io, img.get()), 0);
    // Filling with 7 puts the run in place from the start. Bytes 0 to 699 are then overwritten
    // from a, byte 710 becomes the 9, and b starts at 711.
    std::vector<uint8_t> expected(a.size() + 11 + b.size(), 7);
    std::copy(a.begin(), a.end(), expected.begin());
    expected[a.size() + 10] = 9;
    std::copy(b.begin(), b.end(), expected.begin() + long(a.size() + 11));
    EXPECT_EQ(rb.received, expected);
}

TEST(Download, TheBoardsOwnImageIsTheDefault)
{
    RecordingBoard rb;
    rb.board.firmware = &fpga_firmware_quensa;
    // A null image selects the one set on the board, whereas a null board is an error.
    ASSERT_EQ(zetcom_fpga_download(&rb.board, nullptr), 0);
    EXPECT_EQ(rb.total, 638840u);
    EXPECT_EQ(rb.received.size(), 638840u);
    EXPECT_EQ(zetcom_fpga_download(nullptr, nullptr), -ZET_EINVAL);
}

// ---------------------------------------------------------------------------
// Failures: the first error wins, the end step runs.

struct Failure {
    const char* name;
    // Runs after the two standard segments are added and before get(), so it can alter the board's
    // slots and results as well as the image.
    void (*setup)(RecordingBoard& rb, Image& img);
    int result;
    std::vector<std::string> calls;  // "pkt" collapsed: the number of packets
    const char* logged;              // a line that must be logged, or ""
};

void PrintTo(const Failure& c, std::ostream* os)
{
    *os << c.name << " -> " << c.result;
    for (const std::string& call : c.calls) *os << ", " << call;
}

// Replaces each run of "pkt" entries by its count, so start, pkt, pkt, end becomes start, "2 pkt",
// end. The order of the other calls is kept.
std::vector<std::string> Collapse(const std::vector<std::string>& calls)
{
    std::vector<std::string> out;
    int packets = 0;
    for (const std::string& c : calls) {
        if (c == "pkt") {
            packets++;
            continue;
        }
        if (packets) out.push_back(std::to_string(packets) + " pkt");
        packets = 0;
        out.push_back(c);
    }
    // Needed when the calls finish with packets, as they do without an end slot.
    if (packets) out.push_back(std::to_string(packets) + " pkt");
    return out;
}

class DownloadFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(DownloadFailure, EndsAsTheFirstErrorSays)
{
    const Failure& c = GetParam();
    RecordingBoard rb;
    Image img;
    // Three packets of 512 bytes and one of 464; the next segment gives 512 and 88.
    img.add(Pattern(2000, 5), FPGA_COMPRESSION_NONE, 2000 * 8);  // 4 packets
    img.add(Pattern(600, 6), FPGA_COMPRESSION_NONE, 600 * 8);    // 2 packets
    c.setup(rb, img);
    LogCapture log;
    EXPECT_EQ(zetcom_grab_io_fpga_download(&rb.io, img.get()), c.result);
    EXPECT_EQ(Collapse(rb.calls), c.calls);
    if (c.logged[0]) {
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
}

// A failed start is the one case that was begun but gets neither packets nor an end. A missing end
// slot is noticed only after all six packets have gone out, while zero bits per unit is refused
// before the start. An unknown compression stops at its own segment, after the first one has been
// sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailure,
    ::testing::Values(
        Failure{"StartFails", [](RecordingBoard& rb, Image&) { rb.startResult = -ZET_EIO; }, -ZET_EIO, {"start 0"}, ""},
        Failure{"NoEndSlot", [](RecordingBoard& rb, Image&) { rb.type.fpga_prog_end = nullptr; }, -ZET_EINVAL,
                {"start 0", "6 pkt"}, ""},
        Failure{"NoEndSlotAfterAnError",
                [](RecordingBoard& rb, Image&) {
                    rb.type.fpga_prog_end = nullptr;
                    // Packets count from 0, and the failing one is recorded too: failing packet 1
                    // gives "2 pkt". The timeout takes precedence over the missing end slot's
                    // -ZET_EINVAL.
                    rb.failPacket = 1;
                    rb.failPacketResult = -ZET_ETIMEDOUT;
                },
                -ZET_ETIMEDOUT, {"start 0", "2 pkt"}, ""},
        Failure{"PacketFailsTheEndStillRuns",
                [](RecordingBoard& rb, Image&) {
                    rb.failPacket = 2;
                    rb.failPacketResult = -ZET_EIO;
                    // The end fails as well, but the packet's earlier error is the one returned.
                    // The logged bytecnt counts the two packets before the failing one, 2 x 512 =
                    // 1024.
                    rb.endResult = -ZET_ETIMEDOUT;
                },
                -ZET_EIO, {"start 0", "3 pkt", "end"}, "zetcom_fpga_send_seg[0] result=-5 bytecnt=1024 send=(512,4096)"},
        Failure{"AShortPacketEndsOnlyItsSegment",
                [](RecordingBoard& rb, Image&) {
                    rb.failPacket = 1;
                    // A positive result below the 512 bytes offered is a short packet, not an
                    // error. The first segment stops after two packets, the second still sends its
                    // two, and the result is 0.
                    rb.failPacketResult = 100;
                },
                0, {"start 0", "4 pkt", "end"}, "zetcom_fpga_send_seg[0] result=100 bytecnt=512 send=(512,4096)"},
        Failure{"EndFails", [](RecordingBoard& rb, Image&) { rb.endResult = -ZET_EIO; }, -ZET_EIO,
                {"start 0", "6 pkt", "end"}, ""},
        Failure{"UnknownCompression", [](RecordingBoard&, Image& img) { img.segments[1].compression = 3; },
                -ZET_ENOMEM, {"start 0", "4 pkt", "end"}, "zet_fpga: unsupported compression 3"},
        Failure{"CorruptStream",
                [](RecordingBoard&, Image& img) {
                    // 0xFF 0xFF is not a valid zlib header, so inflation fails before it yields a
                    // byte. No packet is sent, and the intact second segment is not tried either.
                    img.stored[0] = std::vector<uint8_t>(64, 0xFF);
                    img.segments[0].compression = FPGA_COMPRESSION_ZLIB;
                    // add() recorded 2000 bytes for this segment and get() refreshes only the
                    // pointer, so without this the driver would be told to read far beyond the 64
                    // bytes.
                    img.segments[0].length = 64;
                },
                -ZET_EFAULT, {"start 0", "end"}, "zetcom_fpga_send_seg[0]: decompression error"},
        Failure{"NoPacketSlot", [](RecordingBoard& rb, Image&) { rb.type.fpga_prog_pkt = nullptr; }, -ZET_EINVAL,
                {"start 0", "end"}, ""},
        Failure{"NoBitsPerUnit", [](RecordingBoard&, Image& img) { img.fw.unit_bits = 0; }, -ZET_EINVAL, {}, ""}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST(Download, NoBufferMemoryFailsAfterTheStartAndStillEnds)
{
    RecordingBoard rb;
    Image img;
    img.add(Pattern(100, 1), FPGA_COMPRESSION_NONE, 800);
    const fpga_firmware* fw = img.get();
    // From here on the first allocation fails. The image is built beforehand so that only the
    // download is affected.
    Kern_FailAllocationsAfter(0);
    const int r = zetcom_grab_io_fpga_download(&rb.io, fw);
    // Lifted straight after the call, so that nothing later runs with allocations refused.
    Kern_FailAllocationsAfter(-1);
    EXPECT_EQ(r, -ZET_ENOMEM);
    EXPECT_EQ(rb.calls, (std::vector<std::string>{"start 0", "end"}));
}

TEST(Download, NoImageOrNoStartSlotIsInvalid)
{
    RecordingBoard rb;
    EXPECT_EQ(zetcom_grab_io_fpga_download(&rb.io, nullptr), -ZET_EINVAL);
    rb.type.fpga_prog_start = nullptr;
    EXPECT_EQ(zetcom_grab_io_fpga_download(&rb.io, &fpga_firmware_quensa), -ZET_EINVAL);
    // Both refusals come before any slot is called.
    EXPECT_TRUE(rb.calls.empty());
}

TEST(FirmwareAlloc, CopiesTheDataIntoOneSegment)
{
    std::vector<uint8_t> data = Pattern(300, 9);
    fpga_firmware* fw = fpga_firmware_alloc(data.data(), uint32_t(data.size()), FPGA_COMPRESSION_NONE);
    ASSERT_NE(fw, nullptr);
    // The download below runs while this byte differs, so a descriptor that merely pointed at data
    // would deliver the changed byte. It is flipped back before the comparison.
    data[0] ^= 1;  // the descriptor has its own copy
    EXPECT_EQ(fw->count, 1u);
    EXPECT_EQ(fw->unit_bits, 8u);
    // Unlike the built-in descriptors, an allocated one states no total; the segment's bits follow
    // from the 300 bytes given.
    EXPECT_EQ(fw->total, 0u);
    EXPECT_EQ(fw->segments[0].bits, 2400u);
    RecordingBoard rb;
    ASSERT_EQ(zetcom_grab_io_fpga_download(&rb.io, fw), 0);
    data[0] ^= 1;
    EXPECT_EQ(rb.received, data);
    fpga_firmware_free(fw);
    // Freeing null is allowed and does nothing.
    fpga_firmware_free(nullptr);
}

}  // namespace
