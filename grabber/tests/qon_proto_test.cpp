// Tests of the Qon wire layer: header writers against golden frames, the
// receive loop's framing rules, the value codecs and their id map, audio
// formats, addresses and 16.16 frame rates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "grabber/qon_proto.h"
#include "grabber/tests/qon_test_util.h"
#include "tobra/s_file.h"
#include "tobra/s_lib.h"
#include "tobra/s_md5.h"
#include "tobra/s_mem.h"
#include "tobra/tests/test_names.h"

namespace {

// Checks the wire layer on in-memory files: golden or hand-built bytes are decoded, and encoded
// output is compared byte for byte. Framing tests pass whole streams through RunLoop, where the
// three handlers log each dispatched frame in a Recorder that also sets how much payload they read
// and when they end the loop. Codec, framing and address cases are table driven through
// parameterised classes derived from this fixture. Each test therefore runs between Qon_Init and
// Qon_Deinit.
class QonProto : public ::testing::Test {
protected:
    void SetUp() override { Qon_Init(); }
    void TearDown() override { Qon_Deinit(); }
};

// The meaning of a and b depends on what: sequence and code for a request, sequence and status for
// a response, code and 0 for a message. length is the announced payload size, while payload can be
// shorter when the read limit or the input cuts it.
struct Seen {
    std::string what;  // "req", "resp", "msg"
    uint32_t a, b, length;
    std::vector<uint8_t> payload;
};

// Holds both the log and the handler settings. A negative stopAfter never ends the loop.
struct Recorder {
    std::vector<Seen> seen;
    size_t readLimit = SIZE_MAX;  // bytes a handler reads of each payload
    int stopAfter = -1;
};

// Reads the smaller of length and limit, so 48 announced bytes with a limit of 3 read 3. If the
// input ends early the result is empty, and the handler still logs the frame.
std::vector<uint8_t> readSome(File* f, uint32_t length, size_t limit) {
    std::vector<uint8_t> p(std::min<size_t>(length, limit));
    if (!p.empty() && !FILE_ReadAll(f, p.data(), int32_t(p.size()))) p.clear();
    return p;
}

int onReq(uint32_t seq, uint32_t code, uint32_t length, File* f, void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    r->seen.push_back({"req", seq, code, length, readSome(f, length, r->readLimit)});
    // With stopAfter 2 the first frame gives 1 < 2 and continues, the second gives 2 < 2, which is
    // 0 and ends the loop.
    return r->stopAfter < 0 || int(r->seen.size()) < r->stopAfter;
}
int onResp(uint32_t seq, uint32_t status, uint32_t length, File* f, void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    r->seen.push_back({"resp", seq, status, length, readSome(f, length, r->readLimit)});
    return r->stopAfter < 0 || int(r->seen.size()) < r->stopAfter;
}
int onMsg(uint32_t code, uint32_t length, File* f, void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    // Messages carry no sequence number, so the code goes into a.
    r->seen.push_back({"msg", code, 0, length, readSome(f, length, r->readLimit)});
    return r->stopAfter < 0 || int(r->seen.size()) < r->stopAfter;
}
// Initialised by position: request, response, message.
const QonReceiveProcs kProcs = {onReq, onResp, onMsg};

// The loop works on the calling thread and returns when the input ends, the framing is broken or a
// handler returns 0. The record is therefore complete once this returns.
Recorder RunLoop(const std::vector<uint8_t>& bytes, size_t readLimit = SIZE_MAX, int stopAfter = -1) {
    Recorder r;
    r.readLimit = readLimit;
    r.stopAfter = stopAfter;
    File* in = FILE_MemIn(bytes.data(), bytes.size());
    Qon_ReceiveLoop(in, &kProcs, &r);
    FILE_Close(in);
    return r;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(QonProto, HeaderWritersMatchGoldenFrames) {
    File* f = FILE_Mem();
    // The writer takes the payload size alone: four 32-bit words make 16. It adds the sequence and
    // code itself.
    ASSERT_TRUE(Qon_WriteRequestHeader(f, 16, 0xA1B2C3D4, 2));
    for (uint32_t v : {1u, 2u, 3u, 4u}) FILE_WriteI32B(f, v);
    EXPECT_EQ(MemBytes(f), Golden("req_2"));
    // The same memory file serves every frame here, so it must be emptied first or the comparison
    // would see the earlier frames too.
    FILE_MemClear(f);
    ASSERT_TRUE(Qon_WriteResponseHeader(f, 5, 1, 0));
    FILE_WriteI16B(f, 1);
    FILE_WriteI16B(f, 0);
    FILE_PutByte(f, 1);
    EXPECT_EQ(MemBytes(f), Golden("resp_hello"));
    FILE_MemClear(f);
    ASSERT_TRUE(Qon_SendEmptyResponse(f, 0x7FFFFFF1, 0));
    EXPECT_EQ(MemBytes(f), Golden("resp_nop"));
    FILE_MemClear(f);
    ASSERT_TRUE(Qon_WriteMessageHeader(f, 12, 1));
    ioctl_videomode mode{800, 600, 60000};
    ASSERT_TRUE(Qon_WriteVideoMode(f, &mode));
    EXPECT_EQ(MemBytes(f), Golden("msg_1"));
    FILE_MemClear(f);
    ASSERT_TRUE(Qon_WriteMessageHeader(f, 12, 6));
    // The 12 covers a 4-byte header of tag and size plus 8 bytes of format. The struct lists bits
    // and rate before byte order, whereas the wire has channels, byte order, bits, rate.
    QonAudioFormat pcm{0, 12, {2, 16, 48000, 1}};
    ASSERT_TRUE(Qon_WriteAudioFormat(f, &pcm));
    EXPECT_EQ(MemBytes(f), Golden("msg_6"));
    FILE_Close(f);
}

TEST_F(QonProto, ReceiveLoopDispatchesGoldenMessagesAndSkipsUnknownKinds) {
    auto r = RunLoop(Cat({Golden("msg_0"), Golden("kind_5"), Golden("msg_2"), Golden("msg_3"), Golden("resp_hello"),
                      Golden("req_4")}));
    // Six frames go in and five are seen. kind_5 reaches no handler, but its body has to be
    // skipped or msg_2 would be read from the wrong offset.
    ASSERT_EQ(r.seen.size(), 5u);
    EXPECT_EQ(r.seen[0].what, "msg");
    EXPECT_EQ(r.seen[0].a, 0u);
    EXPECT_EQ(r.seen[0].payload, std::vector<uint8_t>{1});
    EXPECT_EQ(r.seen[1].a, 2u);
    EXPECT_EQ(r.seen[1].length, 32u + 16u);
    EXPECT_EQ(r.seen[2].a, 3u);
    EXPECT_EQ(r.seen[3].what, "resp");
    EXPECT_EQ(r.seen[3].a, 1u);
    // Handlers get the length without the sequence and status words, the same 5 that the writer
    // test passes in for this frame.
    EXPECT_EQ(r.seen[3].length, 5u);
    EXPECT_EQ(r.seen[4].what, "req");
    EXPECT_EQ(r.seen[4].a, 0xA1B2C3D4u);
    EXPECT_EQ(r.seen[4].b, 4u);
    EXPECT_EQ(r.seen[4].payload, (std::vector<uint8_t>{0, 0, 3, 0}));
}

TEST_F(QonProto, PartlyReadPayloadLeavesStreamAligned) {
    // Handlers read at most 3 bytes of each payload. msg_2 announces 48, so the loop must discard
    // the other 45 before the next header; otherwise msg_1 would not be recognised.
    auto r = RunLoop(Cat({Golden("msg_2"), Golden("msg_1"), Golden("req_11")}), 3);
    ASSERT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[1].a, 1u);
    EXPECT_EQ(r.seen[2].b, 11u);
    EXPECT_EQ(r.seen[2].length, 38u);
}

// handled is the number of frames that reach a handler before the loop ends.
struct Framing {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t handled;
};

// googletest picks this overload up for the parameter text; without it the struct would be printed
// as raw object bytes.
void PrintTo(const Framing& f, std::ostream* os) { *os << f.bytes.size() << " bytes, " << f.handled << " handled"; }

class QonFraming : public QonProto, public ::testing::WithParamInterface<Framing> {};

TEST_P(QonFraming, LengthBelowMinimumOrTruncationEndsLoop) {
    EXPECT_EQ(RunLoop(GetParam().bytes).seen.size(), GetParam().handled);
}

// Writes each word high byte first, as the wire has it: 7 becomes 0, 0, 0, 7.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b;
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(w >> s));
    return b;
}

