/*
 * Checks how permission requests from pages are keyed, worded, queued and remembered. An address
 * is reduced to an origin, and origin and kind together are the key under which an answer is kept.
 * PermissionQueue takes a request by id and either answers it at once or leaves it waiting; the
 * front one is the one shown, and answer, dismiss or drop takes requests out again. An answer
 * outlives the requests it settled, whereas dismissing or dropping leaves none behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/permission_memory.h"
#include "main/permission_queue.h"

using namespace vantrel;
using webview::permissionKind;

namespace {

TEST(PermissionOrigin, TheKeyOfAnAnswer) {
    struct originCase {
        std::string address;
        std::optional<std::string> origin;
    };
    const std::vector<originCase> cases = {
        {"http://127.0.0.1:8080/page?x#y", "http://127.0.0.1:8080"},
        {"https://App.Example.COM/app/", "https://app.example.com:443"},  // case and default port
        {"https://app.example.com:443/other", "https://app.example.com:443"},
        {"http://app.example.com/", "http://app.example.com:80"},
        {"https://app.example.com:8443/", "https://app.example.com:8443"},  // another port, another origin
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"about:blank", std::nullopt},  // the offline page
        {"data:text/html,hi", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(permissionOrigin(c.address), c.origin);
    }
}

TEST(PermissionOrigin, EveryKindHasItsOwnQuestion) {
    EXPECT_EQ(permissionQuestion("127.0.0.1:8080", permissionKind::notifications),
              "127.0.0.1:8080 wants to show notifications");
    const std::vector<permissionKind> kinds = {
        permissionKind::camera,         permissionKind::microphone,        permissionKind::cameraAndMicrophone,
        permissionKind::screen,         permissionKind::geolocation,       permissionKind::notifications,
        permissionKind::clipboard,      permissionKind::deviceInfo,        permissionKind::pointerLock,
        permissionKind::mediaKeySystem, permissionKind::websiteDataAccess, permissionKind::other};
    std::vector<std::string> seen;
    for (auto kind : kinds) {
        const std::string question = permissionQuestion("site.example", kind);
        SCOPED_TRACE(question);
        // rfind with position 0 matches only at the very start, so the question has to open with
        // the site and a space.
        EXPECT_EQ(question.rfind("site.example ", 0), 0u);
        // Each question is compared with all earlier ones, so two kinds sharing a wording fail
        // here.
        for (const auto& earlier : seen) EXPECT_NE(question, earlier);
        seen.push_back(question);
    }
}

TEST(PermissionMemory, KeptByOriginAndKind) {
    PermissionMemory memory;
    // nullopt means no answer is kept, which is different from a kept refusal, false.
    EXPECT_EQ(memory.answer("http://127.0.0.1:8080", permissionKind::notifications), std::nullopt);
    memory.remember("http://127.0.0.1:8080", permissionKind::notifications, true);
    memory.remember("http://127.0.0.1:8080", permissionKind::geolocation, false);
    EXPECT_EQ(memory.answer("http://127.0.0.1:8080", permissionKind::notifications), true);
    EXPECT_EQ(memory.answer("http://127.0.0.1:8080", permissionKind::geolocation), false);
    EXPECT_EQ(memory.answer("http://127.0.0.1:8080", permissionKind::camera), std::nullopt);
    // Another port or another scheme is another origin, so the answer given to http on 8080 does
    // not carry over.
    EXPECT_EQ(memory.answer("http://127.0.0.1:8081", permissionKind::notifications), std::nullopt);
    EXPECT_EQ(memory.answer("https://127.0.0.1:8080", permissionKind::notifications), std::nullopt);
    // A later answer replaces the earlier.
    memory.remember("http://127.0.0.1:8080", permissionKind::notifications, false);
    EXPECT_EQ(memory.answer("http://127.0.0.1:8080", permissionKind::notifications), false);
}

// The same string fills both text members of the request, so the tests can compare front()->origin
// with what they passed in.
permissionAsk asked(const std::string& origin, permissionKind kind) { return {origin, origin, kind}; }

constexpr const char* site = "http://127.0.0.1:8080";
constexpr const char* other = "http://127.0.0.1:9090";

struct settledIs {
    std::uint64_t id;
    bool allowed;
};

// Order counts as well as content. The size is asserted first because the loop indexes both
// vectors; a failed assertion leaves only this helper, and the calling test runs on.
void expectSettled(const std::vector<PermissionQueue::settled>& got, const std::vector<settledIs>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].allowed, want[i].allowed) << i;
    }
}

TEST(PermissionQueue, OneShownAtATimeInTheOrderAsked) {
    PermissionQueue queue;
    EXPECT_EQ(queue.front(), nullptr);
    // From ask, nullopt means the request was queued and waits for the user; true or false is an
    // answer given right away.
    EXPECT_EQ(queue.ask(1, asked(site, permissionKind::notifications)), std::nullopt);
    EXPECT_EQ(queue.ask(2, asked(site, permissionKind::geolocation)), std::nullopt);
    EXPECT_EQ(queue.ask(3, asked(other, permissionKind::notifications)), std::nullopt);
    ASSERT_NE(queue.front(), nullptr);
    EXPECT_EQ(queue.front()->kind, permissionKind::notifications);
    EXPECT_EQ(queue.front()->origin, site);

    // Answering settles the front request and moves the next one up, here from id 1 to id 2.
    expectSettled(queue.answer(true), {{1, true}});
    EXPECT_EQ(queue.front()->kind, permissionKind::geolocation);
    expectSettled(queue.answer(false), {{2, false}});
    // Another origin asking for the same kind is asked itself.
    EXPECT_EQ(queue.front()->origin, other);
    expectSettled(queue.answer(false), {{3, false}});
    EXPECT_EQ(queue.front(), nullptr);
    // With nothing shown, an answer settles nothing.
    EXPECT_TRUE(queue.answer(true).empty());

    // Asked again, each is answered at once as the user said.
    EXPECT_EQ(queue.ask(4, asked(site, permissionKind::notifications)), true);
    EXPECT_EQ(queue.ask(5, asked(site, permissionKind::geolocation)), false);
    EXPECT_EQ(queue.ask(6, asked(other, permissionKind::notifications)), false);
    EXPECT_EQ(queue.ask(7, asked(site, permissionKind::camera)), std::nullopt);
    // Only request 7 waits: 4, 5 and 6 were answered from memory and never entered the queue.
    EXPECT_EQ(queue.waiting(), 1u);
}

TEST(PermissionQueue, AnAnswerSettlesTheWaitingRequestsOfTheSameOriginAndKind) {
    // Both answers are tried, since a refusal has to settle the matching requests just as a grant
    // does.
    for (bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        PermissionQueue queue;
        queue.ask(1, asked(site, permissionKind::microphone));
        queue.ask(2, asked(other, permissionKind::microphone));
        queue.ask(3, asked(site, permissionKind::microphone));
        queue.ask(4, asked(site, permissionKind::camera));
        // Id 3 goes along with id 1 although id 2 stands between them. Id 2 has another origin and
        // id 4 another kind, so both stay, in their order.
        expectSettled(queue.answer(allowed), {{1, allowed}, {3, allowed}});
        ASSERT_EQ(queue.waiting(), 2u);
        EXPECT_EQ(queue.front()->origin, other);
        // The opposite answer shows that the first one was not applied to the other origin.
        expectSettled(queue.answer(!allowed), {{2, !allowed}});
        EXPECT_EQ(queue.front()->kind, permissionKind::camera);
    }
}

TEST(PermissionQueue, ClosingTheBarDeniesTheShownRequestOnlyAndKeepsNothing) {
    PermissionQueue queue;
    queue.ask(1, asked(site, permissionKind::notifications));
    queue.ask(2, asked(site, permissionKind::notifications));
    // dismiss returns the id of the one request it denied. Id 2 has the same origin and kind but
    // is left waiting, unlike after answer.
    EXPECT_EQ(queue.dismiss(), 1u);
    // The same request still waits and is shown next; a new one is queued too.
    ASSERT_NE(queue.front(), nullptr);
    EXPECT_EQ(queue.front()->kind, permissionKind::notifications);
    // nullopt here shows that the dismissal was not remembered; a kept refusal would have returned
    // false.
    EXPECT_EQ(queue.ask(3, asked(site, permissionKind::notifications)), std::nullopt);
    EXPECT_EQ(queue.dismiss(), 2u);
    EXPECT_EQ(queue.dismiss(), 3u);
    // An empty queue has nothing to dismiss and gives nullopt instead of an id.
    EXPECT_EQ(queue.dismiss(), std::nullopt);
}

TEST(PermissionQueue, ADocumentThatGoesTakesItsRequestsAlongButNotTheAnswers) {
    PermissionQueue queue;
    queue.ask(1, asked(site, permissionKind::geolocation));
    expectSettled(queue.answer(true), {{1, true}});
    queue.ask(2, asked(site, permissionKind::notifications));
    queue.ask(3, asked(other, permissionKind::camera));
    // drop empties the queue and returns the ids in the order asked, with no verdict, whatever
    // their origin or kind.
    EXPECT_EQ(queue.drop(), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(queue.front(), nullptr);
    EXPECT_TRUE(queue.drop().empty());
    // The grant given to id 1 before the drop still answers this request.
    EXPECT_EQ(queue.ask(4, asked(site, permissionKind::geolocation)), true);
}

TEST(PermissionQueue, APageAskingInALoopIsDeniedBeyondTheLimitWithoutGrowingTheQueue) {
    PermissionQueue queue;
    std::uint64_t id = 0;
    // Identical requests are not merged: each takes a place of its own, so these fill the queue
    // exactly to maxWaiting.
    for (std::size_t i = 0; i < PermissionQueue::maxWaiting; ++i)
        EXPECT_EQ(queue.ask(++id, asked(site, permissionKind::notifications)), std::nullopt);
    // A full queue refuses at once with false and stores nothing, which the unchanged count below
    // confirms.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(queue.ask(++id, asked(site, permissionKind::camera)), false);
    EXPECT_EQ(queue.waiting(), PermissionQueue::maxWaiting);
    // Denied for being too many is not the user's answer: it is asked once there is room.
    // The user's answer settles the waiting ones; being too many was no answer
    // of the user's: the camera is asked once there is room.
    EXPECT_EQ(queue.answer(true).size(), PermissionQueue::maxWaiting);
    // One answer emptied the queue, since all the waiting requests had the same key. nullopt shows
    // that the refusals for a full queue were not kept as answers for the camera.
    EXPECT_EQ(queue.ask(++id, asked(site, permissionKind::camera)), std::nullopt);
}

}  // namespace
