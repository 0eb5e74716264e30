// HTTPS for tests: a certificate authority and a server certificate for 127.0.0.1 made
// with the openssl command, and a loopback TLS front that decrypts each connection and
// passes its bytes to a plain loopback server (a TestServer), so every scripted reply
// works over https too.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::testing {

struct TestPki {
    std::filesystem::path ca_file;      // PEM certificate of the authority
    std::filesystem::path cert_file;    // server certificate for IP 127.0.0.1, signed by it
    std::filesystem::path key_file;     // its private key
};

// Writes the files into `dir`; throws when the openssl command fails.
TestPki make_test_pki(const std::filesystem::path& dir);

class TlsFront {
public:
    TlsFront(const TestPki& pki, std::uint16_t backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;                    // "https://127.0.0.1:<port>"
    std::string url(std::string_view target) const;

private:
    void accept_loop();
    void serve(int fd);

    void* ctx_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t backend_port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace zv::testing
