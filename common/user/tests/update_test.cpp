// The update check against an HTTP server on 127.0.0.1 run by the test: the
// exact query, redirects, a proxy, cancel, time-outs, the answer's limits, web
// servers only and the URL stream's reads; and the answer's key choice,
// number patterns and versions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/user/s_furl.h"
#include "common/user/tests/http_server.h"
#include "common/user/update_utils.h"
#include "testsupport/poll.h"
#include "tobra/s_prop.h"
#include "tobra/tests/python_ref.h"
#include "tobra/tests/test_names.h"

namespace {

// No test traffic may leave loopback through a proxy of the environment.
const bool g_noProxies = [] {
    // Runs during static initialisation, before the first test starts a thread, because changing
    // the environment while other threads read it is a race. Both spellings are removed, no_proxy
    // included, so ProxyFromEnvironment starts from a known state.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    return true;
}();

std::string RequestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// Reports a fixed 10.6, which is why the expected queries say "MacOSX-i386.10.6" and the answer's
// "MacOSX-i386.10" keys match on any host.
int Snow(int32_t* major, int32_t* minor) {
    *major = 10;
    *minor = 6;
    return 1;
}

class UpdateTest : public ::testing::Test {
protected:
    // The provider is process-wide, so the previous one is kept and put back in TearDown.
    void SetUp() override { old_ = UPDATE_SetOSVersionProvider(Snow); }
    void TearDown() override {
        UPDATE_SetOSVersionProvider(old_);
        // Zero is below 1 and so restores the defaults; a test that shortens the time-outs then
        // cannot affect the next one, even if it fails half way.
        FILE_SetURLTimeouts(0, 0);
        FILE_SetURLTotalTimeout(0);
    }
    // A request to the server with the given settings.
    static ZetUpdateReq* Req(const TestServer& server, uint32_t pid, const char* serial, int manual) {
        // The caller owns the request and deletes it. The base is given with a trailing slash, yet
        // the expected request lines have a single one before "products"; FailuresGiveNoResponse
        // passes a base without it.
        ZetUpdateReq* req = UPDATE_CreateReq(pid, serial, manual);
        EXPECT_TRUE(UPDATE_SetServer(req, (server.Base() + "/").c_str()));
        return req;
    }
    UpdateOSVersionProvider old_ = nullptr;
};

// An independent reference for the identity hash. The text is put between single quotes as an
// argument, so it must not contain a single quote itself.
std::string PythonMd5Upper(const std::string& text) {
    bool ok = false;
    std::string out = pyref::Run("import hashlib,sys\nprint(hashlib.md5(sys.argv[1].encode()).hexdigest().upper(),end='')\n",
                                 "'" + text + "'", &ok);
    EXPECT_TRUE(ok);
    return out;
}

// ---- The query -----------------------------------------------------------------

TEST_F(UpdateTest, QueryHasTheServersFormAndIdentityHash) {
    TestServer server([](int fd, const std::string&) { TestServer::Send(fd, TestServer::Response("200 OK", "x=1\n")); });
    const std::string path = "/products/checkupdates.php?i=";

    // A machine id, a product id and a serial that needs escaping.
    ZetUpdateReq* req = Req(server, 0x1234, "S/N 1+~", 1);
    ASSERT_TRUE(UPDATE_SetMachineId(req, "C02XK0ABJG5H"));
    ZetUpdateResp* resp = UPDATE_Request(req);
    ASSERT_NE(resp, nullptr);
    UPDATE_DeleteResp(resp);
    UPDATE_DeleteReq(req);

    // Defaults: the machine's own identity; no product, no serial.
    req = Req(server, 0, "", 0);
    resp = UPDATE_Request(req);
    ASSERT_NE(resp, nullptr);
    UPDATE_DeleteResp(resp);
    // An empty machine id sends 32 "0" digits.
    ASSERT_TRUE(UPDATE_SetMachineId(req, ""));
    resp = UPDATE_Request(req);
    ASSERT_NE(resp, nullptr);
    UPDATE_DeleteResp(resp);
    UPDATE_DeleteReq(req);

    const auto requests = server.Requests();
    // The server takes one connection at a time and records each head as it comes, so the indexes
    // below follow the order of the three calls.
    ASSERT_EQ(requests.size(), 3u);
    // The product id is sent in decimal, 0x1234 as 4660. In the serial the slash, space and plus
    // become %2F, %20 and %2B, while the tilde stays as it is. The machine id appears only as its
    // upper-case MD5.
    EXPECT_EQ(RequestLine(requests[0]), "GET " + path + PythonMd5Upper("C02XK0ABJG5H") +
                                            "&o=MacOSX-i386.10.6&v=3.30.3&m=1&p=4660&s=S%2FN%201%2B~ HTTP/1.1");
    EXPECT_NE(requests[0].find("\r\nUser-Agent: Tobra 1.77\r\n"), std::string::npos);
    char machine[64];
    // The expectation is worked out from the same file the check reads, so the test holds both on
    // hosts that have a machine id and on those without one, where 32 zeros are sent.
    const std::string identity = UPDATE_ReadMachineId(UPDATE_MACHINE_ID_FILE, machine, sizeof machine)
                                     ? PythonMd5Upper(machine)
                                     : std::string(32, '0');
    // A product id of 0 and an empty serial leave out the p and s parameters altogether instead of
    // sending them empty.
    EXPECT_EQ(RequestLine(requests[1]), "GET " + path + identity + "&o=MacOSX-i386.10.6&v=3.30.3&m=0 HTTP/1.1");
    EXPECT_EQ(RequestLine(requests[2]),
              "GET " + path + std::string(32, '0') + "&o=MacOSX-i386.10.6&v=3.30.3&m=0 HTTP/1.1");
}

TEST(UpdateMachineId, FirstLineOfTheFileOrNothing) {
    char dir[] = "/tmp/update-machine-id-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    struct Case {
        const char* content;  // NULL: no file
        const char* identity;
    };
    // Only the first line counts and its line end is stripped, carriage return included:
    // "abc\r\nsecond\n" gives "abc". A file that starts with an empty line gives nothing; the
    // second line is not tried.
    const Case cases[] = {{"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
                          {"abc\r\nsecond\n", "abc"},
                          {"no line end", "no line end"},
                          {"", ""},
                          {"\nafter an empty line\n", ""},
                          {nullptr, ""}};
    int n = 0;
    for (const Case& c : cases) {
        // A fresh name per case, so the case without content really meets a missing file.
        const std::string path = base + "/id" + std::to_string(n++);
        if (c.content) {
            FILE* f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(c.content, f);
            std::fclose(f);
        }
        // Filled beforehand so that the cases without an identity prove the buffer is emptied and
        // not just left alone.
        char out[64] = "stale";
        EXPECT_EQ(UPDATE_ReadMachineId(path.c_str(), out, sizeof out), c.identity[0] ? 1 : 0) << path;
        EXPECT_STREQ(out, c.identity) << path;
        std::remove(path.c_str());
    }
    // At most size - 1 bytes are kept.
    const std::string path = base + "/long";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(100, 'a').c_str(), f);
    std::fclose(f);
    char out[64];
    EXPECT_EQ(UPDATE_ReadMachineId(path.c_str(), out, sizeof out), 1);
    // 100 characters into 64 bytes leaves 63 and the terminator; cutting is not a failure, so the
    // call above still returns 1.
    EXPECT_EQ(std::string(out), std::string(63, 'a'));
    std::remove(path.c_str());
    rmdir(dir);
}

