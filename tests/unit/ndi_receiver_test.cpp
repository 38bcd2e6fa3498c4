#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "log_capture.h"
#include "ndi/worker.h"
#include "ndi_fixture.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Stands in for the JPEG encoder: notes each frame it is given and answers with
// the frame's number (the simulated runtime puts it in timecode) as its one strip.
struct encoderLog {
    struct call {
        std::int64_t frame;
        std::chrono::steady_clock::time_point at;
        std::thread::id thread;
    };
    std::mutex mu;
    std::condition_variable changed;
    std::vector<call> calls;
    int failFirst = 0;                      // refuse this many frames first
    int throwFirst = 0;                     // throw std::bad_alloc on this many frames first
    std::chrono::milliseconds busy{0};      // time each encoding takes
    bool holdFirst = false, released = false;  // block the first encoding until released

    ndi::frameToJPEG encoder() {
        return [this](const NDIlib_video_frame_v2_t& frame, int w, int h) -> std::optional<ndi::jpegImage> {
            std::unique_lock lock(mu);
            const bool first = calls.empty();
            calls.push_back({frame.timecode, std::chrono::steady_clock::now(), std::this_thread::get_id()});
            changed.notify_all();
            if (first && holdFirst) changed.wait(lock, [&] { return released; });
            lock.unlock();
            std::this_thread::sleep_for(busy);
            if (static_cast<int>(calls.size()) <= throwFirst) throw std::bad_alloc();
            if (static_cast<int>(calls.size()) <= failFirst) return std::nullopt;
            return ndi::jpegImage{{std::to_string(frame.timecode)}, w > 0 ? w : frame.xres, h > 0 ? h : frame.yres};
        };
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        changed.notify_all();
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return calls.size();
    }
};

struct receiverFixture {
    simRuntime sim;
    pageMessages page;
    std::shared_ptr<encoderLog> encoded = std::make_shared<encoderLog>();
    std::unique_ptr<ndi::NDI> worker;

    explicit receiverFixture(const std::string& config, const std::string& variant = "full")
        : sim(config, variant) {}
    // With the application's own encoder unless told otherwise.
    void start(bool stubEncoder = true) {
        const std::string dir = sim.folder.path.string();
        worker = ndi::newNDI(page.send(), {.load = [dir] { return ndi::loadNDI(loaderFor(dir)); },
                                           .encode = stubEncoder ? encoded->encoder() : ndi::frameToJPEG()});
    }
    void op(Message m) {
        m["t"] = "ndi";
        worker->handle(std::move(m));
    }
    // Every receiver gave back every frame, made all its captures on one thread
    // (none when it was stopped before its first) and was destroyed on that thread.
    void expectReceiversTidy() {
        worker.reset();
        for (const auto& line : sim.recorded("recv_destroy")) {
            const bool none = line.find(" captures=0 ") != std::string::npos;
            EXPECT_NE(line.find(none ? " threads=0 same_thread=1 video_out=0 bad_free=0"
                                     : " threads=1 same_thread=1 video_out=0 bad_free=0"),
                      std::string::npos)
                << line;
        }
    }
};

TEST(NdiReceiver, ThreeNextGiveOneFrameAfterRefusedOnes) {
    receiverFixture f("[Cam 1]\nfps=60\nwidth=640\nheight=360\n");
    f.encoded->failFirst = 2;  // the request stays open over frames that cannot be encoded
    f.start();
    f.op({{"op", "open"}, {"id", 7.9}, {"name", "Cam 1"}, {"w", 320.5}, {"h", -2}});
    f.op({{"op", "next"}, {"id", 7}});
    f.op({{"op", "next"}, {"id", 7}});
    f.op({{"op", "next"}, {"id", 7.2}});
    f.op({{"op", "next"}, {"id", 8}});  // another id: ignored
    ASSERT_TRUE(f.page.waitFor("frame", 1));
    std::this_thread::sleep_for(400ms);
    const auto frames = f.page.ofOp("frame");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(f.encoded->count(), 3u);
    EXPECT_EQ(frames[0]["id"], 7);
    EXPECT_TRUE(frames[0]["id"].is_number_integer());
    EXPECT_EQ(frames[0]["w"], 320);
    EXPECT_EQ(frames[0]["h"], 360);
    EXPECT_EQ(frames[0]["strips"].size(), 1u);
    EXPECT_EQ(f.sim.recorded("recv_create"), std::vector<std::string>{
        "recv_create name=Cam 1 url=null color=0 bandwidth=100 fields=0 recv_name=Vantrel"});
    f.expectReceiversTidy();
}

