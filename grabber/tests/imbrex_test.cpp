// The grabber handle over a scripted in-memory transport: defaults of absent
// slots, capabilities, grabber id and identity hash, the property cache and
// its capability gates, mode lists through property 14, frame-memory
// callbacks, counting and closing (also from a streaming callback), and the
// same under many threads at once.
#include "grabber/imbrex_transport.h"

#include "common/shared/tests/format_names.h"
#include "common/shared/zetcom_format.h"
#include "tobra/s_lib.h"
#include "tobra/s_mem.h"
#include "tobra/s_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A scripted transport: properties by id, counters of every slot call.
struct TestGrab {
    // Has to stay the first member: T() turns a handle pointer back into its TestGrab with a plain
    // cast, which works only while both start at the same address.
    Imbrexor header;
    std::mutex mu; // guards the script and counters against the test's threads
    // Prop pads each value to 256 bytes and TGetProperty copies the whole vector, so a longer
    // value must not be stored here.
    std::map<int32_t, std::vector<unsigned char>> props;
    // Counts each read that reaches the slot, refused ones included. The cache and gate tests rely
    // on this to tell an answer kept by the library from one fetched anew.
    std::map<int32_t, int> reads;
    std::map<int32_t, int> writes;
    std::vector<custom_videomode> written;
    // No written index is negative, so the default accepts every write.
    int refuseWriteIndex = -1;
    int maxModeIndex = -1;      // property 14 answers indices 0..max
    int closes = 0;
    // Also counts the stop that TClose makes, so it can be higher than the number of Imbrex_Stop
    // calls.
    int stops = 0;
    int selfStops = 0;
    int boards = 0;
    // Points into the fixture rather than at a member here, because the count is read after the
    // TestGrab itself has been freed.
    std::atomic<int>* frees = nullptr;
    // Compared with null only. The record behind it is copied into allocCopy during the call, so
    // the tests need not know how long it lives.
    const ImbrexMemCallbacks* lastAlloc = nullptr;
    ImbrexMemCallbacks allocCopy{};
    void* allocContext = nullptr;
    int allocCalls = 0;
    ImbrexVideoCB cb{};
    bool cbSet = false;
    void* cbContext = nullptr;
    // Held while `stream` is being assigned. Without it the new thread could run a callback that
    // ends in TStop before `stream` names that thread.
    std::mutex startMu;
    std::thread stream;
    // Nothing sets it back to false, so one TestGrab can stream only once.
    std::atomic<bool> streamStop{false};
};

TestGrab* T(Imbrexor* g)
{
    return reinterpret_cast<TestGrab*>(g);
}

// Answers a read from the script. The mode property works by index: the caller puts the index in
// the first four bytes of the value, and the answer overwrites the same buffer. Other ids are
// looked up in props, and an id that was not scripted is refused with 0.
int TGetProperty(Imbrexor* g, zet_ioctl_property* p)
{
    TestGrab* t = T(g);
    std::lock_guard<std::mutex> lock(t->mu);
    // Counted before the outcome is known, so the refused index that ends a mode list shows up in
    // the total.
    t->reads[p->id]++;
    if (p->id == ZetKey_VGAMode) {
        int32_t index;
        memcpy(&index, p->value, 4);
        if (index < 0 || index > t->maxModeIndex) return 0;
        custom_videomode m{};
        m.index = index;
        // The width carries the index, which lets a test see which slot an entry came from after
        // unused ones are dropped: index 6 gives 106.
        m.mode.HorAddrTime = uint16_t(100 + index);
        m.mode.Type = (index % 2 == 0) ? VESA_MODE_VALID : 0; // odd entries are unused
        memcpy(p->value, &m, sizeof(m));
        return 1;
    }
    auto it = t->props.find(p->id);
    if (it == t->props.end()) return 0;
    memcpy(p->value, it->second.data(), it->second.size());
    return 1;
}

// Records a write without changing props, so a later read still gives the scripted value.
int TSetProperty(Imbrexor* g, const zet_ioctl_property* p)
{
    TestGrab* t = T(g);
    std::lock_guard<std::mutex> lock(t->mu);
    t->writes[p->id]++;
    if (p->id == ZetKey_VGAMode) {
        custom_videomode m;
        memcpy(&m, p->value, sizeof(m));
        // Stored before the answer is chosen, so a refused write appears in the list too and a
        // test can see that the caller went on after it.
        t->written.push_back(m);
        return m.index == t->refuseWriteIndex ? 0 : 1;
    }
    return 1;
}

const char* TName(Imbrexor*) { return "Test Grabber"; }
const char* TLocation(Imbrexor*) { return "USB"; }
// Wider than 16 bits on purpose: the dispatch test expects the 0xAB to be gone from what
// Imbrex_GetProductId returns.
uint32_t TProductId(Imbrexor*) { return 0xAB3380; }
void TGetMode(Imbrexor*, ioctl_videomode* m) { *m = {800, 600, 60000}; }
int TDetect(Imbrexor*, ioctl_videomode* m)
{
    if (m) *m = {800, 600, 60000};
    return 7; // any nonzero means detected
}
ioctl_grabframe2* TFrame(Imbrexor*, uint32_t, const zet_rect*) { return nullptr; }
void TRelease(Imbrexor*, ioctl_grabframe2*) {}

// Ends the stream and returns once its thread is finished or detached. It may run on any thread,
// including the streaming one, and with no stream at all.
void TStop(Imbrexor* g)
{
    TestGrab* t = T(g);
    // Set before the join, since the streaming loop ends only when it sees this flag and the join
    // would otherwise wait forever.
    t->streamStop = true;
    if (t->stream.joinable()) {
        // A thread cannot join itself. This branch is reached when a frame callback drops the last
        // reference and the teardown runs on the streaming thread.
        if (t->stream.get_id() == std::this_thread::get_id()) {
            // Stopped from a callback on the streaming thread: it leaves by itself.
            t->stream.detach();
            t->selfStops++;
        } else {
            t->stream.join();
        }
    }
    // Taken only after the join: a callback that reads a property needs the same mutex, and
    // joining while holding it would block both threads.
    std::lock_guard<std::mutex> lock(t->mu);
    t->stops++;
}

// Stops the stream before anything else, because destroying a std::thread that is still joinable,
// as TFree would then do, ends the program.
void TClose(Imbrexor* g)
{
    TStop(g);
    TestGrab* t = T(g);
    std::lock_guard<std::mutex> lock(t->mu);
    t->closes++;
}

void TFree(Imbrexor* g)
{
    TestGrab* t = T(g);
    // Copied out first, since the member is gone once the block is freed.
    std::atomic<int>* frees = t->frees;
    // Runs while the header still exists, undoing the Imbrex_CommonInit made in Make.
    Imbrex_CommonDestroy(g);
    // The destructor is called by hand because Make built the object with placement new in memory
    // from MEM_Alloc0. A plain delete would hand that block to the wrong allocator.
    t->~TestGrab();
    MEM_Free(t);
    // Raised last, so a test that polls the counter from another thread sees it change only when
    // the teardown is complete.
    if (frees) (*frees)++;
}