TEST_F(UpdateTest, AnswerBecomesResponse) {
    // Status 2 means a newer version, 1 none. In "Newer" 3.31.0 beats the running 3.30.3, the bare
    // "url" key is ignored, and chkid is appended to the address. In "SystemKeyWins" the system's
    // 3.30.3 hides the common 3.31.0, so nothing is newer. An HTTP error page still yields a
    // response, unlike a failed transfer, and a file: address is replaced by the default page.
    struct Case {
        const char* name;
        const char* status;
        const char* body;
        uint32_t expectStatus;
        const char* url;
        const char* action;
    } cases[] = {
        {"Newer", "200 OK", "common.version=3.31.0\nurl=x\ncommon.url=http://h/dl\nchkid=7\nact=go\n", 2,
         "http://h/dl?chkid=7", "go"},
        {"SystemKeyWins", "200 OK", "common.version=3.31.0\nMacOSX-i386.10.version=3.30.3\n", 1,
         UPDATE_DEFAULT_DOWNLOAD_PAGE, nullptr},
        {"ErrorPageWithoutVersion", "500 Internal Server Error", "error=1\n", 1, UPDATE_DEFAULT_DOWNLOAD_PAGE,
         nullptr},
        {"NonWebUrlReplaced", "200 OK", "common.version=4\ncommon.url=file:///etc/passwd\n", 2,
         UPDATE_DEFAULT_DOWNLOAD_PAGE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler refers to the loop's case, which is sound because the server is destroyed,
        // and its thread joined, before the iteration ends.
        TestServer server([&](int fd, const std::string&) { TestServer::Send(fd, TestServer::Response(c.status, c.body)); });
        ZetUpdateReq* req = Req(server, 0, nullptr, 0);
        ZetUpdateResp* resp = UPDATE_Request(req);
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(UPDATE_GetStatus(resp), c.expectStatus);
        EXPECT_STREQ(UPDATE_GetURL(resp), c.url);
        // EXPECT_STREQ takes two NULLs as equal but NULL and "" as different, so a missing action
        // has to come back as NULL.
        EXPECT_STREQ(UPDATE_GetAction(resp), c.action);
        UPDATE_DeleteResp(resp);
        UPDATE_DeleteReq(req);
    }
}

TEST_F(UpdateTest, RedirectsAreFollowedToWebAddressesOnly) {
    TestServer server([](int fd, const std::string& head) {
        // Only the first request has the products path, so it is redirected once and the relative
        // target gets the real answer. Status 2 below can come only from that second answer.
        if (head.find(" /products/") != std::string::npos)
            TestServer::Send(fd, TestServer::Response("302 Found", "", "Location: /second\r\n"));
        else
            TestServer::Send(fd, TestServer::Response("200 OK", "common.version=5.0.0\n"));
    });
    ZetUpdateReq* req = Req(server, 0, nullptr, 0);
    ZetUpdateResp* resp = UPDATE_Request(req);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(UPDATE_GetStatus(resp), 2u);
    EXPECT_EQ(RequestLine(server.Requests().at(1)), "GET /second HTTP/1.1");
    UPDATE_DeleteResp(resp);
    UPDATE_DeleteReq(req);

    TestServer toFile([](int fd, const std::string&) {
        TestServer::Send(fd, TestServer::Response("302 Found", "", "Location: file:///etc/hostname\r\n"));
    });
    req = Req(toFile, 0, nullptr, 0);
    // A refused redirection counts as a failed transfer, hence no response at all, where an answer
    // without a version would still give one.
    EXPECT_EQ(UPDATE_Request(req), nullptr);
    UPDATE_DeleteReq(req);
}

TEST_F(UpdateTest, ProxyFromEnvironment) {
    TestServer origin([](int fd, const std::string&) { TestServer::Send(fd, TestServer::Response("200 OK", "a=1\n")); });
    TestServer proxy([](int fd, const std::string&) {
        TestServer::Send(fd, TestServer::Response("200 OK", "common.version=9.9.9\n"));
    });
    setenv("http_proxy", proxy.Base().c_str(), 1);
    ZetUpdateReq* req = Req(origin, 0, nullptr, 0);
    ZetUpdateResp* resp = UPDATE_Request(req);
    // Removed before the first assertion, because a fatal failure returns from the test and would
    // leave the proxy set for the later ones.
    unsetenv("http_proxy");
    ASSERT_NE(resp, nullptr);
    // The proxy answers by itself with 9.9.9 and never contacts the origin, whose own answer has
    // no version; status 2 therefore shows who answered.
    EXPECT_EQ(UPDATE_GetStatus(resp), 2u);
    EXPECT_TRUE(origin.Requests().empty());
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // A client sends a proxy the full address in the request line, not just the path. Searching
    // backwards from position 0 is a test for a prefix, needed since the query's remainder depends
    // on the host.
    EXPECT_EQ(RequestLine(proxy.Requests()[0]).rfind("GET " + origin.Base() + "/products/checkupdates.php?i=", 0), 0u);
    UPDATE_DeleteResp(resp);

    // Without the variable the connection is direct.
    resp = UPDATE_Request(req);
    ASSERT_NE(resp, nullptr);
    // Exactly one: the first check went to the proxy alone, and the same request object now
    // reaches the origin.
    EXPECT_EQ(origin.Requests().size(), 1u);
    UPDATE_DeleteResp(resp);
    UPDATE_DeleteReq(req);
}

TEST_F(UpdateTest, FailuresGiveNoResponse) {
    // Cancelled before the answer is read.
    TestServer server([](int fd, const std::string&) { TestServer::Send(fd, TestServer::Response("200 OK", "a=1\n")); });
    ZetUpdateReq* req = Req(server, 0, nullptr, 1);
    // A cancel made before the check starts is not lost: the later UPDATE_Request gives up
    // although the server would answer.
    UPDATE_CancelReq(req);
    EXPECT_EQ(UPDATE_Request(req), nullptr);
    UPDATE_DeleteReq(req);

    // Nobody listens.
    int port;
    {
        // The destructor at the end of this block closes the listening socket, leaving a port
        // number that was just in use and now refuses connections.
        TestServer gone([](int, const std::string&) {});
        port = gone.Port();
    }
    req = UPDATE_CreateReq(0, nullptr, 1);
    UPDATE_SetServer(req, ("http://127.0.0.1:" + std::to_string(port)).c_str());
    ZetUpdateResp* resp = UPDATE_Request(req);
    EXPECT_EQ(resp, nullptr);
    // Reading the status of a NULL response is allowed and gives 0, distinct from 1 for no newer
    // version and 2 for a newer one.
    EXPECT_EQ(UPDATE_GetStatus(resp), 0u);
    UPDATE_DeleteReq(req);

    // A server that accepts and never answers: the low-speed time-out ends it.
    FILE_SetURLTimeouts(500, 1);
    // The handler needs its own server, which does not exist while the lambda is written. The
    // pointer is filled in before a request is made, so the handler never sees it NULL; the tests
    // below use the same arrangement.
    TestServer* stalled = nullptr;
    TestServer stall([&](int fd, const std::string&) { stalled->WaitForClose(fd); });
    stalled = &stall;
    req = Req(stall, 0, nullptr, 1);
    EXPECT_EQ(UPDATE_Request(req), nullptr);
    UPDATE_DeleteReq(req);
}

// ---- Limits of a check ------------------------------------------------------------

// Sends `chunk` again and again, `pause` apart, until the peer goes or the
// server stops; the bytes sent.
size_t SendUntilClosed(const TestServer& server, int fd, const std::string& chunk, std::chrono::milliseconds pause) {
    size_t sent = 0;
    while (!server.Stopping()) {
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
        pollfd p{fd, POLLIN, 0};
        char c[256];
        // The poll serves as the pause and also wakes early when the peer closes, which recv
        // reports as 0. Bytes that are merely left over are dropped, and MSG_DONTWAIT keeps the
        // read from blocking.
        if (poll(&p, 1, int(pause.count())) > 0 && recv(fd, c, sizeof c, MSG_DONTWAIT) == 0) break;
    }
    return sent;
}

// Runs the check on a thread of its own while `meanwhile` runs; true when it
// ends by itself within a generous limit, far below the default time-outs
// (else it is cancelled, so that the test ends).
bool CheckEnds(ZetUpdateReq* req, ZetUpdateResp** resp, const std::function<void()>& meanwhile = nullptr) {
    // The worker sets this after it has stored the response; callers see *resp only after the
    // join, so the plain pointer needs no lock.
    std::atomic<bool> ended{false};
    std::thread check([&] {
        *resp = UPDATE_Request(req);
        ended = true;
    });
    // Runs on the calling thread while the check is under way, before the wait begins, so it must
    // not itself wait for the check to end.
    if (meanwhile) meanwhile();
    const bool byItself = testsupport::Eventually([&] { return ended.load(); });
    // Without the cancel the join could last as long as the default time-outs. The request must
    // stay alive until the join, since the worker is using it.
    if (!byItself) UPDATE_CancelReq(req);
    check.join();
    return byItself;
}

TEST_F(UpdateTest, DrippingServerIsEndedByTheTotalTimeOut) {
    // A byte every 50 ms never trips the low-speed limit.
    FILE_SetURLTotalTimeout(1000);
    TestServer* self = nullptr;
    TestServer server([&](int fd, const std::string&) {
        // At 20 bytes per second the promised 100000 would take well over an hour, so within the
        // test's limit only the total time-out can end the check.
        TestServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        SendUntilClosed(*self, fd, "\n", std::chrono::milliseconds(50));
    });
    self = &server;
    ZetUpdateReq* req = Req(server, 0, nullptr, 1);
    ZetUpdateResp* resp = nullptr;
    EXPECT_TRUE(CheckEnds(req, &resp));
    EXPECT_EQ(resp, nullptr);
    UPDATE_DeleteResp(resp);
    UPDATE_DeleteReq(req);
}

TEST_F(UpdateTest, EndlessAnswerIsCutAtAFewKilobytes) {
    std::atomic<size_t> sent{0};
    TestServer* self = nullptr;
    TestServer server([&](int fd, const std::string&) {
        // No length is announced, so only the close would end the body. The valid 9.9.9 comes
        // first on purpose: using the part already read would report an update, and the NULL below
        // shows that a cut answer is thrown away.
        TestServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ncommon.version=9.9.9\n");
        std::string lines;
        for (int k = 0; k < 256; k++) lines += "padding=xxxxxxxxxxxxxxxxxxxxxxxx\n";
        sent = SendUntilClosed(*self, fd, lines, std::chrono::milliseconds(0));
    });
    self = &server;
    ZetUpdateReq* req = Req(server, 0, nullptr, 1);
    ZetUpdateResp* resp = nullptr;
    EXPECT_TRUE(CheckEnds(req, &resp));
    EXPECT_EQ(resp, nullptr) << "no answer from a cut one";
    UPDATE_DeleteResp(resp);
    UPDATE_DeleteReq(req);

    // An answer just under the cap is read whole.
    std::string body = "common.version=9.9.9\n";
    while (body.size() < (7 << 10)) body += "padding=xxxxxxxxxxxxxxxxxxxxxxxx\n";
    // The padding stops at the first line that brings the body to 7 << 10 = 7168 bytes. The
    // version found in it shows the padding does no harm below the cap.
    TestServer fits([&](int fd, const std::string&) { TestServer::Send(fd, TestServer::Response("200 OK", body)); });
    req = Req(fits, 0, nullptr, 1);
    resp = UPDATE_Request(req);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(UPDATE_GetStatus(resp), UPDATE_STATUS_AVAILABLE);
    UPDATE_DeleteResp(resp);
    UPDATE_DeleteReq(req);
}

TEST_F(UpdateTest, CancelAbortsATransferUnderWay) {
    // The server answers the head and then nothing: only the cancel ends it
    // before the default time-outs.
    std::atomic<bool> closed{false};
    TestServer* self = nullptr;
    TestServer server([&](int fd, const std::string&) {
        // Announces 100 bytes and sends 7, so the client is left waiting in the middle of the
        // body.
        TestServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncommon.");
        self->WaitForClose(fd);
        // WaitForClose also returns when the server stops, so this records only a close made by
        // the client.
        closed = !self->Stopping();
    });
    self = &server;
    ZetUpdateReq* req = Req(server, 0, nullptr, 1);
    ZetUpdateResp* resp = nullptr;
    EXPECT_TRUE(CheckEnds(req, &resp, [&] {
        // Waits until the head is recorded, so the cancel meets a running transfer and not one
        // still to start, a case FailuresGiveNoResponse covers.
        testsupport::Eventually([&] { return !server.Requests().empty(); });
        UPDATE_CancelReq(req);
    }));
    EXPECT_EQ(resp, nullptr);
    UPDATE_DeleteResp(resp);
    UPDATE_DeleteReq(req);
    // The server's handler sees the close when it next reads the connection.
    EXPECT_TRUE(testsupport::Eventually([&] { return closed.load(); })) << "the connection was closed";
}

TEST_F(UpdateTest, ServerIsAWebAddressOnly) {
    TestServer server([](int fd, const std::string&) { TestServer::Send(fd, TestServer::Response("200 OK", "a=1\n")); });
    ZetUpdateReq* req = Req(server, 0, nullptr, 1);
    for (const char* refused : {"file:///etc", "FILE:///etc/passwd", "ftp://127.0.0.1", "gopher://127.0.0.1", "",
                                "127.0.0.1:80", "/etc"}) {
        SCOPED_TRACE(refused);
        // The list mixes other schemes, one in upper case, with addresses that have no scheme at
        // all. Each must be refused without disturbing the server set before, which the query
        // address below confirms.
        EXPECT_EQ(UPDATE_SetServer(req, refused), 0);
    }
    // The setting kept is the web server's.
    char* url = UPDATE_QueryURL(req);
    // The caller owns the returned string and releases it with free.
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::string(url).rfind(server.Base() + "/products/checkupdates.php?", 0), 0u) << url;
    std::free(url);
    // The scheme is compared without regard to case. NULL is accepted too, whereas the empty
    // string above is refused.
    EXPECT_EQ(UPDATE_SetServer(req, "HTTPS://127.0.0.1:1"), 1);
    EXPECT_EQ(UPDATE_SetServer(req, nullptr), 1);
    UPDATE_DeleteReq(req);

    // Nor does the URL stream read a local file.
    char path[] = "/tmp/update-local-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "common.version=9.9.9\n", 21), 21);
    close(fd);
    // The open itself succeeds and the refusal appears at the first read as -1, so callers cannot
    // take a non-NULL stream as proof that the address is usable.
    File* f = FILE_OpenURL((std::string("file://") + path).c_str());
    ASSERT_NE(f, nullptr);
    char buf[64];
    EXPECT_EQ(FILE_Read(f, buf, sizeof buf), -1);
    EXPECT_EQ(FILE_URLFailed(f), 1);
    FILE_Close(f);
    unlink(path);
}

