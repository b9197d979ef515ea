#pragma once

// A bare TCP responder on 127.0.0.1 with an ephemeral port that answers each request target
// with prepared bytes, for answers a real HTTP server would tidy up (odd Content-Length values,
// a body shorter than announced, a connection that goes silent).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

class RawResponder {
  public:
    struct Reply {
        std::string bytes;       // status line, headers and body, sent as they are
        bool hold_open = false;  // keep the connection open and silent afterwards
    };

    // `replies` is keyed by the request target (path and query).
    explicit RawResponder(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            throw std::runtime_error("cannot listen on a loopback port");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    RawResponder(const RawResponder&) = delete;
    RawResponder& operator=(const RawResponder&) = delete;
    ~RawResponder() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

    // A complete answer with status 200, the given header lines and body; the connection closes.
    static std::string reply_bytes(std::string_view header_lines, std::string_view body) {
        return "HTTP/1.1 200 OK\r\n" + std::string(header_lines) + "Connection: close\r\n\r\n" +
               std::string(body);
    }

  private:
    using Clock = std::chrono::steady_clock;

    void run() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            answer(fd);
            ::close(fd);
        }
    }

    // The request target, or "" when no complete request head arrives in time.
    std::string read_target(int fd) {
        std::string head;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (head.find("\r\n\r\n") == std::string::npos && !stop_ && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return "";
            head.append(buffer, static_cast<std::size_t>(n));
        }
        auto first = head.find(' ');
        auto second = head.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) return "";
        return head.substr(first + 1, second - first - 1);
    }

    void answer(int fd) {
        std::string target = read_target(fd);
        if (target.empty()) return;
        ++requests_;
        auto found = replies_.find(target);
        Reply reply = found != replies_.end()
                          ? found->second
                          : Reply{
                                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n"};
        std::string_view rest = reply.bytes;
        while (!rest.empty()) {
            auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (reply.hold_open && !stop_ && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::shutdown(fd, SHUT_WR);
    }

    std::map<std::string, Reply> replies_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace testsupport
