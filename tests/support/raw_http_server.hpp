#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvane::testing {

// A port on 127.0.0.1 that nothing listens on: bound once, then released.
inline int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// A server on 127.0.0.1 that answers each connection with raw bytes from a
// script and then closes it, so a reply can break off where a test wants.
// It reads the whole request first, as a real server would.
class RawHttpServer {
public:
    RawHttpServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RawHttpServer() {
        ::shutdown(listener_, SHUT_RDWR); // ends the blocked accept
        thread_.join();
        ::close(listener_);
    }

    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] int connections() const { return connections_; }

    // The next connection gets exactly these bytes; once the script is used up, nothing.
    void push(std::string bytes) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(bytes));
    }

    // A complete response that closes its connection.
    static std::string response(int status, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    // The head of a response promising more body than it brings.
    static std::string cut_off(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size() + 100) + "\r\n\r\n" + body;
    }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            ++connections_;
            read_request(connection);
            std::string bytes;
            {
                std::lock_guard lock(mutex_);
                if (!script_.empty()) {
                    bytes = std::move(script_.front());
                    script_.pop_front();
                }
            }
            for (std::size_t sent = 0; sent < bytes.size();) {
                const ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            ::close(connection);
        }
    }

    static void read_request(int connection) {
        std::string request;
        char buffer[4096];
        std::size_t wanted = std::string::npos;
        while (request.size() < wanted) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
            const auto head_end = request.find("\r\n\r\n");
            if (wanted == std::string::npos && head_end != std::string::npos) {
                const std::string field_name = "Content-Length:"; // as libcurl spells it
                const auto field = request.find(field_name);
                const std::size_t body = field == std::string::npos || field > head_end
                                             ? 0
                                             : std::strtoul(request.c_str() + field + field_name.size(), nullptr, 10);
                wanted = head_end + 4 + body;
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<std::string> script_;
    std::atomic<int> connections_{0};
};

} // namespace quorvane::testing