TEST(NdiReceiver, AtMostFortyFramesASecondOnOneThread) {
    // A 60 fps source, a page that asks again as soon as a frame arrives, and an
    // encoder that takes a while.
    receiverFixture f("[fast]\nfps=60\nwidth=320\nheight=180\n");
    f.encoded->busy = 30ms;
    f.start();
    f.op({{"op", "open"}, {"id", 1}, {"name", "fast"}});
    std::size_t asked = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        const auto frames = f.page.ofOp("frame").size();
        if (frames == asked) {
            f.op({{"op", "next"}, {"id", 1}});
            ++asked;
        }
        f.page.waitFor("frame", asked, 20ms);
    }
    f.worker.reset();
    std::lock_guard lock(f.encoded->mu);
    const auto& calls = f.encoded->calls;
    ASSERT_GE(calls.size(), 3u);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].at - calls[i - 1].at, 25ms);
        EXPECT_GT(calls[i].frame, calls[i - 1].frame);
        EXPECT_EQ(calls[i].thread, calls[0].thread);
    }
}

TEST(NdiReceiver, CatchUpSendsTheNewestFrame) {
    // The first frame cannot be encoded and takes 150 ms to find out; the frames
    // that came meanwhile wait in the runtime. The one tried next is the newest.
    receiverFixture f("[fast]\nfps=60\nwidth=320\nheight=180\n");
    f.encoded->failFirst = 1;
    f.encoded->busy = 150ms;
    f.start();
    f.op({{"op", "open"}, {"id", 1}, {"name", "fast"}});
    f.op({{"op", "next"}, {"id", 1}});
    ASSERT_TRUE(f.page.waitFor("frame", 1));
    std::lock_guard lock(f.encoded->mu);
    ASSERT_GE(f.encoded->calls.size(), 2u);
    EXPECT_GE(f.encoded->calls[1].frame - f.encoded->calls[0].frame, 5);
}

TEST(NdiReceiver, CatchUpTakesAtMost256WaitingFrames) {
    // When the page asks, the frames waiting in the runtime are taken without
    // waiting and the newest one taken is sent; after 256 takes the catch-up stops
    // even with more waiting. The runtime holds waiting frames numbered first,
    // first + 1, … when the catch-up starts, whenever the page's request lands.
    struct row {
        int waiting;
        int taken;
        int waitlessCaptures;  // a last one finding nothing, unless the bound came first
    };
    for (const auto& r : {row{10, 10, 11}, row{255, 255, 256}, row{256, 256, 256}, row{257, 256, 256},
                          row{1000, 256, 256}}) {
        SCOPED_TRACE(r.waiting);
        receiverFixture f("[cam]\nfps=5\nwidth=64\nheight=36\nburst=" + std::to_string(r.waiting) + "\n");
        f.start();
        f.op({{"op", "open"}, {"id", 1}, {"name", "cam"}});
        f.op({{"op", "next"}, {"id", 1}});
        ASSERT_TRUE(f.page.waitFor("frame", 1));
        const auto burst = f.sim.recorded("burst ");
        ASSERT_EQ(burst.size(), 1u);
        long long first = -1;
        int waiting = 0;
        ASSERT_EQ(std::sscanf(burst[0].c_str(), "burst first=%lld waiting=%d", &first, &waiting), 2) << burst[0];
        ASSERT_EQ(waiting, r.waiting);
        f.expectReceiversTidy();  // every frame taken, the skipped ones too, was given back

        const std::string newest = std::to_string(first + r.taken - 1);
        const auto frames = f.page.ofOp("frame");
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0]["strips"], Message::array({newest}));
        {
            std::lock_guard lock(f.encoded->mu);
            ASSERT_EQ(f.encoded->calls.size(), 1u);  // the frames skipped were never encoded
            EXPECT_EQ(std::to_string(f.encoded->calls[0].frame), newest);
        }
        const auto destroyed = f.sim.recorded("recv_destroy");
        ASSERT_EQ(destroyed.size(), 1u);
        EXPECT_NE(destroyed[0].find(" waitless=" + std::to_string(r.waitlessCaptures) + " "), std::string::npos)
            << destroyed[0];
    }
}

