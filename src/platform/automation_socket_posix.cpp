/*
 * Serves line-based requests on a Unix socket from one thread that polls a wake pipe, the listener
 * and the clients. Bytes read go into a client's in buffer, take cuts them into lines and calls
 * the handler, and replies and broadcasts gather in out until run sends them. Other threads only
 * append to out or set stopped, under mu, and then write to the pipe to interrupt the poll. open
 * prepares the socket file completely before starting the thread; stop joins the thread before it
 * removes the file and the clients.
 */
#include "platform/automation_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "base/file_descriptor.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace vantrel::platform {
namespace {

// Reads errno, so it has to be called before any other call can change it.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool addressFor(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // One byte is kept for the terminating zero that memset left: with Linux's 108-byte sun_path,
    // a path may have at most 107 bytes.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

// True when a process accepts connections at the socket path.
bool someoneListens(const std::string& path) {
    sockaddr_un addr{};
    if (!addressFor(path, addr)) return false;
    fileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    return ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The number in the text is maxLine written out (1 << 20), so the two change together. The id is
// null because the line is never parsed.
constexpr std::string_view tooLong =
    R"({"type":"error","id":null,"error":"invalid argument","message":"the line is longer than 1048576 bytes"})";

}  // namespace

struct AutomationSocket::impl {
    struct client {
        fileDescriptor fd;
        std::string in;
        std::string out;        // under the impl's mu
        bool skipping = false;  // dropping the rest of a line that was too long
    };

    std::string path;
    // Identity of the socket file as open put it in place; stop compares it before unlinking.
    dev_t device = 0;
    ino_t inode = 0;
    handler answer;
    fileDescriptor listener;
    fileDescriptor wakeRead, wakeWrite;
    std::mutex mu;
    std::list<client> clients;  // the list itself is changed by the socket's thread only, under mu
    bool stopped = false;       // under mu
    std::thread thread;

    void wake() {
        const char byte = 'x';
        // The result can be ignored: the pipe is non-blocking, and if it is full, the bytes
        // already in it wake the poll anyway.
        [[maybe_unused]] auto n = ::write(wakeWrite.fd, &byte, 1);
    }

    void queue(client& c, std::string_view line) {
        c.out.append(line);
        c.out.push_back('\n');
    }

