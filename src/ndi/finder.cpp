// The source finder task: polls the runtime for the sources on the network and
// sends the sorted list of their names whenever it changes.
#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "ndi/worker.h"

namespace vantrel::ndi {

namespace {

// The names of the runtime's current sources, sorted by their lower-case forms.
std::vector<std::string> currentNames(const ndiLib& lib, void* finder) {
    std::uint32_t count = 0;
    const NDIlib_source_t* sources = lib.findSources(finder, &count);
    std::vector<std::pair<std::string, std::string>> keyed;  // lower-case form, name
    if (sources && count > 0) {
        keyed.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const char* name = sources[i].p_ndi_name;
            if (!name) continue;
            keyed.emplace_back(text::lowerCase(name), name);
        }
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    names.reserve(keyed.size());
    for (auto& k : keyed) names.push_back(std::move(k.second));
    return names;
}

}  // namespace

void finderTask(std::shared_ptr<const ndiLib> lib, std::shared_ptr<ndiShared> shared,
                std::shared_ptr<ndiFlags> flags) {
    const NDIlib_find_create_t settings{.show_local_sources = true, .p_groups = nullptr, .p_extra_ips = nullptr};
    void* finder = lib->findCreate(&settings);
    if (!finder) {
        shared->post(Message{{"op", "status"}, {"ok", false}, {"error", findFailedText}}, flags->generation);
        return;
    }
    struct destroyer {
        const ndiLib& lib;
        void* finder;
        ~destroyer() { lib.findDestroy(finder); }
    } destroy{*lib, finder};

    std::optional<std::vector<std::string>> lastSent;
    while (flags->running()) {
        lib->findWait(finder, 1000);
        auto names = currentNames(*lib, finder);
        if ((!lastSent || names != *lastSent) && flags->running()) {
            shared->post(Message{{"op", "sources"}, {"names", names}}, flags->generation);
            lastSent = std::move(names);
        }
    }
}

}  // namespace vantrel::ndi
