// The update check controller on an injected clock and timer, with a panel
// that records its state and checks run against a server on 127.0.0.1: the
// schedule of a week or an hour, the wait for a device, the panel's states
// and the declined version.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/user/tests/http_server.h"
#include "mac/gui/ZetUpdateCheck.h"

namespace {

const bool g_noProxies = [] {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    return true;
}();

class FakePanel : public ZetUpdatePanel {
public:
    void center() override {}
    void setMessage(const std::string& text) override { message = text; }
    void setCancelTitle(const std::string& title) override { cancelTitle = title; }
    void setDownloadHidden(bool hidden) override { downloadHidden = hidden; }
    void setCheckBoxHidden(bool hidden) override { checkBoxHidden = hidden; }
    void setCheckBoxOn(bool on) override { checkBox = on; }
    bool checkBoxOn() const override { return checkBox; }
    void startProgress() override { spinning = true; }
    void stopProgress() override { spinning = false; }
    void show() override { shown = true; }
    void close() override { shown = false; }
    bool visible() const override { return shown; }

    std::string message, cancelTitle;
    bool downloadHidden = true, checkBoxHidden = true, checkBox = false, spinning = false, shown = false;
};

// Clock, timer and main-thread queue under the test's control; worker
// threads are joined when the host goes.
class FakeHost : public ZetUpdateHost {
public:
    ~FakeHost() override {
        for (auto& t : threads) t.join();
    }
    double now() override { return clock; }
    void startTimer(double seconds, std::function<void()> fire) override {
        timerDue = clock + seconds;
        timer = std::move(fire);
    }
    void stopTimer() override { timer = nullptr; }
    void performOnMainThread(std::function<void()> work) override {
        std::lock_guard<std::mutex> g(lock);
        queue.push_back(std::move(work));
        ready.notify_all();
    }
    void detachThread(std::function<void()> work) override { threads.emplace_back(std::move(work)); }
    bool currentDevice(ZetUpdateIdentity* out) override {
        if (!device) return false;
        *out = *device;
        return true;
    }
    void openURL(const std::string& url) override { opened.push_back(url); }

    // Runs the next piece of main-thread work, waiting for it.
    bool Pump() {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> g(lock);
            if (!ready.wait_for(g, std::chrono::seconds(20), [&] { return !queue.empty(); })) return false;
            work = std::move(queue.front());
            queue.pop_front();
        }
        work();
        return true;
    }
    // Moves the clock to the timer's due time and fires it.
    void FireTimer() {
        ASSERT_TRUE(timer);
        clock = timerDue;
        auto fire = std::move(timer);
        timer = nullptr;
        fire();
    }

    double clock = 1.8e9;
    double timerDue = 0;
    std::function<void()> timer;
    std::optional<ZetUpdateIdentity> device;
    std::vector<std::string> opened;
    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
};

class UpdateControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZetUpdateCheck::setMinimumDuration(std::chrono::milliseconds(0));
        defaults->setString(ZetUpdateServerKey, server.Base());
    }
    void TearDown() override { ZetUpdateCheck::setMinimumDuration(std::chrono::milliseconds(2000)); }
    std::shared_ptr<ZetUpdateCheckController> Make() {
        auto c = std::make_shared<ZetUpdateCheckController>(&host, &panel, defaults);
        c->awakeFromNib();
        return c;
    }
    double Stored(const char* key) {
        double v = -1;
        defaults->getDouble(key, &v);
        return v;
    }

    std::string answer = "common.version=9.0.0\ncommon.url=http://127.0.0.1/dl\n";
    TestServer server{[this](int fd, const std::string&) { TestServer::Send(fd, TestServer::Response("200 OK", answer)); }};
    FakeHost host;
    FakePanel panel;
    std::shared_ptr<ZetMemoryDefaults> defaults = std::make_shared<ZetMemoryDefaults>();
};

