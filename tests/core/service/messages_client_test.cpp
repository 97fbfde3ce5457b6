#include "core/convert/migrator.hpp"

#include "support/fake_api_server.hpp"
#include "support/raw_http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace quorvane {
namespace {

using testing::FakeApiServer;

HttpClientOptions local(const FakeApiServer& server, const std::string& suffix = "") {
    HttpClientOptions options;
    options.api_key = "sk-test-secret";
    options.base_url = server.base_url() + suffix;
    options.connect_timeout_ms = 2000;
    options.request_timeout_ms = 5000;
    return options;
}

TEST(MessagesClient, SendsHeadersAndExactlyFourFields) {
    FakeApiServer server;
    server.push(FakeApiServer::ok("hello"));
    CurlMessagesClient client(local(server, "/gateway/"));
    const MessageReply reply = client.create_message({"claude-test", 16384, "sys \u2014", "user\nprompt"});
    EXPECT_EQ(reply.text, "hello");
    EXPECT_EQ(reply.stop_reason, "end_turn");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.path, "/gateway/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), "sk-test-secret");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("content-type"), "application/json");

    const auto body = nlohmann::ordered_json::parse(request.body);
    const auto expected =
        nlohmann::ordered_json::parse(R"({"model":"claude-test","max_tokens":16384,"system":"sys \u2014",)"
                                      R"("messages":[{"role":"user","content":"user\nprompt"}]})");
    EXPECT_EQ(body, expected);
}

TEST(MessagesClient, ClassifiesServiceErrors) {
    struct Case {
        FakeApiServer::Response response;
        ApiErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {FakeApiServer::error(429, "rate_limit_error", "slow down", "req_42"), ApiErrorKind::rate_limit,
         "HTTP 429 rate_limit_error: slow down (request-id req_42)"},
        {FakeApiServer::error(529, "overloaded_error", "Overloaded"), ApiErrorKind::overloaded,
         "HTTP 529 overloaded_error: Overloaded"},
        {FakeApiServer::error(500, "api_error", "boom"), ApiErrorKind::server_error, "HTTP 500 api_error: boom"},
        {{502, "<html>Bad gateway</html>", {}, {}}, ApiErrorKind::server_error, "HTTP 502: <html>Bad gateway</html>"},
        {{503, "", {}, {}}, ApiErrorKind::server_error, "HTTP 503: the service sent no error details"},
        {{504, "", {}, {}}, ApiErrorKind::server_error, "HTTP 504: the service sent no error details"},
        {{409, "", {}, {}}, ApiErrorKind::server_error, "HTTP 409: the service sent no error details"},
        {{408, "", {}, {}}, ApiErrorKind::timeout, "HTTP 408: the service sent no error details"},
        {FakeApiServer::error(401, "authentication_error", "invalid x-api-key"), ApiErrorKind::other,
         "HTTP 401 authentication_error: invalid x-api-key"},
        {FakeApiServer::error(400, "invalid_request_error", "too long"), ApiErrorKind::other,
         "HTTP 400 invalid_request_error: too long"},
        {{200, "not json", {}, {}}, ApiErrorKind::other, "The Messages API reply is not a JSON object."},
        {{200, R"({"content":[],"stop_reason":"end_turn"})", {}, {}},
         ApiErrorKind::other,
         "The Messages API reply has no text content block."},
        {{200, R"({"content":[{"type":"tool_use","id":"x"}]})", {}, {}},
         ApiErrorKind::other,
         "The Messages API reply has no text content block."},
    };
    FakeApiServer server;
    CurlMessagesClient client(local(server));
    for (const Case& c : cases) {
        server.push(c.response);
        try {
            (void)client.create_message({"m", 16384, "s", "u"});
            ADD_FAILURE() << c.message;
        } catch (const ApiError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.message;
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(std::string(error.what()).find("sk-test-secret"), std::string::npos);
        }
    }
}

TEST(MessagesClient, ReportsStopReason) {
    FakeApiServer server;
    server.push(FakeApiServer::ok("cut", "max_tokens"));
    CurlMessagesClient client(local(server));
    EXPECT_EQ(client.create_message({"m", 16384, "s", "u"}).stop_reason, "max_tokens");
}

TEST(MessagesClient, TakesTheFirstTextBlockAfterThinking) {
    FakeApiServer server;
    server.push({200,
                 R"({"content":[{"type":"thinking","thinking":"hmm","signature":"s"},{"type":"text","text":"code"},)"
                 R"({"type":"text","text":"more"}],"stop_reason":"end_turn",)"
                 R"("usage":{"input_tokens":12,"output_tokens":34,"cache_read_input_tokens":5}})",
                 {},
                 {}});
    server.push({200, R"({"content":[{"type":"thinking","thinking":"long"}],"stop_reason":"max_tokens"})", {}, {}});
    CurlMessagesClient client(local(server));
    const MessageReply reply = client.create_message({"m", 16384, "s", "u"});
    EXPECT_EQ(reply.text, "code");
    EXPECT_EQ(reply.usage, (TokenUsage{12, 34, 0, 5}));
    try {
        (void)client.create_message({"m", 16384, "s", "u"});
        ADD_FAILURE() << "a reply of thinking only is no conversion";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.kind(), ApiErrorKind::other);
        EXPECT_NE(std::string(error.what()).find("16384-token output limit"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("thinking used up"), std::string::npos) << error.what();
    }
}

TEST(MessagesClient, RefusesEverySchemeButHttpAndHttps) {
    for (const char* base : {"ftp://127.0.0.1:1", "file:///etc", "gopher://x", "127.0.0.1:8080", "ldap://u:pw@h"}) {
        HttpClientOptions options;
        options.api_key = "k";
        options.base_url = base;
        try {
            CurlMessagesClient client(options);
            ADD_FAILURE() << base;
        } catch (const ApiError& error) {
            EXPECT_NE(std::string(error.what()).find("http:// or https://"), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("pw@"), std::string::npos) << "credentials are not echoed";
        }
    }
    for (const char* base : {"http://127.0.0.1:1", "HTTPS://api.example.com/prefix"}) {
        HttpClientOptions options;
        options.base_url = base;
        EXPECT_NO_THROW(CurlMessagesClient{options}) << base;
    }
}

TEST(MessagesClient, SilentServerIsATimeout) {
    FakeApiServer server;
    server.push({200, FakeApiServer::message_body("late"), {}, std::chrono::milliseconds(3000)});
    auto options = local(server);
    options.request_timeout_ms = 300;
    CurlMessagesClient client(options);
    try {
        (void)client.create_message({"m", 16384, "s", "u"});
        FAIL();
    } catch (const ApiError& error) {
        EXPECT_EQ(error.kind(), ApiErrorKind::timeout) << error.what();
    }
}

TEST(MessagesClient, ARefusedConnectionIsARetryableConnectionFailure) {
    HttpClientOptions options;
    options.api_key = "k";
    options.base_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    CurlMessagesClient client(options);
    try {
        (void)client.create_message({"m", 16384, "s", "u"});
        FAIL();
    } catch (const ApiError& error) {
        EXPECT_EQ(error.kind(), ApiErrorKind::connection);
        EXPECT_TRUE(error.retryable());
        EXPECT_FALSE(error.endpoint_unreachable()) << "one attempt of the client alone says nothing of the endpoint";
        EXPECT_EQ(error.what(), "Could not reach " + options.base_url + "/v1/messages: Connection refused");
    }
}

TEST(MessagesClient, DisplayUrlShowsNoCredentialsQueryOrFragment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:pass@host/", "http://host/"},
        {"http://user@host:8080/v1/messages", "http://host:8080/v1/messages"},
        {"https://u:p%40ss@gateway.example/anthropic/v1/messages", "https://gateway.example/anthropic/v1/messages"},
        {"https://api.example.com/v1/messages?key=sk-1", "https://api.example.com/v1/messages"},
        {"https://api.example.com/v1/messages#frag", "https://api.example.com/v1/messages"},
        {"http://user:pass@[::1]:4000/v1/messages?key=1#f", "http://[::1]:4000/v1/messages"},
        {"http://[::1]:4000/v1/messages", "http://[::1]:4000/v1/messages"},
        {"https://api.anthropic.com/v1/messages", "https://api.anthropic.com/v1/messages"},
        {"http://127.0.0.1:9/v1/messages", "http://127.0.0.1:9/v1/messages"},
        {"http://u:p#ss@host/v1/messages", "http://host/v1/messages"}, // not a URL libcurl reads
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(display_url(url), shown) << url;
    }
}