// A null record means a return to the defaults. allocCopy then keeps its earlier contents, so
// tests for that case look at lastAlloc and allocContext.
void TSetAlloc(Imbrexor* g, const ImbrexMemCallbacks* cb, void* context)
{
    TestGrab* t = T(g);
    t->allocCalls++;
    t->lastAlloc = cb;
    if (cb) t->allocCopy = *cb;
    t->allocContext = context;
}

// Counts how often the slot is reached, which shows whether the library keeps the first answer.
ImbrexBoard* TBoard(Imbrexor* g)
{
    T(g)->boards++;
    return reinterpret_cast<ImbrexBoard*>(uintptr_t(0x1000)); // never dereferenced here
}

// Copies the record, so the caller's may be a local variable. After a null record only cbSet and
// the context change, which is why removal is checked through cbSet.
void TSetVideoCB(Imbrexor* g, const ImbrexVideoCB* cb, void* context)
{
    TestGrab* t = T(g);
    t->cbSet = cb != nullptr;
    if (cb) t->cb = *cb;
    t->cbContext = context;
}

// Starts a thread that calls the registered frame callback in a tight loop until TStop sets the
// flag or the handle goes away. The callback has to be registered first, since the loop reads
// t->cb without a lock.
int TStartStream(Imbrexor* g, uint32_t, const zet_rect*)
{
    TestGrab* t = T(g);
    // Released when this function returns, by which time `stream` has been assigned. The thread
    // takes and drops the same mutex before its first frame.
    std::lock_guard<std::mutex> lock(t->startMu); // the thread waits until `stream` is set
    t->stream = std::thread([t] {
        Imbrexor* h = &t->header;
        // One zeroed frame serves for every call. The callbacks used here ignore its contents.
        static ioctl_grabframe2 frame{};
        { std::lock_guard<std::mutex> started(t->startMu); }
        while (!t->streamStop) {
            // Enter and Leave bracket the callback, so a last reference dropped inside it does not
            // free the handle under the running code. The teardown waits until Leave.
            Imbrex_CallbackEnter(h);
            if (t->cb.frame) t->cb.frame(t->cbContext, &frame);
            // After a zero answer the TestGrab has been freed, so the thread returns at once and
            // does not even test streamStop again.
            if (!Imbrex_CallbackLeave(h)) return; // the handle is gone
            std::this_thread::yield();
        }
    });
    return 1;
}

// The initialisers go by position, so their order must follow the members of ImbrexOps. A null
// entry is an absent slot, for which the library gives its own default answer.
const ImbrexOps kFull = {
    TSetAlloc, nullptr, TBoard, nullptr, nullptr, TName, TLocation, TProductId, TGetMode, TDetect,
    nullptr, nullptr, TGetProperty, TSetProperty, nullptr, nullptr, nullptr, nullptr, nullptr, TStartStream,
    TSetVideoCB, TStop, TFrame, nullptr, TRelease, TClose, TFree,
};
// Only the required slots.
const ImbrexOps kMinimal = {
    nullptr, nullptr, nullptr, nullptr, nullptr, TName, TLocation, TProductId, TGetMode, TDetect,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, TFrame, nullptr, TRelease, nullptr, TFree,
};

// Makes scripted handles and counts how many have been freed. Tests that take parameters derive
// from it to get the same helpers.
class ImbrexTest : public ::testing::Test {
protected:
    // Runs once for each test suite, paired with the stop below. The pairs must balance, because
    // InitAndDeinitNest expects to find the library stopped.
    static void SetUpTestSuite() { Imbrex_Init(); }
    static void TearDownTestSuite() { Imbrex_Deinit(); }

    // Returns a handle with one reference, owned by the test, so a single Imbrex_Close or
    // Imbrex_ReleaseRef frees it. The script is empty at first; tests fill it before using the
    // handle.
    TestGrab* Make(const char* serial, const ImbrexOps* ops = &kFull)
    {
        void* mem = MEM_Alloc0(sizeof(TestGrab));
        auto* t = new (mem) TestGrab;
        // Placement new without parentheses does not promise a zeroed header, so it is cleared
        // here. This must come before Imbrex_CommonInit, whose work it would otherwise wipe out.
        memset(static_cast<void*>(&t->header), 0, sizeof(t->header));
        EXPECT_EQ(Imbrex_CommonInit(&t->header), 1);
        t->header.ops = ops;
        t->header.kindFlags = ZET_KIND_USB;
        // snprintf cuts a serial that does not fit and still ends it with a zero byte.
        snprintf(t->header.serial, sizeof(t->header.serial), "%s", serial);
        t->frees = &frees_;
        return t;
    }
    // Scripts one property, replacing an earlier value with the same id. It takes no lock, so it
    // must not run while other threads use the handle. n may be at most 256.
    static void Prop(TestGrab* t, int32_t id, const void* v, size_t n)
    {
        std::vector<unsigned char> bytes(256, 0);
        memcpy(bytes.data(), v, n);
        t->props[id] = bytes;
    }
    static void PropU32(TestGrab* t, int32_t id, uint32_t v) { Prop(t, id, &v, 4); }
    static void PropStr(TestGrab* t, int32_t id, const char* s) { Prop(t, id, s, strlen(s) + 1); }
    // An id that was never read gives 0, since the map adds a zero entry on lookup.
    static int Reads(TestGrab* t, int32_t id)
    {
        std::lock_guard<std::mutex> lock(t->mu);
        return t->reads[id];
    }

    // googletest builds a new fixture object for each test, so the count starts from zero every
    // time.
    std::atomic<int> frees_{0};
};

// ---------------------------------------------------------------------------
// Identity hash

struct HashCase {
    const char* name;
    const char* text;
    uint32_t hash;
};
void PrintTo(const HashCase& c, std::ostream* os)
{
    *os << test_names::Quoted(c.text) << " -> " << c.hash;
}
class ImbrexStringHash : public ::testing::TestWithParam<HashCase> {};

// For "hello" the steps are 104, 3325, 103183, 3198781 and 99162322. The last row shows signed
// bytes: 0xE9 counts as -23, so the sum goes -23, -597, -18530, and -18530 taken modulo 2^32 is
// 4294948766.
TEST_P(ImbrexStringHash, EqualsJavaStringHashCode)
{
    EXPECT_EQ(Imbrex_StringHash(GetParam().text), GetParam().hash);
}

// Values of Java's String.hashCode (h * 31 + c over signed bytes, 32-bit).
INSTANTIATE_TEST_SUITE_P(Table, ImbrexStringHash,
                         ::testing::Values(HashCase{"Word", "hello", 99162322u}, HashCase{"OneLetter", "a", 97u},
                                           HashCase{"HashesToZero", "f5a5a608", 0u}, HashCase{"Empty", "", 0u},
                                           HashCase{"GrabberIdWithInput", "JUP00042.vga", 2382897099u},
                                           HashCase{"SignedBytesAboveAscii", "\xe9t\xe9", 4294948766u}),
                         test_names::ByName());