TEST_F(UpdateControllerTest, FreshInstallWaitsForDeviceOffersVersionAndRemembersDecline) {
    auto c = Make();
    EXPECT_TRUE(c->waitingForDevice());
    EXPECT_FALSE(c->checking());
    EXPECT_TRUE(server.Requests().empty());

    const ZetUpdateIdentity grabber{0x1234, "NV123"};
    c->deviceListChanged(1, &grabber);
    EXPECT_TRUE(c->checking());
    EXPECT_FALSE(c->waitingForDevice());
    EXPECT_FALSE(panel.shown);  // automatic: no progress panel
    ASSERT_TRUE(host.Pump());
    EXPECT_NE(server.Requests().at(0).find("&m=0&p=4660&s=NV123 "), std::string::npos);
    EXPECT_TRUE(panel.shown);
    EXPECT_EQ(panel.message,
              "A new version of Norvane software (9.0.0) is available. Would you like to download it now?");
    EXPECT_EQ(panel.cancelTitle, "No");
    EXPECT_FALSE(panel.downloadHidden);
    EXPECT_FALSE(panel.checkBoxHidden);
    EXPECT_EQ(Stored(ZetUpdateLastCheckKey), host.clock);
    EXPECT_FALSE(host.timer);  // no schedule while the panel shows

    // The user declines this version and closes the panel: next check in a week.
    panel.checkBox = true;
    panel.shown = false;
    c->windowWillClose();
    std::string stored;
    ASSERT_TRUE(defaults->getString(ZetUpdateDontAskVersionKey, &stored));
    EXPECT_EQ(stored, "9.0.0");
    ASSERT_TRUE(host.timer);
    EXPECT_EQ(host.timerDue - host.clock, ZetUpdateIntervalAfterSuccess);

    // A week later the same version is offered again: dropped silently.
    host.device = grabber;
    host.FireTimer();
    ASSERT_TRUE(c->checking());
    ASSERT_TRUE(host.Pump());
    EXPECT_FALSE(c->checking());
    EXPECT_FALSE(panel.shown);
    ASSERT_TRUE(host.timer);
    EXPECT_EQ(host.timerDue - host.clock, ZetUpdateIntervalAfterSuccess);

    // A new start reads the declined version and the schedule back.
    host.clock += 100;
    auto again = std::make_shared<ZetUpdateCheckController>(&host, &panel, defaults);
    again->awakeFromNib();
    EXPECT_EQ(again->dontAskVersion().major, 9u);
    EXPECT_EQ(host.timerDue - host.clock, ZetUpdateIntervalAfterSuccess - 100);
}

// The user declined 3.31.0: an automatic check stays quiet about exactly
// that version, and offers any other.
struct DeclinedCase {
    const char* name;
    const char* offered;
    bool shown;
};
void PrintTo(const DeclinedCase& c, std::ostream* os) { *os << c.name; }
const DeclinedCase kDeclinedCases[] = {
    {"SameVersionStaysQuiet", "3.31.0", false},
    {"NextMicroIsOffered", "3.31.1", true},
    {"NextMinorIsOffered", "3.32.0", true},
    {"NextMajorIsOffered", "4.31.0", true},
};
class DeclinedVersion : public UpdateControllerTest, public ::testing::WithParamInterface<DeclinedCase> {};
TEST_P(DeclinedVersion, AutomaticCheckDropsOnlyTheVersionDeclined) {
    defaults->setString(ZetUpdateDontAskVersionKey, "3.31.0");
    answer = std::string("common.version=") + GetParam().offered + "\ncommon.url=http://127.0.0.1/dl\n";
    auto c = Make();
    const ZetUpdateIdentity grabber{0x1234, "NV123"};
    c->deviceListChanged(1, &grabber);
    ASSERT_TRUE(c->checking());
    ASSERT_TRUE(host.Pump());
    EXPECT_EQ(panel.shown, GetParam().shown);
}
INSTANTIATE_TEST_SUITE_P(Offers, DeclinedVersion, ::testing::ValuesIn(kDeclinedCases),
                         [](const ::testing::TestParamInfo<DeclinedCase>& i) { return std::string(i.param.name); });