// A frame starts with a length word and a kind word, and the length counts what follows them.
// Requests and responses need 8 bytes for their two words, so 7 and 4 are refused, while 8 is a
// valid empty request. A message needs 4 for its code. TruncatedPayload announces 100 - 4 = 96
// payload bytes and has 10: the handler is still called, hence 1, and the loop ends afterwards. An
// unknown kind with a huge length just runs into the end of the input.
INSTANTIATE_TEST_SUITE_P(
    Cases, QonFraming,
    ::testing::Values(Framing{"RequestLength7", Words({7, 0, 1, 2}), 0},
                      Framing{"RequestLength8IsEmpty", Words({8, 0, 1, 2}), 1},
                      Framing{"ResponseLength4", Words({4, 1, 1}), 0},
                      Framing{"MessageLength3", Words({3, 2, 0}), 0},
                      Framing{"TruncatedPayload", Cat({Words({100, 2, 5}), std::vector<uint8_t>(10)}), 1},
                      Framing{"TruncatedHeader", std::vector<uint8_t>{0, 0, 0}, 0},
                      Framing{"UnknownKindTruncated", Words({0xFFFFFFF0, 9, 1}), 0}),
    test_names::ByName());

TEST_F(QonProto, HandlerReturningZeroEndsLoop) {
    // Three complete frames are supplied, so only the handler's 0 can keep the third from being
    // logged.
    EXPECT_EQ(RunLoop(Cat({Golden("msg_0"), Golden("msg_1"), Golden("msg_7")}), SIZE_MAX, 2).seen.size(), 2u);
}