TEST(NdiReceiver, FramePacingWithAFastEncoder) {
    receiverFixture f("[fast]\nfps=60\nwidth=320\nheight=180\n");
    f.start();
    f.op({{"op", "open"}, {"id", 1}, {"name", "fast"}});
    std::size_t asked = 0;
    const auto until = std::chrono::steady_clock::now() + 1000ms;
    while (std::chrono::steady_clock::now() < until) {
        if (f.page.ofOp("frame").size() == asked) {
            f.op({{"op", "next"}, {"id", 1}});
            ++asked;
        }
        f.page.waitFor("frame", asked, 5ms);
    }
    f.worker.reset();
    std::lock_guard lock(f.encoded->mu);
    ASSERT_GE(f.encoded->calls.size(), 5u);
    EXPECT_LE(f.encoded->calls.size(), 41u);
    for (std::size_t i = 1; i < f.encoded->calls.size(); ++i)
        EXPECT_GE(f.encoded->calls[i].at - f.encoded->calls[i - 1].at, 25ms);
}

TEST(NdiReceiver, TimestampOnlyWhenTheSourceGivesOne) {
    for (const std::string mode : {"real", "zero", "undefined"}) {
        SCOPED_TRACE(mode);
        receiverFixture f("[cam]\ntimestamps=" + mode + "\n");
        f.start();
        f.op({{"op", "open"}, {"id", 3}, {"name", "cam"}});
        f.op({{"op", "next"}, {"id", 3}});
        ASSERT_TRUE(f.page.waitFor("frame", 1));
        const auto frame = f.page.ofOp("frame")[0];
        if (mode == "real") {
            ASSERT_TRUE(frame.contains("ts"));
            const double nowMs = std::chrono::duration<double, std::milli>(
                                     std::chrono::system_clock::now().time_since_epoch()).count();
            EXPECT_NEAR(frame["ts"].get<double>(), nowMs, 5000.0);
        } else {
            EXPECT_FALSE(frame.contains("ts"));
        }
    }
}

TEST(NdiReceiver, MetadataTexts) {
    const std::string long700(700, 'x');
    std::string config = "[cam]\nfps=60\nwidth=320\nheight=180\nmeta_every=1\nframe_meta=same\n";
    for (const std::string t : {"same", "same", long700.c_str(), "bad\\xff\\xfeend", "m1", "m2", "m3", "same", "m4",
                                "m5", "m6", "m7", "m8", "m9"})
        config += "meta=" + t + "\n";
    receiverFixture f(config);
    f.start();
    f.op({{"op", "open"}, {"id", 4}, {"name", "cam"}});
    ASSERT_TRUE(f.page.waitFor("meta", 10));
    std::this_thread::sleep_for(600ms);  // the list comes round again: nothing more
    std::vector<std::string> texts;
    for (const auto& m : f.page.ofOp("meta")) {
        EXPECT_EQ(m["id"], 4);
        texts.push_back(m["text"]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"same", std::string(600, 'x'), "bad\uFFFD\uFFFDend", "m1", "m2",
                                               "m3", "m4", "m5", "m6", "m7"}));
    f.expectReceiversTidy();
}

