#pragma once
// A Unix socket that carries automation commands to the application and its
// events back: one JSON message per line, each answer to the client that asked,
// each event to every connected client.
//
// The socket file is made fresh with mode 0600: a leftover socket nobody listens
// on is replaced, anything else at the path (a live socket, a file, a link) is
// refused. Only clients of the same user are served. A line longer than
// maxLine gets an error answer and is dropped up to its end; the connection
// goes on with the next line. A client that does not read what it is sent
// (more than maxQueued bytes waiting) is disconnected.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace vantrel::platform {

class AutomationSocket {
public:
    static constexpr std::size_t maxLine = 1 << 20;
    static constexpr std::size_t maxQueued = 16 << 20;
    static constexpr int maxClients = 16;

    // Answers one line; runs on the socket's thread.
    using handler = std::function<std::string(std::string_view line)>;

    static result<std::unique_ptr<AutomationSocket>> open(const std::string& path, handler answer);
    // Stops serving and removes the socket file (when it is still this one's).
    ~AutomationSocket();
    AutomationSocket(const AutomationSocket&) = delete;
    AutomationSocket& operator=(const AutomationSocket&) = delete;

    // Sends the line to every connected client; from any thread.
    void broadcast(const std::string& line);
    // Stops serving and removes the socket file now; later calls do nothing.
    void close();

    struct impl;

private:
    explicit AutomationSocket(std::unique_ptr<impl> d);
    std::unique_ptr<impl> d;
};

}  // namespace vantrel::platform