TEST_F(QonProto, PropertyIdsMapToTheirCodecs) {
    // The checks compare addresses: the lookup must return the shared descriptor itself and not a
    // copy, which also lets code recognise a codec by its pointer.
    EXPECT_EQ(Qon_GetPropertyTypeInfo(0), &QonPropertyTypeInfoInt16);
    for (int id : {1, 3, 6, 7, 12, 16, 23, 24, 29, 31, 32, 33, 35, 36, 37})
        EXPECT_EQ(Qon_GetPropertyTypeInfo(id), &QonPropertyTypeInfoInt32) << id;
    for (int id : {5, 34}) EXPECT_EQ(Qon_GetPropertyTypeInfo(id), &QonPropertyTypeInfoBinary) << id;
    for (int id : {8, 13, 17}) EXPECT_EQ(Qon_GetPropertyTypeInfo(id), &QonPropertyTypeInfoBoolean) << id;
    EXPECT_EQ(Qon_GetPropertyTypeInfo(9), &QonPropertyTypeInfoAdjustRange);
    EXPECT_EQ(Qon_GetPropertyTypeInfo(10), &QonPropertyTypeInfoVersion);
    EXPECT_EQ(Qon_GetPropertyTypeInfo(11), &QonPropertyTypeInfoEDID);
    EXPECT_EQ(Qon_GetPropertyTypeInfo(14), &QonPropertyTypeInfoVGAMode);
    EXPECT_EQ(Qon_GetPropertyTypeInfo(15), &QonPropertyTypeInfoVESAMode);
    for (int id : {18, 21, 30, 38, 39, 40, 42}) EXPECT_EQ(Qon_GetPropertyTypeInfo(id), &QonPropertyTypeInfoString) << id;
    for (int id : {19, 22, 27, 41}) EXPECT_EQ(Qon_GetPropertyTypeInfo(id), &QonPropertyTypeInfoUint32) << id;
    EXPECT_EQ(Qon_GetPropertyTypeInfo(20), &QonPropertyTypeInfoUserData);
    for (int id : {25, 26}) EXPECT_EQ(Qon_GetPropertyTypeInfo(id), &QonPropertyTypeInfoUint8) << id;
    // Gaps inside the id range and ids outside it both give null, so a caller has to test the
    // result before using its codec.
    for (int id : {2, 4, 28, 43, -1, 10004}) EXPECT_EQ(Qon_GetPropertyTypeInfo(id), nullptr) << id;
}