TEST(NdiReceiver, PtzReportAndZoom) {
    struct row {
        const char* variant;
        bool sourcePtz;
        bool reported;
        bool zoomPassed;
    };
    for (const auto& r : {row{"full", true, true, true}, row{"full", false, false, true},
                          row{"noptz", true, false, false}}) {
        SCOPED_TRACE(std::string(r.variant) + (r.sourcePtz ? " ptz" : ""));
        const std::string base = "[cam]\nfps=30\n";
        receiverFixture f(base + (r.sourcePtz ? "ptz=1\n" : ""), r.variant);
        f.start();
        f.op({{"op", "open"}, {"id", 9}, {"name", "cam"}});
        ASSERT_TRUE(f.page.waitFor("ptz", 1));
        for (const Message& value : {Message(0.25), Message(1.7), Message(-0.3), Message("high")})
            f.op({{"op", "zoom"}, {"id", 9}, {"value", value}});
        f.op({{"op", "zoom"}, {"id", 10}, {"value", 0.5}});  // another id: ignored
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(f.page.ofOp("ptz"), std::vector<Message>{(Message{{"t", "ndi"}, {"op", "ptz"}, {"id", 9},
                                                                    {"on", r.reported}})});
        // Zoom requests can merge when they come faster than captures; each one
        // carried out is 1 - the clamped value, the last one always.
        const auto zooms = f.sim.recorded("zoom");
        if (r.zoomPassed) {
            ASSERT_FALSE(zooms.empty());
            EXPECT_EQ(zooms.back(), "zoom 1");
            const std::vector<std::string> allowed{"zoom 0.75", "zoom 0", "zoom 1"};
            for (const auto& z : zooms) EXPECT_NE(std::ranges::find(allowed, z), allowed.end()) << z;
        } else {
            EXPECT_TRUE(zooms.empty());
        }
        if (r.variant == std::string("full")) {
            // A changed answer at a later status change is reported again.
            f.sim.configure(base + (r.sourcePtz ? "" : "ptz=1\n"));
            ASSERT_TRUE(f.page.waitFor("ptz", 2));
            EXPECT_EQ(f.page.ofOp("ptz")[1]["on"], !r.reported);
        }
        f.expectReceiversTidy();
    }
}

TEST(NdiReceiver, ZoomValuePassedExactly) {
    receiverFixture f("[cam]\nptz=1\n");
    f.start();
    f.op({{"op", "open"}, {"id", 1}, {"name", "cam"}});
    ASSERT_TRUE(f.page.waitFor("ptz", 1));
    f.op({{"op", "zoom"}, {"id", 1}, {"value", 0.25}});
    ASSERT_TRUE(f.sim.waitRecorded("zoom"));
    EXPECT_EQ(f.sim.recorded("zoom"), std::vector<std::string>{"zoom 0.75"});
}

TEST(NdiReceiver, OpenReplacesAndEmptyNameOnlyStops) {
    receiverFixture f("[a]\n[b]\n[broken]\nrecv=fail\n");
    f.start();
    f.op({{"op", "open"}, {"id", 1}, {"name", "a"}});
    ASSERT_TRUE(f.sim.waitRecorded("recv_create"));
    f.op({{"op", "open"}, {"id", 1}, {"name", ""}});  // stops a, starts none
    ASSERT_TRUE(f.sim.waitRecorded("recv_destroy name=a"));
    f.op({{"op", "open"}, {"id", 2}, {"name", "broken"}});
    ASSERT_TRUE(f.page.waitFor("error", 1));
    EXPECT_EQ(f.page.ofOp("error")[0], (Message{{"t", "ndi"}, {"op", "error"}, {"id", 2},
                                                 {"error", "NDI couldn\u2019t open broken."}}));
    f.op({{"op", "next"}, {"id", 2}});   // the dead receiver's flags only
    f.op({{"op", "close"}, {"id", 2}});
    f.op({{"op", "open"}, {"id", 3}, {"name", "b"}});
    f.op({{"op", "close"}, {"id", 4}});  // another id: b keeps running
    f.op({{"op", "next"}, {"id", 3}});
    ASSERT_TRUE(f.page.waitFor("frame", 1));
    EXPECT_EQ(f.page.ofOp("frame")[0]["id"], 3);
    f.op({{"op", "close"}, {"id", 3}});
    ASSERT_TRUE(f.sim.waitRecorded("recv_destroy name=b"));
    std::vector<std::string> created;
    for (const auto& l : f.sim.recorded("recv_create")) created.push_back(l.substr(0, l.find(" url=")));
    EXPECT_EQ(created, (std::vector<std::string>{"recv_create name=a", "recv_create name=broken",
                                                 "recv_create name=b"}));
    f.expectReceiversTidy();
}

