#pragma once
// Finding, loading and initialising the NDI runtime's shared library.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "ndi/ndi_types.h"

namespace vantrel::ndi {

// The loaded runtime: its version and the entry points used after loading. Made
// once, then read without locking by the worker, the finder and the receiver.
struct ndiLib {
    std::string version;
    NDIlib_find_create_v2_fn findCreate = nullptr;
    NDIlib_find_wait_for_sources_fn findWait = nullptr;
    NDIlib_find_get_current_sources_fn findSources = nullptr;
    NDIlib_find_destroy_fn findDestroy = nullptr;
    NDIlib_recv_create_v3_fn recvCreate = nullptr;
    NDIlib_recv_capture_v2_fn capture = nullptr;
    NDIlib_recv_free_video_v2_fn freeVideo = nullptr;
    NDIlib_recv_free_metadata_fn freeMetadata = nullptr;
    NDIlib_recv_destroy_fn recvDestroy = nullptr;
    NDIlib_recv_ptz_is_supported_fn ptzSupported = nullptr;  // may be null
    NDIlib_recv_ptz_zoom_fn ptzZoom = nullptr;               // may be null
};

// What the loader needs of the system; systemLibraries() gives the real one.
struct libraryLoader {
    std::function<std::string(const char* name)> env;                    // "" when unset
    std::function<std::optional<std::filesystem::path>()> exeFolder;     // the running executable's folder
    std::function<bool(const std::filesystem::path&)> exists;             // the file-status query succeeds
    std::function<result<void*>(const std::filesystem::path&)> open;     // load by full path; never unloaded
    // Load by file name through the system loader's own search (LD_LIBRARY_PATH,
    // the ldconfig cache, the system's folders); none when it finds no such file.
    std::function<std::optional<result<void*>>(const std::string& name)> search;
    // The full path of the file a loaded library came from; none when unknown.
    std::function<std::optional<std::filesystem::path>(void* library)> location;
    std::function<void*(void* library, const char* name)> symbol;        // null when absent
    std::function<void(const std::string&)> log;
};

// dlopen(RTLD_NOW | RTLD_LOCAL), dlsym, stat, /proc/self/exe, the process log.
libraryLoader systemLibraries();

// The places looked at, in order: absolute paths, then bare file names for the
// system loader's own search.
std::vector<std::filesystem::path> candidates(const libraryLoader& system);

// The runtime, or the sentence for the user saying why there is none.
result<ndiLib> loadNDI(const libraryLoader& system);
result<ndiLib> loadNDI();

// The loader's failure texts.
inline constexpr const char* notInstalledText = "NDI isn\u2019t installed on this computer.";
inline constexpr const char* wrongProcessorText = "NDI doesn\u2019t run on this computer\u2019s processor.";

}  // namespace vantrel::ndi