// wire serves as the decoder's input and as the output expected from the encoder.
struct CodecCase {
    const char* name;
    const QonPropertyTypeInfo* info;
    std::vector<uint8_t> wire;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name << ", " << c.wire.size() << " bytes"; }

class QonCodec : public QonProto, public ::testing::WithParamInterface<CodecCase> {};

// Decoding the wire form and encoding it again gives the same bytes; one
// byte less than the form needs fails.
TEST_P(QonCodec, RoundTripsAndRefusesShortInput) {
    const CodecCase& c = GetParam();
    // 256 bytes hold the largest values used here: the binary block of 256, or a string of 255
    // with its terminator.
    unsigned char value[256] = {};
    File* in = FILE_MemIn(c.wire.data(), c.wire.size());
    ASSERT_TRUE(c.info->decode(in, value, uint32_t(c.wire.size())));
    FILE_Close(in);
    File* out = FILE_Mem();
    EXPECT_EQ(c.info->encode(out, value), uint32_t(c.wire.size()));
    EXPECT_EQ(MemBytes(out), c.wire);
    FILE_Close(out);
    // Strings are left out because they have no fixed size: "ab" decodes as well as "abc".
    if (c.info != &QonPropertyTypeInfoString) {
        File* shortIn = FILE_MemIn(c.wire.data(), c.wire.size() - 1);
        EXPECT_FALSE(c.info->decode(shortIn, value, uint32_t(c.wire.size() - 1)));
        FILE_Close(shortIn);
    }
}

// The step 13 is odd, so no value repeats within 256 bytes and a swapped or misplaced byte shows
// up. Index 20 gives 261, stored as 5.
std::vector<uint8_t> Seq(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + 1);
    return b;
}

// Int8, Uint16, Int64 and Uint64 are listed although none of the ids checked in
// PropertyIdsMapToTheirCodecs leads to them. Boolean uses 0xC3 to show that the byte comes back
// unchanged and is not reduced to 1.
INSTANTIATE_TEST_SUITE_P(
    Types, QonCodec,
    ::testing::Values(CodecCase{"Int8", &QonPropertyTypeInfoInt8, {0x85}},
                      CodecCase{"Int16", &QonPropertyTypeInfoInt16, {0x12, 0x34}},
                      CodecCase{"Int32", &QonPropertyTypeInfoInt32, {0x80, 0, 0, 1}},
                      CodecCase{"Boolean", &QonPropertyTypeInfoBoolean, {0xC3}},
                      CodecCase{"Version", &QonPropertyTypeInfoVersion, Seq(16)},
                      CodecCase{"Binary", &QonPropertyTypeInfoBinary, Seq(256)},
                      CodecCase{"EDID", &QonPropertyTypeInfoEDID, Seq(128)},
                      CodecCase{"AdjustRange", &QonPropertyTypeInfoAdjustRange, Seq(32)},
                      CodecCase{"VGAMode", &QonPropertyTypeInfoVGAMode, Seq(28)},
                      CodecCase{"String", &QonPropertyTypeInfoString, {'a', 'b', 'c'}},
                      CodecCase{"Uint8", &QonPropertyTypeInfoUint8, {0xFE}},
                      CodecCase{"Uint16", &QonPropertyTypeInfoUint16, {0xFF, 0x01}},
                      CodecCase{"Uint32", &QonPropertyTypeInfoUint32, {1, 2, 3, 4}},
                      CodecCase{"UserData", &QonPropertyTypeInfoUserData, Seq(8)},
                      CodecCase{"Int64", &QonPropertyTypeInfoInt64, Seq(8)},
                      CodecCase{"Uint64", &QonPropertyTypeInfoUint64, Seq(8)},
                      CodecCase{"VESAMode", &QonPropertyTypeInfoVESAMode, Seq(24)}),
    test_names::ByName());