TEST_F(UpdateControllerTest, ManualChecksShowEveryOutcome) {
    host.device = ZetUpdateIdentity{7, ""};
    defaults->setDouble(ZetUpdateLastCheckKey, host.clock - 10);
    defaults->setBool(ZetUpdateLastCheckSuccessfulKey, true);
    auto c = Make();
    ASSERT_TRUE(host.timer);

    struct Case {
        const char* answer;
        bool reachable;
        const char* message;
        const char* title;
    } cases[] = {
        {"common.version=3.30.3\n", true, "Norvane software is up to date.", "Close"},
        {"", false,
         "The Norvane update server could not be contacted. Please check your Internet connection, or try again "
         "later.",
         "Close"},
        {"common.version=3.31.0\ncommon.url=ftp://h/x\n", true,
         "A new version of Norvane software (3.31.0) is available. Would you like to download it now?", "No"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        answer = k.answer;
        if (!k.reachable) defaults->setString(ZetUpdateServerKey, "http://127.0.0.1:1");
        c->checkForUpdates();
        EXPECT_TRUE(panel.shown);
        EXPECT_TRUE(panel.spinning);
        EXPECT_EQ(panel.message, "Checking for updates...");
        EXPECT_EQ(panel.cancelTitle, "Stop");
        EXPECT_FALSE(host.timer);
        ASSERT_TRUE(host.Pump());
        EXPECT_FALSE(panel.spinning);
        EXPECT_EQ(panel.message, k.message);
        EXPECT_EQ(panel.cancelTitle, k.title);
        EXPECT_TRUE(panel.checkBoxHidden);
        bool ok = !k.reachable;
        defaults->getBool(ZetUpdateLastCheckSuccessfulKey, &ok);
        EXPECT_EQ(ok, k.reachable);
        if (std::string(k.title) == "No") {
            c->updateNow();  // an ftp address from the answer became the download page
            ASSERT_EQ(host.opened.size(), 1u);
            EXPECT_EQ(host.opened[0], UPDATE_DEFAULT_DOWNLOAD_PAGE);
        } else {
            panel.shown = false;
            c->windowWillClose();
        }
        EXPECT_FALSE(c->checking());
        ASSERT_TRUE(host.timer);
        EXPECT_EQ(host.timerDue - host.clock, k.reachable ? ZetUpdateIntervalAfterSuccess : ZetUpdateIntervalAfterFailure);
        defaults->setString(ZetUpdateServerKey, server.Base());
    }
}

TEST_F(UpdateControllerTest, ScheduleFromStoredState) {
    host.device = ZetUpdateIdentity{1, "A"};
    // Failed an hour and a bit ago: overdue, checks at once; unreachable
    // again, so the next try is an hour later and no panel shows.
    defaults->setString(ZetUpdateServerKey, "http://127.0.0.1:1");
    defaults->setDouble(ZetUpdateLastCheckKey, host.clock - 3700);
    defaults->setBool(ZetUpdateLastCheckSuccessfulKey, false);
    auto c = Make();
    ASSERT_TRUE(c->checking());
    ASSERT_TRUE(host.Pump());
    EXPECT_FALSE(panel.shown);
    EXPECT_EQ(host.timerDue - host.clock, ZetUpdateIntervalAfterFailure);

    // A last check in the future is forgotten: the check runs now.
    FakeHost other;
    other.device = host.device;
    defaults->setDouble(ZetUpdateLastCheckKey, other.clock + 1000);
    auto d = std::make_shared<ZetUpdateCheckController>(&other, &panel, defaults);
    d->awakeFromNib();
    EXPECT_TRUE(d->checking());
    EXPECT_EQ(Stored(ZetUpdateLastCheckKey), 0);
    ASSERT_TRUE(other.Pump());

    // Silent checks switched off: nothing runs and nothing waits.
    defaults->setBool(ZetUpdateDisableSilentChecksKey, true);
    FakeHost quiet;
    defaults->setDouble(ZetUpdateLastCheckKey, 0);
    auto e = std::make_shared<ZetUpdateCheckController>(&quiet, &panel, defaults);
    e->awakeFromNib();
    EXPECT_FALSE(e->checking());
    EXPECT_FALSE(e->waitingForDevice());
}

TEST_F(UpdateControllerTest, ClosingThePanelEndsTheMinimumWaitAndIgnoresTheResult) {
    ZetUpdateCheck::setMinimumDuration(std::chrono::milliseconds(60000));
    auto c = Make();  // no device: waits
    c->checkForUpdates();
    ASSERT_TRUE(c->checking());
    panel.shown = false;
    const auto start = std::chrono::steady_clock::now();
    c->windowWillClose();
    ASSERT_TRUE(host.Pump());  // the worker's result arrives soon and is ignored
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(panel.shown);
    EXPECT_FALSE(c->checking());
}

TEST_F(UpdateControllerTest, CheckThatCannotBeMadeComesAgainOrIsShown) {
    host.device = ZetUpdateIdentity{1, "A"};
    ZetUpdateCheck::setCreationFails(true);
    // The automatic check at start cannot be made: it is tried again after
    // the interval of a failed check, silently.
    auto c = Make();
    EXPECT_FALSE(c->checking());
    EXPECT_FALSE(panel.shown);
    ASSERT_TRUE(host.timer);
    EXPECT_EQ(host.timerDue - host.clock, ZetUpdateIntervalAfterFailure);

    // The user's check that cannot be made says so.
    c->checkForUpdates();
    EXPECT_FALSE(c->checking());
    EXPECT_TRUE(panel.shown);
    EXPECT_FALSE(panel.spinning);
    EXPECT_EQ(panel.message,
              "The Norvane update server could not be contacted. Please check your Internet connection, or try again "
              "later.");
    EXPECT_EQ(panel.cancelTitle, "Close");
    panel.shown = false;

    // An hour later it can be made and runs.
    ZetUpdateCheck::setCreationFails(false);
    ASSERT_TRUE(host.timer);
    host.FireTimer();
    EXPECT_TRUE(c->checking());
    ASSERT_TRUE(host.Pump());
    EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
