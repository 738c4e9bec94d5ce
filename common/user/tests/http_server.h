// A small HTTP server on 127.0.0.1 for tests: one connection at a time, the
// request heads recorded, each answered by the test's handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halcyx_test_http {

// A one-connection-at-a-time HTTP server on 127.0.0.1. The handler gets the
// connection and the request's head (request line and headers).
class TestServer {
public:
    using Handler = std::function<void(int fd, const std::string& head)>;

    explicit TestServer(Handler handler) : handler_(std::move(handler)) {
        // The listening socket is close-on-exec, as are the accepted ones, so a child process
        // started by a test does not keep them open.
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero from the initialiser, so the kernel picks a free port;
        // getsockname below reads back which one for Port() and Base().
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 8);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, once the socket listens and port_ is set, because Run() uses the members
        // at once.
        thread_ = std::thread([this] { Run(); });
    }
    ~TestServer() {
        // The flag must be set before the join, since Run() leaves its loop only on seeing it. The
        // socket is closed after the join so that the thread cannot poll a closed descriptor. A
        // handler that never returns would block here, so long ones must watch Stopping().
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int Port() const { return port_; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool Stopping() const { return stop_; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }

    static void Send(int fd, const std::string& text) {
        size_t off = 0;
        while (off < text.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole test process.
            const ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }
    static std::string Response(const std::string& status, const std::string& body,
                                const std::string& headers = "") {
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + headers + "\r\n" + body;
    }
    // Waits until the peer closes or the server stops.
    void WaitForClose(int fd) {
        char c[256];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // Bytes from the peer are read and dropped; only end of stream or an error returns.
            // The 20 ms poll bounds how late a stop is noticed.
            if (poll(&p, 1, 20) > 0 && recv(fd, c, sizeof c, 0) <= 0) return;
        }
    }

private:
    void Run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string head;
            char buf[1024];
            // The head may come in several pieces, so reading goes on until the blank line. When
            // the peer closes early, the partial head is still recorded and handled.
            while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 20) <= 0) continue;
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, size_t(n));
            }
            {
                // Recorded before the handler answers, so a client that has its answer finds the
                // request in Requests().
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back(head);
            }
            handler_(fd, head);
            close(fd);
        }
    }

    Handler handler_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace halcyx_test_http

using halcyx_test_http::TestServer;
