// The one place that loads the NDI runtime's shared library.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    system.search = [](const std::string& name) -> std::optional<result<void*>> {
        ::dlerror();
        void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library) return result<void*>(library);
        const char* text = ::dlerror();
        const std::string said = text ? text : "unknown error";
        // The loader's text for a name it found nowhere ends in the system's text
        // for ENOENT, in the same language.
        char buffer[256];
        const std::string absent = ::strerror_r(ENOENT, buffer, sizeof buffer);
        if (said.ends_with(": " + absent)) return std::nullopt;
        return result<void*>(err(said));
    };
    system.location = [](void* library) -> std::optional<std::filesystem::path> {
        link_map* map = nullptr;
        if (::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name)
            return std::nullopt;
        // A relative LD_LIBRARY_PATH entry gives a relative name, from the current folder.
        std::error_code ec;
        auto path = std::filesystem::absolute(map->l_name, ec);
        if (ec) return std::nullopt;
        return path.lexically_normal();
    };
    system.symbol = [](void* library, const char* name) { return ::dlsym(library, name); };
    system.log = [](const std::string& text) { log::line(text); };
    return system;
}

result<ndiLib> loadNDI() { return loadNDI(systemLibraries()); }

}  // namespace vantrel::ndi