// ---- The URL stream --------------------------------------------------------------

TEST(UrlStream, ShortAnswerReadsAsCountThenEndThenError) {
    const std::string body(30, 'z');
    TestServer server([&](int fd, const std::string&) { TestServer::Send(fd, TestServer::Response("200 OK", body)); });
    File* f = FILE_OpenURL((server.Base() + "/x").c_str());
    ASSERT_NE(f, nullptr);
    // The stream is for reading only; the refused write leaves it usable, as the reads below show.
    EXPECT_EQ(FILE_Write(f, "a", 1), -1);
    char buf[100];
    EXPECT_FALSE(FILE_Eof(f));
    // A read waits to fill the buffer and comes back short only because the transfer ended: 30 of
    // 100. The next gives 0 and sets end of file, and one more gives -1. That last -1 is no
    // transfer error, so FILE_URLFailed stays 0; callers must ask it to tell the two apart.
    EXPECT_EQ(FILE_Read(f, buf, 100), 30);
    EXPECT_EQ(std::string(buf, 30), body);
    EXPECT_EQ(FILE_Read(f, buf, 100), 0);
    EXPECT_TRUE(FILE_Eof(f));
    EXPECT_EQ(FILE_Read(f, buf, 100), -1);
    EXPECT_EQ(FILE_URLFailed(f), 0);
    EXPECT_TRUE(FILE_Close(f));
}

