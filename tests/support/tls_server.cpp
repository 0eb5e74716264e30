#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace zv::testing {

namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string q(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

TestPki make_test_pki(const fs::path& dir) {
    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Zorvane Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
        q(ca_key) + " -out " + q(pki.ca_file));
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' -keyout " +
        q(pki.key_file) + " -out " + q(csr));
    run("openssl x509 -req -days 2 -in " + q(csr) + " -CA " + q(pki.ca_file) + " -CAkey " + q(ca_key) +
        " -CAcreateserial -extfile " + q(ext) + " -out " + q(pki.cert_file));
    return pki;
}

TlsFront::TlsFront(const TestPki& pki, std::uint16_t backend_port) : backend_port_(backend_port) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, pki.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("TLS context set-up failed");
    ctx_ = ctx;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("TLS front listen failed");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& thread : threads_) thread.join();
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsFront::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string TlsFront::url(std::string_view target) const { return base_url() + std::string(target); }

void TlsFront::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsFront::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    int backend = -1;
    if (SSL_accept(ssl) == 1) {
        backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(backend_port_);
        if (::connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char buffer[16384];
            for (bool open = true; open && !stopping_;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
                if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 200) <= 0) continue;
                if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) {
                        const int error = SSL_get_error(ssl, n);
                        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) open = false;
                    } else if (::send(backend, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                        open = false;
                    }
                }
                if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
                    if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) open = false;
                }
            }
        }
    }
    ERR_clear_error();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    if (backend >= 0) ::close(backend);
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
}

}  // namespace zv::testing