TEST(MessagesClient, CredentialsInTheBaseUrlAreNeverShown) {
    FakeApiServer server;
    server.push(FakeApiServer::error(500, "api_error", "boom"));
    const std::vector<std::string> bases = {
        "http://gateway-user:gateway-pass@127.0.0.1:" + std::to_string(server.port()),
        "http://gateway-user:gateway-pass@127.0.0.1:" + std::to_string(testing::closed_port()) + "/?key=sk-query",
    };
    for (const std::string& base : bases) {
        HttpClientOptions options;
        options.api_key = "sk-test-secret";
        options.base_url = base;
        CurlMessagesClient client(options);
        EXPECT_EQ(client.shown_endpoint().find("gateway"), std::string::npos);
        try {
            (void)client.create_message({"m", 16384, "s", "u"});
            ADD_FAILURE() << base;
        } catch (const ApiError& error) {
            const std::string message = error.what();
            for (const char* secret : {"gateway-user", "gateway-pass", "sk-query", "sk-test-secret"}) {
                EXPECT_EQ(message.find(secret), std::string::npos) << message;
            }
        }
    }
}

TEST(MessagesClient, MissingOrUnsafeKeyFailsBeforeSending) {
    FakeApiServer server;
    for (const char* key : {"", "sk-abc\r\nx-evil: 1"}) {
        auto options = local(server);
        options.api_key = key;
        CurlMessagesClient client(options);
        try {
            (void)client.create_message({"m", 16384, "s", "u"});
            FAIL();
        } catch (const ApiError& error) {
            EXPECT_FALSE(error.retryable());
            EXPECT_EQ(std::string(error.what()).find("sk-abc"), std::string::npos);
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(MessagesClient, EnvironmentSuppliesKeyAndBaseUrl) {
    ::setenv("ANTHROPIC_API_KEY", "env-key", 1);
    ::setenv("ANTHROPIC_BASE_URL", "http://127.0.0.1:9/", 1);
    EXPECT_EQ(options_from_environment("").api_key, "env-key");
    EXPECT_EQ(options_from_environment("given").api_key, "given");
    EXPECT_EQ(options_from_environment("   ").api_key, "   ");
    EXPECT_EQ(CurlMessagesClient(options_from_environment("")).endpoint(), "http://127.0.0.1:9/v1/messages");
    ::unsetenv("ANTHROPIC_BASE_URL");
    EXPECT_EQ(CurlMessagesClient(options_from_environment("")).endpoint(), "https://api.anthropic.com/v1/messages");
    ::unsetenv("ANTHROPIC_API_KEY");
}

TEST(MessagesClient, MigratorRetriesAgainstARealServer) {
    FakeApiServer server;
    server.push(FakeApiServer::error(429, "rate_limit_error", "slow down"));
    server.push(FakeApiServer::ok("```py\nprint(1)\n```"));
    Migrator migrator(std::make_unique<CurlMessagesClient>(local(server)));
    std::vector<double> waits;
    migrator.set_sleep([&](double s) { waits.push_back(s); });
    EXPECT_EQ(migrator.migrate_code("puts 1", "Ruby", "Python"), "print(1)\n");
    EXPECT_EQ(server.requests().size(), 2u);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GE(waits[0], 2.0);
    EXPECT_LE(waits[0], 2.6);
}

} // namespace
} // namespace quorvane