// Checks the hash against a separate implementation on 40 strings of 1 to 40 characters. The
// longer ones overflow 32 bits many times, which a few fixed values would cover poorly.
TEST(ImbrexStringHashReference, MatchesPythonOverManyStrings)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 40; i++) {
        std::string s;
        // Stays within 33 to 126, the printable ASCII characters without the space. No string can
        // hold a newline, which separates the strings in the input file.
        for (int j = 0; j <= i; j++) s += char(33 + (i * 7 + j * 13) % 94);
        texts.push_back(s);
    }
    std::string script = "import sys\n"
                         "for line in sys.stdin.read().split('\\n'):\n"
                         "    h = 0\n"
                         "    for b in line.encode():\n"
                         "        h = (h * 31 + (b - 256 if b > 127 else b)) & 0xffffffff\n"
                         "    print(h)\n";
    // The process id keeps test runs going on at the same time from overwriting each other's
    // files.
    const std::string base = "/tmp/imbrex_hash_" + std::to_string(getpid());
    FILE* f = fopen((base + ".py").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);
    std::string input;
    // No newline follows the last string, so the script's split yields exactly one line for each
    // text.
    for (size_t i = 0; i < texts.size(); i++) input += texts[i] + (i + 1 < texts.size() ? "\n" : "");
    f = fopen((base + ".txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(input.c_str(), f);
    fclose(f);
    FILE* p = popen(("python3 " + base + ".py < " + base + ".txt").c_str(), "r");
    if (!p) GTEST_SKIP() << "python3 not available";
    for (const std::string& s : texts) {
        unsigned long expect = 0;
        // The script prints in input order, so the numbers can be matched to the texts one by one.
        ASSERT_EQ(fscanf(p, "%lu", &expect), 1);
        EXPECT_EQ(Imbrex_StringHash(s.c_str()), uint32_t(expect)) << s;
    }
    // Waits for the interpreter to finish before its script and input are removed.
    pclose(p);
    unlink((base + ".py").c_str());
    unlink((base + ".txt").c_str());
}

// A handle whose id hashes to 0 reports 1 instead, while Imbrex_StringHash itself still returns 0
// for the same text. That leaves 0 as the answer for a null handle.
TEST_F(ImbrexTest, HandleHashIsNeverZero)
{
    TestGrab* zero = Make("f5a5a608"); // hashes to 0
    EXPECT_EQ(Imbrex_Hash(&zero->header), 1u);
    TestGrab* empty = Make("");
    EXPECT_STREQ(Imbrex_GetId(&empty->header), "");
    EXPECT_EQ(Imbrex_Hash(&empty->header), 1u);
    TestGrab* plain = Make("hello");
    EXPECT_EQ(Imbrex_Hash(&plain->header), 99162322u);
    Imbrex_Close(&zero->header);
    Imbrex_Close(&empty->header);
    Imbrex_Close(&plain->header);
    // One close was enough for each handle, as Make gives out a single reference.
    EXPECT_EQ(frees_, 3);
}

// ---------------------------------------------------------------------------
// Capabilities

TEST_F(ImbrexTest, DeviceCapsPropertyIsTakenAsIsEvenZero)
{
    // When the device reports its capabilities itself, that mask is used unchanged and no product
    // table is needed.
    TestGrab* t = Make("S1");
    PropU32(t, ZetKey_DeviceCaps, 0x0413);
    EXPECT_EQ(Imbrex_GetCaps(&t->header), 0x0413u);
    EXPECT_EQ(Imbrex_GetCaps(&t->header), 0x0413u);
    EXPECT_EQ(Reads(t, ZetKey_DeviceCaps), 1); // cached
    PropU32(t, ZetKey_DeviceCaps, 0);
    TestGrab* z = Make("S2");
    PropU32(z, ZetKey_DeviceCaps, 0);
    EXPECT_EQ(Imbrex_GetCaps(&z->header), 0u);
    EXPECT_EQ(Imbrex_GetCaps(&z->header), 0u);
    EXPECT_EQ(Reads(z, ZetKey_DeviceCaps), 2); // 0 is computed again
    Imbrex_Close(&t->header);
    Imbrex_Close(&z->header);
}

// One row of the derived capabilities. An answer of -1 leaves the property out of the script, so
// the library has to fall back on the product id; 0 and 1 are real answers from the device.
struct CapsCase {
    uint16_t product;
    int kvm;   // -1: property absent
    int edid;  // -1: absent
    int noise; // -1: absent
    uint32_t caps;
};
void PrintTo(const CapsCase& c, std::ostream* os)
{
    char b[96];
    snprintf(b, sizeof b, "product 0x%04X, KVM %d, EDID %d, noise filter %d -> caps 0x%04X", c.product, c.kvm, c.edid,
             c.noise, c.caps);
    *os << b;
}

// "Product3344NoKvmNoEdidNoNoiseFilter": the product id, then the answers given.
std::string CapsName(const ::testing::TestParamInfo<CapsCase>& info)
{
    const CapsCase& c = info.param;
    char b[16];
    // b has room for the four digits, which are padded so that the names line up.
    snprintf(b, sizeof b, "%04X", c.product);
    std::string name = std::string("Product") + b;
    for (auto [answer, what] : {std::pair{c.kvm, "Kvm"}, {c.edid, "Edid"}, {c.noise, "NoiseFilter"}})
        if (answer >= 0) name += std::string(answer ? "" : "No") + what;
    // The suffixes keep the two rows for product 1234 apart: one becomes
    // "Product1234KvmEdidNoiseFilter", the other plain "Product1234". googletest requires distinct
    // names.
    return name;
}

class ImbrexCapsTable : public ImbrexTest, public ::testing::WithParamInterface<CapsCase> {};

// DeviceCaps is deliberately not scripted, so the mask must be put together from the product id
// and the three flags.
TEST_P(ImbrexCapsTable, CapsFromProductAndFlags)
{
    const CapsCase c = GetParam();
    TestGrab* t = Make("S");
    // Only two bytes are meaningful here; Prop fills the rest with zeros.
    Prop(t, ZetKey_ProductId, &c.product, 2);
    if (c.kvm >= 0) PropU32(t, ZetKey_KVMCapable, uint32_t(c.kvm));
    if (c.edid >= 0) PropU32(t, ZetKey_HasEDID, uint32_t(c.edid));
    if (c.noise >= 0) PropU32(t, ZetKey_HasNoiseFilter, uint32_t(c.noise));
    EXPECT_EQ(Imbrex_GetCaps(&t->header), c.caps);
    Imbrex_Close(&t->header);
}

// Product 0x1234 with three yes answers gives 0x0008 + 0x0010 + 0x0020 = 0x0038, and with none
// only the EDID bit 0x0010. For 0x3344 three no answers leave just 0x0001.
INSTANTIATE_TEST_SUITE_P(
    Products, ImbrexCapsTable,
    ::testing::Values(CapsCase{0x1120, -1, -1, -1, 0x0009},  // KVM by table, no EDID, VGA
                      CapsCase{0x1110, -1, -1, -1, 0x0001},
                      CapsCase{0x3380, -1, -1, -1, 0x0033},  // VGA, DVI, EDID, noise
                      CapsCase{0x3422, -1, -1, -1, 0x0036},  // DVI, detect, EDID, noise
                      CapsCase{0x3344, 0, 0, 0, 0x0001},     // answers override the table
                      CapsCase{0x1234, 1, 1, 1, 0x0038},
                      CapsCase{0x1234, -1, -1, -1, 0x0010},
                      CapsCase{0x5000, -1, -1, -1, 0x0013}),
    CapsName);

// Covers two ways of knowing nothing: a property slot that refuses every id, and a table with no
// property slot at all.
TEST_F(ImbrexTest, NoPropertiesMeansNoCaps)
{
    TestGrab* t = Make("S");
    EXPECT_EQ(Imbrex_GetCaps(&t->header), 0u);
    TestGrab* m = Make("M", &kMinimal);
    EXPECT_EQ(Imbrex_GetCaps(&m->header), 0u);
    Imbrex_Close(&t->header);
    Imbrex_Close(&m->header);
}

struct IdCapsCase {
    const char* id;
    uint32_t caps;
};
void PrintTo(const IdCapsCase& c, std::ostream* os)
{
    *os << test_names::Quoted(c.id) << " -> caps 0x" << std::hex << c.caps << std::dec;
}

class ImbrexCapsFromId : public ::testing::TestWithParam<IdCapsCase> {};

// The mask is worked out from the text alone, without a handle or device.
TEST_P(ImbrexCapsFromId, PrefixTableSuffixRuleAndSyncBit)
{
    EXPECT_EQ(Imbrex_CapsFromGrabberId(GetParam().id), GetParam().caps);
}

// Rows to compare: "Lyd00042.vga" has 0x0400 on top of the 0x3073 that "Jup00042" gets, while a
// ".video" ending gives 0x0200 alone, whatever stands before it. An unknown prefix and an empty id
// both give 0x3073.
INSTANTIATE_TEST_SUITE_P(Ids, ImbrexCapsFromId,
                         ::testing::Values(IdCapsCase{"Jup00042", 0x3073}, IdCapsCase{"Lyd00042.vga", 0x3473},
                                           IdCapsCase{"Lyd00042.video", 0x0200},
                                           IdCapsCase{"VGA123", 0x3071}, IdCapsCase{"VID9", 0x0200},
                                           IdCapsCase{"ZZZ", 0x3073}, IdCapsCase{"", 0x3073},
                                           IdCapsCase{"x.video", 0x0200}),
                         [](const auto& info) { return test_names::Spelled(info.param.id); });

TEST(ImbrexCapsFromIdNull, NullIdGivesNothing)
{
    EXPECT_EQ(Imbrex_CapsFromGrabberId(nullptr), 0u);
}

// ---------------------------------------------------------------------------
// Grabber id, input name, description

TEST_F(ImbrexTest, MultiInputIdCarriesGrabberName)
{
    // With the multi-input capability the id is the serial, a dot and the grabber name, so two
    // inputs of one device get different ids.
    TestGrab* t = Make("Lyd00042");
    PropU32(t, ZetKey_DeviceCaps, ZET_CAPS_MULTI_INPUT | ZET_CAPS_VGA | ZET_CAPS_DVI);
    PropStr(t, ZetKey_GrabberName, "vga");
    EXPECT_STREQ(Imbrex_GetId(&t->header), "Lyd00042.vga");
    // The hash covers the whole id, not just the serial.
    EXPECT_EQ(Imbrex_Hash(&t->header), Imbrex_StringHash("Lyd00042.vga"));
    // No input name is scripted, so this text comes from the VGA and DVI bits.
    EXPECT_STREQ(Imbrex_GetInputName(&t->header), "VGA/DVI");
    EXPECT_STREQ(Imbrex_GetDescription(&t->header), "Test Grabber (VGA/DVI)");
    Imbrex_Close(&t->header);

    // Without a readable name the id is the bare serial.
    TestGrab* u = Make("Lyd00043");
    PropU32(u, ZetKey_DeviceCaps, ZET_CAPS_MULTI_INPUT);
    EXPECT_STREQ(Imbrex_GetId(&u->header), "Lyd00043");
    Imbrex_Close(&u->header);

    // Long names are cut to 63 characters.
    TestGrab* l = Make("0123456789012345678901234567890");
    PropU32(l, ZetKey_DeviceCaps, ZET_CAPS_MULTI_INPUT);
    PropStr(l, ZetKey_GrabberName, "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz");
    // The 31-character serial, the dot and the 52-character name would come to 84 characters.
    EXPECT_EQ(strlen(Imbrex_GetId(&l->header)), 63u);
    Imbrex_Close(&l->header);
}

struct InputCase {
    uint32_t caps;
    const char* property; // nullptr: absent
    const char* name;
    const char* description;
};
void PrintTo(const InputCase& c, std::ostream* os)
{
    *os << "caps 0x" << std::hex << c.caps << std::dec << ", property " << test_names::Quoted(c.property) << " -> "
        << test_names::Quoted(c.name);
}

// "Caps0403NamedHDMI2": the capability bits, then the input-name property.
std::string InputName(const ::testing::TestParamInfo<InputCase>& info)
{
    char b[16];
    snprintf(b, sizeof b, "Caps%04X", info.param.caps);
    // Both arms are std::string, so the + joins text instead of moving a pointer. The suffix
    // separates the two rows with caps 0x0403.
    return b + (info.param.property ? "Named" + test_names::Words(info.param.property) : std::string());
}

class ImbrexInputName : public ImbrexTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(ImbrexInputName, DerivedFromPropertyOrCaps)
{
    const InputCase c = GetParam();
    TestGrab* t = Make("S");
    PropU32(t, ZetKey_DeviceCaps, c.caps);
    if (c.property) PropStr(t, ZetKey_InputName, c.property);
    EXPECT_STREQ(Imbrex_GetInputName(&t->header), c.name);
    EXPECT_STREQ(Imbrex_GetDescription(&t->header), c.description);
    // EXPECT_EQ on two char pointers compares addresses, so this demands the same storage on each
    // call, not just equal text.
    EXPECT_EQ(Imbrex_GetInputName(&t->header), Imbrex_GetInputName(&t->header)); // cached
    Imbrex_Close(&t->header);
}

// The description gets its bracketed part only in rows that have bit 0x0400 and a name that is not
// empty. In the last row the property wins over the "VGA/DVI" that the same mask gives without it.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ImbrexInputName,
    ::testing::Values(InputCase{0x0001, nullptr, "VGA", "Test Grabber"},
                      InputCase{0x0002, nullptr, "VGA", "Test Grabber"},
                      InputCase{0x0403, nullptr, "VGA/DVI", "Test Grabber (VGA/DVI)"},
                      InputCase{0x0600, nullptr, "S-Video/Composite", "Test Grabber (S-Video/Composite)"},
                      InputCase{0x4400, nullptr, "SDI", "Test Grabber (SDI)"},
                      InputCase{0x0400, nullptr, "", "Test Grabber"},
                      InputCase{0x0403, "HDMI 2", "HDMI 2", "Test Grabber (HDMI 2)"}),
    InputName);

