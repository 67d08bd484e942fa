// The fake backend's HTTP server: cpp-httplib's request handling, over connections it serves itself so
// that it knows the socket of each one and acts on those sockets only.
//
// httplib hands every accepted socket to `process_and_close_socket`, its hook for serving a connection
// (its TLS server serves connections there too). This server serves them there, one thread each: the
// socket is listed as open while it is served, and closed here only after it has left the list. So a
// socket is shut down only while its number is still this connection's, never after the process may
// have reused it.
//
// Header only: the benchmark build compiles the fake backend from fake_backend.cpp alone.
#pragma once

#include <errno.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::fakes {

// The socket of one accepted connection as an httplib stream. Reads go through a buffer, as httplib
// reads a request line one byte at a time; every wait is bounded by the server's timeouts.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int socket, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout)
      : socket_(socket), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // True when something arrived within `timeout`: a request, its end, or the connection's end.
  bool wait_readable(std::chrono::milliseconds timeout) const {
    return next_ < end_ || wait(POLLIN, timeout);
  }

  bool is_readable() const override { return wait_readable(read_timeout_); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (next_ == end_) {
      if (!wait(POLLIN, read_timeout_)) return -1;
      const ssize_t got = retrying([&] { return ::recv(socket_, buffer_.data(), buffer_.size(), 0); });
      if (got <= 0) return got;
      next_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t count = std::min(size, end_ - next_);
    std::memcpy(ptr, buffer_.data() + next_, count);
    next_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    // A peer gone away is a failed write here, not a SIGPIPE for the whole test program.
    return retrying([&] { return ::send(socket_, ptr, size, MSG_NOSIGNAL); });
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { describe(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { describe(false, ip, port); }
  socket_t socket() const override { return socket_; }

 private:
  bool wait(short events, std::chrono::milliseconds timeout) const {
    pollfd entry{.fd = socket_, .events = events, .revents = 0};
    const auto ready = retrying([&] { return ::poll(&entry, 1, static_cast<int>(timeout.count())); });
    return ready > 0;
  }

  template <typename Call>
  static auto retrying(Call call) -> decltype(call()) {
    auto result = call();
    while (result < 0 && errno == EINTR) result = call();
    return result;
  }

  void describe(bool peer, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(socket_, raw, &size) : ::getsockname(socket_, raw, &size)) != 0) return;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (::getnameinfo(raw, size, host.data(), host.size(), service.data(), service.size(),
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return;
    int number = -1;
    const char* end = service.data() + std::strlen(service.data());
    if (std::from_chars(service.data(), end, number).ec != std::errc{}) return;
    ip = host.data();
    port = number;
  }

  int socket_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::array<char, 16 * 1024> buffer_{};
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

class ConnectionServer final : public httplib::Server {
 public:
  ConnectionServer() {
    new_task_queue = [this] { return new ConnectionThreads(*this); };
  }

  // Connections accepted since the start.
  std::size_t accepted() const {
    std::scoped_lock lock(mutex_);
    return static_cast<std::size_t>(accepted_);
  }

  // Shuts down every open connection, and each one accepted from now on: for when the server goes
  // away, as an idle keep-alive connection would otherwise hold its thread until the keep-alive ends.
  void close_connections() {
    std::scoped_lock lock(mutex_);
    closing_ = true;
    for (const auto& [serial, socket] : open_) ::shutdown(socket, SHUT_RDWR);
  }

  // For a handler, about the connection its request came on (httplib calls handlers on the thread
  // that serves the connection). Its serial number, from 1 in the order their threads began to serve
  // them; 0 when called outside a handler.
  static std::uint64_t serving_connection() {
    const Connection* connection = serving();
    return connection != nullptr ? connection->serial() : 0;
  }
  // Ends the connection at once, before any answer: the client sees the connection closed.
  static void drop_serving_connection() {
    if (const Connection* connection = serving()) connection->shut_down();
  }

 private:
  // One thread per connection, so a slow answer never holds up another connection.
  class ConnectionThreads final : public httplib::TaskQueue {
   public:
    explicit ConnectionThreads(ConnectionServer& server) : server_(server) {}
    // Called with each socket just accepted.
    void enqueue(std::function<void()> fn) override {
      {
        std::scoped_lock lock(server_.mutex_);
        ++server_.accepted_;
      }
      std::scoped_lock lock(mutex_);
      threads_.emplace_back(std::move(fn));
    }
    void shutdown() override {
      std::vector<std::thread> threads;
      {
        std::scoped_lock lock(mutex_);
        threads.swap(threads_);
      }
      for (auto& thread : threads) thread.join();
    }

   private:
    ConnectionServer& server_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
  };

  // An accepted socket while its thread serves it: listed as open, and the thread's connection,
  // from construction until it is closed on destruction.
  class Connection {
   public:
    Connection(ConnectionServer& server, int socket) : server_(server), socket_(socket) {
      {
        std::scoped_lock lock(server_.mutex_);
        serial_ = ++server_.served_;
        server_.open_.emplace(serial_, socket_);
        if (server_.closing_) shut_down();
      }
      serving() = this;
    }
    ~Connection() {
      serving() = nullptr;
      {
        std::scoped_lock lock(server_.mutex_);
        server_.open_.erase(serial_);
      }
      shut_down();
      ::close(socket_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::uint64_t serial() const { return serial_; }
    void shut_down() const { ::shutdown(socket_, SHUT_RDWR); }

   private:
    ConnectionServer& server_;
    int socket_;
    std::uint64_t serial_ = 0;
  };

  // The connection the calling thread serves; each thread serves one connection in its life.
  static const Connection*& serving() {
    thread_local const Connection* connection = nullptr;
    return connection;
  }

  static std::chrono::milliseconds duration_of(time_t seconds, time_t microseconds) {
    return std::chrono::milliseconds(seconds * 1000 + (microseconds + 999) / 1000);
  }

  // Keep-alive as httplib's own server does it: requests one after another until the client or the
  // server closes, the connection stays idle past the keep-alive timeout, or the count runs out.
  bool process_and_close_socket(socket_t sock) override {
    const Connection connection(*this, sock);
    ConnectionStream stream(sock, duration_of(read_timeout_sec_, read_timeout_usec_),
                            duration_of(write_timeout_sec_, write_timeout_usec_));
    const std::chrono::milliseconds keep_alive = duration_of(keep_alive_timeout_sec_, 0);
    bool answered = false;
    for (std::size_t left = keep_alive_max_count_;
         left > 0 && svr_sock_ != INVALID_SOCKET && stream.wait_readable(keep_alive); --left) {
      bool closed = false;
      answered = process_request(stream, left == 1, closed, nullptr);
      if (!answered || closed) break;
    }
    return answered;
  }

  mutable std::mutex mutex_;
  bool closing_ = false;
  std::uint64_t accepted_ = 0;
  std::uint64_t served_ = 0;
  // Serial number -> socket, of the connections still served.
  std::map<std::uint64_t, int> open_;
};

}  // namespace ombrel::fakes