TEST_F(QonProto, CodecsStoreValuesInHostOrder) {
    unsigned char value[256] = {};
    std::vector<uint8_t> wire = {0x12, 0x34, 0x56, 0x78};
    File* in = FILE_MemIn(wire.data(), wire.size());
    ASSERT_TRUE(QonPropertyTypeInfoInt32.decode(in, value, 4));
    FILE_Close(in);
    uint32_t v;
    memcpy(&v, value, 4);
    EXPECT_EQ(v, 0x12345678u);
    std::vector<uint8_t> b = {0xC3};
    in = FILE_MemIn(b.data(), 1);
    // The decoder reads one byte but must fill a 32-bit value. Presetting all bits makes any byte
    // it leaves alone visible: 0xC3 is expected, not 0xFFFFFFC3.
    memset(value, 0xFF, sizeof(value));
    ASSERT_TRUE(QonPropertyTypeInfoBoolean.decode(in, value, 1));
    FILE_Close(in);
    memcpy(&v, value, 4);
    EXPECT_EQ(v, 0xC3u);
}

TEST_F(QonProto, StringsAreCutTo255Bytes) {
    unsigned char value[256];
    // The buffer holds no terminator at all, so the encoder has to stop by count, at 255.
    memset(value, 'x', 256);
    File* out = FILE_Mem();
    EXPECT_EQ(QonPropertyTypeInfoString.encode(out, value), 255u);
    FILE_Close(out);
    std::vector<uint8_t> wire(300, 'y');
    File* in = FILE_MemIn(wire.data(), wire.size());
    // Of 300 announced bytes 255 are kept, which with the terminator exactly fills value. The
    // strlen below relies on that terminator, since the buffer was full of 'x' before.
    ASSERT_TRUE(QonPropertyTypeInfoString.decode(in, value, 300));
    FILE_Close(in);
    EXPECT_EQ(strlen(reinterpret_cast<char*>(value)), 255u);
}

TEST_F(QonProto, AudioFormatListEndsAtNonPcmRecord) {
    // The first record has tag 0, size 8 and stereo at 0xBB80 = 48000 Hz. The second has tag 5 and
    // size 2, followed by its two bytes.
    std::vector<uint8_t> wire = {0, 0, 0, 8, 2, 1, 0, 16, 0, 0, 0xBB, 0x80, 0, 5, 0, 2, 0xAA, 0xBB};
    File* in = FILE_MemIn(wire.data(), wire.size());
    QonAudioFormat* f = Qon_ReadAudioFormat(in);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->tag, 0);
    // The wire says 8, but the decoded size also counts the 4-byte header: 8 + 4 = 12.
    EXPECT_EQ(f->size, 12u);
    EXPECT_EQ(f->format.channels, 2);
    EXPECT_EQ(f->format.byteOrder, 1);
    EXPECT_EQ(f->format.bitsPerSample, 16);
    EXPECT_EQ(f->format.sampleRate, 48000u);
    EXPECT_EQ(Qon_AudioFormatSize(f), 12u);
    // The caller owns the returned format and releases it with Qon_Free.
    Qon_Free(f);
    EXPECT_EQ(Qon_ReadAudioFormat(in), nullptr);
    // The refused record must be consumed along with its two payload bytes, so that whatever
    // follows the list is read from the right place.
    EXPECT_TRUE(FILE_Eof(in) || FILE_GetByte(in) < 0);
    FILE_Close(in);
    // Tag -1 with size 0 stands for a bare header: it takes 4 bytes and is written as FF FF 00 00.
    // A null format counts as 0 bytes.
    QonAudioFormat none{-1, 0, {}};
    EXPECT_EQ(Qon_AudioFormatSize(&none), 4u);
    EXPECT_EQ(Qon_AudioFormatSize(nullptr), 0u);
    File* out = FILE_Mem();
    ASSERT_TRUE(Qon_WriteAudioFormat(out, &none));
    EXPECT_EQ(MemBytes(out), (std::vector<uint8_t>{0xFF, 0xFF, 0, 0}));
    FILE_Close(out);
}