// ---------------------------------------------------------------------------
// Property cache and gates

TEST_F(ImbrexTest, CachedPropertyTouchesDeviceOnce)
{
    TestGrab* t = Make("S");
    const uint16_t pid = 0x3380;
    Prop(t, ZetKey_ProductId, &pid, 2);
    PropU32(t, ZetKey_TuneInterval, 120000);
    for (int i = 0; i < 2; i++) {
        // A fresh zeroed record on each pass, so the second value can only come from the cache and
        // not be left over from the first read.
        zet_ioctl_property p{};
        p.id = ZetKey_ProductId;
        ASSERT_EQ(Imbrex_GetProperty(&t->header, &p), 1);
        uint16_t v;
        memcpy(&v, p.value, 2);
        EXPECT_EQ(v, 0x3380);
        p.id = ZetKey_TuneInterval; // not a cached id
        ASSERT_EQ(Imbrex_GetProperty(&t->header, &p), 1);
    }
    EXPECT_EQ(Reads(t, ZetKey_ProductId), 1);
    EXPECT_EQ(Reads(t, ZetKey_TuneInterval), 2);
    // Writes do not touch the cache.
    zet_ioctl_property w{};
    // The value stays all zeros. Had the write reached the cache, the read below would find 0 in
    // the first byte.
    w.id = ZetKey_ProductId;
    EXPECT_EQ(Imbrex_SetProperty(&t->header, &w), 1);
    zet_ioctl_property r{};
    r.id = ZetKey_ProductId;
    ASSERT_EQ(Imbrex_GetProperty(&t->header, &r), 1);
    // The low byte of 0x3380, which comes first in memory on a little-endian machine.
    EXPECT_EQ(r.value[0], 0x80);
    Imbrex_Close(&t->header);
}

