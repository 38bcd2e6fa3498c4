#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ndi/loader.h"
#include "ndi_fixture.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

const std::string notInstalled = "NDI isn\u2019t installed on this computer.";

TEST(NdiLoader, CandidatesInOrderWithCleanedPaths) {
    auto system = loaderFor("/opt/ndi6//sub/..", "/opt/ndi5/", std::filesystem::path("/apps/vantrel/bin"));
    std::vector<std::string> got;
    for (const auto& p : ndi::candidates(system)) got.push_back(p.string());
    EXPECT_EQ(got, (std::vector<std::string>{"/opt/ndi6/libndi.so.6", "/opt/ndi5/libndi.so.5",
                                             "/apps/vantrel/bin/libndi.so.6", "/usr/local/lib/libndi.so.6",
                                             "/usr/lib/x86_64-linux-gnu/libndi.so.6", "/usr/local/lib/libndi.so.5"}));
    // Unset or empty variables and an unknown executable folder add nothing.
    got.clear();
    for (const auto& p : ndi::candidates(loaderFor("", ""))) got.push_back(p.string());
    EXPECT_EQ(got, (std::vector<std::string>{"/usr/local/lib/libndi.so.6", "/usr/lib/x86_64-linux-gnu/libndi.so.6",
                                             "/usr/local/lib/libndi.so.5"}));
}

// What a folder offered as a candidate holds.
enum class holds { nothing, valid, validNoVersion, noPtz, old, junk, failingInit };

struct folderSpec {
    holds content;
    std::string fileName;  // libndi.so.6, or .5 for the second variable
};

std::unique_ptr<simRuntime> place(const folderSpec& f, const std::string& version) {
    switch (f.content) {
        case holds::nothing: return std::make_unique<simRuntime>("", "full", "unused");
        case holds::valid: return std::make_unique<simRuntime>("version=" + version + "\n", "full", f.fileName);
        case holds::validNoVersion: return std::make_unique<simRuntime>("version_null=1\n", "full", f.fileName);
        case holds::noPtz: return std::make_unique<simRuntime>("version=" + version + "\n", "noptz", f.fileName);
        case holds::old: return std::make_unique<simRuntime>("", "old", f.fileName);
        case holds::failingInit: return std::make_unique<simRuntime>("initialize=fail\n", "full", f.fileName);
        case holds::junk: {
            auto s = std::make_unique<simRuntime>("", "full", "unused");
            std::ofstream(s->folder.path / f.fileName) << "not a shared library";
            return s;
        }
    }
    return nullptr;
}

