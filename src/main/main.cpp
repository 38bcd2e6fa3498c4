#include <cstdio>
#include <string>
#include <vector>

#include "main/app.h"
#include "main/command_line.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Answered before anything else, so they work without a display.
    if (const auto answer = vantrel::commandLineAnswer(arguments)) {
        std::fputs(answer->c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return vantrel::runApp();
}