struct GateCase {
    const char* name;
    int32_t id;
    uint32_t needs;
};
void PrintTo(const GateCase& c, std::ostream* os)
{
    *os << "property " << c.id << " needs caps 0x" << std::hex << c.needs << std::dec;
}
class ImbrexGates : public ImbrexTest, public ::testing::WithParamInterface<GateCase> {};

// Runs the same calls on a handle without the needed bit and on one with it. The property is
// scripted on both, so the refusal must come from the library's gate and not from the transport.
TEST_P(ImbrexGates, GatedPropertyNeedsCapabilityAndIsNeverCached)
{
    const GateCase c = GetParam();
    TestGrab* without = Make("A");
    PropU32(without, ZetKey_DeviceCaps, 0x0003);
    PropU32(without, c.id, 3);
    zet_ioctl_property p{};
    p.id = c.id;
    EXPECT_EQ(Imbrex_GetProperty(&without->header, &p), 0);
    EXPECT_EQ(Imbrex_SetProperty(&without->header, &p), 0);
    // Zero reads and writes show that the gate stands before the slot call: the device is never
    // asked.
    EXPECT_EQ(Reads(without, c.id), 0);
    EXPECT_EQ(without->writes[c.id], 0);

    TestGrab* with = Make("B");
    PropU32(with, ZetKey_DeviceCaps, 0x0003 | c.needs);
    PropU32(with, c.id, 3);
    EXPECT_EQ(Imbrex_GetProperty(&with->header, &p), 1);
    EXPECT_EQ(Imbrex_GetProperty(&with->header, &p), 1);
    // Two calls, two reads: a gated value is fetched from the device each time.
    EXPECT_EQ(Reads(with, c.id), 2);
    EXPECT_EQ(Imbrex_SetProperty(&with->header, &p), 1);
    Imbrex_Close(&without->header);
    Imbrex_Close(&with->header);
}

// Both threshold properties hang on the same capability bit.
INSTANTIATE_TEST_SUITE_P(Ids, ImbrexGates,
                         ::testing::Values(GateCase{"DigitalModeDetect", ZetKey_DigitalModeDetect, ZET_CAPS_DVI_DETECT},
                                           GateCase{"NoiseFilter", ZetKey_NoiseFilter, ZET_CAPS_NOISE_FILTER},
                                           GateCase{"HSyncThreshold", ZetKey_HSyncThreshold, ZET_CAPS_SYNC_THRESHOLD},
                                           GateCase{"VSyncThreshold", ZetKey_VSyncThreshold, ZET_CAPS_SYNC_THRESHOLD}),
                         test_names::ByName());

// ---------------------------------------------------------------------------
// Mode lists

TEST_F(ImbrexTest, GetModesKeepsValidEntriesAndStopsAtFirstRefusedStandardIndex)
{
    TestGrab* t = Make("S");
    t->maxModeIndex = 20; // custom 0-7, standard 8-20
    ImbrexVgaModes* m = Imbrex_GetModes(&t->header);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->numCustomModes, 4); // 0, 2, 4, 6
    // Unused entries are dropped and the rest moved together, so position 1 holds device index 2,
    // with width 102.
    EXPECT_EQ(m->customModes[1].HorAddrTime, 102);
    EXPECT_EQ(m->numStdModes, 7); // 8, 10, ..., 20
    EXPECT_EQ(m->stdModes[0].HorAddrTime, 108);
    EXPECT_EQ(m->stdModes[6].HorAddrTime, 120);
    // Eight custom reads, then the 13 answered standard indices 8 to 20 and one refusal, 22 in
    // all. Unused entries cost a read as well.
    EXPECT_EQ(Reads(t, ZetKey_VGAMode), 8 + 14); // the refused 21 ends the list
    Imbrex_Free(m);

    t->maxModeIndex = 5; // a refused custom index
    // Index 6 is refused here, and a gap in the custom range fails the whole call, whereas in the
    // standard range a refusal only ends the list.
    EXPECT_EQ(Imbrex_GetModes(&t->header), nullptr);
    t->maxModeIndex = 7; // no standard modes
    m = Imbrex_GetModes(&t->header);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->numStdModes, 0);
    EXPECT_EQ(m->stdModes, nullptr);
    Imbrex_Free(m);
    Imbrex_Close(&t->header);
}