TEST(UrlStream, LargeBodyArrivesWholeInSmallReads) {
    std::string body(1 << 20, '\0');
    // i * 131 alone repeats every 256 bytes; adding i >> 9 changes the pattern every 512, so
    // neighbouring blocks handed over in the wrong order would show.
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 131 + (i >> 9));
    TestServer server([&](int fd, const std::string&) { TestServer::Send(fd, TestServer::Response("200 OK", body)); });
    File* f = FILE_OpenURL((server.Base() + "/big").c_str());
    ASSERT_NE(f, nullptr);
    std::string got;
    // An odd size makes reads end in the middle of the pieces the network delivers, which
    // exercises the carrying over of a partly used piece.
    char buf[997];
    int32_t n;
    while ((n = FILE_Read(f, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    // The loop also ends on -1, so this tells a complete body from a failed transfer.
    EXPECT_EQ(n, 0);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte each.
    EXPECT_TRUE(got == body);
    FILE_Close(f);
}

TEST(UrlStream, CloseBeforeReadingAbortsTransfer) {
    TestServer server([](int fd, const std::string&) {
        // 64 MiB is far more than the socket buffers hold, so the server stays blocked in send
        // until the client closes; its destructor could not join otherwise.
        TestServer::Send(fd, TestServer::Response("200 OK", std::string(64 << 20, 'q')));
    });
    File* f = FILE_OpenURL((server.Base() + "/huge").c_str());
    ASSERT_NE(f, nullptr);
    // Gives the worker time to connect and receive data that nobody has asked for, the state in
    // which the close has to release it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(FILE_Close(f));  // joins the worker, which gave up at its first data
}

TEST(UrlStream, StalledServerTimesOutAndFailedTransferReadsMinusOne) {
    FILE_SetURLTimeouts(500, 1);
    TestServer* self = nullptr;
    TestServer server([&](int fd, const std::string&) {
        TestServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        self->WaitForClose(fd);
    });
    self = &server;
    File* f = FILE_OpenURL((server.Base() + "/slow").c_str());
    ASSERT_NE(f, nullptr);
    char buf[10];
    // The server sends 3 of the 100 bytes it announced. They are delivered first, after about a
    // second's wait, and the error is reported by the next read, so no received data is lost.
    EXPECT_EQ(FILE_Read(f, buf, sizeof buf), 3);  // short read: the transfer ended
    EXPECT_EQ(FILE_Read(f, buf, sizeof buf), -1);
    EXPECT_EQ(FILE_URLFailed(f), 1);
    FILE_Close(f);
    // This test has no fixture to restore the defaults for it.
    FILE_SetURLTimeouts(0, 0);
}

TEST(UrlStream, CredentialsAreSentAsBasicAuthorization) {
    TestServer server([](int fd, const std::string&) { TestServer::Send(fd, TestServer::Response("200 OK", "")); });
    // The NULL password counts as empty, so the encoded text still ends with the colon.
    File* f = FILE_AuthURL((server.Base() + "/a").c_str(), "user", nullptr);
    ASSERT_NE(f, nullptr);
    char buf[4];
    // An empty body is a normal end, hence 0 and not -1. This read also waits for the answer,
    // which ensures the request is recorded before it is looked up.
    EXPECT_EQ(FILE_Read(f, buf, sizeof buf), 0);
    FILE_Close(f);
    // base64("user:")
    EXPECT_NE(server.Requests().at(0).find("\r\nAuthorization: Basic dXNlcjo=\r\n"), std::string::npos);
    EXPECT_EQ(FILE_OpenURL(nullptr), nullptr);
}

// ---- Answer keys, patterns, versions ----------------------------------------------

struct KeyCase {
    // Becomes part of the test's name, for which googletest accepts only letters, digits and
    // underscores, and it must be unique in the list.
    const char* name;
    std::vector<std::pair<const char*, const char*>> keys;  // in file order
    int32_t major, minor;
    // NULL when no key may match.
    const char* expect;
};

// Googletest finds this by argument type; without it a failing case would be shown as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class UpdateKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(UpdateKeys, ChoosesTheMostSpecificMatchingKey) {
    const KeyCase& c = GetParam();
    Prop* p = PROP_Create();
    for (const auto& [k, v] : c.keys) ASSERT_TRUE(PROP_Set(p, k, v));
    const ZetUpdateOS os{UPDATE_OS_TAG, c.major, c.minor};
    // Compared before the set is deleted, so it does not matter whether the value points into it.
    EXPECT_STREQ(UPDATE_GetValue(p, &os, "version"), c.expect);
    PROP_Delete(p);
}

// For 10.6, an exact "10.6" beats the range "10.5-" in either order, while a key with more parts
// than the system's version is never considered. Numbers may be octal: 012 is 10. With a minor of
// -1 even "10.6" has a part too many, so the key with the major alone wins. "8-9" does not contain
// 10, which leaves the key with just the tag. Among equal common keys the later one replaces the
// earlier.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateKeys,
    ::testing::Values(
        KeyCase{"SystemMajorBeatsCommon", {{"common.version", "C"}, {"MacOSX-i386.10.version", "M"}}, 10, 6, "M"},
        KeyCase{"ExactBeatsRange", {{"MacOSX-i386.10.6.version", "E"}, {"MacOSX-i386.10.5-.version", "R"}}, 10, 6, "E"},
        KeyCase{"ExactBeatsRangeEitherOrder", {{"MacOSX-i386.10.5-.version", "R"}, {"MacOSX-i386.10.6.version", "E"}}, 10, 6, "E"},
        KeyCase{"TooManyDotsNeverCandidate", {{"MacOSX-i386.10.6.1.version", "X"}, {"common.version", "C"}}, 10, 6, "C"},
        KeyCase{"CaseIgnored", {{"COMMON.Version", "C"}}, 10, 6, "C"},
        KeyCase{"LaterCommonReplaces", {{"common.version", "A"}, {"common.version.x", "Z"}, {"Common.VERSION", "B"}}, 10, 6, "B"},
        KeyCase{"OctalMajor", {{"MacOSX-i386.012.version", "O"}, {"common.version", "C"}}, 10, 6, "O"},
        KeyCase{"MinorMismatch", {{"MacOSX-i386.10.7.version", "X"}}, 10, 6, nullptr},
        KeyCase{"NegativeMinorAllowsTwoDots", {{"MacOSX-i386.10.6.version", "X"}, {"MacOSX-i386.10.version", "M"}}, 10, -1, "M"},
        KeyCase{"TagOnlyKey", {{"MacOSX-i386.version", "T"}, {"MacOSX-i386.8-9.version", "N"}}, 10, 6, "T"},
        KeyCase{"OtherNameIgnored", {{"common.url", "U"}}, 10, 6, nullptr}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(UpdateNumbers, PatternsMatchAsRanges) {
    // Ranges include both ends: "5-7" takes 7 but not 8, "-6" is up to 6 and "6-" from 6. Two
    // dashes match nothing, even 2 in "1-2-3", and neither does a lone dash or an empty pattern.
    // Prefixes count as in C, so "010" is 8 and "0x10" is 16. Text that is no number must not pass
    // as 0.
    const struct {
        const char* pattern;
        int32_t number;
        int match;
    } cases[] = {
        {"6", 6, 1},    {"6", 7, 0},    {"-6", 6, 1},   {"-6", 7, 0},    {"6-", 6, 1},  {"6-", 5, 0},
        {"5-7", 7, 1},  {"5-7", 8, 0},  {"5-7", 4, 0},  {"1-2-3", 2, 0}, {"010", 8, 1}, {"0x10", 16, 1},
        {"-", 0, 0},    {"", 0, 0},     {"6", -6, 0},   {"a", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(UPDATE_MatchNumber(c.pattern, c.number), c.match) << c.pattern << " " << c.number;
    EXPECT_EQ(UPDATE_CountChars("a-b-c", '-'), 2);
    // A positive result ranks the first key higher: more parts win, then, with equal parts, fewer
    // dashes, so an exact number goes before a range.
    EXPECT_GT(UPDATE_VectorCompareKeys("T-x.1.2.v", "T-x.1.v"), 0);
    EXPECT_GT(UPDATE_VectorCompareKeys("T-x.1.v", "T-x.1-.v"), 0);
    // Both keys have one dot and one dash here, so the counts alone do not settle the order.
    EXPECT_GT(UPDATE_VectorCompareKeys("a-b.v", "ab-.v"), 0);
}

TEST(UpdateVersions, ParseCompareAndResponse) {
    const struct {
        const char* text;
        int ok;
        ZetUpdateVersion v;
    } cases[] = {
        {"4", 1, {4, 0, 0}},     {"3.30.3.9", 1, {3, 30, 3}}, {"3.30.", 0, {}}, {"", 0, {}},
        {"3..1", 0, {}},         {"3.a", 0, {}},              {"3.30.3.x", 0, {}}, {"-1", 0, {}},
        {"4294967296", 0, {}},
    };
    for (const auto& c : cases) {
        // Starts with nines so that "4" giving 4, 0, 0 proves the missing parts are written. After
        // a failure the contents are not checked.
        ZetUpdateVersion v{9, 9, 9};
        EXPECT_EQ(UPDATE_ParseVersion(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(v.major == c.v.major && v.minor == c.v.minor && v.micro == c.v.micro) << c.text;
        }
    }
    // These values are built around a running version of 3.30.3, as are the "v=" of the expected
    // queries and the answers above; raising zetCurrentVersion means changing them together.
    const ZetUpdateVersion older{3, 30, 2}, same{3, 30, 3}, newer{3, 31, 0}, zero{0, 5, 0};
    EXPECT_LT(UPDATE_CompareVersions(&older, &zetCurrentVersion), 0);
    EXPECT_EQ(UPDATE_CompareVersions(&same, &zetCurrentVersion), 0);
    EXPECT_GT(UPDATE_CompareVersions(&newer, &zetCurrentVersion), 0);

    // The same version as the running one is no update, and the empty check id adds nothing to the
    // address.
    ZetUpdateResp* r = UPDATE_CreateResp(&same, "https://h/p", "", nullptr, "https://d");
    EXPECT_EQ(UPDATE_GetStatus(r), 1u);
    EXPECT_STREQ(UPDATE_GetURL(r), "https://h/p");
    UPDATE_DeleteResp(r);
    // A major number of 0 counts as no version, so none is available despite the 5. With no
    // address the fallback is used as it is: the check id "7" is not appended to it.
    r = UPDATE_CreateResp(&zero, nullptr, "7", nullptr, "https://d");
    EXPECT_EQ(UPDATE_GetStatus(r), 1u);
    EXPECT_EQ(UPDATE_GetAvailableVersion(r), nullptr);
    EXPECT_STREQ(UPDATE_GetURL(r), "https://d");
    UPDATE_DeleteResp(r);
    // Without a version the answer's own address is still used. The upper-case scheme is accepted
    // and left as written, and here the check id is appended.
    r = UPDATE_CreateResp(nullptr, "HTTP://h/p", "7", "a", "https://d");
    EXPECT_EQ(UPDATE_GetStatus(r), 1u);
    EXPECT_STREQ(UPDATE_GetURL(r), "HTTP://h/p?chkid=7");
    UPDATE_DeleteResp(r);
    // NULL is a valid argument for these calls, which lets callers clean up after a failed check
    // without testing first.
    EXPECT_EQ(UPDATE_GetAvailableVersion(nullptr), nullptr);
    UPDATE_DeleteReq(nullptr);
    UPDATE_CancelReq(nullptr);
    EXPECT_EQ(UPDATE_Request(nullptr), nullptr);
}

}  // namespace
