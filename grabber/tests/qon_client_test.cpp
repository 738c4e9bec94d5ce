// Tests of the Qon client against the simulated network grabber: hello,
// login, every request (payloads against golden frames, answers against the
// simulator's content), keep-alive both ways, compressed connections,
// sequence-number wrap and the simulator's fault switches.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/poll.h"
#include "grabber/qon_client.h"
#include "grabber/tests/qon_test_util.h"
#include "sim/qon_sim.h"
#include "tobra/s_file.h"
#include "tobra/s_md5.h"
#include "tobra/s_mem.h"
#include "tobra/s_print.h"
#include "tobra/s_vector.h"
#include "tobra/tests/test_names.h"

using testsupport::Eventually;

namespace {

// EveryRequestSendsItsGoldenFrame and CompressedSession set the client's last sequence number to
// this value less one, so that the next request carries exactly this number and can be compared
// byte for byte with its stored frame.
constexpr uint32_t kGoldenSeq = 0xA1B2C3D4;
constexpr int32_t kLongWait = 10000;  // safety net only; nothing waits this long when things work

// What the callbacks below record for the tests. The vectors are filled while a test polls them,
// so both sides take the lock; the disconnect count is atomic and is read without it. frames[i]
// and frameData[i] describe the same frame, as messages[i] and messageData[i] describe the same
// message, because both halves are pushed under one lock.
struct Seen {
    std::mutex lock;
    std::vector<QonFrameHeader> frames;
    std::vector<std::vector<uint8_t>> frameData;
    std::vector<uint32_t> messages;
    std::vector<std::vector<uint8_t>> messageData;
    std::atomic<int> disconnects{0};
};

// Reads the whole payload before taking the lock, so a test that polls is not held up while the
// bytes are still being read. A payload of length 0 skips the read, since the empty vector may
// have no storage to point at. A short read returns 0 and records nothing.
int OnFrame(QonClient* c, const QonFrameHeader* h, uint32_t length, File* data) {
    auto* s = static_cast<Seen*>(QonClient_Param(c));
    std::vector<uint8_t> bytes(length);
    if (length && !FILE_ReadAll(data, bytes.data(), int32_t(length))) return 0;
    std::lock_guard<std::mutex> g(s->lock);
    s->frames.push_back(*h);
    s->frameData.push_back(bytes);
    return 1;
}

// Works like OnFrame but keeps the message code in place of a frame header. Tests can thus compare
// the order of the codes in `messages` with the order in which the simulator sent them.
int OnMessage(QonClient* c, uint32_t code, uint32_t length, File* data) {
    auto* s = static_cast<Seen*>(QonClient_Param(c));
    std::vector<uint8_t> bytes(length);
    if (length && !FILE_ReadAll(data, bytes.data(), int32_t(length))) return 0;
    std::lock_guard<std::mutex> g(s->lock);
    s->messages.push_back(code);
    s->messageData.push_back(bytes);
    return 1;
}

// Takes no lock because the counter is atomic. Clients that share one Seen, as in the concurrent
// test, add to the same count.
void OnDisconnect(QonClient* c) { ++static_cast<Seen*>(QonClient_Param(c))->disconnects; }

const QonClientCallbacks kCallbacks = {nullptr, nullptr, OnMessage, OnFrame, OnDisconnect};

// Fixture with at most one simulator and one client. A test that keeps its client in `client`
// leaves the deletion to TearDown; a client held in a local variable has to be deleted by the test
// itself. `seen` is a member, so it is still alive when TearDown deletes the client whose
// callbacks write to it.
class QonClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QonClient_Init()); }
    // The client goes first, while the simulator it talks to still runs, and the library is shut
    // down last. Either pointer may be null here: some tests expect the connection to fail, and
    // some start no simulator.
    void TearDown() override {
        QonClient_Delete(client);
        QonSim_Stop(sim);
        QonClient_Deinit();
    }
    // Remembers whether the simulator compresses, so that a later Connect picks the matching mode
    // without being told.
    void Start(QonSimConfig config = QonSimConfig()) {
        sim = QonSim_Start(config);
        ASSERT_NE(sim, nullptr);
        compressed = config.compressed;
    }
    QonClient* Connect(int32_t timeout = kLongWait) {
        return QonClient_Connect(0x7F000001, QonSim_Port(sim), compressed, &kCallbacks, &seen, timeout);
    }
    void StartAndConnect(QonSimConfig config = QonSimConfig()) {
        Start(config);
        client = Connect();
        ASSERT_NE(client, nullptr);
    }
    // Payload and id of the next request the simulator receives, after `call`.
    std::vector<uint8_t> Sent(const std::function<void()>& call, uint32_t* code = nullptr) {
        // The count has to be taken before the call. The wait below looks for a rise above it,
        // which also covers calls that return before the simulator has registered the request.
        uint32_t before = QonSim_Stats(sim).requests;
        call();
        EXPECT_TRUE(Eventually([&] { return QonSim_Stats(sim).requests > before; }));
        QonSimStats st = QonSim_Stats(sim);
        // The first request the call made (a login goes on with its check).
        size_t newer = st.requests - before;
        // Counting back from the end of the log finds the first new request. With 5 requests
        // before and 7 after, `newer` is 2, and in a log of 7 entries the index is 7 - 2 = 5, the
        // sixth request. If the log holds fewer entries than that, an empty frame is returned and
        // the comparison in the test fails.
        if (newer > st.log.size()) return {};
        const QonSimStats::Request& r = st.log[st.log.size() - newer];
        if (code) *code = r.code;
        // The frame is put together again from the size, sequence number, code and payload the
        // simulator parsed, so it does not depend on how the bytes travelled. That is why a
        // compressed connection can be checked against the same golden frames as a plain one.
        File* f = FILE_Mem();
        Qon_WriteRequestHeader(f, uint32_t(r.payload.size()), r.sequence, r.code);
        FILE_WriteAll(f, r.payload.data(), int32_t(r.payload.size()));
        std::vector<uint8_t> frame = MemBytes(f);
        FILE_Close(f);
        return frame;
    }

    QonSim* sim = nullptr;
    QonClient* client = nullptr;
    bool compressed = false;
    Seen seen;
};

TEST_F(QonClientTest, HelloIsAnsweredAndReported) {
    QonSimConfig cfg;
    // The extra bit 0x100 beside the named flags checks that the client hands the hello flags on
    // whole and does not mask out bits.
    cfg.helloFlags = QON_HELLO_NO_STREAMING | QON_HELLO_KIND_NET2 | 0x100;
    StartAndConnect(cfg);
    EXPECT_EQ(QonClient_GetHelloFlags(client), cfg.helloFlags);
    _QonVersion v{};
    ASSERT_TRUE(QonClient_GetServerVersion(client, &v));
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.minor, 1);
    EXPECT_EQ(v.third, 7);
    // Connecting can return before the simulator has counted the client's answer to the hello,
    // hence the wait instead of a direct check.
    EXPECT_TRUE(Eventually([&] { return QonSim_Stats(sim).helloAnswers == 1; }));
    sockaddr_in peer{};
    ASSERT_TRUE(QonClient_GetRemoteAddr(client, &peer));
    EXPECT_EQ(ntohs(peer.sin_port), QonSim_Port(sim));
}

// One login attempt. `noCredentials` makes the test pass a null pointer in place of the
// credentials, so user and password may be null in that case.
struct LoginCase {
    const char* name;
    uint32_t helloFlags;
    const char* user;
    const char* password;
    bool noCredentials;
    int result;
    const char* golden;  // expected challenge answer, or ""
};