TEST_F(ImbrexTest, SetModesWritesAllCustomSlotsThenStandardModes)
{
    // All eight custom slots are written even when fewer modes are given; slots 3 to 7 get zeroed
    // modes here, which clears what they held. Standard modes then start at index 8.
    TestGrab* t = Make("S");
    vesa_videomode custom[3] = {};
    for (int i = 0; i < 3; i++) custom[i].HorAddrTime = uint16_t(640 + i);
    ImbrexVgaModes modes{custom, nullptr, 3, 0};
    EXPECT_EQ(Imbrex_SetModes(&t->header, &modes), 1);
    ASSERT_EQ(t->written.size(), 8u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(t->written[size_t(i)].index, i);
        EXPECT_EQ(t->written[size_t(i)].mode.HorAddrTime, i < 3 ? 640 + i : 0);
    }
    // Every write is tried even after a refusal.
    t->written.clear();
    t->refuseWriteIndex = 2;
    vesa_videomode std_[2] = {};
    ImbrexVgaModes both{custom, std_, 3, 2};
    EXPECT_EQ(Imbrex_SetModes(&t->header, &both), 0);
    // Eight custom writes and two standard ones, despite the refusal of index 2. That refusal
    // shows only in the result of 0.
    ASSERT_EQ(t->written.size(), 10u);
    EXPECT_EQ(t->written[9].index, 9);
    Imbrex_Close(&t->header);
}

// ---------------------------------------------------------------------------
// Frame memory

void* AllocA(void*, uint32_t) { return nullptr; }
void FreeA(void*, void*) {}
void FreeSizedA(void*, void*, uint32_t) {}
uint32_t SizeA(void*, int32_t, int32_t, uint32_t) { return 0; }
uint32_t SizeCropA(void*, const zet_rect*, int32_t, int32_t, uint32_t) { return 0; }

TEST_F(ImbrexTest, SetAllocFillsOnlyTheRecordsMembers)
{
    // The four public record types all reach the transport as one ImbrexMemCallbacks. Members that
    // the caller's record type lacks must arrive as null.
    TestGrab* t = Make("S");
    int ctx = 0;
    ImbrexAllocCallbacks a1{AllocA, FreeA};
    Imbrex_SetAlloc(&t->header, &a1, &ctx);
    ASSERT_NE(t->lastAlloc, nullptr);
    EXPECT_EQ(t->allocCopy.allocFn, AllocA);
    EXPECT_EQ(t->allocCopy.freeFn, FreeA);
    EXPECT_EQ(t->allocCopy.sizeFn, nullptr);
    EXPECT_EQ(t->allocContext, &ctx);

    ImbrexAllocCallbacks2 a2{AllocA, FreeA, SizeA};
    Imbrex_SetAlloc2(&t->header, &a2, &ctx);
    EXPECT_EQ(t->allocCopy.sizeFn, SizeA);
    EXPECT_EQ(t->allocCopy.sizeCropFn, nullptr);

    ImbrexAllocCallbacks3 a3{AllocA, FreeA, SizeCropA};
    Imbrex_SetAlloc3(&t->header, &a3, &ctx);
    EXPECT_EQ(t->allocCopy.sizeCropFn, SizeCropA);
    // The record is built anew for each call, so the size function from the previous registration
    // does not linger.
    EXPECT_EQ(t->allocCopy.sizeFn, nullptr);

    ImbrexAllocCallbacks4 a4{AllocA, FreeSizedA, SizeCropA};
    Imbrex_SetAlloc4(&t->header, &a4, &ctx);
    EXPECT_EQ(t->allocCopy.freeSizedFn, FreeSizedA);
    EXPECT_EQ(t->allocCopy.freeFn, nullptr);

    // A missing allocation or release member restores the defaults.
    ImbrexAllocCallbacks noFree{AllocA, nullptr};
    Imbrex_SetAlloc(&t->header, &noFree, &ctx);
    EXPECT_EQ(t->lastAlloc, nullptr);
    EXPECT_EQ(t->allocContext, nullptr);
    ImbrexAllocCallbacks4 noSizedFree{AllocA, nullptr, SizeCropA};
    // A marker that is never dereferenced. lastAlloc is already null from the call before, so
    // without it the next check would pass even if nothing happened.
    t->lastAlloc = reinterpret_cast<const ImbrexMemCallbacks*>(1);
    Imbrex_SetAlloc4(&t->header, &noSizedFree, &ctx);
    EXPECT_EQ(t->lastAlloc, nullptr);
    Imbrex_SetAlloc2(&t->header, nullptr, &ctx);
    EXPECT_EQ(t->lastAlloc, nullptr);
    // Four complete records, two incomplete ones and one null each reached the slot.
    EXPECT_EQ(t->allocCalls, 7);

    // No slot: nothing happens.
    TestGrab* m = Make("M", &kMinimal);
    Imbrex_SetAlloc(&m->header, &a1, &ctx);
    EXPECT_EQ(m->allocCalls, 0);
    Imbrex_Close(&t->header);
    Imbrex_Close(&m->header);
}

// Passed as the callbacks' context, it shows which release function ran and the size it was given.
struct FreeLog {
    int plain = 0;
    int sized = 0;
    uint32_t size = 0;
};
void LogFree(void* c, void*) { static_cast<FreeLog*>(c)->plain++; }
void LogFreeSized(void* c, void*, uint32_t size)
{
    static_cast<FreeLog*>(c)->sized++;
    static_cast<FreeLog*>(c)->size = size;
}

TEST(ImbrexMemory, MemFreePrefersSizedRelease)
{
    FreeLog log;
    int buffer;
    const ImbrexFreeRec both{LogFree, LogFreeSized};
    // With both functions present only the sized one runs, and it receives the caller's size.
    Imbrex_MemFree(&both, &log, &buffer, 77);
    EXPECT_EQ(log.sized, 1);
    EXPECT_EQ(log.size, 77u);
    const ImbrexFreeRec plain{LogFree, nullptr};
    Imbrex_MemFree(&plain, &log, &buffer, 5);
    EXPECT_EQ(log.plain, 1);
    // A null buffer calls no release function, so the count stays at 1.
    Imbrex_MemFree(&plain, &log, nullptr, 5);
    EXPECT_EQ(log.plain, 1);
    void* p = Imbrex_DefaultMemAlloc(nullptr, 64);
    ASSERT_NE(p, nullptr);
    // Memory from the default allocator goes back through the default release; neither needs a
    // context.
    Imbrex_DefaultMemFree(nullptr, p);
}

struct SizeCase {
    // Signed, so a negative width can be passed; it must give 0 and not a huge size.
    int32_t w, h;
    uint32_t format;
    uint32_t bytes;
};
void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << test_names::FormatName(c.format) << " " << c.w << "x" << c.h << " -> " << c.bytes << " bytes";
}

class ImbrexDefaultSize : public ::testing::TestWithParam<SizeCase> {};

