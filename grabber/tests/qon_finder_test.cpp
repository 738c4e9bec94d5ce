// Discovery tests on loopback: the datagram layouts, searches against
// simulated responders sharing a port and broadcast to 127.255.255.255,
// de-duplication, filtering of foreign and short replies, the unicast query
// and the asynchronous search with its wake-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "grabber/qon_finder.h"
#include "sim/qon_discovery_responder.h"
#include "tobra/s_lib.h"
#include "tobra/tests/loopback_ports.h"
#include "testsupport/poll.h"

namespace {

// Fixture tests run the finder against simulated responders that listen on one freshly chosen UDP
// port, and collect the reports in a Seen record through Collect. The finder must know the port
// before a search starts, and Add gives the same port to each responder. Asynchronous tests poll
// Seen under its mutex while the search runs, then call QonFinder_FindDone before the record goes
// out of scope. The codec tests need no socket and call the request builder and reply parser
// directly.
constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFFu;  // 127.255.255.255
constexpr uint32_t kLoopback = 0x7F000001u;

class QonFinderTest : public ::testing::Test {
protected:
    // port_ has to be chosen first, since both the finder and Add use it. A 20 ms period fits
    // about 25 request rounds into a 500 ms search, so repeats are part of the ordinary case.
    void SetUp() override {
        ASSERT_TRUE(QonFinder_Init());
        port_ = FreeUdpPort();
        QonFinder_SetBroadcast(kLoopbackBroadcast, port_);
        QonFinder_SetRepeatPeriod(20);
    }
    // Stops what is still listed in responders_, so a test that stops responders itself must also
    // clear the list or they would be stopped twice.
    void TearDown() override {
        for (auto* r : responders_) QonDiscoveryResponder_Stop(r);
        QonFinder_SetRepeatPeriod(0);
        QonFinder_Deinit();
    }
    // Port, name, type and TCP port in config are overwritten here; a caller only sets the
    // behaviour switches. A failed start fails the test and stays out of responders_, so TearDown
    // never gets a null.
    QonDiscoveryResponder* Add(const std::string& name, uint32_t type, uint16_t tcpPort,
                               QonDiscoveryResponderConfig config = {}) {
        config.port = port_;
        config.name = name;
        config.deviceType = type;
        config.tcpPort = tcpPort;
        auto* r = QonDiscoveryResponder_Start(config);
        EXPECT_NE(r, nullptr);
        if (r) responders_.push_back(r);
        return r;
    }
    uint16_t port_ = 0;
    std::vector<QonDiscoveryResponder*> responders_;
};

// The mutex guards infos because an asynchronous search appends while the test thread polls.
// stopAfter is set before the search starts and only read afterwards.
struct Seen {
    std::mutex mutex;
    std::vector<QonDeviceInfo> infos;
    int stopAfter = 0;  // 0 = never
};

// Returning 0 ends the search, 1 keeps it going. With stopAfter 1 the first record makes the size
// 1, and 1 >= 1 gives 0. The record is copied, so it stays usable after the callback returns.
int Collect(const QonDeviceInfo* info, void* context) {
    auto* s = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->infos.push_back(*info);
    return s->stopAfter && int(s->infos.size()) >= s->stopAfter ? 0 : 1;
}

}  // namespace

TEST(QonFinderCodec, RequestLayoutIsBigEndianWithPaddedName) {
    uint8_t out[QON_DISCOVERY_REQUEST_SIZE];
    QonFinder_BuildRequest(out, 0x01020304u, 0xA0B0C0D0u, 9, "SN-1");
    // Byte 0 is 0 for a request, then come three 32-bit values with the high byte first:
    // 0x01020304 gives 1, 2, 3, 4. The name starts at offset 13.
    const uint8_t head[13] = {0, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 9};
    EXPECT_EQ(0, std::memcmp(out, head, 13));
    EXPECT_EQ(0, std::memcmp(out + 13, "SN-1", 4));
    // out is never initialised, so these zeros must come from the builder itself; otherwise stack
    // bytes would go out with the request.
    for (size_t i = 17; i < sizeof out; i++) EXPECT_EQ(out[i], 0) << i;
    // A 40-character name is cut at 32 bytes.
    QonFinder_BuildRequest(out, 0, 0, 0, "0123456789012345678901234567890123456789");
    EXPECT_EQ(0, std::memcmp(out + 13, "01234567890123456789012345678901", 32));
}

