#include <gtest/gtest.h>

#include <limits>

#include "log_capture.h"
#include "ndi/worker.h"
#include "ndi_fixture.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// A worker whose runtime is a simulated one in its own folder (or none).
struct workerFixture {
    simRuntime sim;
    pageMessages page;
    std::unique_ptr<ndi::NDI> worker;

    explicit workerFixture(const std::string& config, bool installed = true) : sim(config) {
        const std::string dir = installed ? sim.folder.path.string() : (sim.folder.path / "empty").string();
        worker = ndi::newNDI(page.send(), {.load = [dir] { return ndi::loadNDI(loaderFor(dir)); }, .encode = {}});
    }
    void op(Message m) {
        m["t"] = "ndi";
        worker->handle(std::move(m));
    }
};

std::vector<std::string> namesOf(const Message& m) { return m.at("names").get<std::vector<std::string>>(); }

TEST(NdiWorker, FindFormsGiveOneStatusPerFinderStart) {
    workerFixture f("[cam]\n");
    f.op({{"op", "find"}, {"on", false}});  // nothing runs: nothing happens
    f.op({{"op", "find"}});                 // absent: starts (status 1)
    f.op({{"op", "find"}, {"on", true}});   // runs already: nothing
    f.op({{"op", "find"}, {"on", "yes"}});  // runs already: nothing
    f.op({{"op", "find"}, {"on", false}});  // stops
    f.op({{"op", "find"}, {"on", false}});  // nothing
    f.op({{"op", "find"}, {"on", nullptr}});  // null starts (status 2)
    f.op({{"op", "reset"}});
    f.op({{"op", "find"}, {"on", 0}});  // a number starts (status 3)
    f.op({{"op", "finder"}});           // not an operation
    f.op({{"on", false}});              // no op
    f.op({{"op", 7}});
    ASSERT_TRUE(f.page.waitFor("status", 3));
    ASSERT_TRUE(f.page.waitFor("sources", 1));
    std::this_thread::sleep_for(300ms);
    const auto statuses = f.page.ofOp("status");
    ASSERT_EQ(statuses.size(), 3u);
    for (const auto& s : statuses) {
        EXPECT_EQ(s, (Message{{"t", "ndi"}, {"op", "status"}, {"ok", true}, {"version", "6.0.0 (simulated)"}}));
    }
    EXPECT_EQ(f.sim.recorded("find_create"), std::vector<std::string>(3, "find_create local=1 groups=null extra=null"));
}

TEST(NdiWorker, SourceListSortedAndSentOnlyWhenChanged) {
    workerFixture f("");  // no sources at first
    f.op({{"op", "find"}});
    ASSERT_TRUE(f.page.waitFor("sources", 1));
    EXPECT_EQ(namesOf(f.page.ofOp("sources")[0]), std::vector<std::string>{});

    // Sorted by lower-case forms byte by byte: "É" must sort as "é" (after "z"), not
    // before "é" as its own bytes would. A source without a name is skipped.
    f.sim.configure("null_name=1\n[gamma]\n[\u00c9mile]\n[beta]\n[\u00e9clair]\n[Zo\u00eb]\n[Alpha]\n[zebra]\n"
                    "[\u03a9mega]\n[]\n");
    ASSERT_TRUE(f.page.waitFor("sources", 2));
    EXPECT_EQ(namesOf(f.page.ofOp("sources")[1]),
              (std::vector<std::string>{"", "Alpha", "beta", "gamma", "zebra", "Zo\u00eb", "\u00e9clair",
                                        "\u00c9mile", "\u03a9mega"}));

    // The same list in another order is not sent again.
    f.sim.configure("null_name=1\n[\u03a9mega]\n[Alpha]\n[gamma]\n[\u00c9mile]\n[beta]\n[\u00e9clair]\n[Zo\u00eb]\n"
                    "[zebra]\n[]\n");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(f.page.ofOp("sources").size(), 2u);

    f.sim.configure("[beta]\n");
    ASSERT_TRUE(f.page.waitFor("sources", 3));
    EXPECT_EQ(namesOf(f.page.ofOp("sources")[2]), std::vector<std::string>{"beta"});
    // A null list pointer is an empty list.
    f.sim.configure("sources_null=1\n[beta]\n");
    ASSERT_TRUE(f.page.waitFor("sources", 4));
    EXPECT_EQ(namesOf(f.page.ofOp("sources")[3]), std::vector<std::string>{});
}