// The size is width times height times the bits per pixel, divided by 8. For 640x480, which is
// 307200 pixels, 12 bits give 460800 bytes and 4 bits give 153600.
TEST_P(ImbrexDefaultSize, BitsFromFormatWord)
{
    const SizeCase c = GetParam();
    EXPECT_EQ(Imbrex_DefaultMemSize(nullptr, c.w, c.h, c.format), c.bytes);
}

// The row with 0x80000000 added still counts as 24 bits, so that top bit plays no part in the
// size. The last row would need 2^34 bytes and gives 0 rather than a truncated number.
INSTANTIATE_TEST_SUITE_P(Formats, ImbrexDefaultSize,
                         ::testing::Values(SizeCase{1920, 1080, ZetFormat_RGB24, 6220800},
                                           SizeCase{640, 480, ZetFormat_YUY2, 614400},
                                           SizeCase{640, 480, ZetFormat_I420, 460800},
                                           SizeCase{640, 480, ZetFormat_Y8, 307200},
                                           SizeCase{640, 480, ZetFormat_ARGB32, 1228800},
                                           SizeCase{640, 480, ZetFormat_BGR24 | 0x80000000u, 921600},
                                           SizeCase{640, 480, ZetFormat_RGB4, 153600},
                                           SizeCase{640, 480, 0x0E00, 0},
                                           SizeCase{-640, 480, ZetFormat_RGB24, 0},
                                           SizeCase{65536, 65536, ZetFormat_ARGB32, 0}), // past 32 bits
                         [](const auto& info) {
                             return test_names::Cat(test_names::FormatName(info.param.format),
                                                    test_names::Size(info.param.w, info.param.h));
                         });

// ---------------------------------------------------------------------------
// Dispatch defaults, equality, board