void PrintTo(const LoginCase& c, std::ostream* os) {
    *os << "user " << test_names::Quoted(c.user) << (c.noCredentials ? ", no credentials" : "") << " -> result "
        << c.result;
}

class QonLogin : public QonClientTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(QonLogin, GivesResultAndDigest) {
    const LoginCase& lc = GetParam();
    QonSimConfig cfg;
    cfg.helloFlags = lc.helloFlags;
    StartAndConnect(cfg);
    QonCredentials cr{lc.user, lc.password, 0};
    EXPECT_EQ(QonClient_Login(client, lc.noCredentials ? nullptr : &cr, kLongWait), lc.result);
    // The simulator's record of the challenge answer is compared only when the case names a golden
    // frame. The two cases with an empty name check the result and the session state alone.
    if (*lc.golden) {
        EXPECT_EQ(QonSim_Stats(sim).lastChallengeAnswer, Golden(lc.golden));
    }
    uint32_t state = 0;
    ASSERT_TRUE(QonClient_GetSessionState(client, &state));
    // A refused login leaves the session waiting for one. The other results, including the one for
    // a grabber that needs no login, leave it logged in. In neither case may the connection close,
    // so a caller can try again on the same client.
    EXPECT_EQ(state, lc.result == QON_LOGIN_REFUSED ? QON_SESSION_LOGIN_REQUIRED : QON_SESSION_LOGGED_IN);
    EXPECT_FALSE(QonClient_IsClosed(client));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QonLogin,
    ::testing::Values(LoginCase{"RightPassword", 0, "admin", "secret", false, QON_LOGIN_OK, "login_right"},
                      LoginCase{"WrongPassword", 0, "admin", "wrong", false, QON_LOGIN_REFUSED, "login_wrong"},
                      LoginCase{"NoCredentials", 0, nullptr, nullptr, true, QON_LOGIN_REFUSED, "login_none"},
                      LoginCase{"NoPasswordNeeded", QON_HELLO_NO_PASSWORD, "x", "y", false, QON_LOGIN_NOT_NEEDED, ""},
                      LoginCase{"NoUserGrabber", QON_HELLO_NO_USER, "", "secret", false, QON_LOGIN_OK, ""}),
    test_names::ByName());

TEST_F(QonClientTest, LoginWithPasswordDigest) {
    StartAndConnect();
    // These are 16 raw bytes without a terminator, passed through the password pointer; the 1 in
    // the third field of the credentials marks them as a digest. The length 6 leaves out the
    // terminator of "secret". The challenge answer has to equal the one for the plain password, so
    // both forms of credentials must lead to the same result.
    uint8_t digest[16];
    MD5_Digest("secret", 6, digest);
    QonCredentials cr{"admin", reinterpret_cast<const char*>(digest), 1};
    EXPECT_EQ(QonClient_Login(client, &cr, kLongWait), QON_LOGIN_OK);
    EXPECT_EQ(QonSim_Stats(sim).lastChallengeAnswer, Golden("login_right"));
}

TEST_F(QonClientTest, ChallengeWithoutLoginIsAnsweredWithStatusOne) {
    StartAndConnect();
    // A hand-made request from the grabber's side. The first word, 13, counts what follows the
    // first eight bytes: 4 for the sequence number 0x55555555, 4 for the code 1 and 5 of data, 21
    // bytes in all. No login is in progress, so the client has nothing to answer the challenge
    // with.
    QonSim_SendRaw(sim, {0, 0, 0, 13, 0, 0, 0, 0, 0x55, 0x55, 0x55, 0x55, 0, 0, 0, 1, 0, 1, 2, 3, 4});
    EXPECT_TRUE(Eventually([&] { return QonSim_Stats(sim).lastResponseSequence == 0x55555555; }));
    EXPECT_EQ(QonSim_Stats(sim).lastResponseStatus, 1u);
    // The status sent back is a refusal of that one challenge; the connection must still carry
    // ordinary requests afterwards.
    EXPECT_TRUE(QonClient_Nop(client));
}

// Pairs the name of a stored frame with the call that should produce it. The calls ignore their
// results, because this table checks what is sent and not what comes back.
struct RequestCase {
    const char* golden;
    std::function<void(QonClient*)> call;
};

TEST_F(QonClientTest, EveryRequestSendsItsGoldenFrame) {
    StartAndConnect();
    // Static storage lets the lambda for req_24 use this mode without a capture, although it is
    // local to the test.
    static const vesa_videomode mode1 = {60001, 641, 16, 96, 48, 480, 10, 2, 33, 3};
    std::vector<RequestCase> cases = {
        {"req_2", [](QonClient* c) { zet_rect r{1, 2, 3, 4}; QonClient_SetCrop(c, &r); }},
        {"req_2_null", [](QonClient* c) { QonClient_SetCrop(c, nullptr); }},
        {"req_4", [](QonClient* c) { uint32_t f = 0x0300; QonClient_SetFormat(c, &f); }},
        {"req_5", [](QonClient* c) { uint32_t f; QonClient_GetFormat(c, &f); }},
        {"req_6", [](QonClient* c) { QonClient_Start(c, nullptr); }},
        {"req_7", [](QonClient* c) { QonClient_Stop(c); }},
        {"req_8", [](QonClient* c) { QonClient_GetVideoMode(c, nullptr); }},
        {"req_9", [](QonClient* c) { QonClient_DetectVideoMode(c, nullptr); }},
        {"req_10", [](QonClient* c) { QonClient_GetGrabParams(c, nullptr, nullptr); }},
        {"req_11", [](QonClient* c) {
             ioctl_setparams p{};
             p.flags = 0x3F; p.hshift = -5; p.vshift = 3; p.pllshift = -2; p.grab_flags = 0x10000;
             p.grab_flags_mask = 0x30000; p.phase = 17; p.gain_r = 1; p.gain_g = 2; p.gain_b = 3;
             p.offset_r = 10; p.offset_g = 11; p.offset_b = 12;
             QonClient_SetGrabParams(c, &p);
         }},
        {"req_12", [](QonClient* c) { char sn[32]; QonClient_GetSerialNumber(c, sn); }},
        {"req_13", [](QonClient* c) { zet_ioctl_property p{}; p.id = 30; QonClient_GetProperty(c, &p); }},
        {"req_22", [](QonClient* c) {
             // Reading property 14 needs an input: the index goes into the first bytes of the
             // value before the call. The call is then sent as request 22 and not as request 13,
             // which serves the plain read above.
             zet_ioctl_property p{}; p.id = 14; int32_t index = 9; memcpy(p.value, &index, 4);
             QonClient_GetProperty(c, &p);
         }},
        {"req_14_int32", [](QonClient* c) {
             zet_ioctl_property p{}; p.id = 1; uint32_t v = 0x30041; memcpy(p.value, &v, 4);
             QonClient_SetProperty(c, &p);
         }},
        {"req_14_string", [](QonClient* c) {
             zet_ioctl_property p{}; p.id = 30; strcpy(reinterpret_cast<char*>(p.value), "Hello");
             QonClient_SetProperty(c, &p);
         }},
        {"req_15", [](QonClient* c) { QonClient_Start2(c, 0x0600, nullptr); }},
        {"req_16", [](QonClient* c) {
             ioctl_grabframe2 f{};
             // No buffer is given, so the client allocates one for the image and the caller has to
             // release it with MEM_Free.
             f.format = 0x00100300; f.crop = {0, 0, 32, 16};
             QonClient_GrabFrame(c, &f);
             MEM_Free(f.buffer);
         }},
        {"req_17", [](QonClient* c) { uint32_t t; QonClient_GetDeviceID(c, &t); }},
        {"req_18", [](QonClient* c) { double fps = 29.97; QonClient_SetMaxFps(c, &fps); }},
        {"req_19", [](QonClient* c) { QonClient_Nop(c); }},
        {"req_20", [](QonClient* c) { QonClient_Login(c, nullptr, kLongWait); }},
        {"req_21", [](QonClient* c) { uint32_t s; QonClient_GetSessionState(c, &s); }},
        {"req_23", [](QonClient* c) {
             // The list calls fill a vector the caller creates and deletes. The lambda drops it at
             // once, as only the request matters here.
             Vector* v = VECTOR_Create(0, nullptr, nullptr); QonClient_GetVGAModes(c, v); VECTOR_Delete(v);
         }},
        {"req_24", [](QonClient* c) { const vesa_videomode* m[2] = {&mode1, nullptr}; QonClient_SetVGAModes(c, m, 2); }},
        {"req_25", [](QonClient* c) { ioctl_sendps2 p{}; p.address = 1; p.count = 3; p.data[0] = 1; p.data[1] = 2; p.data[2] = 3; QonClient_SendPS2(c, &p); }},
        {"req_26", [](QonClient* c) { QonClient_Free(QonClient_GetDescription(c)); }},
        {"req_27", [](QonClient* c) { QonClient_SetDescription(c, "New text"); }},
        {"req_28", [](QonClient* c) {
             Vector* v = VECTOR_Create(0, nullptr, nullptr); QonClient_GetAudioInFormats(c, v); VECTOR_Delete(v);
         }},
        {"req_29", [](QonClient* c) { QonAudioFormat f{0, 12, {2, 16, 44100, 1}}; QonClient_StartAudioIn(c, &f); }},
        {"req_29_null", [](QonClient* c) { QonClient_StartAudioIn(c, nullptr); }},
        {"req_30", [](QonClient* c) { QonClient_StopAudioIn(c); }},
        {"req_31", [](QonClient* c) {
             Vector* v = VECTOR_Create(0, nullptr, nullptr); QonClient_GetClientList(c, v); VECTOR_Delete(v);
         }},
    };
    for (const auto& rc : cases) {
        // Set anew before each case, because every request uses up a sequence number, and a login
        // with its follow-up check uses more than one.
        QonClient_SetLastSequence(client, kGoldenSeq - 1);
        EXPECT_EQ(Sent([&] { rc.call(client); }), Golden(rc.golden)) << rc.golden;
        // An empty golden frame would equal the empty vector that Sent returns when it finds no
        // request, and the comparison above would pass without having tested anything.
        ASSERT_FALSE(Golden(rc.golden).empty()) << rc.golden;
    }
    EXPECT_FALSE(QonClient_IsClosed(client));
}

