/*
 * Names the calling thread and reads its name back through two kernel32 functions found at run
 * time, converting between UTF-8 and UTF-16. Each lookup runs once, on the first call, and a
 * function-local static keeps its result. Where the function is missing, naming does nothing and
 * reading gives an empty name.
 */
#include <windows.h>

#include "base/thread_name.h"

namespace vantrel::threads {
namespace {

// Windows 10 1607 and later; looked up so that an older system only goes without.
template <class F>
F kernel32(const char* name) {
    HMODULE module = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC found = module ? ::GetProcAddress(module, name) : nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(found));
}

}  // namespace

void nameThisThread(std::string_view name) {
    using setFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const setFn set = kernel32<setFn>("SetThreadDescription");
    if (!set) return;
    const std::string_view shortened = shortName(name);
    // At most 15 bytes of UTF-8 give at most 15 UTF-16 units, so the last element is left for the
    // terminator.
    wchar_t wide[nameLimit + 1] = {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, shortened.data(), static_cast<int>(shortened.size()), wide,
                                        static_cast<int>(nameLimit));
    if (n == 0 && !shortened.empty()) return;  // not UTF-8: the old name stays
    wide[n] = 0;
    (void)set(::GetCurrentThread(), wide);
}

std::string thisThreadName() {
    using getFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const getFn get = kernel32<getFn>("GetThreadDescription");
    PWSTR wide = nullptr;
    if (!get || FAILED(get(::GetCurrentThread(), &wide)) || !wide) return {};
    std::string name;
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // n counts the terminator, since the length was given as -1: 1 means an empty name, and the
    // extra byte is cut off below.
    if (n > 1) {
        name.resize(static_cast<std::size_t>(n));
        ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), n, nullptr, nullptr);
        name.resize(static_cast<std::size_t>(n - 1));
    }
    ::LocalFree(wide);
    return name;
}

}  // namespace vantrel::threads