TEST(QonFinderCodec, ReplyFieldsAndUnterminatedName) {
    // Byte 0 is 1 for a reply, where a request has 0. Cookie, device type and reserved value
    // follow, four bytes each, so 0, 0, 1, 2 reads as 0x0102.
    uint8_t r[QON_DISCOVERY_REPLY_SIZE] = {1, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 18, 0, 0, 1, 2};
    std::memset(r + 13, 'A', 32);  // no NUL
    // Five 16-bit values, high byte first: version 3, 1, 7, then port 0x15B5 = 5557, then extra.
    // They end at byte 55, so the 54-byte call below cuts the last one.
    const uint8_t tail[10] = {0, 3, 0, 1, 0, 7, 0x15, 0xB5, 0x12, 0x34};
    std::memcpy(r + 45, tail, 10);
    uint32_t cookie = 0;
    QonDeviceInfo info;
    ASSERT_TRUE(QonFinder_ParseReply(r, sizeof r, kLoopback, &cookie, &info));
    EXPECT_EQ(cookie, 0xDEADBEEFu);
    EXPECT_EQ(info.deviceType, 18);
    EXPECT_EQ(info.reserved, 0x0102);
    EXPECT_EQ(std::string(info.name), std::string(32, 'A'));
    EXPECT_EQ(info.version[0], 3);
    EXPECT_EQ(info.version[1], 1);
    EXPECT_EQ(info.version[2], 7);
    EXPECT_EQ(info.port, 5557);
    EXPECT_EQ(info.extra, 0x1234);
    EXPECT_EQ(info.address, kLoopback);
    EXPECT_FALSE(QonFinder_ParseReply(r, 54, kLoopback, &cookie, &info));
    r[0] = 0;
    EXPECT_FALSE(QonFinder_ParseReply(r, sizeof r, kLoopback, &cookie, &info));
}

TEST_F(QonFinderTest, FindManyReportsEachGrabberOnceAcrossRepeats) {
    QonDiscoveryResponderConfig twice;
    // Two replies to one request put duplicates inside a round as well as between rounds.
    twice.repliesPerRequest = 2;
    Add("QS-A", 3, 6001, twice);
    Add("QS-B", 9, 6002);
    Add("QS-C", 18, 6003);
    Seen seen;
    // Many repeat rounds at 20 ms each.
    int32_t count = QonFinder_FindMany(0, 0, Collect, &seen, 1000);
    EXPECT_EQ(count, 3);
    std::set<std::string> names;
    for (auto& i : seen.infos) names.insert(i.name);
    EXPECT_EQ(seen.infos.size(), 3u);
    EXPECT_EQ(names, (std::set<std::string>{"QS-A", "QS-B", "QS-C"}));
    // Two or more requests prove that several rounds ran, so three records mean that repeats were
    // dropped and not that there was nothing to drop.
    for (auto* r : responders_) EXPECT_GE(QonDiscoveryResponder_Requests(r), 2u);
}

TEST_F(QonFinderTest, ForeignCookieAndShortRepliesAreIgnored) {
    QonDiscoveryResponderConfig foreign;
    foreign.wrongCookie = true;
    QonDiscoveryResponderConfig shortReply;
    shortReply.shortReply = true;
    // All three responders have the same type, so only the cookie or the length can keep the first
    // two out of the result.
    Add("QS-FOREIGN", 3, 6001, foreign);
    Add("QS-SHORT", 3, 6002, shortReply);
    Add("QS-GOOD", 3, 6003);
    Seen seen;
    EXPECT_EQ(QonFinder_FindMany(0, 0, Collect, &seen, 500), 1);
    ASSERT_EQ(seen.infos.size(), 1u);
    EXPECT_STREQ(seen.infos[0].name, "QS-GOOD");
}