TEST(NdiWorker, LoadFailureReportedOnEveryFindAndOpen) {
    LogCapture log;
    workerFixture f("[cam]\n", /*installed=*/false);
    f.op({{"op", "find"}});
    f.op({{"op", "find"}});
    f.op({{"op", "open"}, {"id", 1}, {"name", "cam"}});
    f.op({{"op", "open"}, {"id", 2}, {"name", ""}});  // an empty name still loads
    f.op({{"op", "next"}, {"id", 1}});
    ASSERT_TRUE(f.page.waitFor("status", 4));
    std::this_thread::sleep_for(200ms);
    const Message failed{{"t", "ndi"}, {"op", "status"}, {"ok", false}, {"error", "NDI isn\u2019t installed on this computer."}};
    EXPECT_EQ(f.page.ofOp("status"), std::vector<Message>(4, failed));
    EXPECT_EQ(f.page.count(), 4u);
    EXPECT_EQ(log.lines(), std::vector<std::string>(4, "NDI: NDI isn\u2019t installed on this computer."));
}

TEST(NdiWorker, FinderThatCannotBeCreated) {
    workerFixture f("finder=fail\n[cam]\n");
    f.op({{"op", "find"}});
    f.op({{"op", "find"}});  // the failed finder stays registered: nothing
    ASSERT_TRUE(f.page.waitFor("status", 2));
    std::this_thread::sleep_for(300ms);
    auto statuses = f.page.ofOp("status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0]["ok"], true);
    EXPECT_EQ(statuses[1], (Message{{"t", "ndi"}, {"op", "status"}, {"ok", false},
                                    {"error", "NDI couldn\u2019t look for sources."}}));
    f.op({{"op", "find"}, {"on", false}});
    f.op({{"op", "find"}});
    ASSERT_TRUE(f.page.waitFor("status", 4));
    EXPECT_TRUE(f.page.ofOp("sources").empty());
}

TEST(NdiWorker, ResetStopsFinderAndReceiver) {
    workerFixture f("[cam]\nfps=30\n");
    f.op({{"op", "find"}});
    f.op({{"op", "open"}, {"id", 5}, {"name", "cam"}});
    f.op({{"op", "next"}, {"id", 5}});
    ASSERT_TRUE(f.page.waitFor("sources", 1));
    ASSERT_TRUE(f.sim.waitRecorded("recv_create"));
    f.worker->reset();
    f.op({{"op", "next"}, {"id", 5}});  // the receiver is gone: ignored
    // The reset is queued; once the receiver has ended the worker has run it, and
    // the finder waits on. A live finder would send this list.
    ASSERT_TRUE(f.sim.waitRecorded("recv_destroy"));
    f.sim.configure("[cam]\n[another]\n");
    ASSERT_TRUE(f.sim.waitRecorded("find_destroy"));
    const auto settled = f.page.count();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(f.page.count(), settled);
    for (const auto& s : f.page.ofOp("sources")) EXPECT_EQ(namesOf(s), std::vector<std::string>{"cam"});
}

TEST(NdiWorker, PageFieldsReadWithoutOverflow) {
    struct row {
        Message field;
        int box;
        float zoom;
    };
    const double huge = 1e300;
    const std::vector<row> rows = {
        {640.9, 640, 1.0f},
        {-3.7, -3, 0.0f},
        {0.25, 0, 0.25f},
        {huge, std::numeric_limits<int>::max(), 1.0f},
        {-huge, std::numeric_limits<int>::min(), 0.0f},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<int>::max(), 1.0f},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<int>::min(), 0.0f},
        {"640", 0, 0.0f},
        {true, 0, 0.0f},
        {nullptr, 0, 0.0f},
        {Message::array({1}), 0, 0.0f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.field.dump());
        const Message m{{"w", r.field}, {"value", r.field}};
        EXPECT_EQ(ndi::boxSide(m, "w"), r.box);
        EXPECT_EQ(ndi::zoomValue(m), r.zoom);
    }
    EXPECT_EQ(ndi::zoomValue(Message::object()), 0.0f);
    // Read from text as the page bridge does: a number too large for a double.
    auto decoded = json::decode(R"({"w":1e400,"value":-1e400})");
    if (decoded) {
        EXPECT_EQ(ndi::boxSide(*decoded, "w"), std::numeric_limits<int>::max());
        EXPECT_EQ(ndi::zoomValue(*decoded), 0.0f);
    }
}

}  // namespace