TEST(NdiReceiver, ReplacedWhileEncoding) {
    receiverFixture f("[a]\n[b]\n");
    f.encoded->holdFirst = true;
    f.start();
    f.op({{"op", "open"}, {"id", 1}, {"name", "a"}});
    f.op({{"op", "next"}, {"id", 1}});
    {
        std::unique_lock lock(f.encoded->mu);
        ASSERT_TRUE(f.encoded->changed.wait_for(lock, 5s, [&] { return !f.encoded->calls.empty(); }));
    }
    // a's frame is being encoded; b replaces a and runs meanwhile.
    f.op({{"op", "open"}, {"id", 2}, {"name", "b"}});
    f.op({{"op", "next"}, {"id", 2}});
    ASSERT_TRUE(f.sim.waitRecorded("recv_create name=b"));
    f.encoded->release();
    ASSERT_TRUE(f.page.waitFor("frame", 1));
    ASSERT_TRUE(f.sim.waitRecorded("recv_destroy name=a"));
    std::this_thread::sleep_for(200ms);
    const auto frames = f.page.ofOp("frame");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["id"], 2);
    f.expectReceiversTidy();
}

// The lines of the log that start with prefix.
std::vector<std::string> logged(const LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

std::int64_t field(const std::string& line, const std::string& key) {
    const auto at = line.find(key + "=");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 1));
}

// Each receiver's opening and closing is one log line naming its source as a
// line holds it (control characters blanked, cut at 200 characters); a source
// that cannot be opened is one line too. A receiver is closed on its own thread,
// so the lines of two receivers may interleave: only each one's order is fixed.
TEST(NdiReceiver, OpenAndCloseAreLoggedWithTheSourceName) {
    LogCapture log;
    receiverFixture f("[a]\n[broken]\nrecv=fail\n");
    f.start();
    const std::string odd = "cam\n2026/01/01 00:00:00 forged " + std::string(300, 'x');
    const std::string oddLogged = "cam 2026/01/01 00:00:00 forged " + std::string(200 - 31, 'x');
    f.op({{"op", "open"}, {"id", 1}, {"name", "a"}});
    f.op({{"op", "open"}, {"id", 2}, {"name", odd}});  // replaces a
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (logged(log, "NDI: closed a").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    f.op({{"op", "close"}, {"id", 2}});
    f.op({{"op", "open"}, {"id", 3}, {"name", "broken"}});
    ASSERT_TRUE(f.page.waitFor("error", 1));
    f.op({{"op", "open"}, {"id", 4}, {"name", "a"}});
    f.op({{"op", "reset"}});
    ASSERT_TRUE(f.sim.waitRecorded("recv_destroy", 3));
    f.worker.reset();  // every receiver task has ended

    const auto lines = logged(log, "NDI: ");
    auto order = [&](const std::string& name) {
        std::vector<std::string> mine;
        for (const auto& l : lines)
            if (l.ends_with(" " + name)) mine.push_back(l.substr(0, l.size() - name.size() - 1));
        return mine;
    };
    EXPECT_EQ(lines.size(), 7u);
    EXPECT_EQ(order("a"), (std::vector<std::string>{"NDI: opened", "NDI: closed", "NDI: opened", "NDI: closed"}));
    EXPECT_EQ(order(oddLogged), (std::vector<std::string>{"NDI: opened", "NDI: closed"}));
    EXPECT_EQ(order("broken"), (std::vector<std::string>{"NDI: could not open"}));
}

TEST(NdiReceiver, CaptureErrorPausesThenCapturingGoesOn) {
    receiverFixture f("[cam]\nfps=30\nwidth=64\nheight=36\nerror_every=4\n");
    f.start();
    f.op({{"op", "open"}, {"id", 1}, {"name", "cam"}});
    // The page asks now and then, so most errors reach the waiting capture.
    for (int i = 0; i < 5; ++i) {
        f.op({{"op", "next"}, {"id", 1}});
        std::this_thread::sleep_for(300ms);
    }
    f.expectReceiversTidy();
    // Each error the waiting capture reported was followed by a 50 ms pause; the
    // frames went on after the errors.
    const auto lines = f.sim.recorded("capture ");
    int paused = 0;
    std::int64_t firstError = -1;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].starts_with("capture error")) continue;
        if (firstError < 0) firstError = field(lines[i], "at");
        ASSERT_TRUE(lines[i + 1].starts_with("capture after error")) << lines[i + 1];
        if (field(lines[i], "timeout") == 0) continue;  // while catching up: that ends, nothing more
        EXPECT_GE(field(lines[i + 1], "at") - field(lines[i], "at"), 50000) << lines[i];
        ++paused;
    }
    EXPECT_GE(paused, 2);
    std::lock_guard lock(f.encoded->mu);
    const auto afterErrors = std::ranges::count_if(f.encoded->calls, [&](const encoderLog::call& c) {
        return std::chrono::duration_cast<std::chrono::microseconds>(c.at.time_since_epoch()).count() > firstError;
    });
    EXPECT_GE(afterErrors, 3);
    EXPECT_GE(f.page.ofOp("frame").size(), 3u);
}

