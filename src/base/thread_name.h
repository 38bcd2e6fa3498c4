#pragma once
// Names of the process's threads as tools show them (top -H, ps -L, debuggers,
// profilers), one implementation per operating system (thread_name_posix.cpp,
// thread_name_windows.cpp).
#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::threads {

// Linux keeps 15 bytes of a thread's name and refuses a longer one whole.
constexpr std::size_t nameLimit = 15;

// `name` cut to at most nameLimit bytes without splitting a UTF-8 character.
std::string_view shortName(std::string_view name);

// Names the calling thread, cut by shortName first so that it is never refused.
// A name is only a label: a system that takes none is ignored.
void nameThisThread(std::string_view name);

// The calling thread's name; empty when the system does not tell.
std::string thisThreadName();

}  // namespace vantrel::threads