// Calls the requests one after another on one connection and checks the decoded answers against
// the simulator's fixed content. The order matters in places: the format read back is the one set
// just before, and the same holds for the description.
TEST_F(QonClientTest, AnswersAreDecoded) {
    StartAndConnect();
    uint32_t format = 0x0800;
    ASSERT_TRUE(QonClient_SetFormat(client, &format));
    EXPECT_EQ(format, 0x0800u);
    // Cleared first, so that the value checked next must come from the answer and not from the
    // earlier call.
    format = 0;
    ASSERT_TRUE(QonClient_GetFormat(client, &format));
    EXPECT_EQ(format, 0x0800u);
    QonVideoState vs{};
    ASSERT_TRUE(QonClient_DetectVideoMode(client, &vs));
    EXPECT_EQ(vs.mode.width, 64);
    EXPECT_EQ(vs.mode.height, 48);
    EXPECT_EQ(vs.mode.vfreq, 60000);
    EXPECT_EQ(vs.captureState, 1u);
    ioctl_setparams p;
    zet_adjustment_range r;
    ASSERT_TRUE(QonClient_GetGrabParams(client, &p, &r));
    EXPECT_EQ(p.flags, 0x3Fu);
    EXPECT_EQ(p.hshift, -5);
    EXPECT_EQ(p.vshift, 3);
    EXPECT_EQ(p.pllshift, -2);
    EXPECT_EQ(p.grab_flags, 0x10000u);
    EXPECT_EQ(p.grab_flags_mask, 0x30000u);
    EXPECT_EQ(p.phase, 17);
    EXPECT_EQ(p.gain_r, 0x80);  // low 8 bits of 0x180
    EXPECT_EQ(p.offset_b, 12);
    EXPECT_EQ(r.flags, 0x1Fu);
    EXPECT_EQ(r.valid_flags, 0x1Bu);
    EXPECT_EQ(r.hshift_min, -128);
    EXPECT_EQ(r.pll_max, 64);
    EXPECT_EQ(r.gain_max, 255);
    char sn[32];
    ASSERT_TRUE(QonClient_GetSerialNumber(client, sn));
    EXPECT_STREQ(sn, "QS-000123");
    uint32_t type = 0;
    ASSERT_TRUE(QonClient_GetDeviceID(client, &type));
    EXPECT_EQ(type, 7u);
    double fps = 29.97;
    ASSERT_TRUE(QonClient_SetMaxFps(client, &fps));
    // The tolerance allows for a rate carried with a 16-bit fraction: 29.97 * 65536 is 1964113.92,
    // which no whole number holds, so the value may come back slightly off.
    EXPECT_NEAR(fps, 29.97, 1.0 / 65536);
    // A negative rate is not an error: the call succeeds and writes 0 back into the variable.
    fps = -3;
    ASSERT_TRUE(QonClient_SetMaxFps(client, &fps));
    EXPECT_EQ(fps, 0.0);
    ASSERT_TRUE(QonClient_SetDescription(client, "Lab bench 3"));
    char* text = QonClient_GetDescription(client);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Lab bench 3");
    QonClient_Free(text);
    // A null text clears the description. Reading it then gives an empty string and not null,
    // which keeps null free to mean that the request failed. The returned text belongs to the
    // caller and goes back through QonClient_Free, even when it is empty.
    ASSERT_TRUE(QonClient_SetDescription(client, nullptr));
    text = QonClient_GetDescription(client);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    QonClient_Free(text);
    EXPECT_TRUE(QonClient_Stop(client));
    EXPECT_TRUE(QonClient_StopAudioIn(client));
    _ImbrexNetStat stat{};
    ASSERT_TRUE(QonClient_GetStat(client, &stat));
    EXPECT_GT(stat.bytesSent, 0u);
    EXPECT_GT(stat.bytesReceived, 0u);
}

