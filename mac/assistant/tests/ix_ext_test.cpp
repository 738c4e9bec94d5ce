// Tests of what the assistant adds to the client library: the composite and
// filter iterators, serial copies and the location grammar against simulated
// USB and network grabbers, and the file replay grabber on recorded frames
// from the test encoder (decoded, converted, passed through compressed, and
// refused when malformed or truncated).
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_net.h"
#include "grabber/imbrex_usb.h"
#include "grabber/qon_finder.h"
#include "mac/assistant/ImbrexFile.h"
#include "mac/assistant/ImbrexOpen.h"
#include "mac/assistant/ItrCombine.h"
#include "sim/qon_discovery_responder.h"
#include "sim/qon_sim.h"
#include "sim/usb_standin.h"
#include "sim/zetenc.h"
#include "tobra/s_queue.h"
#include "tobra/tests/loopback_ports.h"

namespace {

// Closes the handle at scope exit, which also covers a test that an ASSERT ends early. unique_ptr
// does not call its deleter for null, so an open that failed is never closed.
struct Closer {
    void operator()(Imbrexor* g) const { Imbrex_Close(g); }
};
using HandlePtr = std::unique_ptr<Imbrexor, Closer>;

// ---------------------------------------------------------------------------
// Iterators

struct Item {
    // Must stay the first member: the queue links entries, and the tests cast the entry pointer
    // they get from ITR_Next straight back to Item.
    QEntry entry;
    int value;
};

// The queue links the elements of items_ by address, so the vector is sized once and never grows.
// The object has to outlive its iterators and must not be copied, since the links of a copy would
// still lead into the source's items.
class QueueOf {
public:
    explicit QueueOf(std::vector<int> values) : items_(values.size()) {
        QUEUE_Init(&q_);
        for (size_t i = 0; i < values.size(); ++i) {
            QUEUE_InitEntry(&items_[i].entry);
            items_[i].value = values[i];
            QUEUE_InsertTail(&q_, &items_[i].entry);
        }
    }
    Queue* q() { return &q_; }

private:
    Queue q_;
    std::vector<Item> items_;
};

// Runs the iterator to its end but does not delete it; that stays with the caller. It works only
// on iterators whose elements are Item entries, not on the mapped values that a filter returns.
std::vector<int> Drain(Iterator* it) {
    std::vector<int> out;
    while (ITR_HasNext(it)) out.push_back(reinterpret_cast<Item*>(ITR_Next(it))->value);
    return out;
}

TEST(ItrCombine, OneIteratorWithElementsIsReturnedItself) {
    QueueOf empty({}), one({7});
    Iterator* single = QUEUE_Iterator(one.q());
    // Mixes an empty queue, one with an element and a null slot. Only the middle one has anything
    // to give, so no composite is needed, and the test deletes just the iterator it gets back.
    Iterator* its[3] = {QUEUE_Iterator(empty.q()), single, nullptr};
    Iterator* it = ITR_Combine(its, 3);
    EXPECT_EQ(it, single);
    EXPECT_EQ(Drain(it), std::vector<int>{7});
    ITR_Delete(it);
    Iterator* none[2] = {QUEUE_Iterator(empty.q()), nullptr};
    // With nothing to walk, the result is the common empty iterator, recognised by its address,
    // and not null.
    EXPECT_EQ(ITR_Combine(none, 2), ITR_Empty());
}

TEST(ItrCombine, CompositeWalksInOrderAndRemovesFromTheRightQueue) {
    // The empty queue b sits between full ones, so the walk has to step over it to get from 2 to
    // 3.
    QueueOf a({1, 2}), b({}), c({3}), d({4, 5});
    Iterator* its[4] = {QUEUE_Iterator(a.q()), QUEUE_Iterator(b.q()), QUEUE_Iterator(c.q()), QUEUE_Iterator(d.q())};
    Iterator* it = ITR_Combine(its, 4);
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(it->type->name, "Composite");
    std::vector<int> seen;
    while (ITR_HasNext(it)) {
        int v = reinterpret_cast<Item*>(ITR_Next(it))->value;
        seen.push_back(v);
        // Removing after has-next moved on still removes from the queue of
        // the element returned.
        if (v == 3) {
            // 3 is the only element of c, so this has-next already has to look into d. The removal
            // must still hit c: its size goes from 1 to 0 while d keeps both 4 and 5.
            EXPECT_TRUE(ITR_HasNext(it));
            EXPECT_TRUE(ITR_Remove(it));
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
    ITR_Delete(it);
    EXPECT_EQ(c.q()->size, 0);
    EXPECT_EQ(d.q()->size, 2);
}

TEST(ItrCombine, FilterMapsElementsAndPassesRemovals) {
    QueueOf a({1, 2, 3});
    // The callback pulls one element from the source itself and returns the doubled value packed
    // into the pointer, so what the filter yields is a number and must not be dereferenced. It
    // captures nothing, which lets it convert to a plain function pointer.
    auto twice = [](Iterator* source, void*) -> void* {
        auto* item = reinterpret_cast<Item*>(ITR_Next(source));
        return reinterpret_cast<void*>(static_cast<intptr_t>(item->value * 2));
    };
    Iterator* it = ITR_Filter(QUEUE_Iterator(a.q()), twice, nullptr, nullptr);
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(it->type->name, "Filter");
    std::vector<intptr_t> out;
    while (ITR_HasNext(it)) {
        out.push_back(reinterpret_cast<intptr_t>(ITR_Next(it)));
        // 4 is the mapped form of item 2, so the removal takes item 2 out of the queue and leaves
        // two of its three items. The walk still goes on to 6.
        if (out.back() == 4) {
            EXPECT_TRUE(ITR_Remove(it));  // the source's own removal
        }
    }
    ITR_Delete(it);
    EXPECT_EQ(out, (std::vector<intptr_t>{2, 4, 6}));
    EXPECT_EQ(a.q()->size, 2);
    QueueOf empty({});
    Iterator* source = QUEUE_Iterator(empty.q());
    EXPECT_EQ(ITR_Filter(source, twice, nullptr, nullptr), source);  // nothing to filter: unchanged
    EXPECT_EQ(ITR_Filter(nullptr, twice, nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Serial copies

struct CopyCase {
    // One input and what must come of it. In the table the result is true exactly when something
    // is left after trimming; a null text counts as an empty one.
    const char* name;
    const char* text;
    const char* copy;
    bool result;
};

// gtest calls this to show a parameter; without it, a failure would print the raw bytes of the
// struct.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopySN : public testing::TestWithParam<CopyCase> {};

TEST_P(CopySN, TrimsAndCuts) {
    char out[32];
    // Filling with 'x' leaves no stray terminator in the buffer, so the string compare shows
    // whether the copy wrote its own, also in the cases that return false.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(Imbrex_CopySN(out, GetParam().text), GetParam().result);
    EXPECT_STREQ(out, GetParam().copy);
}

// The 32-byte buffer holds 31 characters and the terminator, so the forty digits are cut to 31. In
// BlankAtTheCut the 31st character is the blank: the cut leaves 30 digits and a blank, and that
// blank has to go too, so trimming must also cover the end made by the cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopySN,
    testing::Values(CopyCase{"Null", nullptr, "", false}, CopyCase{"Empty", "", "", false},
                    CopyCase{"Blanks", " \t\n", "", false}, CopyCase{"Padded", "  HX1 \t", "HX1", true},
                    CopyCase{"Forty", "0123456789012345678901234567890123456789", "0123456789012345678901234567890",
                             true},
                    CopyCase{"BlankAtTheCut", "012345678901234567890123456789 9", "012345678901234567890123456789",
                             true}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Location strings

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFF;

// Three USB grabbers (nodes 0 to 2), a network grabber and its discovery
// responder on loopback, and one recorded frame file.
class LocationTest : public testing::Test {
protected:
    // Runs once for the suite, so all location tests share these devices and must leave them as
    // they found them. The environment variable, broadcast address and search times are
    // process-wide settings, which TearDownTestSuite undoes.
    static void SetUpTestSuite() {
        ASSERT_TRUE(ImbrexNet_Init());
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/ix-location-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The library and the USB simulation have to be given the same folder, or the grabbers
        // added below would not be found.
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        sim_ = UsbStandin_Create((root_ + "/nodes").c_str());
        ASSERT_NE(sim_, nullptr);
        // Node number and last serial digit agree: node 1 is HX10001. The tests rely on this to
        // tell which node an index opened.
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(UsbStandin_AddGrabber(sim_, i, ("HX1000" + std::to_string(i)).c_str(), USBSTANDIN_TYPE_DVI),
                      nullptr);
        }
        QonSimConfig config;
        config.serial = "QS-000123";
        config.helloFlags = 0x01;  // no password
        net_ = QonSim_Start(config);
        ASSERT_NE(net_, nullptr);
        // The finder sends to this port and the responder listens on it. The responder announces
        // the simulated grabber's serial and TCP port, which is how a search by serial ends at
        // net_.
        const uint16_t udp = FreeUdpPort();
        QonFinder_SetBroadcast(kLoopbackBroadcast, udp);
        QonFinder_SetRepeatPeriod(20);
        ImbrexNet_SetSearchTime(2000);
        QonDiscoveryResponderConfig rc;
        rc.port = udp;
        rc.name = config.serial;
        rc.tcpPort = QonSim_Port(net_);
        responder_ = QonDiscoveryResponder_Start(rc);
        ASSERT_NE(responder_, nullptr);
        file_ = root_ + "/frames.zet";
        // An empty file is enough, since these tests open the replay and ask for its location but
        // never grab a frame.
        FILE* f = std::fopen(file_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // The responder stops before the grabber it announces, and the folder is removed last, after
    // the USB simulation that keeps its nodes there has been deleted.
    static void TearDownTestSuite() {
        QonDiscoveryResponder_Stop(responder_);
        QonSim_Stop(net_);
        UsbStandin_Delete(sim_);
        QonFinder_SetRepeatPeriod(0);
        ImbrexNet_SetSearchTime(0);
        unsetenv("HALCYX_DEV_DIR");
        ImbrexNet_Deinit();
        EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    static std::string root_, file_;
    static UsbStandin* sim_;
    static QonSim* net_;
    static QonDiscoveryResponder* responder_;
};
std::string LocationTest::root_, LocationTest::file_;
UsbStandin* LocationTest::sim_ = nullptr;
QonSim* LocationTest::net_ = nullptr;
QonDiscoveryResponder* LocationTest::responder_ = nullptr;

// What a location opened: "" for nothing, else the kind letter and serial
// ("L:HX10001", "N:QS-000123") or "F:" and the location for a replay.
std::string Opened(const std::string& location, bool null = false) {
    // The flag exists because a std::string cannot stand for a null pointer, and null is an input
    // of its own here.
    HandlePtr g(Imbrex_Open(null ? nullptr : location.c_str()));
    if (!g) return "";
    // Only the kind bits of the product id are compared. The file kind is tested first, as
    // anything that is neither file nor USB is reported as "N:".
    const uint32_t kind = Imbrex_GetProductId(g.get()) & ZET_KIND_MASK;
    if (kind == (IMBREXFILE_PRODUCT_ID & ZET_KIND_MASK)) return std::string("F:") + Imbrex_GetLocation(g.get());
    return std::string(kind == ZET_KIND_USB ? "L:" : "N:") + Imbrex_GetSN(g.get());
}

TEST_F(LocationTest, LocalPrefixesIndexesAndSerials) {
    // The first local grabber is the one the node search meets first (the highest node).
    const std::string first = "L:HX10002";
    // Prefixes ignore case and the blanks around them. An index may be decimal or hex but must be
    // used up whole, so "2x" fails. 4294967296 is 2^32: cut to 32 bits it would become 0 and
    // wrongly open HX10000. An empty serial after "sn:" opens nothing, unlike an empty location,
    // which opens the first grabber.
    struct {
        const char* location;
        std::string expect;
    } cases[] = {
        {"", first},
        {"  \t", first},
        {"  LOCAL:", first},
        {"local:  HX10001 ", "L:HX10001"},
        {"Local:HX99999", ""},
        {"id:0x1", "L:HX10001"},
        {"id: 2  ", "L:HX10002"},
        {"ID:00", "L:HX10000"},
        {"id:2x", ""},
        {"id:-1", ""},
        {"id:4294967296", ""},
        {"id:", ""},
        {"id:63", ""},
        {"sn:", ""},
        {"sn:  ", ""},
        {"SN:HX10000", "L:HX10000"},
        {"HX10001", "L:HX10001"},
        {"  HX10000", "L:HX10000"},
        {"foo:HX10000", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Opened(c.location), c.expect) << "location \"" << c.location << "\"";
    EXPECT_EQ(Opened("", true), first);
}

TEST_F(LocationTest, NetworkPrefixesAndSerialFallback) {
    // The simulation's port is known only at run time, so the locations are built here. The
    // slashes after the prefix are optional.
    const std::string port = std::to_string(QonSim_Port(net_));
    EXPECT_EQ(Opened("net:127.0.0.1:" + port), "N:QS-000123");
    EXPECT_EQ(Opened(" NET://127.0.0.1:" + port), "N:QS-000123");
    // Not a local serial: found by discovery on loopback.
    EXPECT_EQ(Opened("sn:QS-000123"), "N:QS-000123");
}

TEST_F(LocationTest, FilePrefixOpensAReplay) {
    EXPECT_EQ(Opened("file:" + file_), "F:" + file_);
    EXPECT_EQ(Opened("  File:" + file_), "F:" + file_);
    EXPECT_EQ(Opened("file:" + root_ + "/missing"), "");
}

// ---------------------------------------------------------------------------
// File replay grabber

// A picture of the test encoder's layout for a compressed form.
std::vector<uint8_t> Picture(uint32_t width, uint32_t height, uint32_t bytesPerPixel, int n) {
    std::vector<uint8_t> p(size_t{width} * height * bytesPerPixel);
    // Each byte depends on its place and on the picture number, so shifted data or a mixed-up
    // frame shows. Byte 100 of picture 1 is 700 + 13 + 1 = 714, kept as 202. The i / 97 term stops
    // the pattern from repeating every 256 bytes.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + n * 13 + (i / 97));
    return p;
}

// Every test gets a folder of its own, removed with its contents in TearDown.
class ReplayTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ix-replay-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0); }
    // Writes frames (or any bytes) to a file; its path.
    std::string Write(const std::vector<uint8_t>& bytes, const char* name = "frames.zet") {
        // Checks here use EXPECT because gtest's ASSERT macros work only in functions returning
        // void. A second call with the same name replaces the file, so a test that needs two files
        // passes a name.
        std::string path = root_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!bytes.empty()) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        std::fclose(f);
        return path;
    }
    // Encodes pictures as key frames, except those listed as delta frames
    // (the decoder keeps its reference only while the output format stays).
    static std::vector<uint8_t> Encode(uint32_t cformat, uint32_t width, uint32_t height,
                                       const std::vector<std::vector<uint8_t>>& pictures,
                                       const std::vector<size_t>& deltas = {}) {
        // One encoder context serves all the pictures, since a delta frame builds on the picture
        // encoded before it. The frames are joined with nothing between them.
        zetenc_context* enc = zetenc_create(cformat, width, height);
        EXPECT_NE(enc, nullptr);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < pictures.size(); ++i) {
            zetenc_params p;
            // True unless the index is listed: with deltas {1}, picture 1 is a delta frame and the
            // rest are key frames.
            p.key = std::find(deltas.begin(), deltas.end(), i) == deltas.end();
            p.modeWidth = width;
            p.modeHeight = height;
            p.vfreq = 60000;
            std::vector<uint8_t> frame;
            EXPECT_TRUE(zetenc_encode(enc, pictures[i].data(), p, &frame));
            out.insert(out.end(), frame.begin(), frame.end());
        }
        zetenc_delete(enc);
        return out;
    }
    std::string root_;
};

std::vector<uint8_t> Bytes(const ioctl_grabframe2* f) {
    auto* p = static_cast<const uint8_t*>(f->buffer);
    return std::vector<uint8_t>(p, p + f->image_len);
}

TEST_F(ReplayTest, IdentityPropertiesAndEquality) {
    const std::string path = Write({});
    HandlePtr a(ImbrexFile_Open(path.c_str()));
    HandlePtr b(ImbrexFile_Open(path.c_str()));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Imbrex_GetProductId(a.get()), IMBREXFILE_PRODUCT_ID);
    EXPECT_STREQ(Imbrex_GetProductName(a.get()), "File");
    EXPECT_STREQ(Imbrex_GetLocation(a.get()), path.c_str());
    // Identity follows the path: two separate opens of one file are equal and hash alike, while
    // another file with the same empty content is not equal.
    EXPECT_EQ(Imbrex_Hash(a.get()), Imbrex_StringHash(path.c_str()));
    EXPECT_EQ(Imbrex_Equal(a.get(), b.get()), 1);
    HandlePtr dup(Imbrex_Dup(a.get()));
    ASSERT_TRUE(dup);
    EXPECT_EQ(Imbrex_Equal(a.get(), dup.get()), 1);
    HandlePtr other(ImbrexFile_Open(Write({}, "other.zet").c_str()));
    EXPECT_EQ(Imbrex_Equal(a.get(), other.get()), 0);
    zet_ioctl_property p{};
    p.id = ZetKey_ProductName;
    ASSERT_EQ(Imbrex_GetProperty(a.get(), &p), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(p.value), "Simulation");
    p = {};
    p.id = ZetKey_Version;
    ASSERT_EQ(Imbrex_GetProperty(a.get(), &p), 1);
    zet_version v;
    std::memcpy(&v, p.value, sizeof v);
    // Folds the version into one number with two decimal digits for each part after the major one:
    // 3, 30, 3 and 8 give 3300308.
    EXPECT_EQ(v.major * 1000000 + v.minor * 10000 + v.micro * 100 + v.nano, 3300308);
    p = {};
    p.id = ZetKey_HasNoiseFilter;
    ASSERT_EQ(Imbrex_GetProperty(a.get(), &p), 1);
    EXPECT_EQ(p.value[0], 1);
    // Cleared before each query so that a value left by the previous one cannot pass for an
    // answer.
    p = {};
    p.id = ZetKey_DeviceCaps;
    EXPECT_EQ(Imbrex_GetProperty(a.get(), &p), 0);
    EXPECT_EQ(ImbrexFile_Open(nullptr), nullptr);
    EXPECT_EQ(ImbrexFile_Open((root_ + "/missing").c_str()), nullptr);
    EXPECT_EQ(ImbrexFile_Open(root_.c_str()), nullptr) << "a folder";
}

TEST_F(ReplayTest, AFifoIsRefusedWithoutWaiting) {
    const std::string fifo = root_ + "/frames.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // In a child bounded by an alarm: an open that waits for a writer is
    // killed, not hung.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGALRM is not handled in the child, so it ends a blocked open by signal. WIFEXITED is
        // then false in the parent, which tells waiting apart from a wrong result, exit code 1.
        alarm(10);
        // _exit leaves without running the exit handlers and stdio flushes inherited from the test
        // process.
        _exit(ImbrexFile_Open(fifo.c_str()) == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the open waited on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ReplayTest, FramesDecodeConvertAndPassThroughCompressed) {
    constexpr uint32_t kW = 64, kH = 32;
    std::vector<std::vector<uint8_t>> pictures;
    for (int n = 0; n < 5; ++n) pictures.push_back(Picture(kW, kH, 3, n));
    // Only picture 1 may be a delta frame: it is grabbed in the same format as picture 0. Later
    // grabs change the output format, which drops the decoder's reference, so those pictures have
    // to be key frames.
    const std::vector<uint8_t> file = Encode(ZetFormat_CRGB24, kW, kH, pictures, {1});
    std::vector<size_t> offsets{0};
    while (offsets.back() < file.size()) {
        uint32_t payload;
        // A frame is a 64-byte header, with the payload length at byte 40, followed by the
        // payload. The next frame thus starts at offset + 64 + payload. The list ends with the
        // file size, so frame n spans offsets[n] to offsets[n + 1].
        std::memcpy(&payload, &file[offsets.back() + 40], 4);
        offsets.push_back(offsets.back() + 64 + payload);
    }
    HandlePtr g(ImbrexFile_Open(Write(file).c_str()));
    ASSERT_TRUE(g);

    // The mode of the next frame, read without consuming it.
    ioctl_videomode mode{};
    ASSERT_EQ(Imbrex_DetectVideoMode(g.get(), &mode), 1);
    EXPECT_EQ(mode.width, int32_t(kW));
    EXPECT_EQ(mode.height, int32_t(kH));
    EXPECT_EQ(mode.vfreq, 60000);

    // Frames 0 (key) and 1 (delta) as RGB24, the decoder's own output: the
    // pictures themselves, with the whole format word asked for.
    const uint32_t rgbWord = ZetFormat_RGB24 | (3u << ZetFormat_ScaleShift);
    for (int n = 0; n < 2; ++n) {
        ioctl_grabframe2* f = Imbrex_Frame(g.get(), rgbWord, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format, rgbWord);
        EXPECT_EQ(f->crop.width, int32_t(kW));
        EXPECT_EQ(f->mode.height, int32_t(kH));
        EXPECT_EQ(f->image_len, kW * kH * 3);
        EXPECT_EQ(Bytes(f), pictures[n]) << n;
        Imbrex_Release(g.get(), f);
    }

    // Frame 2 as ARGB32, another output of the decoder.
    ioctl_grabframe2* f = Imbrex_Frame(g.get(), ZetFormat_ARGB32, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, uint32_t(ZetFormat_ARGB32));
    ASSERT_EQ(f->image_len, kW * kH * 4);
    auto* px = static_cast<const uint8_t*>(f->buffer);
    // Bytes lie in memory as A, R, G, B: alpha is filled with 0xFF, and bytes 1 and 3 of a pixel
    // match bytes 0 and 2 of the RGB24 source.
    for (uint32_t i = 0; i < kW * kH; ++i) {
        ASSERT_EQ(px[4 * i], 0xFF);
        ASSERT_EQ(px[4 * i + 1], pictures[2][3 * i]) << i;
        ASSERT_EQ(px[4 * i + 3], pictures[2][3 * i + 2]) << i;
    }
    Imbrex_Release(g.get(), f);

    // Frame 3 asked for in a compressed form: handed out as recorded.
    f = Imbrex_Frame(g.get(), ZetFormat_CYUY2, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, uint32_t(ZetFormat_CRGB24));
    // The request names CYUY2 but the file holds CRGB24: any compressed format asks for
    // pass-through, and the caller has to read the real one from the frame. The bytes include the
    // 64-byte header.
    EXPECT_EQ(Bytes(f), std::vector<uint8_t>(file.begin() + offsets[3], file.begin() + offsets[4]));
    Imbrex_Release(g.get(), f);

    // Frame 4 in a format the decoder cannot give and nothing converts to:
    // decoded in its own format.
    f = Imbrex_Frame(g.get(), ZetFormat_Y8, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, uint32_t(ZetFormat_RGB24));
    EXPECT_EQ(Bytes(f), pictures[4]);
    Imbrex_Release(g.get(), f);

    // The end of the file ends the replay.
    EXPECT_EQ(Imbrex_Frame(g.get(), ZetFormat_RGB24, nullptr), nullptr);
    EXPECT_EQ(Imbrex_DetectVideoMode(g.get(), &mode), 0);
    // mode still held the values of an earlier call; after the end the grabber has to report width
    // 0, not the last known size.
    Imbrex_GetVideoMode(g.get(), &mode);
    EXPECT_EQ(mode.width, 0);
}

TEST_F(ReplayTest, YuvFramesDecodeAndConvert) {
    constexpr uint32_t kW = 32, kH = 16;
    std::vector<std::vector<uint8_t>> pictures{Picture(kW, kH, 2, 0), Picture(kW, kH, 2, 1), Picture(kW, kH, 2, 2)};
    HandlePtr g(ImbrexFile_Open(Write(Encode(ZetFormat_CYUY2, kW, kH, pictures)).c_str()));
    ASSERT_TRUE(g);
    ioctl_grabframe2* f = Imbrex_Frame(g.get(), ZetFormat_YUY2, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Bytes(f), pictures[0]);
    Imbrex_Release(g.get(), f);
    // I420 from the decoder: the luma plane is the picture's Y bytes.
    f = Imbrex_Frame(g.get(), ZetFormat_I420, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->image_len, kW * kH * 3 / 2);
    auto* y = static_cast<const uint8_t*>(f->buffer);
    // YUY2 stores luma in every even byte, so pixel i has its Y at 2 * i. In I420 the luma plane
    // comes first with one byte per pixel, followed by half as much chroma: 512 + 256 bytes here.
    for (uint32_t i = 0; i < kW * kH; ++i) ASSERT_EQ(y[i], pictures[1][2 * i]) << i;
    Imbrex_Release(g.get(), f);
    // RGB16 is no output of the decoder: decoded as YUY2, then converted.
    f = Imbrex_Frame(g.get(), ZetFormat_RGB16, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, uint32_t(ZetFormat_RGB16));
    EXPECT_EQ(f->image_len, kW * kH * 2);
    Imbrex_Release(g.get(), f);
}

TEST_F(ReplayTest, StandardInputIsReplayedAsStdin) {
    constexpr uint32_t kW = 16, kH = 8;
    std::vector<std::vector<uint8_t>> pictures{Picture(kW, kH, 3, 5)};
    const std::string path = Write(Encode(ZetFormat_CBGR24, kW, kH, pictures));
    // Keeps the real standard input so that it can be put back on descriptor 0 at the end.
    const int saved = dup(0);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 0), 0);
    close(fd);
    // The stdin stream may carry an end-of-file or error mark from its former input, which would
    // outlast the change of descriptor.
    clearerr(stdin);
    {
        // "-" selects standard input. The inner block closes the grabber before descriptor 0 is
        // checked below.
        HandlePtr g(Imbrex_Open("file:-"));
        ASSERT_TRUE(g);
        EXPECT_STREQ(Imbrex_GetLocation(g.get()), "stdin");
        EXPECT_EQ(Imbrex_Dup(g.get()), nullptr);
        ioctl_grabframe2* f = Imbrex_Frame(g.get(), ZetFormat_BGR24, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Bytes(f), pictures[0]);
        Imbrex_Release(g.get(), f);
    }
    // F_GETFD gives the descriptor flags, 0 after dup2, and -1 had the descriptor been closed.
    EXPECT_EQ(fcntl(0, F_GETFD), 0);  // still open: the grabber did not close it
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

// Malformed and truncated files: no frame, and the same answer every time.
struct BadFile {
    const char* name;
    void (*damage)(std::vector<uint8_t>& file);
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

// Overwrites four bytes in place in host byte order; the vector must already reach at + 4.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class ReplayDamage : public ReplayTest, public testing::WithParamInterface<BadFile> {};

TEST_P(ReplayDamage, FailsCleanlyAndStaysFailed) {
    constexpr uint32_t kW = 32, kH = 16;
    std::vector<uint8_t> file = Encode(ZetFormat_CRGB24, kW, kH, {Picture(kW, kH, 3, 0)});
    GetParam().damage(file);
    HandlePtr g(ImbrexFile_Open(Write(file).c_str()));
    // Opening succeeds for every damaged file, even the empty one. The damage shows only when a
    // frame is asked for.
    ASSERT_TRUE(g);
    for (int i = 0; i < 3; ++i) {
        // Decoding is tried first and pass-through second. In the first round this covers both
        // requests, and the later rounds show that a failed replay does not recover or skip ahead
        // to other data.
        for (uint32_t format : {uint32_t(ZetFormat_RGB24), uint32_t(ZetFormat_CRGB24)}) {
            ioctl_grabframe2* f = Imbrex_Frame(g.get(), format, nullptr);
            EXPECT_EQ(f, nullptr);
            Imbrex_Release(g.get(), f);
        }
    }
}

// Some values are chosen to wrap in 32 bits: a claimed payload of 0xFFFFFFF0 plus the 64-byte
// header comes to 48, which would look like a small frame. HeaderCut keeps 40 bytes and so ends
// just before the payload length.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayDamage,
    testing::Values(
        BadFile{"WrongMagic", [](std::vector<uint8_t>& f) { Put32(f, 0, 255); }},
        BadFile{"HeaderCut", [](std::vector<uint8_t>& f) { f.erase(f.begin() + 40, f.end()); }},
        BadFile{"PayloadCut", [](std::vector<uint8_t>& f) { f.pop_back(); }},
        BadFile{"NoPayload", [](std::vector<uint8_t>& f) {
                    // The length and the file agree here, so no truncation check can catch it; a
                    // frame without payload has to be refused for itself.
                    Put32(f, 40, 0);
                    f.erase(f.begin() + 64, f.end());
                }},
        BadFile{"HugePayloadClaim", [](std::vector<uint8_t>& f) { Put32(f, 40, 0xFFFFFFF0u); }},
        BadFile{"HugePicture", [](std::vector<uint8_t>& f) {
                    // 2^30 times 2^30 is 2^60, which is 0 in 32 bits, so a size computed too
                    // narrowly would ask for an empty buffer.
                    Put32(f, 12, 0x40000000u);
                    Put32(f, 16, 0x40000000u);
                }},
        BadFile{"NegativeSize", [](std::vector<uint8_t>& f) {
                    // Negative when read as a signed 32-bit number. Read as unsigned, 2^31 times 4
                    // is 2^33, again 0 in 32 bits.
                    Put32(f, 12, 0x80000000u);
                    Put32(f, 16, 4);
                }},
        BadFile{"BadPackets", [](std::vector<uint8_t>& f) { f[64 + 1] = 0x70; }},
        BadFile{"Empty", [](std::vector<uint8_t>& f) { f.clear(); }}),
    [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

}  // namespace