    // Answers the complete lines read so far.
    void take(client& c) {
        for (;;) {
            const auto nl = c.in.find('\n');
            if (nl == std::string::npos) break;
            std::string line = c.in.substr(0, nl);
            c.in.erase(0, nl + 1);
            // This newline ends the overlong line, so its tail is dropped and the next line is
            // handled normally.
            if (c.skipping) {
                c.skipping = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Blank lines get no answer.
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            // Called without mu held, so the handler may itself call broadcast, which locks mu.
            const auto reply = answer(line);
            std::lock_guard lock(mu);
            queue(c, reply);
        }
        // What is left has no newline, so it is the start of a single line. With full reads of
        // 65536 bytes, a 3 MiB line is cleared at 1114112 bytes with the error answer and again
        // after as many more without one; the last 917504 bytes go at the newline.
        if (c.in.size() > maxLine) {
            if (!c.skipping) {
                std::lock_guard lock(mu);
                queue(c, tooLong);
            }
            c.in.clear();
            c.skipping = true;
        }
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<client*> order;
        for (;;) {
            fds.clear();
            order.clear();
            fds.push_back({wakeRead.fd, POLLIN, 0});
            fds.push_back({listener.fd, POLLIN, 0});
            {
                std::lock_guard lock(mu);
                // Checked in every round before polling; stop sets the flag before it wakes the
                // thread, so the wake-up cannot be lost.
                if (stopped) return;
                for (auto& c : clients) {
                    // POLLOUT is asked for only while output waits; an idle socket is nearly
                    // always writable and would keep the loop spinning.
                    fds.push_back({c.fd.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
                    order.push_back(&c);
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                log::line(systemError("automation socket: poll failed"));
                return;
            }
            if (fds[0].revents) {
                char buf[64];
                // Emptied before the client list is read again: a wake-up arriving after this
                // leaves a byte that ends the next poll at once. The loop ends because the read
                // end is non-blocking.
                while (::read(wakeRead.fd, buf, sizeof buf) > 0) {}
            }
            // One connection per round is enough, as poll reports those still waiting again. A
            // client added here is not in order, so its first turn is the next round.
            if (fds[1].revents & POLLIN) acceptOne();
            std::vector<client*> gone;
            for (std::size_t i = 0; i < order.size(); ++i) {
                client& c = *order[i];
                // The first two entries are the pipe and the listener, so client i is at i + 2.
                const auto ev = fds[i + 2].revents;
                bool drop = (ev & (POLLERR | POLLNVAL)) != 0;
                // A hang-up is read as well, so that bytes sent before the client closed are still
                // handled; the end shows as a recv of 0.
                if (!drop && (ev & (POLLIN | POLLHUP))) {
                    char buf[65536];
                    const auto n = ::recv(c.fd.fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        c.in.append(buf, static_cast<std::size_t>(n));
                        take(c);
                    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        drop = true;
                    }
                }
                if (!drop) {
                    std::lock_guard lock(mu);
                    if (!c.out.empty()) {
                        // Tried without looking at POLLOUT, so a reply made just above leaves in
                        // the same round. MSG_NOSIGNAL turns a closed peer into an error instead
                        // of a SIGPIPE that would end the process.
                        const auto n = ::send(c.fd.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                        if (n > 0)
                            c.out.erase(0, static_cast<std::size_t>(n));
                        else if (n < 0 && errno != EAGAIN && errno != EINTR)
                            drop = true;
                    }
                    // Measured after the send, so only what the kernel did not take counts.
                    if (c.out.size() > maxQueued) {
                        log::line("automation socket: a client that does not read was disconnected");
                        drop = true;
                    }
                }
                if (drop) gone.push_back(&c);
            }
            if (!gone.empty()) {
                std::lock_guard lock(mu);
                // Removed after the loop because order holds pointers into the list; a std::list
                // keeps the other clients' addresses valid.
                for (auto* g : gone) clients.remove_if([g](const client& c) { return &c == g; });
            }
        }
    }

    void acceptOne() {
        fileDescriptor fd(::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // The connection may be gone again since poll reported it; the non-blocking listener then
        // fails here instead of waiting.
        if (!fd) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        // The kernel supplies the peer's user id, and a failed lookup is refused like a foreign
        // user.
        if (::getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
            log::line("automation socket: a client of another user was refused");
            return;
        }
        std::lock_guard lock(mu);
        if (clients.size() >= static_cast<std::size_t>(maxClients)) {
            log::line("automation socket: too many clients; one was refused");
            return;
        }
        clients.emplace_back();
        clients.back().fd = std::move(fd);
    }

    void stop() {
        {
            std::lock_guard lock(mu);
            if (stopped) return;
            stopped = true;
        }
        wake();
        // Joins the socket's thread, so it must be called from another one. From here on clients
        // needs no lock: broadcast returns early once stopped is set.
        if (thread.joinable()) thread.join();
        // Removed only while the path still names this socket.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) ::unlink(path.c_str());
        clients.clear();
        listener.reset();
    }
};

AutomationSocket::AutomationSocket(std::unique_ptr<impl> dd) : d(std::move(dd)) {}
AutomationSocket::~AutomationSocket() { close(); }
void AutomationSocket::close() { d->stop(); }

void AutomationSocket::broadcast(const std::string& line) {
    {
        std::lock_guard lock(d->mu);
        if (d->stopped) return;
        // Only queues; the socket's thread does the sending, so a slow client does not hold up the
        // caller.
        for (auto& c : d->clients) d->queue(c, line);
    }
    d->wake();
}

result<std::unique_ptr<AutomationSocket>> AutomationSocket::open(const std::string& path, handler answer) {
    sockaddr_un addr{};
    if (!addressFor(path, addr)) return err("automation socket: the path is empty or too long: " + path);

    // What is there already: a socket nobody listens on is a leftover of an
    // earlier run and goes; anything else stays and is refused.
    struct stat st {};
    // lstat does not follow links, so a link is judged as itself and refused even if it points to
    // a socket. Nothing at the path (ENOENT) is the ordinary case.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return err("automation socket: something else exists at " + path);
        if (someoneListens(path)) return err("automation socket: another program listens at " + path);
        if (::unlink(path.c_str()) != 0)
            return err(systemError("automation socket: cannot remove the old socket " + path));
    } else if (errno != ENOENT) {
        return err(systemError("automation socket: cannot look at " + path));
    }

    // Bound in a private folder beside the path, so it is never reachable with
    // wider rights, then moved into place without replacing anything.
    const auto parent = std::filesystem::path(path).parent_path();
    std::string folder = (parent.empty() ? std::filesystem::path(".") : parent).string() + "/.vantrel-socket-XXXXXX";
    if (!::mkdtemp(folder.data())) return err(systemError("automation socket: cannot make a folder beside " + path));
    const std::string staging = folder + "/s";
    // The file goes first, since rmdir removes only an empty folder.
    auto cleanup = [&] {
        ::unlink(staging.c_str());
        ::rmdir(folder.c_str());
    };
    sockaddr_un stagingAddr{};
    auto d = std::make_unique<impl>();
    d->path = path;
    d->answer = std::move(answer);
    d->listener = fileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // The staging path must fit sun_path too: it adds 25 bytes to the parent folder, so a parent
    // longer than 82 bytes fails here.
    if (!addressFor(staging, stagingAddr) || !d->listener ||
        ::bind(d->listener.fd, reinterpret_cast<const sockaddr*>(&stagingAddr), sizeof stagingAddr) != 0 ||
        ::chmod(staging.c_str(), 0600) != 0 || ::listen(d->listener.fd, 8) != 0) {
        // The text is made before cleanup, whose calls may overwrite errno.
        auto e = systemError("automation socket: cannot listen at " + path);
        cleanup();
        return err(e);
    }
    // Fails if something has appeared at the path since the check above. The socket is already
    // listening, so clients can connect as soon as the name exists.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        auto e = systemError("automation socket: cannot put the socket at " + path);
        cleanup();
        return err(e);
    }
    ::rmdir(folder.c_str());
    if (::lstat(path.c_str(), &st) != 0) return err(systemError("automation socket: the socket vanished at " + path));
    d->device = st.st_dev;
    d->inode = st.st_ino;
    int pipeFds[2];
    // Both ends are non-blocking: run drains until a read fails, and wake must not hold up its
    // caller.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        auto e = systemError("automation socket: cannot make a pipe");
        ::unlink(path.c_str());
        return err(e);
    }
    d->wakeRead.fd = pipeFds[0];
    d->wakeWrite.fd = pipeFds[1];
    // Moving the unique_ptr below leaves the impl where it is, so the thread's pointer holds until
    // stop has joined it.
    auto* raw = d.get();
    d->thread = std::thread([raw] {
        threads::nameThisThread("automation");
        raw->run();
    });
    return std::unique_ptr<AutomationSocket>(new AutomationSocket(std::move(d)));
}

}  // namespace vantrel::platform
