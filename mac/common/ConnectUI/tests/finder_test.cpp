// The network device finder against simulated grabbers on loopback (no Qt,
// so it also runs under ThreadSanitizer): each grabber reaches the client
// once, on the main thread, as an open device; the search ends by itself
// after its search time; answers naming port 0 or a grabber that cannot be
// opened are left out; an address is asked directly as well as by
// broadcast; a stopped finder drops results still in flight, and a client
// may drop the finder inside deviceSearchDone.
#include "mac/common/ConnectUI/QonDeviceFinder.h"

#include "mac/common/ConnectUI/tests/connect_test_util.h"

#include <fcntl.h>
#include <netinet/in.h>

#include <random>
#include <set>

namespace {

struct Recorder : QonFinderClient {
    std::vector<std::shared_ptr<ZetDevice>> found;
    std::set<std::thread::id> threads;
    int done = 0;
    std::shared_ptr<QonDeviceFinder> held;  // dropped inside deviceSearchDone
    void deviceFound(QonDeviceFinder*, const std::shared_ptr<ZetDevice>& device) override
    {
        found.push_back(device);
        threads.insert(std::this_thread::get_id());
    }
    void deviceSearchDone(QonDeviceFinder*) override
    {
        ++done;
        threads.insert(std::this_thread::get_id());
        held.reset();
    }
    std::set<std::string> ids() const
    {
        std::set<std::string> s;
        for (const auto& d : found) s.insert(d->grabberIdString());
        return s;
    }
};

class Finder : public ConnectTest {
protected:
    void TearDown() override
    {
        finder_.reset();
        client_.reset();
        ConnectTest::TearDown();
    }
    std::shared_ptr<Recorder> client_ = std::make_shared<Recorder>();
    std::shared_ptr<QonDeviceFinder> finder_;
};

TEST_F(Finder, EveryGrabberReachesTheClientOnceOnTheMainThreadUntilTheSearchTimeEnds)
{
    SimGrabber& a = StartGrabber("QS-A", Unprotected());
    SimGrabber& b = StartGrabber("QS-B", Protected());
    int userInfo = 0;
    finder_ = QonDeviceFinder::finderWithClient(client_, &userInfo);
    ASSERT_TRUE(finder_);
    EXPECT_EQ(finder_->userInfo(), &userInfo);
    ASSERT_TRUE(Pump([&] { return client_->found.size() == 2; }));
    // The search repeats its request; answers to later rounds add nothing.
    const uint32_t seen = a.requests();
    ASSERT_TRUE(Pump([&] { return a.requests() >= seen + 3 && b.requests() >= seen + 3; }));
    loop_.runPending();
    EXPECT_EQ(client_->ids(), (std::set<std::string>{"QS-A", "QS-B"}));
    EXPECT_EQ(client_->threads, std::set<std::thread::id>{std::this_thread::get_id()});
    for (const auto& d : client_->found) {
        EXPECT_TRUE(d->isNetworkGrabber());
        EXPECT_TRUE(d->isAlive());
    }
    EXPECT_EQ(client_->done, 0);

    loop_.advance(QON_FINDER_SEARCH_TIME / 1000.0 - 0.5);
    EXPECT_EQ(client_->done, 0);
    loop_.advance(0.5);
    EXPECT_EQ(client_->done, 1);
    EXPECT_TRUE(finder_->isStopped());
    finder_->stop();  // a second stop tells nobody
    EXPECT_EQ(client_->done, 1);
}

TEST_F(Finder, SearchTimeCanBeShortened)
{
    QonDeviceFinder_SetSearchTime(3000);
    finder_ = QonDeviceFinder::finderWithClient(client_);
    ASSERT_TRUE(finder_);
    loop_.advance(2.9);
    EXPECT_EQ(client_->done, 0);
    loop_.advance(0.1);
    EXPECT_EQ(client_->done, 1);
}

TEST_F(Finder, SerialNumberNarrowsTheSearch)
{
    for (const char* serial : {"QS-A", "QS-B"}) {
        SimGrabber& g = StartGrabber(serial, Unprotected(), false);
        QonDiscoveryResponderConfig rc;
        rc.port = discoveryPort_;
        rc.name = serial;
        rc.tcpPort = g.port();
        rc.matchName = true;  // answers requests for its name or for any
        g.responder = QonDiscoveryResponder_Start(rc);
        ASSERT_NE(g.responder, nullptr);
    }
    int userInfo = 0;
    finder_ = QonDeviceFinder::finderWithClient(client_, "QS-B", 0, &userInfo);
    ASSERT_TRUE(finder_);
    EXPECT_EQ(finder_->userInfo(), &userInfo);
    ASSERT_TRUE(Pump([&] { return client_->found.size() == 1 && grabbers_[0].requests() >= 3; }));
    loop_.runPending();
    EXPECT_EQ(client_->ids(), std::set<std::string>{"QS-B"});
}

TEST_F(Finder, AddressIsAskedDirectlyAsWellAsByBroadcast)
{
    // One search round only, so the requests the responder sees stay countable.
    QonFinder_SetRepeatPeriod(600000);
    SimGrabber& g = StartGrabber("QS-A", Unprotected());
    finder_ = QonDeviceFinder::finderWithClient(client_, nullptr, kLoopback, nullptr);
    ASSERT_TRUE(finder_);
    ASSERT_TRUE(Pump([&] { return client_->found.size() == 1 && g.requests() >= 2; }));
    EXPECT_EQ(g.requests(), 2u);
    finder_->stop();

    auto plain = std::make_shared<Recorder>();
    auto finder = QonDeviceFinder::finderWithClient(plain);
    ASSERT_TRUE(finder);
    ASSERT_TRUE(Pump([&] { return plain->found.size() == 1; }));
    EXPECT_EQ(g.requests(), 3u);
    finder->stop();
}

TEST_F(Finder, AnswersThatCannotBeOpenedAreLeftOut)
{
    SimGrabber& good = StartGrabber("QS-GOOD", Unprotected());
    SimGrabber& closed = StartGrabber("QS-CLOSED", Unprotected(), true, ClosedTcpPort());
    SimGrabber& noPort = StartGrabber("QS-NOPORT", Unprotected(), true, 0);
    finder_ = QonDeviceFinder::finderWithClient(client_);
    ASSERT_TRUE(finder_);
    ASSERT_TRUE(Pump([&] {
        return client_->found.size() >= 1 && closed.requests() >= 3 && noPort.requests() >= 3 && good.requests() >= 3;
    }));
    loop_.runPending();
    EXPECT_EQ(client_->ids(), std::set<std::string>{"QS-GOOD"});
}

// A listener on a loopback address of its own at the default port: an
// answer naming port 0 must not make the finder connect there.
TEST_F(Finder, AnswerNamingPortZeroIsNotOpenedAtTheDefaultPort)
{
    std::mt19937 random(std::random_device{}());
    const uint32_t address = 0x7F000000u | (uint32_t(random()) & 0x00FFFF00u) | 0x21u;  // 127.x.y.33
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(address);
    at.sin_port = htons(QON_DISCOVERY_PORT);
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 4) != 0) {
        close(listener);
        GTEST_SKIP() << "cannot listen on a private loopback address";
    }
    finder_ = QonDeviceFinder::finderWithClient(client_);
    ASSERT_TRUE(finder_);
    QonDeviceInfo info{};
    info.address = address;

    // Port 0: no connection at all (the open would run on this thread).
    info.port = 0;
    finder_->deviceFound(&info);
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);

    // The control: the named port is connected to (the listener hangs up at
    // once, so the open fails and nothing is listed).
    info.port = QON_DISCOVERY_PORT;
    std::thread opener([&] { finder_->deviceFound(&info); });
    int accepted = -1;
    EXPECT_TRUE(testsupport::Eventually([&] { return (accepted = accept(listener, nullptr, nullptr)) >= 0; }));
    if (accepted >= 0) close(accepted);
    opener.join();
    close(listener);
    loop_.runPending();
    EXPECT_TRUE(client_->found.empty());
}

TEST_F(Finder, StoppedFinderDropsResultsInFlight)
{
    StartGrabber("QS-A", Unprotected());
    finder_ = QonDeviceFinder::finderWithClient(client_);
    ASSERT_TRUE(finder_);
    // Wait, without running the main thread's tasks, for the device's post.
    ASSERT_TRUE(testsupport::Eventually([&] { return loop_.pendingCount() > 0; }));
    finder_->stop();
    EXPECT_EQ(client_->done, 1);
    loop_.runPending();
    EXPECT_TRUE(client_->found.empty());
}

TEST_F(Finder, ClientMayDropTheFinderInsideSearchDone)
{
    StartGrabber("QS-A", Unprotected());
    std::weak_ptr<QonDeviceFinder> weak;
    {
        auto finder = QonDeviceFinder::finderWithClient(client_);
        ASSERT_TRUE(finder);
        weak = finder;
        client_->held = std::move(finder);
    }
    ASSERT_TRUE(Pump([&] { return client_->found.size() == 1; }));
    loop_.advance(QON_FINDER_SEARCH_TIME / 1000.0);  // the time-out stops it; the client lets go inside
    EXPECT_EQ(client_->done, 1);
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(client_->found.front()->isAlive());  // the device outlives its finder
}

} // namespace
