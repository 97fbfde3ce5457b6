/*
 * Checks which failed requests the Migrator sends again, how long it waits before each, and what
 * it reports and counts. The tests drive it through the curl client against local servers:
 * FakeApiServer answers with scripted HTTP replies, and RawHttpServer can break off a connection.
 * The replaced sleep records the waits, and a random source fixed at 0 makes them exact. The
 * fixture's waits and tally are shared by all conversions in a test, so loops that check them must
 * clear them first.
 */
#include "core/convert/migrator.hpp"

#include "support/fake_api_server.hpp"
#include "support/raw_http_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using testing::FakeApiServer;
using testing::RawHttpServer;

// The engine over the real HTTP client, sleeping nothing and recording each wait.
struct OverHttp : ::testing::Test {
    // Seconds passed to the sleep function, in order. A resend without a wait does not appear
    // here, only in the retry hook.
    std::vector<double> waits;
    RequestTally tally;

    std::unique_ptr<Migrator> migrator_for(const std::string& base_url) {
        HttpClientOptions options;
        options.api_key = "sk-test-secret";
        options.base_url = base_url;
        options.connect_timeout_ms = 2000;
        options.request_timeout_ms = 5000;
        auto migrator = std::make_unique<Migrator>(std::make_unique<CurlMessagesClient>(options));
        // The callback holds a pointer to the fixture, so the Migrator must not outlive the test.
        migrator->set_sleep([this](double seconds) { waits.push_back(seconds); });
        // With no random part the waits are the plain doubling series 2, 4, 8, 16, 32, which the
        // tests compare exactly.
        migrator->set_random([] { return 0.0; });
        return migrator;
    }

    std::string convert(const Migrator& migrator) {
        RequestHooks hooks;
        hooks.tally = &tally;
        return migrator.migrate_code("puts 1", "Ruby", "Python", "", {}, hooks);
    }

    // The failure a conversion ends with; none is a test failure.
    ApiError failure_of(const Migrator& migrator) {
        try {
            (void)convert(migrator);
        } catch (const ApiError& error) {
            return error;
        }
        // ADD_FAILURE records the failure and carries on, so the function still has to return an
        // error for the caller to look at.
        ADD_FAILURE() << "the conversion succeeded";
        return ApiError(ApiErrorKind::other, 0, "");
    }
};

TEST_F(OverHttp, ServerErrorsAreRetriedUntilAReply) {
    // Besides the 5xx codes, 408 and 409 are also worth another try. One failure means one wait,
    // the first back-off of 2 seconds.
    for (int status : {500, 502, 503, 504, 408, 409}) {
        FakeApiServer server;
        server.push(FakeApiServer::error(status, "api_error", "try again"));
        server.push(FakeApiServer::ok("print(1)"));
        waits.clear();
        EXPECT_EQ(convert(*migrator_for(server.base_url())), "print(1)\n") << status;
        EXPECT_EQ(server.requests().size(), 2u) << status;
        EXPECT_EQ(waits, std::vector<double>{2.0}) << status;
    }
}

TEST_F(OverHttp, ARetryAfterOfAMinuteAtMostReplacesTheComputedWait) {
    struct Case {
        std::multimap<std::string, std::string> headers;
        double wait;
    };
    // A usable header replaces the first back-off of 2 seconds: 1500 ms gives 1.5, and the
    // millisecond header wins over the other, so 200 ms beats 9 s. More than 60 seconds, zero, a
    // date or a word falls back to 2.
    const std::vector<Case> cases = {
        {{{"retry-after", "1"}}, 1.0},
        {{{"retry-after", "0.5"}}, 0.5},
        {{{"retry-after", "60"}}, 60.0},
        {{{"retry-after-ms", "1500"}}, 1.5},
        {{{"retry-after-ms", "200"}, {"retry-after", "9"}}, 0.2},
        {{{"retry-after", "120"}}, 2.0},
        {{{"retry-after", "0"}}, 2.0},
        {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 2.0},
        {{{"retry-after", "soon"}}, 2.0},
    };
    for (const Case& c : cases) {
        FakeApiServer server;
        FakeApiServer::Response limited = FakeApiServer::error(429, "rate_limit_error", "slow down");
        limited.headers = c.headers;
        server.push(limited);
        server.push(FakeApiServer::ok("print(1)"));
        std::vector<double> hook_waits;
        waits.clear();
        RequestHooks hooks([&](int, double wait, const ApiError&) { hook_waits.push_back(wait); });
        EXPECT_EQ(migrator_for(server.base_url())->migrate_code("puts 1", "Ruby", "Python", "", {}, hooks),
                  "print(1)\n");
        // The header value labels a failure. In the row with two headers the label is "9", as the
        // map sorts retry-after before retry-after-ms.
        EXPECT_EQ(waits, std::vector<double>{c.wait}) << c.headers.begin()->second;
        EXPECT_EQ(hook_waits, waits) << "the hook is told the wait that is slept";
    }
}

