// The one place that loads the NDI runtime's shared library.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "base/log.h"
#include "ndi/loader.h"

namespace vantrel::ndi {

libraryLoader systemLibraries() {
    libraryLoader system;
    system.env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v ? v : "";
    };
    system.exeFolder = []() -> std::optional<std::filesystem::path> {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec || exe.empty()) return std::nullopt;
        return exe.parent_path();
    };
    system.exists = [](const std::filesystem::path& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0;
    };
    system.open = [](const std::filesystem::path& path) -> result<void*> {
        ::dlerror();
        // Never closed: the runtime stays loaded for the life of the process.
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* text = ::dlerror();
            return err(text ? text : "unknown error");
        }
        return library;
    };
    system.symbol = [](void* library, const char* name) { return ::dlsym(library, name); };
    system.log = [](const std::string& text) { log::line(text); };
    return system;
}

result<ndiLib> loadNDI() { return loadNDI(systemLibraries()); }

}  // namespace vantrel::ndi