struct AddressCase {
    const char* name;
    const char* text;
    bool ok;
    uint32_t address;
    uint16_t port;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << test_names::Quoted(c.text); }

class QonAddress : public QonProto, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(QonAddress, Parses) {
    // Presetting all bits shows that the parser writes port 0 itself when the text has no port.
    uint32_t a = 0xFFFFFFFF;
    uint16_t p = 0xFFFF;
    EXPECT_EQ(Qon_ParseAddress(GetParam().text, &a, &p), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(a, GetParam().address);
        EXPECT_EQ(p, GetParam().port);
    }
}

// An explicit port 0 is refused, which leaves 0 free to mean that no port was given. 70000 is
// above 65535, and a colon must be followed by a number. The 0x prefix selects hexadecimal: 0x15B5
// is 5557.
INSTANTIATE_TEST_SUITE_P(Texts, QonAddress,
                         ::testing::Values(AddressCase{"AddressOnly", "10.0.0.7", true, 0x0A000007, 0},
                                           AddressCase{"AddressAndPort", "10.0.0.7:5558", true, 0x0A000007, 5558},
                                           AddressCase{"HexPort", "127.0.0.1:0x15B5", true, 0x7F000001, 5557},
                                           AddressCase{"LeadingBlank", " 10.0.0.7", true, 0x0A000007, 0},
                                           AddressCase{"PortZero", "10.0.0.7:0", false, 0, 0},
                                           AddressCase{"PortTooLarge", "10.0.0.7:70000", false, 0, 0},
                                           AddressCase{"EmptyPort", "10.0.0.7:", false, 0, 0},
                                           AddressCase{"Empty", "", false, 0, 0}),
                         test_names::ByName());

TEST_F(QonProto, ParseAddressAcceptsNullOutputsAndRefusesNull) {
    // Null outputs are allowed, so the function can be used just to validate a text.
    EXPECT_TRUE(Qon_ParseAddress("127.0.0.1:12", nullptr, nullptr));
    EXPECT_FALSE(Qon_ParseAddress(nullptr, nullptr, nullptr));
}

TEST_F(QonProto, FrameRatesUseSixteenDotSixteen) {
    // 29.97 * 65536 = 1964113.92, and the expected 0x001DF851 is 1964113: the fraction is cut off,
    // not rounded. Zero and negative rates both give 0.
    EXPECT_EQ(Qon_FpsToFixed(29.97), 0x001DF851u);
    EXPECT_EQ(Qon_FpsToFixed(0), 0u);
    EXPECT_EQ(Qon_FpsToFixed(-5), 0u);
    // The upper 16 bits hold the whole part, 0x1E = 30, and the lower 16 bits the fraction, here
    // 0.
    EXPECT_DOUBLE_EQ(Qon_FixedToFps(0x001E0000), 30.0);
}

TEST_F(QonProto, DeviceNames) {
    EXPECT_STREQ(Qon_GetDeviceName(0, "x"), "Unspecified");
    // A type without a name of its own returns the caller's fallback; a known type, as in the line
    // before, ignores it.
    EXPECT_STREQ(Qon_GetDeviceName(34, "fallback"), "fallback");
}

TEST_F(QonProto, Md5MatchesReference) {
    uint8_t d[16];
    MD5_Digest("", 0, d);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 16), Golden("md5_empty"));
    // The length is passed explicitly, so the terminator of "abc" is not hashed. d is reused, and
    // each call must overwrite all 16 bytes.
    MD5_Digest("abc", 3, d);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 16), Golden("md5_abc"));
}

}  // namespace
