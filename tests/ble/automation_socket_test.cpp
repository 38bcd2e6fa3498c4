// The automation socket: how it takes its path, and its line protocol with real
// clients in front of the scriptable simulation.
#include "platform/automation_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/file_descriptor.h"
#include "ble/scriptable_adapter.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

struct tempFolder {
    fs::path path;
    tempFolder() {
        // mkdtemp writes the chosen name over the X's, so it needs a writable string rather than a
        // literal.
        std::string t = (fs::temp_directory_path() / "vantrel-automation-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~tempFolder() { fs::remove_all(path); }
};

// A socket bound at the path by this process, as another program's would be.
fileDescriptor listenAt(const std::string& path, bool listening) {
    fileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed address, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // Without listen the socket file exists but a connect to it is refused, as after a program
    // that ended without removing it.
    if (listening) {
        EXPECT_EQ(::listen(fd.fd, 1), 0);
    }
    return fd;
}

// A blocking client that reads whole lines. Bytes received beyond the first line stay in the
// buffer for the next call, so two answers that arrive together come out one by one.
class client {
public:
    explicit client(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // Only recorded here; the tests assert it where they need the connection.
        connected = ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    void send(std::string_view text) {
        while (!text.empty()) {
            // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a server
            // that hung up into an error return; SIGPIPE would end the whole test program.
            const auto n = ::send(fd.fd, text.data(), text.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // The next line, or nothing when none comes in time (or the server hung up).
    std::optional<std::string> line(std::chrono::milliseconds limit = 5s) {
        // The deadline is fixed once, so a line that trickles in cannot stretch the limit with
        // each piece.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is searched before waiting: a line that came along with the previous one
            // would otherwise be waited for in vain.
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                auto out = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return out;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{fd.fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const auto n = ::recv(fd.fd, buf, sizeof buf, 0);
            // 0 means the server hung up. Half a line already received stays in the buffer and is
            // not handed out.
            if (n <= 0) return std::nullopt;
            buffer.append(buf, static_cast<std::size_t>(n));
        }
    }
    // One round trip: the server has taken this client in, so it hears events from now on.
    void served() {
        send(R"({"id":0,"method":"ping","params":{}})"
             "\n");
        auto answer = message();
        // The automation has no such command, so the error proves the round trip and leaves the
        // simulation as it was.
        EXPECT_EQ(answer["error"], "unknown command");
    }
    json message(std::chrono::milliseconds limit = 5s) {
        // No line in time gives a null json, which then differs from the expected answer. A line
        // that is not JSON makes parse throw, which fails the test.
        auto l = line(limit);
        return l ? json::parse(*l) : json();
    }

    fileDescriptor fd;
    bool connected = false;

private:
    std::string buffer;
};

// Tries open against what may already be at the path, each time in a new folder: it may replace
// nothing or a dead socket, and has to refuse the rest without touching it.
TEST(AutomationSocketPath, IsMadeFreshAndRemovedAtTheEnd) {
    enum class before { nothing, leftoverSocket, liveSocket, file, link };
    const struct {
        const char* what;
        before there;
        bool opens;
    } cases[] = {
        {"nothing there", before::nothing, true},
        {"a socket nobody listens on", before::leftoverSocket, true},
        {"a socket another program listens on", before::liveSocket, false},
        {"a file", before::file, false},
        {"a link to a file", before::link, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tempFolder folder;
        const auto path = (folder.path / "bt.sock").string();
        // Lives to the end of the pass, so the other program's socket is still listening while
        // open looks at the path.
        fileDescriptor other;
        if (c.there == before::leftoverSocket || c.there == before::liveSocket)
            other = listenAt(path, c.there == before::liveSocket);
        if (c.there == before::file) std::ofstream(path) << "keep";
        if (c.there == before::link) {
            std::ofstream(folder.path / "target") << "keep";
            fs::create_symlink(folder.path / "target", path);
        }
        auto socket = AutomationSocket::open(path, [](std::string_view) { return std::string("{}"); });
        ASSERT_EQ(socket.has_value(), c.opens) << (socket ? "" : socket.error().text);
        if (!c.opens) {
            // symlink_status looks at the link itself; exists on the plain path would follow it to
            // the target.
            EXPECT_TRUE(fs::exists(fs::symlink_status(path)));  // left as it was
            if (c.there == before::file || c.there == before::link) {
                // Reading follows the link, so in that case this checks that the target kept its
                // text.
                std::ifstream in(path);
                std::string kept;
                in >> kept;
                EXPECT_EQ(kept, "keep");
            }
            continue;
        }
        struct stat st {};
        // lstat does not follow links, so a link to a socket would not pass for the socket.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The one entry is the socket itself.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);  // no staging left
        client one(path);
        EXPECT_TRUE(one.connected);
        (*socket)->close();
        // close alone has to remove the path; the object still exists here.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
}

TEST(AutomationSocketPath, AFileThatTookThePlaceOfTheSocketStays) {
    tempFolder folder;
    const auto path = (folder.path / "bt.sock").string();
    auto socket = AutomationSocket::open(path, [](std::string_view) { return std::string("{}"); });
    ASSERT_TRUE(socket);
    // The path changes hands while the socket is open, so the socket's end must tell its own file
    // from one that merely has its name.
    fs::remove(path);
    std::ofstream(path) << "someone else's";
    socket->reset();
    EXPECT_TRUE(fs::is_regular_file(path));
}

// Joins the socket and the simulation both ways: a client's line goes to automation.command, whose
// return value is the answer, and the simulation's events go to broadcast.
class AutomationSocketProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = AutomationSocket::open(path, [this](std::string_view l) { return automation.command(l); });
        ASSERT_TRUE(opened) << opened.error().text;
        socket = std::move(*opened);
        automation.setEventSink([this](const std::string& e) { socket->broadcast(e); });
    }
    void TearDown() override {
        // The sink uses the socket pointer, so it is taken away before the socket goes.
        automation.setEventSink({});
        socket.reset();
    }

    // path is built from folder and the socket's callback uses automation, so the order of these
    // members matters: the socket is destroyed first and the folder last.
    tempFolder folder;
    std::string path = (folder.path / "bt.sock").string();
    ble::BluetoothAutomation automation;
    std::unique_ptr<AutomationSocket> socket;
};

TEST_F(AutomationSocketProtocol, AnswersGoToTheAskerAndEventsToEveryone) {
    client a(path), b(path);
    ASSERT_TRUE(a.connected && b.connected);
    // b sends nothing before the event, so without this round trip the event could go out before
    // the server has taken b in. For a its own commands do the same.
    b.served();
    // Two commands in one write, the second ending in CR LF.
    a.send(R"({"id":1,"method":"bluetooth.simulateAdapter","params":{"context":"c","state":"powered-on"}})"
           "\n"
           R"({"id":2,"method":"bluetooth.simulateAdapter","params":{"state":"sideways"}})"
           "\r\n");
    EXPECT_EQ(a.message(), json::parse(R"({"type":"success","id":1,"result":{}})"));
    const auto second = a.message();
    // A refused command still carries its id, so the asker can match the error to it.
    EXPECT_EQ(second["id"], 2);
    EXPECT_EQ(second["error"], "invalid argument");
    // Here the full wait passes when things go well, hence the short limit.
    EXPECT_FALSE(b.line(300ms));  // answers are not broadcast

    const auto prompt = automation.openPrompt([](std::optional<std::string>) {});
    for (auto* c : {&a, &b}) {
        const auto event = c->message();
        EXPECT_EQ(event["type"], "event");
        EXPECT_EQ(event["method"], "bluetooth.requestDevicePromptUpdated");
        EXPECT_EQ(event["params"]["prompt"], prompt);
    }
    // The answer comes from b although a set up the adapter: the simulation is shared by the
    // clients.
    b.send(R"({"id":3,"method":"bluetooth.handleRequestDevicePrompt","params":{"prompt":")" + prompt +
           R"(","accept":false}})"
           "\n");
    EXPECT_EQ(b.message()["type"], "success");
}

TEST_F(AutomationSocketProtocol, BadLinesGetAnErrorAndTheConnectionGoesOn) {
    client a(path);
    ASSERT_TRUE(a.connected);
    const struct {
        const char* what;
        std::string line;
        const char* error;
    } cases[] = {
        {"not JSON", "hello", "invalid argument"},
        {"unknown method", R"({"id":7,"method":"session.new","params":{}})", "unknown command"},
        {"a wrong type", R"({"id":8,"method":"bluetooth.simulateAdapter","params":{"state":1}})", "invalid argument"},
        {"too long", "{\"id\":9,\"x\":\"" + std::string(AutomationSocket::maxLine + 10, 'a') + "\"}",
         "invalid argument"},
        {"binary", std::string("\x00\x01\xfe", 3), "invalid argument"},
    };
    // Each bad line has to give exactly one error. If the tail of the overlong line were taken for
    // a new line, a further error would arrive in place of the answer with id 100.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        a.send(c.line + "\n");
        const auto answer = a.message();
        EXPECT_EQ(answer["type"], "error");
        EXPECT_EQ(answer["error"], c.error);
        a.send(R"({"id":100,"method":"bluetooth.disableSimulation","params":{}})"
               "\n");
        EXPECT_EQ(a.message()["id"], 100);  // the next line is read as a line of its own
    }
    // Nothing a bad line carried was done: still no adapter.
    a.send(R"({"id":101,"method":"bluetooth.simulateGattDisconnection","params":{"address":"01:02:03:04:05:06"}})"
           "\n");
    EXPECT_EQ(a.message()["error"], "invalid argument");
}

TEST_F(AutomationSocketProtocol, AClientLeavingDoesNotDisturbTheOthers) {
    auto leaving = std::make_unique<client>(path);
    client staying(path);
    ASSERT_TRUE(leaving->connected && staying.connected);
    staying.served();
    leaving->send(R"({"id":1,"method":"bluetooth.disableSimulation",)");  // half a line, then gone
    leaving.reset();
    // Follows the hang-up at once, so the broadcast may meet a connection that has just closed.
    automation.openPrompt([](std::optional<std::string>) {});
    EXPECT_EQ(staying.message()["method"], "bluetooth.requestDevicePromptUpdated");
    staying.send(R"({"id":2,"method":"bluetooth.disableSimulation","params":{}})"
                 "\n");
    EXPECT_EQ(staying.message()["id"], 2);
}

}  // namespace
}  // namespace vantrel::platform