// Under a pool that lowered its limit for a rejection, the retry needs only a
// place under the new limit: no back-off, and no retry used up.
struct Throttled {
    std::vector<std::pair<int, double>> lines; // retry number, wait
    std::vector<ApiErrorKind> told;
    // What on_throttled returns: true claims that a pool has just cut its limit, which lets the
    // engine resend without a back-off.
    bool lowered = true;

    // Both callbacks point back to this object, so it has to live until the conversion is over.
    RequestHooks hooks() {
        RequestHooks hooks([this](int number, double wait, const ApiError&) { lines.emplace_back(number, wait); });
        hooks.on_throttled = [this](const ApiError& error) {
            told.push_back(error.kind());
            return lowered;
        };
        return hooks;
    }
};

TEST_F(OverHttp, ARejectionTheLoweredLimitAnswersIsSentAgainAtOnce) {
    FakeApiServer server;
    // The 429 and the 529 are each resent at once with a reported wait of 0. The 500 then gets the
    // first real back-off and is still retry number 1, because the two resends did not use up a
    // retry.
    server.push(FakeApiServer::error(429, "rate_limit_error", "slow down"));
    server.push(FakeApiServer::error(529, "overloaded_error", "busy"));
    server.push(FakeApiServer::error(500, "api_error", "boom"));
    server.push(FakeApiServer::ok("print(1)"));
    Throttled throttled;
    EXPECT_EQ(migrator_for(server.base_url())->migrate_code("puts 1", "Ruby", "Python", "", {}, throttled.hooks()),
              "print(1)\n");
    EXPECT_EQ(throttled.told, (std::vector<ApiErrorKind>{ApiErrorKind::rate_limit, ApiErrorKind::overloaded}))
        << "a server error is no sign of too many at once";
    EXPECT_EQ(throttled.lines, (std::vector<std::pair<int, double>>{{1, 0.0}, {1, 0.0}, {1, 2.0}}))
        << "the resends keep the number of the retry still to come";
    EXPECT_EQ(waits, std::vector<double>{2.0}) << "only the server error slept";
}

TEST_F(OverHttp, AWaitTheServiceAsksForIsHonouredUnderALoweredLimit) {
    FakeApiServer server;
    FakeApiServer::Response limited = FakeApiServer::error(429, "rate_limit_error", "slow down");
    // The lowered limit alone would allow a resend at once, but a wait named by the service comes
    // first. It is slept in full and reported as an ordinary retry.
    limited.headers = {{"retry-after", "3"}};
    server.push(limited);
    server.push(FakeApiServer::ok("print(1)"));
    Throttled throttled;
    EXPECT_EQ(migrator_for(server.base_url())->migrate_code("puts 1", "Ruby", "Python", "", {}, throttled.hooks()),
              "print(1)\n");
    EXPECT_EQ(throttled.told.size(), 1u) << "the pool still lowers its limit";
    EXPECT_EQ(waits, std::vector<double>{3.0});
    EXPECT_EQ(throttled.lines, (std::vector<std::pair<int, double>>{{1, 3.0}}));
}