TEST_F(QonClientTest, PropertiesRoundTrip) {
    StartAndConnect();
    zet_ioctl_property p{};
    p.id = 30;
    ASSERT_TRUE(QonClient_GetProperty(client, &p));
    EXPECT_STREQ(reinterpret_cast<char*>(p.value), "SimGrabber");
    strcpy(reinterpret_cast<char*>(p.value), "Renamed");
    ASSERT_TRUE(QonClient_SetProperty(client, &p));
    // Wiping the value makes sure that "Renamed" is read from the grabber and is not left over
    // from the string copied in above.
    memset(p.value, 0, sizeof(p.value));
    ASSERT_TRUE(QonClient_GetProperty(client, &p));
    EXPECT_STREQ(reinterpret_cast<char*>(p.value), "Renamed");
    p = {};
    p.id = 10;
    ASSERT_TRUE(QonClient_GetProperty(client, &p));
    // The value is a plain byte array, so structures are copied out with memcpy instead of being
    // read through a cast pointer, which avoids trouble with alignment.
    zet_version v;
    memcpy(&v, p.value, sizeof(v));
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.micro, 7);
    p = {};
    // The same bytes serve as input and output: the index 12 is placed at the start of the value,
    // and the answer replaces it with a whole custom_videomode that repeats the index.
    p.id = 14;
    int32_t index = 12;
    memcpy(p.value, &index, 4);
    ASSERT_TRUE(QonClient_GetProperty(client, &p));
    custom_videomode cm;
    memcpy(&cm, p.value, sizeof(cm));
    EXPECT_EQ(cm.index, 12);
    EXPECT_EQ(cm.mode.HorAddrTime, 652);
    p = {};
    p.id = 37;  // not served: status 1
    EXPECT_FALSE(QonClient_GetProperty(client, &p));
    p.id = 28;  // no codec: nothing sent
    EXPECT_FALSE(QonClient_GetProperty(client, &p));
    EXPECT_FALSE(QonClient_SetProperty(client, &p));
    // Neither a property the grabber turns down nor one the client cannot encode may cost the
    // connection.
    EXPECT_FALSE(QonClient_IsClosed(client));
}

TEST_F(QonClientTest, ListsAreDecoded) {
    StartAndConnect();
    Vector* modes = VECTOR_Create(0, nullptr, nullptr);
    ASSERT_TRUE(QonClient_GetVGAModes(client, modes));
    EXPECT_EQ(VECTOR_Size(modes), 0);
    vesa_videomode m1 = {60001, 641, 16, 96, 48, 480, 10, 2, 33, 3};
    // The null entry keeps its place in the list: three modes come back, and the middle one is
    // zeroed, as its VerFrequency of 0 shows.
    const vesa_videomode* list[3] = {&m1, nullptr, &m1};
    ASSERT_TRUE(QonClient_SetVGAModes(client, list, 3));
    ASSERT_TRUE(QonClient_GetVGAModes(client, modes));
    ASSERT_EQ(VECTOR_Size(modes), 3);
    EXPECT_EQ(memcmp(VECTOR_Get(modes, 0), &m1, sizeof(m1)), 0);
    EXPECT_EQ(static_cast<vesa_videomode*>(VECTOR_Get(modes, 1))->VerFrequency, 0u);
    VECTOR_Delete(modes);

    Vector* formats = VECTOR_Create(0, nullptr, nullptr);
    ASSERT_TRUE(QonClient_GetAudioInFormats(client, formats));
    ASSERT_EQ(VECTOR_Size(formats), 2);  // the list ends at the non-PCM record
    auto* f1 = static_cast<QonAudioFormat*>(VECTOR_Get(formats, 1));
    EXPECT_EQ(f1->format.sampleRate, 22050u);
    EXPECT_EQ(f1->format.byteOrder, 2);
    VECTOR_Delete(formats);

    Vector* clients = VECTOR_Create(0, nullptr, nullptr);
    ASSERT_TRUE(QonClient_GetClientList(client, clients));
    ASSERT_EQ(VECTOR_Size(clients), 2);
    auto* e = static_cast<QonClientEntry*>(VECTOR_Get(clients, 1));
    EXPECT_STREQ(e->name, "beta");
    EXPECT_EQ(e->port, 40000);
    // The address is in host byte order: 0x7F000002 is 127.0.0.2.
    EXPECT_EQ(e->address, 0x7F000002u);
    VECTOR_Delete(clients);

    QonAudioFormat want{0, 12, {1, 8, 8000, 2}};
    ASSERT_TRUE(QonClient_StartAudioIn(client, &want));
    QonAudioFormat got{0, 12, {1, 8, 11025, 2}};
    ASSERT_TRUE(QonClient_StartAudioIn2(client, &got, sizeof(got)));
    EXPECT_EQ(got.tag, 0);
    EXPECT_EQ(got.format.sampleRate, 11025u);  // the simulator grants what was asked
    // Room for 8 bytes is too little for the whole answer record. The call still succeeds, because
    // the grabber did start; tag -1 and size 0 tell the caller that no format was delivered.
    ASSERT_TRUE(QonClient_StartAudioIn2(client, &got, 8));
    EXPECT_EQ(got.tag, -1);
    EXPECT_EQ(got.size, 0u);
    // The asynchronous calls return a nonzero number when the request went out. Their effect shows
    // up in the messages counted below.
    EXPECT_NE(QonClient_StartAudioInAsync(client, &want, true), 0u);
    EXPECT_NE(QonClient_StopAudioInAsync(client), 0u);
    EXPECT_TRUE(Eventually([&] {
        // Code 6 reports a start, 5 brings data and 7 reports a stop. The test starts audio four
        // times: once with StartAudioIn, twice with StartAudioIn2 and once asynchronously, so at
        // least four starts are expected, with at least four data messages and one stop.
        std::lock_guard<std::mutex> g(seen.lock);
        int started = 0, data = 0, stopped = 0;
        for (uint32_t m : seen.messages) started += m == 6, data += m == 5, stopped += m == 7;
        return started >= 4 && data >= 4 && stopped >= 1;
    }));
}

TEST_F(QonClientTest, GrabFrameFillsBuffersAndBoundsThem) {
    StartAndConnect();
    // The simulator's picture is 64 by 48 pixels at 2 bytes each, 6144 bytes, so this buffer fits
    // it exactly.
    std::vector<uint8_t> buffer(64 * 48 * 2);
    ioctl_grabframe2 f{};
    f.buffer = buffer.data();
    f.buffer_len = uint32_t(buffer.size());
    f.format = 0x0300;
    ASSERT_TRUE(QonClient_GrabFrame(client, &f));
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.image_len, buffer.size());
    EXPECT_EQ(buffer[1], 8);
    // The request left the crop at zero, which asks for the full picture; the answer fills in the
    // rectangle actually grabbed.
    EXPECT_EQ(f.crop.width, 64);
    // Too small a buffer: result 3, nothing written, the connection stays.
    f.buffer_len = 100;
    ASSERT_TRUE(QonClient_GrabFrame(client, &f));
    EXPECT_EQ(f.result, ZET_FRAME_MODE_CHANGED);
    EXPECT_EQ(f.image_len, 0u);
    // No buffer: one of the image's size is allocated.
    ioctl_grabframe2 g{};
    g.format = 0x0300;
    g.crop = {0, 0, 16, 8};
    ASSERT_TRUE(QonClient_GrabFrame(client, &g));
    ASSERT_NE(g.buffer, nullptr);
    // The size follows the crop and not the full picture: 16 * 8 * 2 = 256 bytes.
    EXPECT_EQ(g.buffer_len, 16u * 8 * 2);
    EXPECT_EQ(g.image_len, g.buffer_len);
    MEM_Free(g.buffer);
    // A null argument is allowed: the frame is requested and its image discarded, and the call
    // still counts as a success.
    EXPECT_TRUE(QonClient_GrabFrame(client, nullptr));
    EXPECT_FALSE(QonClient_IsClosed(client));
}

// Byte n of the picture is 7n + 1 modulo 256, and a pixel takes two bytes, low byte first. Pixel 0
// has the bytes 1 and 8, giving 0x0801. Pixel 18 shows the wrap: 253 and 260, which the cast cuts
// to 4, giving 0x04FD.
uint16_t SimPixel(uint32_t index) {  // 16-bit pixel of the simulator's picture
    return uint16_t(uint8_t(index * 14 + 1) | uint8_t(index * 14 + 8) << 8);
}