TEST_F(ImbrexTest, NullHandleAndEmptySlotsGiveEachCallsDefaultAnswer)
{
    // Filled with nonzero values first, so the check below shows that a null handle clears the
    // caller's record.
    ioctl_videomode mode{1, 2, 3};
    Imbrex_GetVideoMode(nullptr, &mode);
    EXPECT_EQ(mode.width, 0);
    EXPECT_EQ(Imbrex_Start(nullptr), 1);
    EXPECT_EQ(Imbrex_IsAlive(nullptr), 0);
    EXPECT_EQ(Imbrex_GetSN(nullptr), nullptr);
    EXPECT_EQ(Imbrex_GetId(nullptr), nullptr);
    EXPECT_EQ(Imbrex_Hash(nullptr), 0u);
    EXPECT_EQ(Imbrex_GetCaps(nullptr), 0u);
    EXPECT_EQ(Imbrex_GetProductId(nullptr), 0u);
    EXPECT_EQ(Imbrex_GetDescription(nullptr), nullptr);
    EXPECT_EQ(Imbrex_Frame(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(Imbrex_RegisterVideoCB(nullptr, nullptr, nullptr), 0);
    // These calls return nothing; the test is that they accept null without crashing.
    Imbrex_Release(nullptr, nullptr);
    Imbrex_Close(nullptr);
    Imbrex_ReleaseRef(nullptr);
    EXPECT_EQ(Imbrex_AddRef(nullptr), nullptr);

    // The same questions put to a live handle with only the required slots. Some answers differ
    // from the null case: Imbrex_IsAlive gives 1 here and 0 there.
    TestGrab* m = Make("M", &kMinimal);
    Imbrexor* g = &m->header;
    EXPECT_EQ(Imbrex_Start(g), 1);
    EXPECT_EQ(Imbrex_IsAlive(g), 1);
    EXPECT_EQ(Imbrex_StartStream(g, ZetFormat_RGB24, nullptr), 0);
    EXPECT_EQ(Imbrex_Dup(g), nullptr);
    EXPECT_EQ(Imbrex_Board(g), nullptr);
    EXPECT_EQ(Imbrex_GetVGAModes(g), nullptr);
    EXPECT_EQ(Imbrex_FrameExt(g, 0, nullptr, nullptr, 0, 0, nullptr), nullptr);
    ioctl_setparams params{};
    EXPECT_EQ(Imbrex_GetGrabParams(g, &params), 0);
    EXPECT_EQ(Imbrex_RegisterVideoCB2(g, nullptr, nullptr), 0);
    // TDetect answers 7 and the caller gets 1. It also shows that the mode pointer may be null.
    EXPECT_EQ(Imbrex_DetectVideoMode(g, nullptr), 1); // normalised
    Imbrex_GetVideoMode(g, &mode);
    EXPECT_EQ(mode.width, 800);
    EXPECT_EQ(Imbrex_GetProductId(g), 0x013380u); // low 16 bits and the kind
    EXPECT_STREQ(Imbrex_GetLocation(g), "USB");
    Imbrex_Stop(g);
    Imbrex_Close(g);
    EXPECT_EQ(frees_, 1);
}

// Handles d and a share the serial but not the slot table, so they are unequal. Two null handles
// are unequal as well.
TEST_F(ImbrexTest, EqualComparesTablesThenIds)
{
    TestGrab* a = Make("X1");
    TestGrab* b = Make("X1");
    TestGrab* c = Make("X2");
    TestGrab* d = Make("X1", &kMinimal);
    EXPECT_EQ(Imbrex_Equal(&a->header, &a->header), 1);
    EXPECT_EQ(Imbrex_Equal(&a->header, &b->header), 1);
    EXPECT_EQ(Imbrex_Equal(&a->header, &c->header), 0);
    EXPECT_EQ(Imbrex_Equal(&a->header, &d->header), 0);
    EXPECT_EQ(Imbrex_Equal(&a->header, nullptr), 0);
    EXPECT_EQ(Imbrex_Equal(nullptr, nullptr), 0);
    for (TestGrab* t : {a, b, c, d}) Imbrex_Close(&t->header);
}

TEST_F(ImbrexTest, BoardIsOpenedOnce)
{
    TestGrab* t = Make("S");
    ImbrexBoard* b = Imbrex_Board(&t->header);
    EXPECT_NE(b, nullptr);
    // The second call returns the pointer kept in the header, so the slot runs once.
    EXPECT_EQ(Imbrex_Board(&t->header), b);
    EXPECT_EQ(t->boards, 1);
    t->header.board = nullptr; // not a real board: nothing to release
    Imbrex_Close(&t->header);
}

int KeepFrame(void*, ioctl_grabframe2*) { return 1; }

TEST_F(ImbrexTest, RegisterVideoCallbacksBuildsRecordAndClears)
{
    TestGrab* t = Make("S");
    int ctx;
    // The older record type has no third member. The library turns it into an ImbrexVideoCB, whose
    // frame function must arrive in the right place.
    const ImbrexVideoCB1 cb{nullptr, KeepFrame};
    EXPECT_EQ(Imbrex_RegisterVideoCB(&t->header, &cb, &ctx), 1);
    EXPECT_TRUE(t->cbSet);
    EXPECT_EQ(t->cb.frame, KeepFrame);
    EXPECT_EQ(t->cb.error, nullptr);
    EXPECT_EQ(t->cbContext, &ctx);
    // A null record removes the callback and counts as success, while a null handle or a missing
    // slot gives 0.
    EXPECT_EQ(Imbrex_RegisterVideoCB(&t->header, nullptr, nullptr), 1);
    EXPECT_FALSE(t->cbSet);
    Imbrex_Close(&t->header);
}

// ---------------------------------------------------------------------------
// Counting and closing

TEST_F(ImbrexTest, CloseTwiceWithTwoReferencesClosesOnceFreesAfterSecond)
{
    // The first close shuts the transport and gives up one reference; the second only gives up the
    // other. t may be read in between because the added reference still holds it.
    TestGrab* t = Make("S");
    Imbrexor* g = &t->header;
    EXPECT_EQ(Imbrex_AddRef(g), g);
    Imbrex_Close(g);
    EXPECT_EQ(t->closes, 1);
    EXPECT_EQ(frees_, 0);
    Imbrex_Close(g);
    // Only the fixture's counter can be checked now, as t has been freed.
    EXPECT_EQ(frees_, 1);
}

TEST_F(ImbrexTest, LastReleaseClosesAnOpenTransport)
{
    TestGrab* t = Make("S");
    Imbrexor* g = &t->header;
    Imbrex_AddRef(g);
    Imbrex_ReleaseRef(g);
    // A release that leaves a reference behind must not close the transport.
    EXPECT_EQ(t->closes, 0);
    Imbrex_ReleaseRef(g);
    EXPECT_EQ(frees_, 1);
}

// Lives on the test's stack and is used by the streaming thread, so the test may not return while
// callbacks can still run. calls is atomic because both threads use it.
struct DropContext {
    Imbrexor* g;
    std::atomic<int> calls{0};
    bool closeInstead = false;
};

int DropInCallback(void* context, ioctl_grabframe2*)
{
    auto* d = static_cast<DropContext*>(context);
    // calls++ yields the old value, so the fourth call, which sees 3, gives up the reference. Any
    // call after that would push the count past 4.
    if (d->calls++ == 3) {
        if (d->closeInstead)
            Imbrex_Close(d->g);
        else
            Imbrex_ReleaseRef(d->g);
    }
    return 0;
}

class ImbrexDropInCallback : public ImbrexTest, public ::testing::WithParamInterface<bool> {};

// The library must hold back the teardown until the callback has returned, then close and free the
// handle on the streaming thread itself.
TEST_P(ImbrexDropInCallback, LastReferenceDroppedByStreamingCallbackTearsDownAfterIt)
{
    TestGrab* t = Make("S");
    Imbrexor* g = &t->header;
    DropContext d;
    d.g = g;
    d.closeInstead = GetParam();
    ImbrexVideoCB cb{nullptr, DropInCallback, nullptr};
    ASSERT_EQ(Imbrex_RegisterVideoCB2(g, &cb, &d), 1);
    // From here on the test must not touch t or g, because the streaming thread may free them at
    // any moment.
    ASSERT_EQ(Imbrex_StartStream(g, ZetFormat_RGB24, nullptr), 1);
    // The test's own reference goes to the callback.
    for (int i = 0; i < 2000 && frees_ == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above lasts at most 2000 times 5 ms, about 10 seconds, so a teardown that never
    // comes fails here instead of hanging.
    EXPECT_EQ(frees_, 1);
    EXPECT_EQ(d.calls, 4); // nothing ran after the handle was gone
}

INSTANTIATE_TEST_SUITE_P(Ways, ImbrexDropInCallback, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Close") : std::string("ReleaseRef");
                         });

// Many threads on one handle: caps, id, hash, cache and counts stay whole.
TEST_F(ImbrexTest, ConcurrentCallersSeeOneConsistentHandle)
{
    // The whole script is set before the first thread starts, since Prop does not lock.
    TestGrab* t = Make("Lyd00042");
    PropU32(t, ZetKey_DeviceCaps, ZET_CAPS_MULTI_INPUT | ZET_CAPS_VGA | ZET_CAPS_NOISE_FILTER);
    PropStr(t, ZetKey_GrabberName, "vga");
    const uint16_t pid = 0x3B00;
    Prop(t, ZetKey_ProductId, &pid, 2);
    PropU32(t, ZetKey_NoiseFilter, 4);
    Imbrexor* g = &t->header;
    const uint32_t expectHash = Imbrex_StringHash("Lyd00042.vga");
    // The threads only count mismatches; the single check on the total comes after the joins.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; k++) {
        // k is captured by value, because the loop variable changes while the threads run.
        threads.emplace_back([&, k] {
            for (int i = 0; i < 200; i++) {
                // Paired with the release at the end of each pass. The test keeps its own
                // reference throughout, so no release here can be the last.
                Imbrex_AddRef(g);
                if (Imbrex_GetCaps(g) != (ZET_CAPS_MULTI_INPUT | ZET_CAPS_VGA | ZET_CAPS_NOISE_FILTER)) bad++;
                if (strcmp(Imbrex_GetId(g), "Lyd00042.vga") != 0) bad++;
                if (Imbrex_Hash(g) != expectHash) bad++;
                zet_ioctl_property p{};
                // Alternates between a cached and a gated property, so each thread asks for each
                // of them exactly 100 times.
                p.id = (i + k) % 2 ? ZetKey_ProductId : ZetKey_NoiseFilter;
                if (!Imbrex_GetProperty(g, &p)) bad++;
                if (p.id == ZetKey_ProductId && (p.value[0] != 0x00 || p.value[1] != 0x3B)) bad++;
                if (strcmp(Imbrex_GetDescription(g), "Test Grabber (VGA)") != 0) bad++;
                Imbrex_ReleaseRef(g);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(frees_, 0);
    EXPECT_EQ(g->refCount, 1);
    // Threads that ask before the first answer is stored may each reach the transport, hence a
    // limit of one read for each of the eight threads and not exactly one.
    EXPECT_LE(Reads(t, ZetKey_ProductId), 8); // cached after the first answers
    // A gated property is never cached, so all 800 requests show up.
    EXPECT_EQ(Reads(t, ZetKey_NoiseFilter), 8 * 100);
    Imbrex_Close(g);
    EXPECT_EQ(frees_, 1);
}

// Starts are counted: two need two stops, and the first stop must leave the library running. It
// depends on every earlier suite having given back its own start.
TEST(ImbrexLibrary, InitAndDeinitNest)
{
    // The utility library under the client library runs from the first
    // start to the matching last stop.
    ASSERT_FALSE(THREAD_IsInited()) << "nothing else holds the library here";
    Imbrex_Init();
    Imbrex_Init();
    EXPECT_TRUE(THREAD_IsInited());
    Imbrex_Deinit();
    EXPECT_TRUE(THREAD_IsInited()) << "one start is still open";
    Imbrex_Deinit();
    EXPECT_FALSE(THREAD_IsInited());
}

} // namespace
