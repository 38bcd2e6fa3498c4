/*
 * Finds the NDI runtime and fills an ndiLib with its entry points. loadNDI tries the candidates in
 * order and takes the first that opens and has every required symbol; one that is absent, won't
 * open or lacks a symbol is passed over, while a failed initialize ends the search. The error
 * returned describes the last candidate that was found but could not be used. System access goes
 * through the libraryLoader passed in, so a caller can substitute its own.
 */
#include "ndi/loader.h"

namespace vantrel::ndi {

namespace {

constexpr const char* fileV6 = "libndi.so.6";
constexpr const char* fileV5 = "libndi.so.5";

#ifndef VANTREL_MULTIARCH_LIBDIR
// Used only when the build does not define the folder itself.
#define VANTREL_MULTIARCH_LIBDIR "/usr/lib/x86_64-linux-gnu"
#endif

// Leaves out null when the symbol is absent; the caller decides whether that matters.
template <class F>
bool resolve(const libraryLoader& system, void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(system.symbol(library, name));
    return out != nullptr;
}

}  // namespace

std::vector<std::filesystem::path> candidates(const libraryLoader& system) {
    std::vector<std::filesystem::path> list;
    const auto add = [&](const std::filesystem::path& folder, const char* file) {
        // A relative folder is taken from the current folder now: as a bare or
        // relative name, dlopen would look elsewhere or not at all.
        std::error_code ec;
        // With the current folder /opt/app, a variable set to "ndi" becomes
        // /opt/app/ndi/libndi.so.6.
        const auto absolute = std::filesystem::absolute(folder / file, ec);
        if (!ec) list.push_back(absolute.lexically_normal());
    };
    // A variable set to an empty string counts as unset.
    if (auto v6 = system.env("NDI_RUNTIME_DIR_V6"); !v6.empty()) add(v6, fileV6);
    if (auto v5 = system.env("NDI_RUNTIME_DIR_V5"); !v5.empty()) add(v5, fileV5);
    if (auto exe = system.exeFolder ? system.exeFolder() : std::nullopt) add(*exe, fileV6);
    add("/usr/local/lib", fileV6);
    add(VANTREL_MULTIARCH_LIBDIR, fileV6);
    add("/usr/lib", fileV6);
    add("/usr/lib64", fileV6);
    add("/usr/local/lib", fileV5);
    // Last, wherever the system loader finds them: where packages and installers
    // put the runtime and register it with ldconfig, or LD_LIBRARY_PATH.
    list.emplace_back(fileV6);
    list.emplace_back(fileV5);
    return list;
}

result<ndiLib> loadNDI(const libraryLoader& system) {
    // Stays as it is only if no candidate was found at all.
    std::string failureText = notInstalledText;
    for (const auto& candidate : candidates(system)) {
        result<void*> library = nullptr;
        // The bare file names at the end of the list have no parent path and so go to the system's
        // search instead.
        if (candidate.has_parent_path()) {
            // Skipped without touching failureText, so an absent file cannot hide an earlier, more
            // useful reason.
            if (!system.exists(candidate)) continue;
            library = system.open(candidate);
        } else {
            auto found = system.search ? system.search(candidate.string()) : std::nullopt;
            if (!found) continue;
            library = std::move(*found);
        }
        if (!library) {
            failureText = "NDI didn\u2019t load (" + library.error().text + ").";
            continue;
        }
        // The file actually loaded, which for a searched name is known only now.
        auto located = system.location ? system.location(*library) : std::nullopt;
        // Used only in the texts below; the candidate's own name stands in when the location is
        // unknown.
        const std::filesystem::path path = located && located->is_absolute() ? *located : candidate;
        ndiLib lib;
        NDIlib_initialize_fn initialize = nullptr;
        NDIlib_version_fn version = nullptr;
        // The two PTZ lookups don't count towards complete: a runtime without them still loads,
        // and users of the pointers must check for null.
        resolve(system, *library, "NDIlib_recv_ptz_is_supported", lib.ptzSupported);
        resolve(system, *library, "NDIlib_recv_ptz_zoom", lib.ptzZoom);
        // Every one is looked up, so a missing one cannot hide another.
        bool complete = true;
        complete &= resolve(system, *library, "NDIlib_find_create_v2", lib.findCreate);
        complete &= resolve(system, *library, "NDIlib_find_wait_for_sources", lib.findWait);
        complete &= resolve(system, *library, "NDIlib_find_get_current_sources", lib.findSources);
        complete &= resolve(system, *library, "NDIlib_find_destroy", lib.findDestroy);
        complete &= resolve(system, *library, "NDIlib_recv_create_v3", lib.recvCreate);
        complete &= resolve(system, *library, "NDIlib_recv_capture_v2", lib.capture);
        complete &= resolve(system, *library, "NDIlib_recv_free_video_v2", lib.freeVideo);
        complete &= resolve(system, *library, "NDIlib_recv_free_metadata", lib.freeMetadata);
        complete &= resolve(system, *library, "NDIlib_recv_destroy", lib.recvDestroy);
        complete &= resolve(system, *library, "NDIlib_initialize", initialize);
        complete &= resolve(system, *library, "NDIlib_version", version);
        if (!complete) {
            failureText = "The NDI runtime at " + path.string() + " is too old (NDI 5 or newer is needed).";
            continue;
        }
        // Called only once every required symbol is there. A refusal concerns the processor, so
        // other candidates are not tried.
        if (!initialize()) return err(wrongProcessorText);
        // A null or empty version leaves lib.version empty rather than failing the load.
        if (const char* v = version(); v && *v) lib.version = v;
        if (system.log) system.log("NDI from " + path.string() + " (" + lib.version + ")");
        return lib;
    }
    return err(failureText);
}

}  // namespace vantrel::ndi