TEST(NdiLoader, EdgeCases) {
    struct row {
        const char* name;
        std::optional<holds> v6, v5, exe;  // none: the variable unset / no executable folder
        // Expected: the version of the runtime used ("v6", "v5", "exe", "" for none), or
        // the failure text with {v6} / {v5} standing for that candidate's path.
        std::string version;
        std::string failure;
        bool ptz = true;
    };
    const std::vector<row> rows = {
        {"first variable wins", holds::valid, holds::valid, holds::valid, "v6", "", true},
        {"executable folder when no variable", std::nullopt, std::nullopt, holds::valid, "exe", ""},
        {"junk then a loadable one", holds::junk, holds::valid, std::nullopt, "v5", ""},
        {"junk last", holds::nothing, holds::junk, std::nullopt, "", "NDI didn\u2019t load ({v5}: file too short)."},
        {"no PTZ exports", holds::noPtz, std::nullopt, std::nullopt, "v6", "", false},
        {"too old", holds::old, std::nullopt, std::nullopt, "",
         "The NDI runtime at {v6} is too old (NDI 5 or newer is needed)."},
        {"too old then a loadable one", holds::old, holds::valid, std::nullopt, "v5", ""},
        {"too old after junk", holds::junk, holds::old, std::nullopt, "",
         "The NDI runtime at {v5} is too old (NDI 5 or newer is needed)."},
        {"failing initialize stops the search", holds::failingInit, holds::valid, std::nullopt, "",
         "NDI doesn\u2019t run on this computer\u2019s processor."},
        {"no version text", holds::validNoVersion, std::nullopt, std::nullopt, "", ""},
        {"nothing anywhere", holds::nothing, holds::nothing, std::nullopt, "", notInstalled},
        {"variables unset", std::nullopt, std::nullopt, std::nullopt, "", notInstalled},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<simRuntime> v6, v5, exe;
        if (r.v6) v6 = place({*r.v6, "libndi.so.6"}, "v6");
        if (r.v5) v5 = place({*r.v5, "libndi.so.5"}, "v5");
        if (r.exe) exe = place({*r.exe, "libndi.so.6"}, "exe");
        auto logged = std::make_shared<std::vector<std::string>>();
        auto system = loaderFor(v6 ? v6->folder.path.string() : "", v5 ? v5->folder.path.string() : "",
                                exe ? std::optional(exe->folder.path) : std::nullopt, logged);
        auto lib = ndi::loadNDI(system);
        const auto pathOf = [](const std::unique_ptr<simRuntime>& s, const char* file) {
            return (s->folder.path / file).string();
        };
        if (r.failure.empty()) {
            ASSERT_TRUE(lib) << lib.error().text;
            EXPECT_EQ(lib->version, r.version);
            EXPECT_EQ(lib->ptzSupported != nullptr, r.ptz);
            EXPECT_EQ(lib->ptzZoom != nullptr, r.ptz);
            const auto& used = r.version == "v5" ? v5 : r.version == "exe" ? exe : v6;
            const std::string path = pathOf(used, r.version == "v5" ? "libndi.so.5" : "libndi.so.6");
            EXPECT_EQ(*logged, std::vector<std::string>{"NDI from " + path + " (" + r.version + ")"});
        } else {
            ASSERT_FALSE(lib);
            std::string expected = r.failure;
            if (auto at = expected.find("{v6}"); at != std::string::npos)
                expected.replace(at, 4, pathOf(v6, "libndi.so.6"));
            if (auto at = expected.find("{v5}"); at != std::string::npos)
                expected.replace(at, 4, pathOf(v5, "libndi.so.5"));
            EXPECT_EQ(lib.error().text, expected);
            EXPECT_TRUE(logged->empty());
        }
        if (r.v6 == holds::failingInit) {
            EXPECT_EQ(v6->recorded("initialize").size(), 1u);
            EXPECT_TRUE(v5->recorded("initialize").empty()) << "a later candidate was tried";
        }
        // The runtime is never shut down.
        for (const auto* s : {&v6, &v5, &exe}) {
            if (*s) {
                EXPECT_TRUE((*s)->recorded("destroy").empty());
            }
        }
    }
}

std::string runProbe(const std::filesystem::path& probe) {
    const std::string command = "env -u NDI_RUNTIME_DIR_V6 -u NDI_RUNTIME_DIR_V5 '" + probe.string() + "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// The executable-folder candidate as the application finds it: a copy of a
// program that loads the runtime, placed beside a runtime copy.
TEST(NdiLoader, RuntimeBesideTheExecutableIsFound) {
    simRuntime beside("version=beside\n", "noptz");
    const auto probe = beside.folder.path / "probe";
    std::filesystem::copy_file(VANTREL_NDI_PROBE, probe);
    EXPECT_EQ(runProbe(probe), "ok\nbeside\nno ptz\n");
    if (!std::filesystem::exists("/usr/local/lib/libndi.so.6") &&
        !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/libndi.so.6") &&
        !std::filesystem::exists("/usr/local/lib/libndi.so.5")) {
        EXPECT_EQ(runProbe(VANTREL_NDI_PROBE), "failed\n" + notInstalled + "\n");
    }
}

}  // namespace