// Reads a pixel in the host's byte order. That agrees with SimPixel on a little-endian machine.
// The copy avoids an unaligned read.
uint16_t PixelAt(const void* buffer, uint32_t index) {
    uint16_t v;
    memcpy(&v, static_cast<const uint8_t*>(buffer) + 2 * index, 2);
    return v;
}

// Judging by the checks below, rotation 3 is a half turn, 2 a quarter turn clockwise and 1 a
// quarter turn counter-clockwise.
struct TurnCase {
    const char* name;
    uint32_t rotation;  // format bits 20-21
    bool ownBuffer;
};

void PrintTo(const TurnCase& c, std::ostream* os) {
    *os << "rotation " << c.rotation << (c.ownBuffer ? ", caller's buffer" : ", new buffer");
}

class QonGrabTurn : public QonClientTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(QonGrabTurn, TurnsTheAnsweredPicture) {
    StartAndConnect();
    const uint32_t w = 64, h = 48;
    // A turn moves pixels without changing their number, so a buffer of the picture's size is
    // enough for the quarter turns as well.
    std::vector<uint8_t> own(w * h * 2);
    ioctl_grabframe2 f{};
    if (GetParam().ownBuffer) {
        f.buffer = own.data();
        f.buffer_len = uint32_t(own.size());
    }
    // The shift binds tighter than the bitwise or, so rotation 2 gives 0x00200010.
    f.format = 0x0010 | GetParam().rotation << 20;  // RGB16
    ASSERT_TRUE(QonClient_GrabFrame(client, &f));
    ASSERT_NE(f.buffer, nullptr);
    // The rotation bits must be gone from the answered format: the picture has already been
    // turned, and a caller that went by the bits would turn it again.
    EXPECT_EQ(f.format & 0x00300000u, 0u);
    EXPECT_EQ(f.image_len, w * h * 2);
    if (GetParam().rotation == 3) {
        EXPECT_EQ(f.crop.width, int32_t(w));
        // A half turn reverses the order of the pixels, so the first one out is input pixel 64 *
        // 48 - 1 = 3071 and the last one out is input pixel 0.
        EXPECT_EQ(PixelAt(f.buffer, 0), SimPixel(w * h - 1));
        EXPECT_EQ(PixelAt(f.buffer, w * h - 1), SimPixel(0));
    } else {
        // A quarter turn swaps the sides, and the 64 by 48 picture comes back 48 wide and 64 high.
        EXPECT_EQ(f.crop.width, int32_t(h));
        EXPECT_EQ(f.crop.height, int32_t(w));
        // Clockwise: the first output pixel is the bottom-left input pixel;
        // counter-clockwise: the top-right one.
        uint32_t first = GetParam().rotation == 2 ? (h - 1) * w : w - 1;
        // In numbers, the clockwise turn starts with input pixel 47 * 64 = 3008 and the
        // counter-clockwise one with pixel 63.
        EXPECT_EQ(PixelAt(f.buffer, 0), SimPixel(first));
    }
    // A buffer the client allocated belongs to the caller; the vector's own storage must not be
    // passed to MEM_Free.
    if (!GetParam().ownBuffer) MEM_Free(f.buffer);
}

INSTANTIATE_TEST_SUITE_P(Turns, QonGrabTurn,
                         ::testing::Values(TurnCase{"HalfOwnBuffer", 3, true}, TurnCase{"HalfNewBuffer", 3, false},
                                           TurnCase{"ClockwiseOwnBuffer", 2, true},
                                           TurnCase{"CounterClockwiseNewBuffer", 1, false}),
                         test_names::ByName());

// Connections made and deleted from several threads at once share one
// keep-alive thread that starts and stops with them.
TEST_F(QonClientTest, ConcurrentConnectionsShareTheKeepAlive) {
    // A very short period makes the keep-alive thread go through the connections often while they
    // come and go. The setting takes no client and so applies to the whole module, which is why it
    // is put back at the end.
    QonClient_SetKeepAlivePeriod(2);
    Start();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Each thread keeps its client in a local variable, as the fixture's `client`
                // holds just one. Successes are counted and compared after the join: 4 threads
                // with 5 connections each give 20. A failed connection is null, and
                // QonClient_Delete accepts that.
                QonClient* c = Connect();
                if (c && QonClient_Nop(c)) ++ok;
                QonClient_Delete(c);
            }
        });
    for (auto& t : threads) t.join();
    QonClient_SetKeepAlivePeriod(QON_KEEP_ALIVE_PERIOD);
    EXPECT_EQ(ok.load(), 20);
}

TEST_F(QonClientTest, StreamedFramesReachTheFrameCallback) {
    StartAndConnect();
    QonStart2State st{};
    // Starting with format 0x0300 makes the simulator stream three frames, which reach the test
    // through OnFrame and not through this call's answer.
    ASSERT_TRUE(QonClient_Start2(client, 0x0300, &st));
    EXPECT_EQ(st.result, 0u);
    EXPECT_EQ(st.mode.width, 64);
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(seen.lock);
        return seen.frames.size() == 3;
    }));
    // The polling lambda has released the lock again, so it is taken once more for the reads
    // below.
    std::lock_guard<std::mutex> g(seen.lock);
    EXPECT_EQ(seen.frames[2].format, 0x0300u);
    EXPECT_EQ(seen.frames[2].rect.width, 64);
    EXPECT_EQ(seen.frames[2].mode.vfreq, 60000);
    EXPECT_EQ(seen.frameData[2].size(), 64u * 48 * 2);
    EXPECT_EQ(seen.frameData[2][0], 2);
}

TEST_F(QonClientTest, GoldenMessagesReachTheCallbacks) {
    StartAndConnect();
    // Six frames go in, yet four messages and one picture are expected; the sixth leaves no trace
    // in either callback. Comparing the list of codes also checks that the messages arrive in the
    // order they were sent.
    for (const char* m : {"msg_0", "msg_1", "kind_5", "msg_2", "msg_3", "msg_7"}) QonSim_SendRaw(sim, Golden(m));
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(seen.lock);
        return seen.messages.size() == 4 && seen.frames.size() == 1;
    }));
    std::lock_guard<std::mutex> g(seen.lock);
    EXPECT_EQ(seen.messages, (std::vector<uint32_t>{0, 1, 3, 7}));
    EXPECT_EQ(seen.frames[0].rect.width, 4);
    EXPECT_EQ(seen.frames[0].rect.height, 2);
    EXPECT_EQ(seen.frames[0].mode.width, 64);
    // A 4 by 2 picture at 2 bytes a pixel makes 16 bytes.
    EXPECT_EQ(seen.frameData[0].size(), 16u);
}

TEST_F(QonClientTest, KeepAliveBothWays) {
    QonClient_SetKeepAlivePeriod(5);
    StartAndConnect();
    // Waiting for two shows that the client repeats its keep-alive and does not stop after the
    // first.
    EXPECT_TRUE(Eventually([&] { return QonSim_Stats(sim).keepAlivesReceived >= 2; }));
    QonSim_SendKeepAlive(sim);
    EXPECT_TRUE(Eventually([&] { return QonSim_Stats(sim).keepAliveAnswers == 1; }));
    QonClient_SetKeepAlivePeriod(QON_KEEP_ALIVE_PERIOD);
    EXPECT_FALSE(QonClient_IsClosed(client));
}

