// A small HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS, answering each request with a scripted reply.
// Each connection runs on its own thread; the destructor ends them all, also those told never to answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarq::testing {

struct TestCa;

struct HttpRequest {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
    std::string body;
    // The connection's ends as the server saw them (the WebSocket server fills them): the client's and its own.
    std::string client_address, server_address;
    uint16_t client_port = 0, server_port = 0;
    // The first header of that name (case-insensitive), empty when absent.
    std::string header(std::string_view name) const;
};

struct HttpReply {
    enum class Kind {
        respond,             // send the response and close
        never_answer,        // read the request, then hold the connection open without a byte
        close_immediately,   // close the connection without answering
        head_then_hang,      // send the head (with the full Content-Length) and part of the body, then hold
    };
    Kind kind = Kind::respond;
    int status = 200;
    std::string reason = "OK";
    std::string content_type = "application/json";
    std::string body;

    static HttpReply json(std::string body, int status = 200, std::string reason = "OK");
    static HttpReply of(Kind kind);
};

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    // With `tls`, connections speak TLS with its server certificate.
    explicit HttpServer(Handler handler, const TestCa* tls = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}" or "https://{host}:{port}".
    std::string url(const std::string& host = "127.0.0.1") const;
    std::vector<HttpRequest> requests() const;
    int connections() const { return connections_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept out of this header
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    std::vector<int> open_fds_;
    std::vector<HttpRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace tarq::testing