TEST_F(OverHttp, RejectionsTheLimitCannotAnswerWaitOutTheBackOff) {
    for (const bool lowered : {false, true}) {
        SCOPED_TRACE(lowered);
        FakeApiServer server;
        server.set_fallback(FakeApiServer::error(429, "rate_limit_error", "slow down"));
        Throttled throttled;
        throttled.lowered = lowered;
        waits.clear();
        EXPECT_THROW(
            (void)migrator_for(server.base_url())->migrate_code("puts 1", "Ruby", "Python", "", {}, throttled.hooks()),
            ApiError);
        // Resends use up none of the back-offs, and are as few at most, so a
        // rejection every time still ends the conversion.
        EXPECT_EQ(waits, (std::vector<double>{2.0, 4.0, 8.0, 16.0, 32.0}));
        // MAX_RETRIES is 5, as the five waits show. Without a lowered limit that makes 6 requests
        // and 5 retry lines, with one 11 requests and 10 lines. Without a cap on free resends, a
        // service that rejects everything would keep the loop going forever.
        const std::size_t resends = lowered ? MAX_RETRIES : 0;
        EXPECT_EQ(server.requests().size(), MAX_RETRIES + 1 + resends);
        EXPECT_EQ(throttled.told.size(), server.requests().size()) << "the last rejection is told too";
        EXPECT_EQ(throttled.lines.size(), MAX_RETRIES + resends);
        // The last retry reported is number 5 with its 32-second wait in both cases, so free
        // resends do not shift the numbering.
        EXPECT_EQ(throttled.lines.back(), std::make_pair(MAX_RETRIES, 32.0));
    }
}

TEST_F(OverHttp, AConnectionDroppedMidReplyIsRetried) {
    const std::string reply = FakeApiServer::message_body("print(1)");
    // One connection ends partway through the body, the other without sending a byte. Both count
    // as connection failures that a second attempt can mend.
    for (const std::string& broken : {RawHttpServer::cut_off(reply.substr(0, 20)), std::string()}) {
        RawHttpServer server;
        server.push(broken);
        server.push(RawHttpServer::response(200, reply));
        waits.clear();
        EXPECT_EQ(convert(*migrator_for(server.base_url())), "print(1)\n");
        EXPECT_EQ(server.connections(), 2);
        EXPECT_EQ(waits.size(), 1u);
    }
}

TEST_F(OverHttp, ARefusedPortIsAnUnreachableEndpoint) {
    const std::string base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    const ApiError error = failure_of(*migrator_for(base));
    EXPECT_TRUE(error.endpoint_unreachable());
    EXPECT_EQ(error.kind(), ApiErrorKind::connection);
    EXPECT_STREQ(error.what(),
                 ("Could not reach " + base + "/v1/messages: Connection refused (after 6 attempts)").c_str());
    // Attempts count as requests even when nothing answered.
    EXPECT_EQ(tally.requests, MAX_RETRIES + 1);
    // Short waits while nothing answers, so a wrong address ends the run within seconds.
    EXPECT_EQ(waits, (std::vector<double>{0.5, 1.0, 2.0, 2.5, 2.5}));
}

// Here the connection is accepted and then closed, unlike on a refused port. With no HTTP answer
// in any attempt, the endpoint still counts as unreachable.
TEST_F(OverHttp, ConnectionsDroppedEveryTimeAreAnUnreachableEndpoint) {
    RawHttpServer server; // closes every connection without a word
    const ApiError error = failure_of(*migrator_for(server.base_url()));
    EXPECT_TRUE(error.endpoint_unreachable());
    EXPECT_EQ(server.connections(), MAX_RETRIES + 1);
    EXPECT_NE(std::string(error.what()).find("broke off"), std::string::npos) << error.what();
}