TEST(NdiReceiver, StatusChangeBeforeTheFirstFrameGivesOnePtz) {
    for (const std::string extra : {"", "status_every=2\n"}) {
        SCOPED_TRACE(extra);
        receiverFixture f("[cam]\nptz=1\nfps=30\nwidth=64\nheight=36\nstatus_at_start=1\n" + extra);
        f.start();
        f.op({{"op", "open"}, {"id", 5}, {"name", "cam"}});
        f.op({{"op", "next"}, {"id", 5}});
        ASSERT_TRUE(f.page.waitFor("frame", 1));
        f.op({{"op", "next"}, {"id", 5}});
        ASSERT_TRUE(f.page.waitFor("frame", 2));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(f.page.ofOp("ptz"), std::vector<Message>{(Message{{"t", "ndi"}, {"op", "ptz"}, {"id", 5},
                                                                    {"on", true}})});
        f.expectReceiversTidy();
    }
}

// A frame that cannot be handled at all (here the encoder throws, as when its
// buffers cannot be allocated) is dropped with one log line; the receiver goes on.
TEST(NdiReceiver, FrameThatThrowsIsDroppedAndTheReceiverGoesOn) {
    LogCapture log;
    receiverFixture f("[cam]\nfps=30\nwidth=64\nheight=36\n");
    f.encoded->throwFirst = 3;
    f.start();
    f.op({{"op", "open"}, {"id", 2}, {"name", "cam"}});
    f.op({{"op", "next"}, {"id", 2}});
    ASSERT_TRUE(f.page.waitFor("frame", 1));
    EXPECT_EQ(f.encoded->count(), 4u);  // three dropped, the request stayed open
    EXPECT_EQ(f.page.ofOp("frame").size(), 1u);
    EXPECT_EQ(logged(log, "NDI: a frame"), std::vector<std::string>{"NDI: a frame of cam was dropped: std::bad_alloc"});
    f.expectReceiversTidy();
}

// Frames refused for their format or geometry are logged once per receiver.
TEST(NdiReceiver, RefusedFramesAreLoggedOncePerReceiver) {
    struct row {
        const char* config;
        const char* reason;
    };
    for (const auto& r : {row{"width=64\nheight=36\naspect=20", "its aspect ratio 20 would show it 720 wide: "
                                                                   "over 4 times its width 64 or over 65535"},
                          row{"width=70000\nheight=2", "its size 70000x2 has a side over 65535"},
                          row{"width=64\nheight=36\nfourcc=UYVY", "its pixel format 0x59565955 is neither "
                                                                      "BGRA nor BGRX"}}) {
        SCOPED_TRACE(r.config);
        LogCapture log;
        const std::string base = "[cam]\nfps=30\n";
        receiverFixture f(base + r.config + "\n");
        f.start();
        for (int id : {1, 2}) {
            f.op({{"op", "open"}, {"id", id}, {"name", "cam"}});
            for (int i = 0; i < 5; ++i) {
                f.op({{"op", "next"}, {"id", id}});
                std::this_thread::sleep_for(60ms);
            }
        }
        EXPECT_TRUE(f.page.ofOp("frame").empty());
        const std::string line = std::string("NDI: frames of cam are not shown: ") + r.reason;
        ASSERT_TRUE(f.sim.waitRecorded("recv_destroy name=cam"));
        EXPECT_EQ(logged(log, "NDI: frames"), (std::vector<std::string>{line, line}));  // once for each receiver
        // The page's request is still open: a frame that fits goes out.
        f.sim.configure(base + "width=64\nheight=36\n");
        ASSERT_TRUE(f.page.waitFor("frame", 1));
        EXPECT_EQ(f.encoded->count(), 1u);
        f.expectReceiversTidy();
    }
}