TEST_F(QonClientTest, KeepAliveIsAnsweredWhileACallerWaits) {
    StartAndConnect();
    // With answers held back, the Stop call in the other thread stays blocked. The keep-alive sent
    // meanwhile must still be answered, so reading from the connection cannot depend on the
    // waiting caller.
    QonSim_SetFault(sim, QonSimFault::HoldAnswers);
    std::atomic<int> result{-1};
    std::thread caller([&] { result = QonClient_Stop(client) ? 1 : 0; });
    EXPECT_TRUE(Eventually([&] { return QonSim_Stats(sim).requests == 1; }));
    QonSim_SendKeepAlive(sim);
    EXPECT_TRUE(Eventually([&] { return QonSim_Stats(sim).keepAliveAnswers == 1; }));
    // The value -1 means that the call has not returned, which proves the keep-alive was answered
    // during the wait and not after it.
    EXPECT_EQ(result.load(), -1);
    // Holding is switched off before the held answer is let out. The caller then gets its answer,
    // returns and can be joined.
    QonSim_SetFault(sim, QonSimFault::None);
    QonSim_ReleaseHeld(sim);
    caller.join();
    EXPECT_EQ(result.load(), 1);
}

// Repeats the main steps of the plain tests over a compressed connection: login, a short answer,
// an image, streamed frames and a keep-alive. The results must be the same.
TEST_F(QonClientTest, CompressedSession) {
    QonSimConfig cfg;
    cfg.compressed = true;
    StartAndConnect(cfg);
    QonCredentials cr{"admin", "secret", 0};
    EXPECT_EQ(QonClient_Login(client, &cr, kLongWait), QON_LOGIN_OK);
    EXPECT_EQ(QonSim_Stats(sim).lastChallengeAnswer, Golden("login_right"));
    char sn[32];
    ASSERT_TRUE(QonClient_GetSerialNumber(client, sn));
    EXPECT_STREQ(sn, "QS-000123");
    ioctl_grabframe2 g{};
    g.format = 0x0300;
    ASSERT_TRUE(QonClient_GrabFrame(client, &g));
    EXPECT_EQ(g.image_len, 64u * 48 * 2);
    MEM_Free(g.buffer);
    QonStart2State st{};
    ASSERT_TRUE(QonClient_Start2(client, 0x0300, &st));
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lk(seen.lock);
        return seen.frames.size() == 3;
    }));
    QonSim_SendKeepAlive(sim);
    EXPECT_TRUE(Eventually([&] { return QonSim_Stats(sim).keepAliveAnswers == 1; }));
    QonClient_SetLastSequence(client, kGoldenSeq - 1);
    EXPECT_EQ(Sent([&] { QonClient_SetDescription(client, "New text"); }), Golden("req_27"));
    _ImbrexNetStat stat{};
    ASSERT_TRUE(QonClient_GetStat(client, &stat));
    EXPECT_GT(stat.bytesSent, 10u);
}

TEST_F(QonClientTest, SequenceNumbersWrapPastZero) {
    StartAndConnect();
    // The next number is one above the last used: 0xFFFFFFFF. The one after that would be 0, which
    // the client skips, so the three requests carry 0xFFFFFFFF, 1 and 2, and the simulator counts
    // no request with number 0.
    QonClient_SetLastSequence(client, 0xFFFFFFFE);
    ASSERT_TRUE(QonClient_Nop(client));
    ASSERT_TRUE(QonClient_Nop(client));
    ASSERT_TRUE(QonClient_Nop(client));
    QonSimStats st = QonSim_Stats(sim);
    ASSERT_GE(st.sequences.size(), 3u);
    std::vector<uint32_t> last(st.sequences.end() - 3, st.sequences.end());
    EXPECT_EQ(last, (std::vector<uint32_t>{0xFFFFFFFF, 1, 2}));
    EXPECT_EQ(st.zeroSequence, 0u);
}

// ---- Fault switches -----------------------------------------------------------

TEST_F(QonClientTest, NoHelloTimesOutAndFreesTheConnection) {
    Start();
    QonSim_SetFault(sim, QonSimFault::NoHello);
    EXPECT_EQ(Connect(50), nullptr);
}

// A connection that ends before its hello is no grabber: no client, at once.
TEST_F(QonClientTest, CloseBeforeHelloGivesNoConnection) {
    Start();
    QonSim_SetFault(sim, QonSimFault::CloseBeforeHello);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Connect(), nullptr);
    // Five seconds is well below the timeout passed by Connect, so the test passes only if the
    // closed connection ended the wait and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Read without polling: the disconnect has to be reported by the time Connect returns, even
    // though the caller gets no client.
    EXPECT_EQ(seen.disconnects.load(), 1);
}

TEST_F(QonClientTest, DropEndsTheConnectionAndAReconnectWorks) {
    StartAndConnect();
    QonSim_SetFault(sim, QonSimFault::Drop);
    // The first request may still succeed before the loss is noticed, so the test asks only that
    // one of the two fails. Stop is not sent if Nop has failed already.
    EXPECT_FALSE(QonClient_Nop(client) && QonClient_Stop(client));
    EXPECT_TRUE(Eventually([&] { return seen.disconnects.load() == 1; }));
    EXPECT_TRUE(QonClient_IsClosed(client));
    EXPECT_FALSE(QonClient_Stop(client));
    // The dead client still has to be deleted, and before `client` is overwritten, as TearDown
    // deletes only the one the pointer holds then. The fault is cleared before the new connection,
    // which would otherwise run into it as well.
    QonClient_Delete(client);
    QonSim_SetFault(sim, QonSimFault::None);
    client = Connect();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(QonClient_Stop(client));
}

TEST_F(QonClientTest, LateAnswerTimesOutAndIsIgnored) {
    StartAndConnect();
    QonClient_SetRequestTimeout(client, 20);
    QonSim_SetFault(sim, QonSimFault::HoldAnswers);
    uint32_t type = 99;
    EXPECT_FALSE(QonClient_GetDeviceID(client, &type));
    // A failed request leaves the caller's variable as it was, here the 99 set beforehand.
    EXPECT_EQ(type, 99u);
    QonSim_SetFault(sim, QonSimFault::None);
    // The answer now arrives when its request has been given up. It must neither close the
    // connection nor disturb the next request, which runs with the long timeout again.
    QonSim_ReleaseHeld(sim);
    QonClient_SetRequestTimeout(client, kLongWait);
    ASSERT_TRUE(QonClient_GetDeviceID(client, &type));
    EXPECT_EQ(type, 7u);
    EXPECT_FALSE(QonClient_IsClosed(client));
}

TEST_F(QonClientTest, MissingAnswerTimesOutAndTheConnectionStays) {
    StartAndConnect();
    QonClient_SetRequestTimeout(client, 20);
    QonSim_SetFault(sim, QonSimFault::MissingAnswers);
    EXPECT_FALSE(QonClient_Stop(client));
    // Login takes its timeout as an argument of its own, beside the one set for other requests.
    // Without an answer it reports QON_LOGIN_FAILED, which callers can tell apart from
    // QON_LOGIN_REFUSED for a wrong password.
    EXPECT_EQ(QonClient_Login(client, nullptr, 20), QON_LOGIN_FAILED);
    QonSim_SetFault(sim, QonSimFault::None);
    QonClient_SetRequestTimeout(client, kLongWait);
    EXPECT_TRUE(QonClient_Stop(client));
}

