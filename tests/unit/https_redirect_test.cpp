// Redirects from an https address: followed to https, refused to plain http (a
// redirect must not hand the update's manifest or file to anyone on the path).
// A loopback TLS server with a throw-away authority that the client trusts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "loopback_http.h"
#include "loopback_tls.h"
#include "main/reachability.h"
#include "platform/http.h"
#include "update/updater.h"

namespace vantrel {
namespace {

using testing::httpReply;
using testing::httpRequest;
using testing::LoopbackHttp;
using testing::LoopbackTls;

// The first TLS exchange loads GIO's TLS module and the trusted authorities, which
// takes seconds under the sanitizers' full unwinding on a busy machine; the limits
// are not what these tests look at.
constexpr std::chrono::seconds generous{60};

class HttpsRedirects : public ::testing::Test {
protected:
    void SetUp() override { platform::http::useAuthorities(tls.authorityFile()); }
    void TearDown() override { platform::http::useAuthorities({}); }

    // "/to-http…" answers 302 to the plain server, "/to-https…" to this one's "/landed".
    LoopbackHttp plain{[](const httpRequest&) { return httpReply::answer(200); }};
    LoopbackTls tls{[this](const httpRequest& r) {
        if (r.path.starts_with("/to-http/")) return httpReply::answer(302, plain.url(r.path.substr(8)));
        if (r.path.starts_with("/to-https/")) return httpReply::answer(302, tls.url("/landed"));
        return httpReply::answer(200);
    }};
};

TEST_F(HttpsRedirects, TheProbeFollowsToHttpsOnly) {
    ASSERT_TRUE(probe(tls.url("/"), generous));  // the authority is trusted

    const auto followed = probe(tls.url("/to-https/"), generous);
    EXPECT_TRUE(followed) << followed.error().text;
    ASSERT_EQ(tls.requests().size(), 3u);
    EXPECT_EQ(tls.requests()[2].path, "/landed");

    const auto refused = probe(tls.url("/to-http/app/"), generous);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "a redirect from https to " + plain.url("/app/") + " was refused");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpsRedirects, CertificatesAreStillVerified) {
    platform::http::useAuthorities({});  // the system's authorities do not know this one
    EXPECT_FALSE(probe(tls.url("/"), generous));
    EXPECT_TRUE(tls.requests().empty());
}

TEST_F(HttpsRedirects, AnUpdateFromAnHttpsPageNeverFetchesOverHttp) {
    struct row {
        const char* page;
        std::string error;
    };
    const row rows[] = {
        {"/to-http/app/", "The update information didn\u2019t load (a redirect from https to " +
                              plain.url("/app/downloads/app.json") + " was refused)."},
        // Followed to https: the answer there ("{}") is read and found wanting.
        {"/to-https/app/", "The update information couldn\u2019t be read."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.page);
        update::updaterSettings settings;
        settings.pageUrl = tls.url(r.page);
        settings.currentVersion = "1.8";
        settings.manifestLimit = generous;
        update::Updater updater(settings, {});
        const auto outcome = updater.runUpdate();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, r.error);
    }
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace vantrel