// The application's own encoder, made in a fresh process whose processors were
// narrowed first: the strips follow the processors it may use.
TEST(NdiReceiver, TheProcessorsAvailableSetTheStrips) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
    struct row {
        std::size_t processors;
        std::size_t strips;  // of a 720-row image: 1 worker, 2, 4
    };
    for (const auto& r : {row{1, 1}, row{2, 1}, row{3, 2}, row{5, 4}, row{cpus.size(), 0}}) {
        if (r.processors > cpus.size()) continue;
        SCOPED_TRACE(r.processors);
        const int workers = std::clamp(static_cast<int>(r.processors) - 1, 1, 4);
        const std::size_t strips = (720 + ndi::stripHeight(720, workers) - 1) / ndi::stripHeight(720, workers);
        if (r.strips) {
            ASSERT_EQ(strips, r.strips);
        }
        EXPECT_EXIT(
            {
                cpu_set_t some;
                CPU_ZERO(&some);
                for (std::size_t i = 0; i < r.processors; ++i) CPU_SET(cpus[i], &some);
                if (::sched_setaffinity(0, sizeof some, &some) != 0) std::_Exit(2);
                receiverFixture f("[cam]\nfps=10\nwidth=128\nheight=720\n");
                f.start(/*stubEncoder=*/false);
                f.op({{"op", "open"}, {"id", 1}, {"name", "cam"}});
                f.op({{"op", "next"}, {"id", 1}});
                if (!f.page.waitFor("frame", 1, 20s)) std::_Exit(3);
                const auto got = f.page.ofOp("frame")[0]["strips"].size();
                std::fprintf(stderr, "strips=%zu\n", got);
                f.worker.reset();
                std::_Exit(got == strips ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "strips=" + std::to_string(strips));
    }
}

// A frame whose buffers cannot be had (the address space is capped) is dropped
// with one log line; the receiver goes on to the next frame. The exit status of
// the process this runs in says whether it did.
int frameBeyondTheMemory() {
    LogCapture log;
    const std::string small = "[cam]\nfps=5\nwidth=64\nheight=36\n";
    receiverFixture f(small);
    f.start(/*stubEncoder=*/false);
    f.op({{"op", "open"}, {"id", 1}, {"name", "cam"}});
    f.op({{"op", "next"}, {"id", 1}});
    if (!f.page.waitFor("frame", 1, 20s)) return 3;
    // Room for two source frames of 64 MiB and some more, not for the 256 MiB
    // the frame stretched to four times its width needs.
    std::ifstream status("/proc/self/status");
    long long kib = 0;
    for (std::string l; std::getline(status, l);)
        if (l.starts_with("VmSize:")) kib = std::stoll(l.substr(7));
    const rlimit cap{static_cast<rlim_t>(kib * 1024 + (224ll << 20)), RLIM_INFINITY};
    if (kib == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) return 4;
    f.sim.configure("[cam]\nfps=5\nwidth=8192\nheight=2048\naspect=16\n");
    f.op({{"op", "next"}, {"id", 1}});
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (logged(log, "NDI: a frame").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);  // more of them, still one line
    f.sim.configure(small);
    const bool goesOn = f.page.waitFor("frame", 2, 20s);
    const auto lines = logged(log, "NDI: a frame");
    for (const auto& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
    const auto frames = f.page.ofOp("frame").size();
    std::fprintf(stderr, "frames=%zu goes on=%d\n", frames, goesOn);
    f.worker.reset();
    return goesOn && frames == 2 && lines == std::vector<std::string>{"NDI: a frame of cam was dropped: std::bad_alloc"}
               ? 0
               : 1;
}

TEST(NdiReceiver, FrameBeyondTheMemoryIsDroppedAndTheReceiverGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime reserves more address space than any cap allows";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(frameBeyondTheMemory()), ::testing::ExitedWithCode(0), "frames=2 goes on=1");
}

}  // namespace

TEST(NdiReceiver, HoldsItsFramesWhileTheWindowIsHidden) {
    const auto wallMs = [] {
        return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    receiverFixture f("[cam]\nfps=30\nwidth=320\nheight=180\nptz=1\n");
    f.start();

    // Opened while hidden and closed before it shows: not one capture, a zoom
    // request still carried out.
    f.worker->setShown(false);
    f.op({{"op", "open"}, {"id", 1}, {"name", "cam"}});
    f.op({{"op", "next"}, {"id", 1}});
    f.op({{"op", "zoom"}, {"id", 1}, {"value", 0.25}});
    ASSERT_TRUE(f.sim.waitRecorded("zoom"));
    std::this_thread::sleep_for(300ms);
    f.op({{"op", "close"}, {"id", 1}});
    ASSERT_TRUE(f.sim.waitRecorded("recv_destroy"));
    EXPECT_NE(f.sim.recorded("recv_destroy")[0].find(" captures=0 "), std::string::npos)
        << f.sim.recorded("recv_destroy")[0];

    // Opened while hidden, asked for a frame, then shown; then hidden again with a
    // request open, and shown. Each request is answered only once the window shows,
    // with a frame the source made after it was hidden.
    f.op({{"op", "open"}, {"id", 2}, {"name", "cam"}});
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const double hiddenAt = wallMs();
        if (round == 2) f.worker->setShown(false);
        f.op({{"op", "next"}, {"id", 2}});
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(f.page.ofOp("frame").size(), static_cast<std::size_t>(round - 1));
        EXPECT_EQ(f.encoded->count(), static_cast<std::size_t>(round - 1));
        f.worker->setShown(true);
        ASSERT_TRUE(f.page.waitFor("frame", round));
        const auto frame = f.page.ofOp("frame").back();
        ASSERT_TRUE(frame.contains("ts"));
        EXPECT_GT(frame["ts"].get<double>(), hiddenAt + 100) << "a frame kept from before the window was hidden";
    }
    f.expectReceiversTidy();
}

// A page loaded again: what the earlier document asked for never reaches the next
// one, also while the worker has not yet carried out the reset (it is busy with
// an earlier operation) and a receiver of the earlier document finishes a frame.
TEST(NdiReceiver, NothingTheEarlierPageAskedForArrivesAfterAReset) {
    receiverFixture f("[a]\n");
    f.encoded->holdFirst = true;
    // The page's send holds the worker in the "status" it sends for a find until
    // the test lets it go, so the reset waits in the queue behind it.
    struct hold {
        std::mutex mu;
        std::condition_variable changed;
        bool held = false, letGo = false;
        void let() {
            std::lock_guard lock(mu);
            letGo = true;
            changed.notify_all();
        }
    };
    auto h = std::make_shared<hold>();
    auto record = f.page.send();
    const std::string dir = f.sim.folder.path.string();
    f.worker = ndi::newNDI(
        [h, record](Message m) {
            if (m.value("op", "") == "status") {
                std::unique_lock lock(h->mu);
                h->held = true;
                h->changed.notify_all();
                h->changed.wait(lock, [&] { return h->letGo; });
            }
            record(std::move(m));
        },
        {.load = [dir] { return ndi::loadNDI(loaderFor(dir)); }, .encode = f.encoded->encoder()});
    struct letGoAtEnd {
        std::shared_ptr<hold> h;
        ~letGoAtEnd() { h->let(); }
    } atEnd{h};

    f.op({{"op", "open"}, {"id", 1}, {"name", "a"}});
    f.op({{"op", "next"}, {"id", 1}});
    {
        std::unique_lock lock(f.encoded->mu);
        ASSERT_TRUE(f.encoded->changed.wait_for(lock, 5s, [&] { return !f.encoded->calls.empty(); }));
    }
    f.op({{"op", "find"}});
    {
        std::unique_lock lock(h->mu);
        ASSERT_TRUE(h->changed.wait_for(lock, 5s, [&] { return h->held; }));
    }
    f.worker->reset();  // the next document's "hello"
    f.encoded->release();
    EXPECT_FALSE(f.page.waitFor("frame", 1, 1000ms)) << "a frame of the earlier page reached the next one";

    // The next document's own request is answered as usual.
    h->let();
    ASSERT_TRUE(f.sim.waitRecorded("recv_destroy name=a"));
    f.op({{"op", "open"}, {"id", 1}, {"name", "a"}});
    f.op({{"op", "next"}, {"id", 1}});
    ASSERT_TRUE(f.page.waitFor("frame", 1));
    EXPECT_TRUE(f.page.ofOp("sources").empty()) << "the earlier page's finder reached the next one";
    f.expectReceiversTidy();
}
