// Game downloads: a 1 GiB build over loopback up to "verifying done" (download and SHA-256
// while writing) beside `curl -o` of the same file to the same disk; seeding the digest from
// a 1 GiB partial file beside `openssl dgst -sha256`; and, while a download runs, the round
// trip of 1,000 quick commands through the dispatcher on the main thread (the page's bridge
// lands there; the web view itself is not in this measurement).
//
//   download_bench [MiB] [rounds]     (defaults: 1024 MiB, 3 rounds; medians are reported)
//
// Ends with "FIGURE" lines for bench/all.sh.
#include "host/app.h"
#include "download/download_queue.h"
#include "download/resumable_download.h"
#include "lib/dispatcher.h"
#include "net/http_client.h"
#include "state/app_state.h"
#include "support/core_support.h"
#include "support/fake_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zv::testing::FakeApp;
using zv::testing::TempDir;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A loopback file server: GET of any path answers the one file with sendfile(2).
class FileServer {
public:
    explicit FileServer(fs::path file) : file_(std::move(file)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FileServer() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/build.bin"; }

private:
    void run() {
        while (!stop_) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::thread([this, fd] { serve(fd); }).detach();
        }
    }
    void serve(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        ::fstat(file, &info);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        off_t offset = 0;
        while (offset < info.st_size) {
            const ssize_t n = ::sendfile(fd, file, &offset, static_cast<std::size_t>(info.st_size - offset));
            if (n <= 0) break;
        }
        ::close(file);
        ::close(fd);
    }

    fs::path file_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void figure(const char* name, double ours, double anchor, double ratio, const char* goal) {
    std::printf("FIGURE\t%s\t%.3f\t%.3f\t%.3f\t%s\n", name, ours, anchor, ratio, goal);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::uint64_t size = mib * 1024 * 1024;

    TempDir dir;
    const fs::path source = dir.path() / "build.bin";
    std::string digest_hex;
    {
        std::ofstream out(source, std::ios::binary);
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(1024 * 1024 / 8);
        zv::Sha256 digest;
        for (std::uint64_t written = 0; written < size; written += 1024 * 1024) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), 1024 * 1024);
            digest.update(block.data(), 1024 * 1024);
        }
        digest_hex = digest.hex();
    }
    FileServer server(source);

    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    zv::AppState& state = app.state();
    zv::HttpClientConfig config;
    config.user_agent = "Zorvane-Launcher/0.1.0 (linux; x86_64)";
    config.connect_timeout = std::chrono::seconds(15);
    config.read_timeout = std::chrono::seconds(45);
    config.transparent_gzip = false;
    config.receive_buffer_bytes = 512 * 1024;
    state.download_http = zv::HttpClient::create(config);
    const fs::path root = zv::resolve_install_root(state);
    fs::create_directories(root / ".downloads");
    const zv::json build{{"id", 1}, {"size", size}, {"sha256", digest_hex}, {"download_url", server.url()}};
    const fs::path part = zv::partial_download_path(root, "bench", build);
    const fs::path curl_out = root / ".downloads" / "curl.bin";

    std::printf("download_bench: %llu MiB over loopback, %d rounds\n", static_cast<unsigned long long>(mib), rounds);

    // Quick commands on the main thread while a download runs.
    std::vector<double> rtts_ms;
    std::atomic<bool> downloading{false};
    auto probe = [&] {
        while (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 1000 && downloading; ++i) {
            std::promise<void> answered;
            auto future = answered.get_future();
            const auto start = Clock::now();
            app.runtime().post_to_main([&] {
                std::shared_ptr<zv::testing::RecordingReply> reply;
                zv::dispatch_command(app, zv::testing::make_call("dl_pause", zv::json{{"slug", "nothing"}}, reply));
                answered.set_value();
            });
            future.wait();
            rtts_ms.push_back(seconds_since(start) * 1000);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };

    std::vector<double> ours, curl, seed, openssl;
    for (int round = 0; round < rounds; ++round) {
        std::error_code ignored;
        fs::remove(part, ignored);
        fs::remove(zv::partial_meta_path(part), ignored);
        std::thread prober;
        if (round == 0) prober = std::thread(probe);
        auto control = std::make_shared<zv::DownloadControl>();
        zv::QueuedDownload job{"bench", "Bench", "1", build, control, {}};
        downloading = true;
        auto start = Clock::now();
        auto result = zv::testing::run_task(app, zv::download_build(app, job, part));
        const double t_ours = seconds_since(start);
        downloading = false;
        if (prober.joinable()) prober.join();
        if (!result || *result != zv::DownloadOutcome::Completed) {
            std::fprintf(stderr, "download failed: %s\n", result ? "not completed" : result.error().message.c_str());
            return 1;
        }
        fs::remove(curl_out, ignored);
        const std::string command = "curl -s -o '" + curl_out.string() + "' '" + server.url() + "'";
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        const double t_curl = seconds_since(start);
        fs::remove(curl_out, ignored);

        start = Clock::now();
        auto [bytes, digest] = zv::hash_partial_file(part);
        const double t_seed = seconds_since(start);
        if (bytes != size || digest.hex() != digest_hex) {
            std::fprintf(stderr, "seed digest differs\n");
            return 1;
        }
        const std::string dgst = "openssl dgst -sha256 '" + part.string() + "' > /dev/null";
        start = Clock::now();
        if (std::system(dgst.c_str()) != 0) {
            std::fprintf(stderr, "openssl failed\n");
            return 1;
        }
        const double t_openssl = seconds_since(start);
        std::printf("round %d: download+verify %.3f s (%.0f MiB/s), curl -o %.3f s (%.0f MiB/s); "
                    "digest seed %.3f s, openssl dgst %.3f s\n",
                    round + 1, t_ours, mib / t_ours, t_curl, mib / t_curl, t_seed, t_openssl);
        ours.push_back(t_ours);
        curl.push_back(t_curl);
        seed.push_back(t_seed);
        openssl.push_back(t_openssl);
    }

    const double o = median(ours), c = median(curl), s = median(seed), d = median(openssl);
    std::sort(rtts_ms.begin(), rtts_ms.end());
    const double p50 = rtts_ms.empty() ? 0 : rtts_ms[rtts_ms.size() / 2];
    const double p99 = rtts_ms.empty() ? 0 : rtts_ms[std::min(rtts_ms.size() - 1, rtts_ms.size() * 99 / 100)];
    std::printf("quick commands during the download: %zu round trips, p50 %.3f ms, p99 %.3f ms\n", rtts_ms.size(), p50, p99);
    std::printf("\n");
    figure("download 1 GiB to verified (MiB/s vs curl -o)", mib / o, mib / c, c / o, ">=0.95");
    figure("digest seed 1 GiB (MiB/s vs openssl dgst)", mib / s, mib / d, d / s, ">=0.9");
    std::printf("FIGURE\tquick command p50 during download (ms)\t%.3f\t-\t-\t-\n", p50);
    std::printf("FIGURE\tquick command p99 during download (ms)\t%.3f\t-\t-\t<16\n", p99);
    return 0;
}