TEST_F(QonClientTest, WrongValueTypeFailsThePropertyRead) {
    StartAndConnect();
    QonSim_SetFault(sim, QonSimFault::WrongValueType);
    zet_ioctl_property p{};
    p.id = 1;
    // The fill pattern shows whether a failed read touches the value. An answer of the wrong type
    // must be rejected before anything is copied to the caller.
    memset(p.value, 0xAB, sizeof(p.value));
    EXPECT_FALSE(QonClient_GetProperty(client, &p));
    EXPECT_EQ(p.value[0], 0xAB);
    QonSim_SetFault(sim, QonSimFault::None);
    EXPECT_TRUE(QonClient_GetProperty(client, &p));
    EXPECT_FALSE(QonClient_IsClosed(client));
}

TEST_F(QonClientTest, RefusedLoginFails) {
    StartAndConnect();
    QonSim_SetFault(sim, QonSimFault::RefuseLogin);
    QonCredentials cr{"admin", "secret", 0};
    // The credentials are the right ones and the grabber turns down the login itself, so the
    // result is QON_LOGIN_FAILED and not the QON_LOGIN_REFUSED that a wrong password gives.
    EXPECT_EQ(QonClient_Login(client, &cr, kLongWait), QON_LOGIN_FAILED);
    EXPECT_FALSE(QonClient_IsClosed(client));
}

struct ClosingFault {
    const char* name;
    QonSimFault fault;
    bool withBuffer;
};

void PrintTo(const ClosingFault& c, std::ostream* os) {
    *os << c.name << (c.withBuffer ? ", caller's buffer" : ", no buffer");
}

class QonClosingFault : public QonClientTest, public ::testing::WithParamInterface<ClosingFault> {};

// The answer is refused without allocating what the peer claims; the
// request fails and the connection ends cleanly.
TEST_P(QonClosingFault, FailsTheRequestAndClosesCleanly) {
    StartAndConnect();
    QonSim_SetFault(sim, GetParam().fault);
    // At 64 bytes the buffer is far smaller than the 6144-byte picture, so an oversized answer
    // cannot fit.
    std::vector<uint8_t> buffer(64);
    ioctl_grabframe2 g{};
    if (GetParam().withBuffer) {
        g.buffer = buffer.data();
        g.buffer_len = uint32_t(buffer.size());
    }
    g.format = 0x0300;
    bool ok = QonClient_GrabFrame(client, &g);
    if (ok) {
        // An image larger than the caller's buffer is skipped with result 3;
        // the skip then finds the connection gone.
        EXPECT_EQ(g.result, ZET_FRAME_MODE_CHANGED);
    }
    // Holds whether the call failed or returned result 3: no image may be reported. Without a
    // caller's buffer the pointer must also stay null, so the caller has nothing to release.
    EXPECT_EQ(g.image_len, 0u);
    if (!GetParam().withBuffer) {
        EXPECT_EQ(g.buffer, nullptr);
    }
    EXPECT_TRUE(Eventually([&] { return QonClient_IsClosed(client); }));
    EXPECT_TRUE(Eventually([&] { return seen.disconnects.load() == 1; }));
    EXPECT_FALSE(QonClient_Nop(client));
}

INSTANTIATE_TEST_SUITE_P(Faults, QonClosingFault,
                         ::testing::Values(ClosingFault{"OversizeNoBuffer", QonSimFault::OversizeClaim, false},
                                           ClosingFault{"OversizeWithBuffer", QonSimFault::OversizeClaim, true},
                                           ClosingFault{"Malformed", QonSimFault::MalformedFrame, false}),
                         test_names::ByName());

TEST_F(QonClientTest, OversizeDescriptionIsRefused) {
    StartAndConnect();
    QonSim_SetFault(sim, QonSimFault::OversizeClaim);
    EXPECT_EQ(QonClient_GetDescription(client), nullptr);
    EXPECT_TRUE(Eventually([&] { return QonClient_IsClosed(client); }));
}

// Terminate is called from another thread than the one that waits. It ends the connection and
// makes the blocked call fail, but it does not delete the client; TearDown does that, after the
// waiting thread has been joined.
TEST_F(QonClientTest, TerminateReleasesAWaitingCaller) {
    StartAndConnect();
    QonSim_SetFault(sim, QonSimFault::MissingAnswers);
    std::atomic<int> result{-1};
    std::thread caller([&] { result = QonClient_Stop(client) ? 1 : 0; });
    // Once the simulator has seen the request, the caller is past sending and depends on an answer
    // that will not come.
    EXPECT_TRUE(Eventually([&] { return QonSim_Stats(sim).requests >= 1; }));
    QonClient_Terminate(client);
    caller.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(Eventually([&] { return seen.disconnects.load() == 1; }));
}

TEST_F(QonClientTest, CompressedClientOnPlainGrabberClosesCleanly) {
    Start();
    // The filter finds no gzip header: the connection ends before any hello.
    client = QonClient_Connect(0x7F000001, QonSim_Port(sim), true, &kCallbacks, &seen, kLongWait);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(seen.disconnects.load(), 1);
}

// A grabber that connects to a listening client: hello and answer by hand.
TEST_F(QonClientTest, AcceptModeRunsTheClientOnAnIncomingConnection) {
    // Binding to port 0 lets the system choose a free port, and getsockname reads it back into
    // `sa`. The socket is then closed so that the client can listen on that port, while `sa`
    // serves the grabber thread as the address to connect to.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    close(probe);
    std::atomic<bool> answered{false};
    std::thread grabber([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // The client starts to listen only after this thread has been created, so the connection
        // is tried again until it is accepted.
        bool connected = Eventually([&] { return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0; });
        if (connected) {
            // A complete hello of 32 bytes: the first word, 24, counts what follows the first
            // eight. The 16-bit values 2, 3 and 4 near the end are the version, whose third part
            // is checked at the end of the test.
            const uint8_t hello[] = {0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 0};
            send(fd, hello, sizeof(hello), MSG_NOSIGNAL);
            std::vector<uint8_t> reply(18);
            size_t got = 0;
            // TCP may deliver the 18 bytes in pieces, so reading goes on until they are complete.
            // A closed connection or an error ends the loop early, and the size check then leaves
            // `answered` false.
            while (got < reply.size()) {
                ssize_t n = recv(fd, reply.data() + got, reply.size() - got, 0);
                if (n <= 0) break;
                got += size_t(n);
            }
            answered = got == reply.size() && reply == Golden("resp_hello");
        }
        close(fd);
    });
    client = QonClient_Accept(ntohs(sa.sin_port), false, &kCallbacks, &seen, kLongWait);
    // The thread is joined before the first ASSERT, which may leave the test early: destroying a
    // thread that is still joinable ends the whole process.
    grabber.join();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(QonClient_GetHelloFlags(client), 1u);
    _QonVersion v{};
    QonClient_GetServerVersion(client, &v);
    EXPECT_EQ(v.third, 4);
}

// ---- Hostile peers ---------------------------------------------------------------

// A peer on 127.0.0.1 that accepts one connection and then misbehaves:
// sends the hello and never reads (with a small receive buffer, so that the
// client's writes soon find no room), closes at once, or stays silent. It
// lets go of the connection when stopped, or at the latest after `holdMs`:
// a client that waits for the peer then fails its test instead of hanging.
class HostilePeer {
public:
    enum Mode { HelloThenNeverRead, AcceptAndClose, Silent };

