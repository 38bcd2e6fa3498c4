#pragma once
// NDI tests run against copies of the simulated runtime (tests/ndi_runtime), each
// in a temporary folder of its own with its own configuration and record.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "ndi/loader.h"

namespace vantrel::testing {

using namespace std::chrono_literals;

// A temporary folder, removed with what it holds.
struct tempFolder {
    std::filesystem::path path;
    tempFolder() {
        static std::atomic<int> serial{0};
        path = std::filesystem::temp_directory_path() /
               ("vantrel-ndi-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~tempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline std::filesystem::path simLibrary(const std::string& variant) {
    const std::filesystem::path dir = VANTREL_NDI_SIM_DIR;
    return (variant == "full" ? dir : dir / variant) / "libndi.so.6";
}

// One copy of a simulated runtime variant: file name as given, configuration
// "ndi-sim.conf" beside it, and a record of what it was asked.
struct simRuntime {
    tempFolder folder;
    std::filesystem::path library;

    explicit simRuntime(const std::string& config = "", const std::string& variant = "full",
                        const std::string& fileName = "libndi.so.6") {
        library = folder.path / fileName;
        std::filesystem::copy_file(simLibrary(variant), library);
        configure(config);
    }

    std::filesystem::path recordFile() const { return folder.path / "record.txt"; }

    // Replaces the configuration at once (the runtime reads it again on change).
    void configure(const std::string& config) {
        const auto next = folder.path / "ndi-sim.conf.new";
        {
            std::ofstream out(next);
            out << "record=" << recordFile().string() << "\n" << config;
        }
        std::filesystem::rename(next, folder.path / "ndi-sim.conf");
    }

    std::vector<std::string> recorded(const std::string& prefix = "") const {
        std::vector<std::string> out;
        std::ifstream in(recordFile());
        for (std::string l; std::getline(in, l);)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }

    // Waits until the record holds at least n lines starting with prefix.
    bool waitRecorded(const std::string& prefix, std::size_t n = 1,
                      std::chrono::milliseconds timeout = 5000ms) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (recorded(prefix).size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

// The real loader (dlopen) with only the environment replaced.
inline ndi::libraryLoader loaderFor(std::string v6, std::string v5 = "",
                                    std::optional<std::filesystem::path> exe = std::nullopt,
                                    std::shared_ptr<std::vector<std::string>> logged = nullptr) {
    auto system = ndi::systemLibraries();
    system.env = [v6, v5](const char* name) -> std::string {
        if (std::string_view(name) == "NDI_RUNTIME_DIR_V6") return v6;
        if (std::string_view(name) == "NDI_RUNTIME_DIR_V5") return v5;
        return "";
    };
    system.exeFolder = [exe] { return exe; };
    // The system loader's search finds nothing: what is installed on this machine
    // stays out of these tests (a real process covers the search).
    system.search = [](const std::string&) -> std::optional<result<void*>> { return std::nullopt; };
    system.log = [logged](const std::string& text) {
        if (logged) logged->push_back(text);
    };
    return system;
}

// What the NDI subsystem sent to the page, in order.
struct pageMessages {
    struct state {
        std::mutex mu;
        std::condition_variable changed;
        std::vector<Message> all;
    };
    std::shared_ptr<state> s = std::make_shared<state>();

    std::function<void(Message)> send() {
        return [s = s](Message m) {
            std::lock_guard lock(s->mu);
            s->all.push_back(std::move(m));
            s->changed.notify_all();
        };
    }

    std::vector<Message> ofOp(const std::string& op) const {
        std::lock_guard lock(s->mu);
        std::vector<Message> out;
        for (const auto& m : s->all)
            if (m.value("op", "") == op) out.push_back(m);
        return out;
    }

    std::size_t count() const {
        std::lock_guard lock(s->mu);
        return s->all.size();
    }

    // Waits until n messages of this op have arrived; true when they did.
    bool waitFor(const std::string& op, std::size_t n = 1, std::chrono::milliseconds timeout = 5000ms) const {
        std::unique_lock lock(s->mu);
        return s->changed.wait_for(lock, timeout, [&] {
            std::size_t c = 0;
            for (const auto& m : s->all) c += m.value("op", "") == op;
            return c >= n;
        });
    }
};

}  // namespace vantrel::testing
