#pragma once
// What the command line asks for before start-up: the version, the usage text, or
// an ordinary start. Unknown arguments are ignored; "--after-update" and the
// process id after it are left for the after-update clean-up.
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// The text to print (on standard output, then end with status 0) for "--version"
// or "--help"/"-h"; none for an ordinary start. `arguments`: the command line after
// the program name. The first of those options counts; the value after
// "--after-update" is never read as one.
std::optional<std::string> commandLineAnswer(const std::vector<std::string>& arguments);

}  // namespace vantrel