    // Sets up the listener and its port before starting the thread, so Port() is valid as soon as
    // the object exists. If a step fails, the port stays 0. The thread is the last member, so the
    // lock, the condition variable and the flag it uses are constructed before it.
    HostilePeer(Mode mode, int holdMs = 5000) : mode_(mode), holdMs_(holdMs) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        // Set on the listening socket because accepted sockets inherit the size, and it has to be
        // in force before the connection is made to limit what the client can send ahead.
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // Release wakes the thread if it holds a connection, and the join has to come before the
    // listener is closed because Run uses it. Run first waits in accept, so a test must connect to
    // the peer once for the join to return.
    ~HostilePeer() {
        Release();
        thread_.join();
        close(listener_);
    }
    uint16_t Port() const { return port_; }
    // Lets go of the connection now.
    void Release() {
        std::lock_guard<std::mutex> g(lock_);
        // Changed under the lock so that the waiting thread cannot miss it between its check and
        // its wait. Calling Release again does no harm.
        released_ = true;
        cv_.notify_all();
    }

private:
    void Run() {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        if (mode_ == HelloThenNeverRead) {
            const uint8_t hello[] = {0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 1, 0, 3, 0, 1, 0, 7, 0, 0};
            send(fd, hello, sizeof hello, MSG_NOSIGNAL);
        }
        if (mode_ != AcceptAndClose) {
            std::unique_lock<std::mutex> g(lock_);
            // The predicate covers wake-ups without cause and a Release that came before the wait
            // began. Until then the socket stays open and unread, which is what stalls the client.
            cv_.wait_for(g, std::chrono::milliseconds(holdMs_), [&] { return released_; });
        }
        close(fd);
    }

    Mode mode_;
    int holdMs_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::condition_variable cv_;
    bool released_ = false;
    std::thread thread_;
};

int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Far more than the socket buffers of both ends hold.
const std::vector<uint8_t>& BigPayload() {
    // 16 << 20 is 16777216 zero bytes. The vector is built on first use and lives until the
    // program ends, so threads can write from it without owning it.
    static const std::vector<uint8_t> bytes(16u << 20);
    return bytes;
}

// The write of a request waits for room only as long as the request may
// take; the peer that stopped reading is dropped like a dead one.
TEST_F(QonClientTest, StalledPeerFailsTheRequestInItsTimeAndIsDropped) {
    HostilePeer peer(HostilePeer::HelloThenNeverRead, 10000);
    client = QonClient_Connect(0x7F000001, peer.Port(), false, &kCallbacks, &seen, kLongWait);
    ASSERT_NE(client, nullptr);
    // The short limit is set after the connection is made, so that the hello still has the long
    // one.
    QonClient_SetRequestTimeout(client, 200);
    const std::vector<uint8_t>& big = BigPayload();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QonClient_Request(client, QON_REQ_SET_DESCRIPTION, big.data(), uint32_t(big.size()), nullptr, nullptr),
              0);
    // The bound lies between the request's own limit of 200 and the peer's 10 seconds, so the peer
    // letting go cannot be what ended the call.
    EXPECT_LT(MsSince(start), 3000);  // the peer lets go after 10 s
    EXPECT_TRUE(Eventually([&] { return QonClient_IsClosed(client); }));
    EXPECT_TRUE(Eventually([&] { return seen.disconnects.load() == 1; }));
    EXPECT_FALSE(QonClient_Nop(client));
}

// A writer stalled on one connection holds that connection's lock; the
// keep-alive walk must not wait for it while it holds the module's lock, or
// deleting any other connection waits for the stalled peer.
TEST_F(QonClientTest, DeleteIsNotHeldUpByAStalledWriterOnAnotherConnection) {
    // A short period makes sure that the keep-alive walk meets the stalled connection several
    // times during the test.
    QonClient_SetKeepAlivePeriod(5);
    Start();
    HostilePeer peer(HostilePeer::HelloThenNeverRead);
    QonClient* stalled = QonClient_Connect(0x7F000001, peer.Port(), false, &kCallbacks, &seen, kLongWait);
    ASSERT_NE(stalled, nullptr);
    // The writer has to stay blocked for the whole test, so its request must not run into a short
    // timeout.
    QonClient_SetRequestTimeout(stalled, kLongWait);
    const std::vector<uint8_t>& big = BigPayload();
    // Tells that the thread has started, not that its write is blocked already; the sleep further
    // down gives it time to fill the socket buffers.
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        writing = true;
        QonClient_Request(stalled, QON_REQ_SET_DESCRIPTION, big.data(), uint32_t(big.size()), nullptr, nullptr);
    });
    // Lets the stalled writer go once the delete below returned, or after a
    // while should the delete wait for it.
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool deleted = false;
    std::thread rescue([&] {
        std::unique_lock<std::mutex> g(doneLock);
        doneChanged.wait_for(g, std::chrono::milliseconds(3000), [&] { return deleted; });
        QonClient_Terminate(stalled);
    });
    // A separate record keeps the callbacks of the second connection apart from those of the
    // stalled one.
    Seen other;
    QonClient* healthy = QonClient_Connect(0x7F000001, QonSim_Port(sim), false, &kCallbacks, &other, kLongWait);
    ASSERT_NE(healthy, nullptr);
    ASSERT_TRUE(Eventually([&] { return writing.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer blocks, the keep-alive walks
    const auto start = std::chrono::steady_clock::now();
    QonClient_Delete(healthy);
    // A delete that had to wait for the stalled writer would last until the rescue thread steps
    // in, 3000 ms after it started. About 300 ms of that have passed in the sleep, so such a
    // delete would clearly exceed this limit.
    EXPECT_LT(MsSince(start), 1000);
    {
        // The braces matter: the rescue thread must get this lock back to leave its wait, and
        // joining it with the lock still held would block both threads for good.
        std::lock_guard<std::mutex> g(doneLock);
        deleted = true;
        doneChanged.notify_all();
    }
    // The order is needed: the rescue thread ends the connection, that makes the writer's request
    // return, and only when neither thread uses the stalled client any more may it be deleted.
    rescue.join();
    writer.join();
    QonClient_Delete(stalled);
    QonClient_SetKeepAlivePeriod(QON_KEEP_ALIVE_PERIOD);
}

// A peer that accepts and then closes, or stays silent, gives no client.
class QonHostileConnect : public QonClientTest, public ::testing::WithParamInterface<HostilePeer::Mode> {};

TEST_P(QonHostileConnect, FailsWithinTheTimeout) {
    HostilePeer peer(GetParam());
    const auto start = std::chrono::steady_clock::now();
    client = QonClient_Connect(0x7F000001, peer.Port(), false, &kCallbacks, &seen, 300);
    EXPECT_EQ(client, nullptr);
    // The silent peer holds the connection for 5000 ms by default, so returning within 2000 ms
    // shows that the client's own timeout of 300 ended the attempt.
    EXPECT_LT(MsSince(start), 2000);
}

INSTANTIATE_TEST_SUITE_P(Peers, QonHostileConnect,
                         ::testing::Values(HostilePeer::AcceptAndClose, HostilePeer::Silent),
                         [](const auto& info) {
                             // The parameter is a bare enum value with no name field for
                             // test_names::ByName, so the test names are spelled out here; gtest
                             // accepts only letters, digits and underscores in them.
                             return std::string(info.param == HostilePeer::AcceptAndClose ? "AcceptsAndCloses"
                                                                                          : "StaysSilent");
                         });

// Covers the four kinds of result on a null client: nothing, false, a login code and a null text.
// No simulator is started, since none of these calls can reach the network.
TEST_F(QonClientTest, NullConnectionFailsQuietly) {
    QonClient_Delete(nullptr);
    EXPECT_FALSE(QonClient_Nop(nullptr));
    EXPECT_EQ(QonClient_Login(nullptr, nullptr, 1), QON_LOGIN_FAILED);
    EXPECT_EQ(QonClient_GetDescription(nullptr), nullptr);
}

}  // namespace
