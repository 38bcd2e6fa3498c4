// The updater's download-verify path (stream to a file and SHA-256 in one pass
// through one 65,536-byte buffer) for a 256 MiB body on loopback, next to
// `curl -s URL | sha256sum > /dev/null` against the same server in the same run.
// Compare their bytes_per_second; bench/update_download.sh runs both and prints
// the ratio.
//
//   build/bench/benchmarks --benchmark_filter='UpdateDownloadVerify|CurlPipeSha256sum'
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "update/progress.h"
#include "update/transfer.h"

using namespace vantrel;

namespace {

// User plus system time in seconds, for whichever scope `who` names. The benchmarks use only the
// difference between two readings, so what was spent before the first one drops out.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 268,435,456 bytes, an exact multiple of the 1 MiB chunk, so serve() meets its Content-Length
// with 256 whole chunks. Shifting right by 20 gives the 256 MiB used in the per-MiB counters.
constexpr std::int64_t bodySize = 256ll << 20;

// Serves the same 256 MiB body to every GET, one connection at a time.
class bodyServer {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
    // url(). Listening starts before the constructor returns, so a client that connects before the
    // thread reaches accept4 waits in the backlog.
    bodyServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        chunk_.resize(1 << 20);
        // Varied bytes from a multiply and shift, keeping the low 8 bits: i = 1 gives 2654435761
        // >> 13 = 324027, stored as 0xBB.
        for (std::size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::thread([this] { serve(); }).detach();  // lives as long as the benchmark process
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/vantrel"; }

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            char request[4096];
            std::string head;
            // The request may arrive in pieces, so reading goes on to the blank line that ends its
            // headers. Its content is not looked at.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, request, sizeof request);
                if (n <= 0) break;
                head.append(request, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) +
                                       "\r\nConnection: close\r\n\r\n";
            // MSG_NOSIGNAL turns a client that hung up into a failed send; without it SIGPIPE
            // would end the whole benchmark process.
            bool ok = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
            for (std::int64_t sent = 0; ok && sent < bodySize; sent += static_cast<std::int64_t>(chunk_.size()))
                for (std::size_t done = 0; ok && done < chunk_.size();) {
                    // A send may take only part of the chunk, so `done` advances by what was
                    // accepted. A failure clears `ok`, which ends both loops and moves on to the
                    // next client.
                    const ssize_t w = ::send(client, chunk_.data() + done, chunk_.size() - done, MSG_NOSIGNAL);
                    ok = w > 0;
                    if (ok) done += static_cast<std::size_t>(w);
                }
            ::close(client);
        }
    }
    int listener_ = -1;
    int port_ = 0;
    // Filled before the thread starts and only read afterwards, so it needs no lock.
    std::vector<char> chunk_;
};

// Built on first use and shared by both benchmarks, so they download from the same port and the
// same bytes.
bodyServer& server() {
    static bodyServer s;
    return s;
}

void BM_UpdateDownloadVerify(benchmark::State& state) {
    const std::string url = server().url();
    const auto file = std::filesystem::temp_directory_path() / "vantrel-bench.new";
    // Read after server() has returned, which keeps filling the chunk out of the count.
    const double cpuBefore = cpuSeconds(RUSAGE_THREAD);
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        // Made anew for each download, so every iteration does the same progress work inside the
        // timed loop.
        update::progressSteps steps(bodySize);
        int reports = 0;
        auto got = update::downloadTo(url, fd, std::chrono::seconds(600), 0,
                                      [&](std::int64_t received, std::int64_t) { reports += steps.after(received).has_value(); });
        ::close(fd);
        // A short body counts as a failure too, not just an error from downloadTo.
        if (!got || got->received != bodySize) state.SkipWithError("the download failed");
        benchmark::DoNotOptimize(reports);
    }
    // Processor time of the downloading thread per MiB (the server's is not counted).
    state.counters["cpu_ms_per_MiB"] =
        (cpuSeconds(RUSAGE_THREAD) - cpuBefore) * 1e3 / static_cast<double>(state.iterations() * (bodySize >> 20));
    std::filesystem::remove(file);
    state.SetBytesProcessed(state.iterations() * bodySize);
}
// Wall-clock time sets the rate, since the thread's processor time would leave out waiting on the
// socket. Five iterations move 1280 MiB.
BENCHMARK(BM_UpdateDownloadVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlPipeSha256sum(benchmark::State& state) {
    const std::string command = "curl -s " + server().url() + " | sha256sum > /dev/null";
    // RUSAGE_CHILDREN covers children that have ended and been waited for; std::system waits for
    // the shell, so each finished pipeline is in the second reading.
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl | sha256sum failed");
    // Processor time of curl and sha256sum together per MiB.
    state.counters["cpu_ms_per_MiB"] = (cpuSeconds(RUSAGE_CHILDREN) - cpuBefore) * 1e3 /
                                       static_cast<double>(state.iterations() * (bodySize >> 20));
    state.SetBytesProcessed(state.iterations() * bodySize);
}
BENCHMARK(BM_CurlPipeSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
