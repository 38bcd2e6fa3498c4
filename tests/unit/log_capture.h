#pragma once
// Points the process-wide log at a fresh file for one test and reads back the
// texts of its records (without the date and time).
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace vantrel::testing {

class LogCapture {
public:
    LogCapture() {
        static std::atomic<int> serial{0};
        file_ = std::filesystem::temp_directory_path() /
                ("vantrel-log-capture-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".txt");
        if (!log::open(file_)) throw std::runtime_error("cannot open " + file_.string());
    }
    ~LogCapture() {
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }

    // Each record's text; a record is "YYYY/MM/DD HH:MM:SS text".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(file_);
        for (std::string l; std::getline(in, l);) out.push_back(l.size() >= 20 ? l.substr(20) : l);
        return out;
    }

private:
    std::filesystem::path file_;
};

}  // namespace vantrel::testing
