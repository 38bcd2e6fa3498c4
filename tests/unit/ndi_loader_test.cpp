/*
 * Checks where the loader looks for the NDI runtime, which candidate it settles on and what it
 * reports when none will do. Most cases run in this process through loaderFor, with simulated
 * runtimes placed in temporary folders and the system search switched off. The executable's folder
 * and the search by bare name need real process state, so those tests start a probe program with a
 * controlled environment and read its output. A runtime's version text is set to tell which copy
 * was loaded, and its record tells what was called on it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ndi/loader.h"
#include "ndi_fixture.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// The escape is a curly apostrophe; texts are compared byte for byte, so a plain one would not
// match.
const std::string notInstalled = "NDI isn\u2019t installed on this computer.";

TEST(NdiLoader, CandidatesInOrderWithCleanedPaths) {
    // These follow the configured folders whatever the environment says. Order matters: a version
    // 5 file in /usr/local/lib comes before the bare version 6 name, and the bare names, left to
    // the system loader, come last.
    const std::vector<std::string> fixed{"/usr/local/lib/libndi.so.6", "/usr/lib/x86_64-linux-gnu/libndi.so.6",
                                         "/usr/lib/libndi.so.6",       "/usr/lib64/libndi.so.6",
                                         "/usr/local/lib/libndi.so.5", "libndi.so.6",
                                         "libndi.so.5"};
    const auto listed = [](const ndi::libraryLoader& system) {
        std::vector<std::string> got;
        for (const auto& p : ndi::candidates(system)) got.push_back(p.string());
        return got;
    };
    // The expected paths are cleaned as text, since these folders need not exist:
    // /opt/ndi6//sub/.. becomes /opt/ndi6, and the slash ending /opt/ndi5/ is not doubled. The
    // version 6 variable is joined with libndi.so.6, the version 5 one with libndi.so.5.
    auto expected = std::vector<std::string>{"/opt/ndi6/libndi.so.6", "/opt/ndi5/libndi.so.5",
                                             "/apps/vantrel/bin/libndi.so.6"};
    expected.insert(expected.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(listed(loaderFor("/opt/ndi6//sub/..", "/opt/ndi5/", std::filesystem::path("/apps/vantrel/bin"))),
              expected);
    // Unset or empty variables and an unknown executable folder add nothing.
    EXPECT_EQ(listed(loaderFor("", "")), fixed);
    // Relative folders are taken from the current folder.
    const auto here = std::filesystem::current_path();
    // A lone dot adds nothing to the current folder, and x/../rt/ becomes rt under it, whether or
    // not x exists.
    expected = {(here / "libndi.so.6").string(), (here / "rt/libndi.so.5").string()};
    expected.insert(expected.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(listed(loaderFor(".", "x/../rt/")), expected);
}

// What a folder offered as a candidate holds.
enum class holds { nothing, valid, validNoVersion, noPtz, old, junk, failingInit };

// The name has to be the one the loader joins to that folder; under another name the content would
// not be found.
struct folderSpec {
    holds content;
    std::string fileName;  // libndi.so.6, or .5 for the second variable
};

// Builds a folder with the content asked for; the caller keeps the result alive, as its end
// removes the folder. The version text is used only for valid and noPtz. For nothing, a runtime is
// still copied but named unused, so the folder exists while the candidate file does not.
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
            // Twenty bytes, less than an ELF header, which is why dlopen answers with "file too
            // short".
            std::ofstream(s->folder.path / f.fileName) << "not a shared library";
            return s;
        }
    }
    return nullptr;
}

// A missing, broken or too old file lets the search go on, and its failure is forgotten once a
// later candidate loads. A runtime that loads but fails to initialize ends the search, even with a
// good one behind it.
TEST(NdiLoader, EdgeCases) {
    struct row {
        const char* name;
        // No value and holds::nothing differ: the first gives the loader no folder, the second a
        // real folder without the library in it.
        std::optional<holds> v6, v5, exe;  // none: the variable unset / no executable folder
        // Expected: the version of the runtime used ("v6", "v5", "exe", "" for none), or
        // the failure text with {v6} / {v5} standing for that candidate's path.
        std::string version;
        std::string failure;
        bool ptz = true;
    };
    // Rows without a last value expect the PTZ functions to be there, by the default of ptz.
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
        // Declared outside the ifs so that folders and records last until the checks at the end of
        // the round.
        std::unique_ptr<simRuntime> v6, v5, exe;
        // The version text is the place's own name, so lib->version below shows which copy was
        // chosen.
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
            // An empty version, from the runtime that gives none, falls through to v6, where that
            // row put it; its log line then ends in empty brackets.
            const auto& used = r.version == "v5" ? v5 : r.version == "exe" ? exe : v6;
            const std::string path = pathOf(used, r.version == "v5" ? "libndi.so.5" : "libndi.so.6");
            // The whole log is compared, so a skipped candidate must leave no line of its own.
            EXPECT_EQ(*logged, std::vector<std::string>{"NDI from " + path + " (" + r.version + ")"});
        } else {
            ASSERT_FALSE(lib);
            std::string expected = r.failure;
            // Folder names change from run to run, so the table holds a four-character mark that
            // is replaced here by the real path.
            if (auto at = expected.find("{v6}"); at != std::string::npos)
                expected.replace(at, 4, pathOf(v6, "libndi.so.6"));
            if (auto at = expected.find("{v5}"); at != std::string::npos)
                expected.replace(at, 4, pathOf(v5, "libndi.so.5"));
            EXPECT_EQ(lib.error().text, expected);
            EXPECT_TRUE(logged->empty());
        }
        if (r.v6 == holds::failingInit) {
            // A runtime that was not called may have no record file, which recorded returns as an
            // empty list.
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

struct probeRun {
    std::string out;  // what it printed
    std::string log;  // its log records' texts (standard error, as no log file is open)
};

// Runs a copy of the loader in a process of its own, with neither variable nor
// LD_LIBRARY_PATH set unless given, from the folder given.
probeRun runProbe(const std::filesystem::path& probe, const std::string& env = "",
                  const std::filesystem::path& folder = "/") {
    // The assignments in env come after the -u options, so a variable named there is set again for
    // the probe alone. Both output streams share one pipe and are told apart line by line below.
    const std::string command = "cd '" + folder.string() + "' && env -u NDI_RUNTIME_DIR_V6 -u NDI_RUNTIME_DIR_V5 " +
                                "-u LD_LIBRARY_PATH " + env + " '" + probe.string() + "' 2>&1";
    probeRun run;
    // If the shell cannot be started, both texts stay empty and the comparisons in the tests fail.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        // A record is "YYYY/MM/DD HH:MM:SS text".
        while (std::fgets(buf, sizeof buf, p)) {
            const std::string line = buf;
            // The date, the time and the two spaces make 10 + 1 + 8 + 1 = 20 characters, which
            // substr drops. The length test comes first so that the indexes exist. The line break
            // stays, so expected logs end in one.
            if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') run.log += line.substr(20);
            else run.out += line;
        }
        ::pclose(p);
    }
    return run;
}

// Whether this machine has a runtime of its own where the application looks.
bool runtimeInstalled() {
    // The same absolute paths as the fixed candidates above; the bare names are looked up in the
    // ldconfig cache below.
    for (const char* p : {"/usr/local/lib/libndi.so.6", "/usr/lib/x86_64-linux-gnu/libndi.so.6", "/usr/lib/libndi.so.6",
                          "/usr/lib64/libndi.so.6", "/usr/local/lib/libndi.so.5"}) {
        if (std::filesystem::exists(p)) return true;
    }
    // The status is 0 when grep finds a match. The space after the digit keeps longer names such
    // as libndi.so.6.1 from counting.
    return std::system("/sbin/ldconfig -p 2>/dev/null | grep -q 'libndi\\.so\\.[56] '") == 0;
}

// The executable-folder candidate as the application finds it: a copy of a
// program that loads the runtime, placed beside a runtime copy.
TEST(NdiLoader, RuntimeBesideTheExecutableIsFound) {
    // The variant without PTZ exports makes the probe print "no ptz", which a full runtime found
    // elsewhere would not.
    simRuntime beside("version=beside\n", "noptz");
    const auto probe = beside.folder.path / "probe";
    // The program is copied because the loader looks in the folder of the running executable. That
    // folder comes before the fixed paths, so an installed runtime does not get in the way.
    std::filesystem::copy_file(VANTREL_NDI_PROBE, probe);
    const auto run = runProbe(probe);
    EXPECT_EQ(run.out, "ok\nbeside\nno ptz\n");
    EXPECT_EQ(run.log, "NDI from " + (beside.folder.path / "libndi.so.6").string() + " (beside)\n");
}

// The last candidates, the bare names, go through the system loader's own
// search; a relative folder in a variable is the current folder's.
TEST(NdiLoader, SystemSearchAndRelativeFoldersInARealProcess) {
    // The second copy exists only as libndi.so.5, so on its folder the search for the version 6
    // name fails first and the version 5 name must still be tried.
    simRuntime v6("version=searched\n"), v5("version=five\n", "full", "libndi.so.5");
    tempFolder junk;
    std::ofstream(junk.path / "libndi.so.6") << "not a shared library";
    // The log must name the full path of the file that was loaded, also when it was found by bare
    // name or through a relative folder.
    const std::string fromV6 = "NDI from " + (v6.folder.path / "libndi.so.6").string() + " (searched)\n";
    struct row {
        const char* what;
        std::string env;
        std::filesystem::path folder;
        std::string out;
        std::string log;
    };
    // In the broken file row, the search for libndi.so.5 that follows finds nothing, and that must
    // not replace the more useful message about the broken version 6 file.
    const std::vector<row> rows = {
        {"on LD_LIBRARY_PATH", "LD_LIBRARY_PATH=" + v6.folder.path.string(), "/", "ok\nsearched\nptz\n", fromV6},
        {"relative LD_LIBRARY_PATH entry", "LD_LIBRARY_PATH=.", v6.folder.path, "ok\nsearched\nptz\n", fromV6},
        {"only version 5 found", "LD_LIBRARY_PATH=" + v5.folder.path.string(), "/", "ok\nfive\nptz\n",
         "NDI from " + (v5.folder.path / "libndi.so.5").string() + " (five)\n"},
        {"a broken file found", "LD_LIBRARY_PATH=" + junk.path.string(), "/",
         "failed\nNDI didn\u2019t load (" + (junk.path / "libndi.so.6").string() + ": file too short).\n", ""},
        {"variable is the current folder", "NDI_RUNTIME_DIR_V6=.", v6.folder.path, "ok\nsearched\nptz\n", fromV6},
        {"variable relative to the current folder", "NDI_RUNTIME_DIR_V6=" + v6.folder.path.filename().string(),
         v6.folder.path.parent_path(), "ok\nsearched\nptz\n", fromV6},
    };
    const bool installed = runtimeInstalled();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (installed && r.out.starts_with("failed")) continue;  // the machine's own runtime loads instead
        const auto run = runProbe(VANTREL_NDI_PROBE, r.env, r.folder);
        EXPECT_EQ(run.out, r.out);
        EXPECT_EQ(run.log, r.log);
    }
    if (!installed) {
        // With no variable set and nothing installed, the bare names run dry too, and a search
        // that finds no file is reported as not installed, not as a load failure.
        EXPECT_EQ(runProbe(VANTREL_NDI_PROBE).out, "failed\n" + notInstalled + "\n");
    }
}

}  // namespace