TEST_F(QonFinderTest, WantedTypeFiltersReplies) {
    Add("QS-3", 3, 6001);
    Add("QS-9", 9, 6002);
    Seen seen;
    // The second argument is the wanted type. Passing 0, as the other searches do, lets types 3, 9
    // and 18 through alike.
    EXPECT_EQ(QonFinder_FindMany(0, 9, Collect, &seen, 500), 1);
    ASSERT_EQ(seen.infos.size(), 1u);
    EXPECT_STREQ(seen.infos[0].name, "QS-9");
}

TEST_F(QonFinderTest, CallbackEndingAtFirstGrabberRecordsNothing) {
    Add("QS-A", 3, 6001);
    Add("QS-B", 3, 6002);
    Seen seen;
    seen.stopAfter = 1;
    // The record on which the callback returns 0 is not counted: Collect ran once, yet the result
    // is 0. The single entry also shows that no further call followed.
    EXPECT_EQ(QonFinder_FindMany(0, 0, Collect, &seen, 1000), 0);
    EXPECT_EQ(seen.infos.size(), 1u);
}

TEST_F(QonFinderTest, FindOneTakesTheGrabberWithTheWantedSerial) {
    Add("QS-FIRST", 3, 6001);
    Add("QS-WANTED", 3, 6002);
    Add("QS-LAST", 3, 6003);
    QonDeviceInfo info;
    ASSERT_TRUE(QonFinder_FindOne(0, 0, "QS-WANTED", &info, 2000));
    EXPECT_STREQ(info.name, "QS-WANTED");
    EXPECT_EQ(info.port, 6002);
    // Three grabbers answer here, but none has this serial, so the call runs into its timeout. A
    // null serial, as in the next call, takes any grabber.
    EXPECT_FALSE(QonFinder_FindOne(0, 0, "QS-NOBODY", &info, 100));
    ASSERT_TRUE(QonFinder_FindOne(0, 0, nullptr, &info, 2000));
}

TEST_F(QonFinderTest, FindOneWithZeroTimeoutSendsAndReturnsAtOnce) {
    auto* r = Add("QS-A", 3, 6001);
    EXPECT_FALSE(QonFinder_FindOne(0, 0, nullptr, nullptr, 0));
    // The call does not wait for the responder to read the datagram, so the test polls before it
    // checks for exactly one request.
    testsupport::Eventually([&] { return QonDiscoveryResponder_Requests(r) != 0; });
    EXPECT_EQ(QonDiscoveryResponder_Requests(r), 1u);
}

TEST_F(QonFinderTest, FindReturnsBlockOfDistinctRecords) {
    Add("QS-A", 3, 6001);
    Add("QS-B", 3, 6002);
    void* block = QonFinder_Find(0, 0, nullptr, 500);
    ASSERT_NE(block, nullptr);
    uint32_t count;
    std::memcpy(&count, block, 4);
    ASSERT_EQ(count, 2u);
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; i++) {
        QonDeviceInfo info;
        // The block is a 4-byte count followed by packed records, so record i starts at 4 + i *
        // sizeof info. Copying avoids relying on the alignment of a record at such an offset.
        std::memcpy(&info, static_cast<uint8_t*>(block) + 4 + i * sizeof info, sizeof info);
        names.insert(info.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"QS-A", "QS-B"}));
    QonFinder_FreeResults(block);
    for (auto* r : responders_) QonDiscoveryResponder_Stop(r);
    responders_.clear();
    // With no grabber left the search returns null and not a block with count 0, so callers must
    // test the pointer before reading the count.
    EXPECT_EQ(QonFinder_Find(0, 0, nullptr, 60), nullptr);
}