TEST_F(OverHttp, AnEndpointThatAnswersWithErrorsIsWaitedForAsLongAsBefore) {
    FakeApiServer server;
    server.push(FakeApiServer::error(500, "api_error", "boom"));
    server.set_fallback(FakeApiServer::error(500, "api_error", "boom"));
    (void)failure_of(*migrator_for(server.base_url()));
    // An HTTP error is still an answer, so the long series applies and a service in trouble gets
    // about a minute to recover.
    EXPECT_EQ(waits, (std::vector<double>{2.0, 4.0, 8.0, 16.0, 32.0}));
}

TEST_F(OverHttp, AServerErrorEveryTimeIsNoUnreachableEndpoint) {
    FakeApiServer server;
    server.set_fallback(FakeApiServer::error(500, "api_error", "boom"));
    const ApiError error = failure_of(*migrator_for(server.base_url()));
    // The flag tells a wrong address from a failing service. Here all six attempts were answered,
    // so it stays false and the message is the server's own error.
    EXPECT_FALSE(error.endpoint_unreachable());
    EXPECT_EQ(error.kind(), ApiErrorKind::server_error);
    EXPECT_STREQ(error.what(), "HTTP 500 api_error: boom");
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(MAX_RETRIES + 1));
}

TEST_F(OverHttp, EveryBilledReplyCountsInTheTally) {
    const std::string usage = R"("usage":{"input_tokens":11,"output_tokens":22,"cache_creation_input_tokens":3,)"
                              R"("cache_read_input_tokens":4})";
    // In the order of the JSON above: input, output, cache creation, cache read. Four different
    // numbers make a mixed-up field show.
    const TokenUsage billed{11, 22, 3, 4};
    struct Case {
        const char* name;
        std::string content;
        std::string stop_reason;
        bool converts;
    };
    // The raw strings need the delimiter j because "print(1)" contains a parenthesis followed by a
    // quote, which would end a plain raw string early.
    const std::vector<Case> cases = {
        {"code", R"j([{"type":"text","text":"print(1)"}])j", "end_turn", true},
        {"thinking only, cut off", R"j([{"type":"thinking","thinking":"hmm","signature":"s"}])j", "max_tokens", false},
        {"no text block", R"j([{"type":"tool_use","id":"t","name":"n","input":{}}])j", "tool_use", false},
        {"empty text", R"j([{"type":"text","text":""}])j", "end_turn", false},
        {"prose only", R"j([{"type":"text","text":"Sure, here is the code."}])j", "end_turn", false},
        {"refusal", R"j([{"type":"text","text":""}])j", "refusal", false},
        {"cut off", R"j([{"type":"text","text":"print("}])j", "max_tokens", false},
    };
    for (const Case& c : cases) {
        FakeApiServer server;
        server.push({200,
                     R"({"content":)" + c.content + R"(,"stop_reason":")" + c.stop_reason + R"(",)" + usage + "}",
                     {},
                     {}});
        // The tally belongs to the fixture and would otherwise add up over the rows.
        tally = {};
        const auto migrator = migrator_for(server.base_url());
        if (c.converts) {
            EXPECT_EQ(convert(*migrator), "print(1)\n") << c.name;
        } else {
            EXPECT_THROW((void)convert(*migrator), ApiError) << c.name;
        }
        // A reply that arrives but cannot be used is not asked for again, so even the failing rows
        // cost one request, and its tokens are counted all the same.
        EXPECT_EQ(tally.requests, 1) << c.name;
        EXPECT_EQ(tally.usage, billed) << c.name;
    }
}

TEST_F(OverHttp, FailedAttemptsWithoutAReplyCostNothing) {
    FakeApiServer server;
    server.push(FakeApiServer::error(503, "api_error", "busy"));
    server.push({200, FakeApiServer::message_body("print(1)", "end_turn", 5, 6, 0, 0), {}, {}});
    EXPECT_EQ(convert(*migrator_for(server.base_url())), "print(1)\n");
    // The 503 counts as a request but brought no usage, so the tokens are those of the second
    // reply alone.
    EXPECT_EQ(tally.requests, 2);
    EXPECT_EQ(tally.usage, (TokenUsage{5, 6, 0, 0}));
}

} // namespace
} // namespace quorvane
