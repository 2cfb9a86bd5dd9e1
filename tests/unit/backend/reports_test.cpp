// Reports in virtual time: endpoint order, the status rules, the bodies, and the 12 s
// budget with its per-URL caps.
#include "backend_fixture.h"
#include "core/backend/reports.h"

namespace velk::test_support {
namespace {

using Reply = FakeNetwork::Reply;

// Shares one Reports over the base fixture's scheduler, network and endpoints. The object sees
// changes made to endpoints after its construction, so a test sets viaNode, the mirrors or the
// country first and sends afterwards.
class ReportsFixture : public BackendFixture {
protected:
    ::velk::Reports reports{scheduler, network, endpoints};

    static QUrl entryIpUrl(const char* base) { return url(base, "/v1/entry-ip/report"); }

    // Sends one dead-entry report and answers (result, virtual time it took).
    std::pair<bool, Millis> sendEntryIp() {
        const Millis start = scheduler.now();
        std::optional<bool> out;
        auto task = captureInto(reports.reportDeadEntryIp("198.51.100.7", "dev-1"), out);
        // Time moves 1 ms per step, so the returned duration is exact to the millisecond. The 60 s
        // limit lies well past the 12 s budget and stops the loop for a report that does not end.
        while (!out && scheduler.now() - start < 60'000)
            scheduler.advance(1);
        // EXPECT instead of ASSERT, because a fatal gtest assertion can't be used in a function
        // that returns a value; value_or then covers a report that did not finish.
        EXPECT_TRUE(out);
        return {out.value_or(false), scheduler.now() - start};
    }
};

using Reports = ReportsFixture;

TEST_F(Reports, UrlsAreTwoMirrorsThenThePrimaryOnlyWhenReportingViaNodes) {
    EXPECT_EQ(reports.reportUrls("entry-ip/report"),
              QStringList{"https://api.velkvpn.test/v1/entry-ip/report"});
    endpoints.viaNode = true;
    EXPECT_EQ(reports.reportUrls("cdn-front/report"),
              (QStringList{"http://203.0.113.10:8080/v1/cdn-front/report",
                           "http://203.0.113.20:8080/v1/cdn-front/report",
                           "https://api.velkvpn.test/v1/cdn-front/report"}));
    // viaNode is still true here, so the empty mirror list alone brings the result down to the
    // primary.
    endpoints.mirrors.clear();
    EXPECT_EQ(reports.reportUrls("transport/report"),
              QStringList{"https://api.velkvpn.test/v1/transport/report"});
}

// A 4xx is judged by who sent it: a 404 from the primary ends the report as done, while a 404 from
// a mirror sends it on to the next URL. A 429 from the primary gives false, which means retry.
TEST_F(Reports, DoneOnA2xxOrAFinal4xxOtherThan429ElseNextUrlOrRetry) {
    struct Case {
        const char* name;
        bool viaNode;
        QList<Reply> replies; // mirror 1, mirror 2, primary (or the primary alone)
        bool expected;
        // Separates cases with the same result: true after one request means the first URL settled
        // it, true after three means both mirrors were passed over.
        int requests;
    };
    const Reply fails = Reply::fails(NetError::Kind::ConnectFailed);
    const Case cases[] = {
        {"primary 404 is final", false, {Reply::ok("", 404)}, true, 1},
        {"primary 204", false, {Reply::ok("", 204)}, true, 1},
        {"primary 429", false, {Reply::ok("", 429)}, false, 1},
        {"primary 503", false, {Reply::ok("", 503)}, false, 1},
        {"primary 302", false, {Reply::ok("", 302)}, false, 1},
        {"mirror 404 moves on", true, {Reply::ok("", 404), Reply::ok("", 200)}, true, 2},
        {"primary 429 after mirrors",
         true,
         {Reply::ok("", 500), Reply::ok("", 404), Reply::ok("", 429)},
         false,
         3},
        {"primary 400 after failed mirrors", true, {fails, fails, Reply::ok("", 400)}, true, 3},
        {"first mirror accepts", true, {Reply::ok("{}", 201)}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh network per case keeps the request count and any unused reply from carrying over
        // into the next case.
        FakeNetwork net(scheduler);
        ::velk::Reports r(scheduler, net, endpoints);
        endpoints.viaNode = c.viaNode;
        const QStringList urls = r.reportUrls("entry-ip/report");
        // Reply i belongs to URL i when mirrors are in use; otherwise the single reply goes to the
        // last URL, the primary. A case may list fewer replies than URLs when the report should
        // stop early, as "first mirror accepts" does.
        for (int i = 0; i < c.replies.size(); ++i)
            net.addReply(QUrl(urls[c.viaNode ? i : urls.size() - 1]), c.replies[i]);
        std::optional<bool> out;
        auto task = captureInto(r.reportDeadEntryIp("198.51.100.7", ""), out);
        // 20 s is more than the whole 12 s budget, so a report still open after this would be
        // stuck.
        scheduler.advance(20'000);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, c.expected);
        EXPECT_EQ(net.requests().size(), c.requests);
        // Refused and accepted replies alike must leave no connection behind, including those of
        // URLs that were passed over.
        EXPECT_EQ(net.openConnections(), 0);
    }
}

TEST_F(Reports, BodiesCarryOnlyTheMembersThatHaveValues) {
    network.setHandler([](const HttpRequest&) { return Reply::ok("", 200); });
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each one gets
        // the fixture's Reports when the case runs.
        QCoro::Task<bool> (*send)(::velk::Reports&);
        const char* path;
        const char* body;
    };
    // Optional members are left out, not sent empty: no device_id for an empty device, no ip for
    // an empty address. kbps appears for a success at 5300, but not for a success at 0 or a
    // failure at 900.
    const Case cases[] = {
        {"entry ip with device",
         [](::velk::Reports& r) { return r.reportDeadEntryIp("198.51.100.7", "dev-1"); },
         "/v1/entry-ip/report",
         R"({"ip":"198.51.100.7","cc":"ir","kind":"blocked","device_id":"dev-1"})"},
        {"entry ip without device",
         [](::velk::Reports& r) { return r.reportDeadEntryIp("198.51.100.7", ""); },
         "/v1/entry-ip/report", R"({"ip":"198.51.100.7","cc":"ir","kind":"blocked"})"},
        {"front", [](::velk::Reports& r) { return r.reportDeadFront("edge.cdn.example", "dev-1"); },
         "/v1/cdn-front/report",
         R"({"hostname":"edge.cdn.example","cc":"ir","device_id":"dev-1"})"},
        {"transport ok with a rate",
         [](::velk::Reports& r) {
             return r.reportTransport("xhttp", "dev-1", "198.51.100.7", true, "hk-1", 5300);
         },
         "/v1/transport/report",
         R"({"transport":"xhttp","server_id":"hk-1","cc":"ir","ok":true,"kbps":5300,"device_id":"dev-1","ip":"198.51.100.7"})"},
        {"transport ok at rate 0",
         [](::velk::Reports& r) { return r.reportTransport("tuic", "", "", true, "hk-1", 0); },
         "/v1/transport/report", R"({"transport":"tuic","server_id":"hk-1","cc":"ir","ok":true})"},
        {"transport failure never has a rate",
         [](::velk::Reports& r) { return r.reportTransport("tuic", "", "", false, "hk-1", 900); },
         "/v1/transport/report", R"({"transport":"tuic","server_id":"hk-1","cc":"ir","ok":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The network is shared by all cases here, so the check is for one request more than
        // before, not for a total.
        const qsizetype before = network.requests().size();
        EXPECT_EQ(run(c.send(reports)), true);
        ASSERT_EQ(network.requests().size(), before + 1);
        const HttpRequest& request = network.requests().last().request;
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url.path(), c.path);
        // Both sides are parsed first, so member order and spacing don't matter, but a missing or
        // an extra member does.
        EXPECT_EQ(jsonOf(request.body), jsonOf(c.body)) << request.body.toStdString();
        bool jsonType = false;
        for (const auto& [name, value] : request.headers)
            jsonType |= name.toLower() == "content-type" && value.contains("application/json") &&
                        value.toLower().contains("utf-8");
        EXPECT_TRUE(jsonType);
    }
}

// The handler answers 500, so a request that did go out would turn the result to false as well as
// show up in the request list. An empty address, hostname, transport or server id has nothing to
// retry, hence true.
TEST_F(Reports, NothingToSendIsDone) {
    network.setHandler([](const HttpRequest&) { return Reply::ok("", 500); });
    EXPECT_EQ(run(reports.reportDeadEntryIp("", "dev-1")), true);
    EXPECT_EQ(run(reports.reportDeadFront("", "dev-1")), true);
    EXPECT_EQ(run(reports.reportTransport("", "dev-1", "", true, "hk-1")), true);
    EXPECT_EQ(run(reports.reportTransport("xhttp", "dev-1", "", true, "")), true);
    // An empty country stops all three kinds of report, even with their other required values
    // present.
    endpoints.country.clear();
    EXPECT_EQ(run(reports.reportDeadEntryIp("198.51.100.7", "dev-1")), true);
    EXPECT_EQ(run(reports.reportDeadFront("edge.cdn.example", "dev-1")), true);
    EXPECT_EQ(run(reports.reportTransport("xhttp", "dev-1", "", false, "hk-1")), true);
    EXPECT_TRUE(network.requests().isEmpty());
}

// The 12 s budget: each URL gets at most 5 s to connect, 6 s for the head and 3 s to
// drain, never more than what is left; what a hanging URL leaves goes to the next.
TEST_F(Reports, BudgetIsSharedAcrossUrls) {
    endpoints.viaNode = true;
    Reply connectHang;
    connectHang.connectDelay = FakeNetwork::kNever;
    // Connects 100 ms before the 5 s connect cap and then sends no head, so one URL can use up
    // almost both caps.
    Reply slowConnectThenSilent = Reply::silent();
    slowConnectThenSilent.connectDelay = 4900;
    Reply quickSilent = Reply::silent();
    Reply okAfter300 = Reply::ok("", 200);
    okAfter300.headDelay = 300;

    struct Step {
        const char* base;
        Reply reply;
        // Both times count from the start of the report; connectTimeout is the value the request
        // must carry after being capped to what is left of the budget.
        Millis startsAt;
        Millis connectTimeout;
    };
    struct Case {
        const char* name;
        QList<Step> steps;
        bool expected;
        Millis endsAt;
    };
    // In the first case mirror 1 uses 5000 ms and mirror 2 waits 6000 ms for a head, so the
    // primary starts at 11000 with 1000 ms left and answers at 11300. In the third, mirror 2
    // connects at 9900, which cuts its head wait from 6000 to 2100 ms.
    const Case cases[] = {
        {"connect hang, then a head hang, then the rest",
         {{kMirror1, connectHang, 0, 5000},
          {kMirror2, quickSilent, 5000, 5000},
          {kPrimary, okAfter300, 11000, 1000}},
         true,
         11300},
        {"slow connect and a head hang cost 4.9 s + 6 s; the next gets 1.1 s",
         {{kMirror1, slowConnectThenSilent, 0, 5000}, {kMirror2, connectHang, 10900, 1100}},
         false,
         12000},
        {"a head wait never runs past the budget",
         {{kMirror1, connectHang, 0, 5000}, {kMirror2, slowConnectThenSilent, 5000, 5000}},
         false,
         12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetwork net(scheduler);
        ::velk::Reports r(scheduler, net, endpoints);
        for (const Step& s : c.steps)
            net.addReply(entryIpUrl(s.base), s.reply);
        // The scheduler is shared and keeps running from case to case, so start times are compared
        // relative to this point.
        const Millis start = scheduler.now();
        std::optional<bool> out;
        auto task = captureInto(r.reportDeadEntryIp("198.51.100.7", ""), out);
        // Stopping 1 ms short and then stepping once pins the end to an exact millisecond, so
        // ending too early fails as surely as ending too late.
        scheduler.advance(c.endsAt - 1);
        EXPECT_FALSE(out);
        scheduler.advance(1);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, c.expected);
        ASSERT_EQ(net.requests().size(), c.steps.size()); // the budget ran out before more
        for (int i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(net.requests()[i].request.url, entryIpUrl(c.steps[i].base));
            EXPECT_EQ(net.requests()[i].startedAt - start, c.steps[i].startsAt);
            EXPECT_EQ(net.requests()[i].request.connectTimeout, c.steps[i].connectTimeout);
        }
        EXPECT_EQ(net.openConnections(), 0);
    }
}

TEST_F(Reports, DrainIsCappedAndItsTimeOutIgnored) {
    // The 200 head comes at once, but the body stays open after its first chunk. The status has
    // already decided the result, so the drain running out of time must not change it.
    Reply endless = Reply::ok("", 200);
    endless.chunks = {{0, "{"}};
    endless.endDelay = FakeNetwork::kNever;
    network.addReply(entryIpUrl(kPrimary), endless);
    const auto [ok, took] = sendEntryIp();
    EXPECT_TRUE(ok);
    // Connect and head take no virtual time here, so the whole duration is the 3 s drain cap.
    EXPECT_EQ(took, 3000);
    EXPECT_EQ(network.openConnections(), 0);

    // A drain never runs past the budget: 11 s spent on the head leaves it 1 s.
    Reply late = endless;
    // Both delays stay just under their own caps of 5 s and 6 s. Together they take 4900 + 5900 =
    // 10800 ms, so the drain gets the remaining 1200 ms instead of 3000 and the report ends at
    // 12000.
    late.headDelay = 5900;
    late.connectDelay = 4900;
    endpoints.viaNode = false;
    network.addReply(entryIpUrl(kPrimary), late);
    const auto [lateOk, lateTook] = sendEntryIp();
    EXPECT_TRUE(lateOk);
    EXPECT_EQ(lateTook, 12000);
}

// The result is the smaller of a step's cap and the time left. With 1100 ms left a 5000 ms cap
// becomes 1100, and with nothing left it becomes 0.
TEST_F(Reports, CapToBudgetTakesTheShorter) {
    EXPECT_EQ(::velk::Reports::capToBudget(5000, 12000), 5000);
    EXPECT_EQ(::velk::Reports::capToBudget(5000, 1100), 1100);
    EXPECT_EQ(::velk::Reports::capToBudget(6000, 0), 0);
}

// The queue may drop its Reports while a report is in flight: the report ends as "retry",
// tries no further URL and touches nothing of the gone object (ASan would report it).
TEST_F(Reports, DestroyedMidReportEndsItWithoutTouchingTheReports) {
    endpoints.viaNode = true;
    Reply headHang = Reply::silent();
    // The 503 is known at once, but its body does not end, so the report is inside the drain when
    // its owner goes. Normally a refusal from a mirror would lead on to the next URL.
    Reply drainingRefusal = Reply::ok("", 503);
    drainingRefusal.chunks = {{0, "{"}};
    drainingRefusal.endDelay = FakeNetwork::kNever;
    struct Case {
        const char* name;
        Reply firstMirror;
    };
    const Case cases[] = {
        {"waiting for the head", headHang},
        {"draining a refusal", drainingRefusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetwork net(scheduler);
        net.addReply(entryIpUrl(kMirror1), c.firstMirror);
        // The remaining URLs would accept at once, so a report that carried on would show up as
        // true and as a second request.
        net.addReply(entryIpUrl(kMirror2), Reply::ok("", 200));
        net.addReply(entryIpUrl(kPrimary), Reply::ok("", 200));
        auto owner = std::make_unique<::velk::Reports>(scheduler, net, endpoints);
        std::optional<bool> out;
        auto task = captureInto(owner->reportDeadEntryIp("198.51.100.7", "dev-1"), out);
        // 1 s is inside both the 6 s head wait and the 3 s drain, so the report is suspended in
        // the step the case names; the assertion below confirms that it has not ended.
        scheduler.advance(1000);
        ASSERT_FALSE(out);
        owner.reset();
        // Runs past the full budget so that pending timers and replies fire while the object is
        // already gone.
        scheduler.advance(20'000);
        ASSERT_TRUE(out) << "the report never ended";
        EXPECT_FALSE(*out);
        EXPECT_EQ(net.requests().size(), 1);
        EXPECT_EQ(net.openConnections(), 0);
    }
}

} // namespace
} // namespace velk::test_support
