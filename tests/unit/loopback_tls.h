/*
 * Serves HTTPS to a client under test from one background thread. The constructor makes the
 * certificates, loads them into a TLS context, binds a port and only then starts the thread, which
 * takes each connection through handshake, request head, handler and reply. Requests are recorded
 * under a mutex, so the test thread can ask for them while the server runs. The destructor wakes
 * the thread through a pipe and joins it before releasing what it uses.
 */
#pragma once
// An HTTPS server on 127.0.0.1 for tests, one connection at a time, with a
// certificate for 127.0.0.1 signed by a throw-away authority made with the
// openssl tool in a temporary folder (authorityFile() names it, for the client
// to trust). Each request gets the handler's status and Location.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"

namespace vantrel::testing {

class LoopbackTls {
public:
    explicit LoopbackTls(std::function<httpReply(const httpRequest&)> handler) : handler_(std::move(handler)) {
        folder_ = std::filesystem::temp_directory_path() / ("vantrel-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        // Clients match an address in the URL against the subject alternative names, so the leaf
        // has to list the IP there; the common name is not enough.
        std::ofstream(folder_ / "leaf.ext") << "subjectAltName=IP:127.0.0.1\n";
        const std::string in = "cd '" + folder_.native() + "' && ";
        // With -nodes the keys are stored unencrypted, so neither openssl nor the loading below
        // asks for a passphrase.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string commands =
            in + "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Vantrel test authority'" +
            " && openssl req" + key + " -keyout leaf.key -out leaf.csr -subj /CN=127.0.0.1" +
            " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2" +
            " -extfile leaf.ext";
        if (std::system((commands + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");

        context_ = SSL_CTX_new(TLS_server_method());
        if (!context_ || SSL_CTX_use_certificate_file(context_, (folder_ / "leaf.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, (folder_ / "leaf.key").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("TLS server: no certificate");

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one; getsockname reads it back for
        // url().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("TLS server: no socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~LoopbackTls() {
        // The byte is never read, so the pipe stays readable and a later poll sees the stop as
        // well.
        const char byte = 0;
        (void)!::write(stop_[1], &byte, 1);
        // The thread uses the listener, the pipe and the context, so they are released only after
        // it has ended.
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
        SSL_CTX_free(context_);
        std::filesystem::remove_all(folder_);
    }
    LoopbackTls(const LoopbackTls&) = delete;
    LoopbackTls& operator=(const LoopbackTls&) = delete;

    std::string url(const std::string& path = "/") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The file goes with the folder in the destructor, so a client must load it while the server
    // exists.
    std::filesystem::path authorityFile() const { return folder_ / "ca.pem"; }
    // Returns a copy, which stays valid while the thread adds more requests.
    std::vector<httpRequest> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Blocks until the descriptor or the stop pipe has something; a stop wins when both are ready.
    // A poll that fails, for example when a signal interrupts it, is tried again.
    bool readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        return !(fds[1].revents & POLLIN);
    }

    void run() {
        while (readable(listener_)) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            SSL* tls = SSL_new(context_);
            SSL_set_fd(tls, client);
            // A client that refuses the certificate fails the handshake, so its request is neither
            // recorded nor passed to the handler.
            if (SSL_accept(tls) == 1) serve(tls);
            // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not
            // close it.
            SSL_free(tls);
            ::close(client);
            // OpenSSL queues errors per thread; those left by one connection would otherwise still
            // be there for the next.
            ERR_clear_error();
        }
    }

    void serve(SSL* tls) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(tls, buffer, sizeof buffer);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        httpRequest request;
        // For "GET /x HTTP/1.1" the spaces are at 3 and 6, which gives the method GET and the path
        // /x.
        const auto space = head.find(' ');
        const auto space2 = space == std::string::npos ? space : head.find(' ', space + 1);
        if (space2 == std::string::npos) return;
        request.method = head.substr(0, space);
        request.path = head.substr(space + 1, space2 - space - 1);
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        // Runs on the server thread with the mutex released, so a handler may call requests() and
        // already finds this request there.
        const httpReply reply = handler_(request);
        std::string answer = "HTTP/1.1 " + std::to_string(reply.status) +
                             " Status\r\nContent-Length: 2\r\nConnection: close\r\n";
        if (!reply.location.empty()) answer += "Location: " + reply.location + "\r\n";
        answer += "\r\n";
        // A reply to HEAD carries the same Content-Length but no body.
        if (request.method != "HEAD") answer += "{}";
        SSL_write(tls, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(tls);
    }

    std::function<httpReply(const httpRequest&)> handler_;
    std::filesystem::path folder_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::mutex mu_;
    std::vector<httpRequest> requests_;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace vantrel::testing