TEST_F(QonFinderTest, UnicastQueryAsksOneAddress) {
    Add("QS-UNI", 18, 6100);
    QonDeviceInfo info;
    // Only an address is passed; the port is the one SetUp gave to QonFinder_SetBroadcast.
    ASSERT_TRUE(QonFinder_GetInfo(kLoopback, &info, 2000));
    EXPECT_STREQ(info.name, "QS-UNI");
    EXPECT_EQ(info.deviceType, 18);
    EXPECT_EQ(info.port, 6100);
    EXPECT_EQ(info.address, kLoopback);
}

TEST_F(QonFinderTest, UnicastQueryWithoutAnswerFails) {
    QonDeviceInfo info;
    // The preset 77 shows that a failed query clears the port and does not leave the old value in
    // place.
    info.port = 77;
    EXPECT_FALSE(QonFinder_GetInfo(kLoopback, &info, 50));
    EXPECT_EQ(info.port, 0);
}

TEST_F(QonFinderTest, AsyncUnicastSearchAlsoBroadcasts) {
    auto* r = Add("QS-A", 3, 6001);
    Seen seen;
    QonFinder* f = QonFinder_FindAsyncIP(0, 0, nullptr, Collect, kLoopback, &seen);
    ASSERT_NE(f, nullptr);
    // One round reaches the responder twice: unicast and broadcast.
    auto seenOne = [&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return !seen.infos.empty();
    };
    // The request count can reach 2 before the first reply has been reported, so both conditions
    // are awaited.
    testsupport::Eventually([&] { return QonDiscoveryResponder_Requests(r) >= 2 && seenOne(); });
    QonFinder_FindDone(f);
    EXPECT_GE(QonDiscoveryResponder_Requests(r), 2u);
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.infos.size(), 1u);
}

TEST_F(QonFinderTest, UnicastToTheBroadcastAddressIsSentOncePerRound) {
    // A one-minute period keeps a second round out of the test, so any extra request would belong
    // to the first round.
    QonFinder_SetRepeatPeriod(60000);
    auto* r = Add("QS-A", 3, 6001);
    Seen seen;
    QonFinder* f = QonFinder_FindAsyncIP(0, 0, nullptr, Collect, kLoopbackBroadcast, &seen);
    ASSERT_NE(f, nullptr);
    testsupport::Eventually([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return !seen.infos.empty();
    });
    QonFinder_FindDone(f);
    usleep(30000);  // a second datagram of the same round would have arrived by now
    EXPECT_EQ(QonDiscoveryResponder_Requests(r), 1u);
}

TEST_F(QonFinderTest, StopFromAnotherThreadWakesAsyncSearchWithoutAnswers) {
    // Long period: only the control socket can end the wait.
    QonFinder_SetRepeatPeriod(600000);
    Seen seen;
    QonFinder* f = QonFinder_FindAsync(0, 0, nullptr, Collect, &seen);
    ASSERT_NE(f, nullptr);
    std::thread stopper([f] { QonFinder_FindStop(f); });
    stopper.join();
    QonFinder_FindDone(f);  // joins; hangs if the wake-up were lost
    // Read without the lock, because the search thread has been joined by now.
    EXPECT_TRUE(seen.infos.empty());
}

TEST_F(QonFinderTest, AsyncSearchFindsGrabbersThatAppearLater) {
    Seen seen;
    QonFinder* f = QonFinder_FindAsync(0, 0, nullptr, Collect, &seen);
    ASSERT_NE(f, nullptr);
    // A request sent before this responder is listening is lost to it; the 20 ms repeat is what
    // lets the running search find it.
    Add("QS-LATE", 3, 6001);
    testsupport::Eventually([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return !seen.infos.empty();
    });
    QonFinder_FindDone(f);
    ASSERT_EQ(seen.infos.size(), 1u);
    EXPECT_STREQ(seen.infos[0].name, "QS-LATE");
}
