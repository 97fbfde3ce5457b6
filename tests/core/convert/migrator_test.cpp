/*
 * Checks the prompts a conversion sends and what the Migrator does with each kind of answer. The
 * fixture gives the Migrator a scripted client, a sleep that just records and a fixed random
 * number, so the retry tests run without waiting and with known figures. A test queues answers,
 * runs a conversion, and then reads the recorded requests, hook calls and waits. From there the
 * tests cover the back-off, the failures that end a conversion at once, the cleaning of replies,
 * and the rule for calling an endpoint unreachable.
 */
#include "core/convert/migrator.hpp"

#include "support/fake_client.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using testing::fail_with;
using testing::FakeClient;
using testing::reply_with;

// The texts are compared byte by byte, including the runs of blanks inside some rules and the
// dash, written as its three UTF-8 bytes. Any rewording of a prompt has to be made here as well.
TEST(Prompts, SystemPromptsAreExact) {
    const std::string expected =
        "You are an expert code migration assistant. Your task is to convert source code from one programming "
        "language to another while preserving functionality, structure, and intent.\n\nRules:\n"
        "1. Output ONLY the converted source code \xE2\x80\x94 no explanations, no markdown fences,    no commentary "
        "before or after the code.\n"
        "2. Preserve comments (translate them if they are in a natural language different    from the code's "
        "target audience, otherwise keep as-is).\n"
        "3. Use idiomatic patterns and best practices of the TARGET language.\n"
        "4. Preserve the original file/module structure where possible.\n"
        "5. If a direct equivalent does not exist, use the closest idiomatic alternative    and add a brief TODO "
        "comment.\n"
        "6. Maintain variable/function naming conventions appropriate for the target language    (e.g., camelCase "
        "for Java, snake_case for Python).\n"
        "7. Keep the same logical flow \xE2\x80\x94 do not optimize or refactor beyond what is    necessary for the "
        "language change.\n"
        "8. Do NOT wrap output in markdown code fences (``` ... ```).\n"
        "9. Do NOT add any natural language text before or after the code.\n";
    EXPECT_EQ(SYSTEM_PROMPT, expected);
    // Two newlines after the introduction, one after "Rules:" and one for each of the nine rules
    // make 12.
    EXPECT_EQ(std::count(SYSTEM_PROMPT.begin(), SYSTEM_PROMPT.end(), '\n'), 12);

    const std::string ecosystem =
        "You are an expert at converting project configuration and build files between programming language "
        "ecosystems. Convert the given project file to the equivalent in the target ecosystem.\n\nRules:\n"
        "1. Output ONLY the converted file content \xE2\x80\x94 no explanations, no markdown fences.\n"
        "2. Map dependencies to their equivalent packages in the target ecosystem where    known equivalents "
        "exist.\n"
        "3. For dependencies without clear equivalents, add a comment noting they need    manual resolution.\n"
        "4. Preserve the project structure and metadata (name, version, description, etc.).\n"
        "5. Do NOT wrap output in markdown code fences.\n";
    EXPECT_EQ(ECOSYSTEM_SYSTEM_PROMPT, ecosystem);
}

// An empty string leaves out the instructions, but two blanks count as instructions and are sent
// as they are. The builder adds its own newline after the source and after each snippet, so text
// that already ends in one is followed by an empty line.
TEST(Prompts, UserPrompt) {
    struct Case {
        const char* name;
        std::string extra;
        std::vector<ContextSnippet> context;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain",
         "",
         {},
         "Convert the following Bash code to Python.\n\n--- SOURCE (Bash) ---\necho hi\n\n--- END SOURCE ---\n"},
        {"blank extra instructions are kept",
         "  ",
         {},
         "Convert the following Bash code to Python.\n\nAdditional instructions:   \n\n--- SOURCE (Bash) ---\necho "
         "hi\n\n--- END SOURCE ---\n"},
        {"two snippets",
         "Use f-strings",
         {{"config.sh", "A=1\n"}, {"types.sh", "B=2\n"}},
         "Convert the following Bash code to Python.\n\nAdditional instructions: Use f-strings\n\n"
         "--- ALREADY-CONVERTED PROJECT CONTEXT (for reference) ---\n\n// File: config.sh\nA=1\n\n\n"
         "// File: types.sh\nB=2\n\n--- END CONTEXT ---\n\n--- SOURCE (Bash) ---\necho hi\n\n--- END SOURCE ---\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_user_prompt("echo hi\n", "Bash / Shell", "Python", c.extra, c.context), c.expected) << c.name;
    }
    // Without a final newline in the source there is no empty line before the end marker.
    // "Klingon" is not in the catalogue and passes through unchanged.
    EXPECT_EQ(build_user_prompt("(x)", "Lisp (Common)", "Klingon"),
              "Convert the following Common Lisp code to Klingon.\n\n--- SOURCE (Common Lisp) ---\n(x)\n--- END "
              "SOURCE ---\n");
}

// The languages appear by their syntax names in the first line, while the source marker carries
// the file name instead of the language.
TEST(Prompts, EcosystemPrompt) {
    EXPECT_EQ(build_ecosystem_prompt("flask==2.0\n", "requirements.txt", "package.json", "Python", "Lisp (Common)"),
              "Convert this Python project file (requirements.txt) to its Common Lisp equivalent (package.json).\n\n"
              "--- SOURCE (requirements.txt) ---\nflask==2.0\n\n--- END SOURCE ---\n");
}

// Most tests share this state across several conversions, so a test that runs more than one has to
// clear or count what the earlier ones left.
struct RetryFixture : ::testing::Test {
    // Held by the fixture as well as handed to each client, because the client itself moves into
    // the Migrator. Tests can therefore queue answers and read requests even when the Migrator is
    // a temporary.
    std::shared_ptr<FakeClient::Shared> shared = std::make_shared<FakeClient::Shared>();
    // The waits the Migrator asked for, in order; no time passes.
    std::vector<double> sleeps;
    struct HookCall {
        int number;
        double wait;
        std::string text;
    };
    std::vector<HookCall> hooks;

    // The sleep callback keeps a pointer to the fixture, so the Migrator must not outlive the
    // test. The random number is captured by value because the parameter is gone once this
    // returns.
    std::unique_ptr<Migrator> make(int max_retries = MAX_RETRIES, double random = 0.5) {
        auto migrator = std::make_unique<Migrator>(std::make_unique<FakeClient>(shared), "test-model", max_retries);
        migrator->set_sleep([this](double s) { sleeps.push_back(s); });
        migrator->set_random([random] { return random; });
        return migrator;
    }
    // Copies the message out, since the error is passed by reference and need not live longer than
    // the call.
    const RetryHook hook = [this](int n, double wait, const ApiError& error) {
        hooks.push_back({n, wait, error.what()});
    };
};

// The introduction and the fence around the code are removed from the reply, and a reply without a
// final newline, such as "{}", gets one.
TEST_F(RetryFixture, SendsTheFourFieldsAndCleansTheReply) {
    shared->script.push_back(reply_with("Here is the code:\n```go\npackage main\n```\n"));
    auto migrator = make();
    EXPECT_EQ(migrator->migrate_code("print(1)\n", "Python", "Go"), "package main\n");
    ASSERT_EQ(shared->requests.size(), 1u);
    EXPECT_EQ(shared->requests[0].model, "test-model");
    EXPECT_EQ(shared->requests[0].max_tokens, 16384);
    EXPECT_EQ(shared->requests[0].system, SYSTEM_PROMPT);
    EXPECT_EQ(shared->requests[0].user_prompt, build_user_prompt("print(1)\n", "Python", "Go"));

    shared->script.push_back(reply_with("{}"));
    EXPECT_EQ(migrator->migrate_ecosystem_file("x\n", "requirements.txt", "package.json", "Python", "JavaScript"),
              "{}\n");
    // The second request is at index 1 because the record goes on from the first conversion.
    EXPECT_EQ(shared->requests[1].system, ECOSYSTEM_SYSTEM_PROMPT);
}

// The limit counts the repeats and not the first send, so 0 still sends once. The hook announces a
// retry, so with none to come it stays silent.
TEST_F(RetryFixture, ZeroRetriesSendsOnce) {
    shared->script.push_back(fail_with(ApiErrorKind::rate_limit, 429, "HTTP 429 rate_limit_error: slow down"));
    auto migrator = make(0);
    EXPECT_THROW((void)migrator->migrate_code("x", "Python", "Go", "", {}, hook), ApiError);
    EXPECT_EQ(shared->requests.size(), 1u);
    EXPECT_TRUE(hooks.empty());
    EXPECT_TRUE(sleeps.empty());
}

// The default limit gives five retries, thus six sends and five waits. Rate limits (even numbers)
// and overloads (odd numbers) alternate to show that both kinds move along the same table.
TEST_F(RetryFixture, BacksOffThroughTheTableThenRaisesTheLastFailure) {
    for (int i = 0; i < 6; ++i) {
        shared->script.push_back(fail_with(i % 2 ? ApiErrorKind::overloaded : ApiErrorKind::rate_limit,
                                           i % 2 ? 529 : 429, "failure " + std::to_string(i)));
    }
    // The two ends of the random range. The wait is the base lengthened by up to 30 percent, never
    // shortened: 0.0 gives the base itself and 0.999999 nearly 1.3 times it.
    for (double random : {0.0, 0.999999}) {
        // The records live in the fixture, so they are emptied before the second pass.
        shared->requests.clear();
        hooks.clear();
        sleeps.clear();
        auto migrator = make(MAX_RETRIES, random);
        try {
            (void)migrator->migrate_code("x", "Python", "Go", "", {}, hook);
            FAIL() << "expected a failure";
        } catch (const ApiError& error) {
            // Failure 5 is the last of the six; its odd number makes it an overload with status
            // 529.
            EXPECT_STREQ(error.what(), "failure 5");
            EXPECT_EQ(error.http_status(), 529);
        }
        EXPECT_EQ(shared->requests.size(), 6u);
        ASSERT_EQ(hooks.size(), 5u);
        const double bases[] = {2.0, 4.0, 8.0, 16.0, 32.0};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(hooks[i].number, i + 1);
            EXPECT_GE(hooks[i].wait, bases[i]);
            EXPECT_LE(hooks[i].wait, bases[i] * 1.3);
            // Each hook call carries the failure that caused the wait, so the sixth failure, after
            // which nothing is retried, has none.
            EXPECT_EQ(hooks[i].text, "failure " + std::to_string(i));
            EXPECT_DOUBLE_EQ(sleeps[i], hooks[i].wait);
        }
        // The pass used up the script, so it is filled again for the next one. The answers added
        // after the last pass stay unread.
        for (int i = 0; i < 6; ++i) {
            shared->script.push_back(fail_with(i % 2 ? ApiErrorKind::overloaded : ApiErrorKind::rate_limit,
                                               i % 2 ? 529 : 429, "failure " + std::to_string(i)));
        }
    }
}

// Seven retries need eight failures. With a random number of 0.0 the waits are the bases
// themselves, and the seventh is 120, where doubling 64 would give 128.
TEST_F(RetryFixture, BaseWaitIsCappedForLongRetryLimits) {
    for (int i = 0; i < 8; ++i) {
        shared->script.push_back(fail_with(ApiErrorKind::timeout, 0, "timed out"));
    }
    auto migrator = make(7, 0.0);
    EXPECT_THROW((void)migrator->migrate_code("x", "Python", "Go", "", {}, hook), ApiError);
    ASSERT_EQ(sleeps.size(), 7u);
    EXPECT_DOUBLE_EQ(sleeps[5], 64.0);
    EXPECT_DOUBLE_EQ(sleeps[6], 120.0);
}

// The first base is 2.0, and a random number of 0.5 adds half of the 30 percent: 2.0 * 1.15 = 2.3.
// Hook numbers start at 1.
TEST_F(RetryFixture, RetryThenSuccess) {
    shared->script.push_back(fail_with(ApiErrorKind::rate_limit, 429, "HTTP 429 rate_limit_error: slow down"));
    shared->script.push_back(reply_with("second\n"));
    auto migrator = make(MAX_RETRIES, 0.5);
    EXPECT_EQ(migrator->migrate_code("x", "Python", "Go", "", {}, hook), "second\n");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].number, 1);
    EXPECT_DOUBLE_EQ(hooks[0].wait, 2.3);
}

// Besides refused requests, this covers replies that did arrive but stopped early or declined.
// They are raised as errors too, so the partial text does not reach the caller as a conversion.
TEST_F(RetryFixture, OtherFailuresAreRaisedAtOnce) {
    const std::vector<FakeClient::Answer> answers = {
        fail_with(ApiErrorKind::other, 400, "HTTP 400 invalid_request_error: too long"),
        fail_with(ApiErrorKind::other, 401, "HTTP 401 authentication_error: bad key"),
        fail_with(ApiErrorKind::other, 0, "Could not reach https://h/v1/messages: SSL certificate problem"),
        reply_with("partial", "max_tokens"),
        reply_with("partial", "model_context_window_exceeded"),
        reply_with("", "refusal"),
    };
    for (const auto& answer : answers) {
        shared->requests.clear();
        shared->script.push_back(answer);
        auto migrator = make();
        EXPECT_THROW((void)migrator->migrate_code("x", "Python", "Go", "", {}, hook), ApiError);
        EXPECT_EQ(shared->requests.size(), 1u);
    }
    // Neither record is cleared in the loop, so these two checks speak for all six answers.
    EXPECT_TRUE(hooks.empty());
    EXPECT_TRUE(sleeps.empty());
}

// The message has to tell the user which limit was hit, since the cure differs: a full output and
// a full context window are reported in different words.
TEST_F(RetryFixture, TruncationAndRefusalSayWhy) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"max_tokens", "16384-token output limit"},
        {"model_context_window_exceeded", "context window"},
        {"refusal", "declined"},
    };
    for (const auto& [reason, words] : cases) {
        shared->script.push_back(reply_with("x", reason));
        try {
            (void)make()->migrate_code("x", "Python", "Go", "", {}, hook);
            FAIL() << reason;
        } catch (const ApiError& error) {
            EXPECT_NE(std::string(error.what()).find(words), std::string::npos) << error.what();
        }
    }
    // A stop reason that is unknown or empty counts as a finished reply, so a value added to the
    // API later does not make conversions fail.
    for (const char* accepted : {"end_turn", "stop_sequence", "pause_turn", "some_future_reason", ""}) {
        shared->script.push_back(reply_with("ok", accepted));
        EXPECT_EQ(make()->migrate_code("x", "Python", "Go", "", {}, hook), "ok\n") << accepted;
    }
}

// A fence alone does not prove that a reply holds code: it may wrap a sentence, or quote a line or
// two of the source in a refusal. Taking such a quotation for the result would write a fragment in
// place of the converted file.
TEST_F(RetryFixture, AReplyThatCleansToNothingFails) {
    auto migrator = make();
    for (const char* reply : {"Sure, here is the code.", "", "```\n```",
                              "I'm sorry, but this file does not appear to contain any code that can be converted.",
                              "```\nThe file is empty, so there is nothing to convert.\n```",
                              "I can't convert this faithfully. The problem is this line:\n\n```python\nresult = "
                              "eval(user_input)\n```\n\nCould you tell me how you'd like it handled?\n",
                              "The file appears to be truncated; it ends with:\n\n```\ndef foo(\n```\n",
                              "I'm unable to convert this file.\n\n    result = eval(expr)\n"}) {
        // Queued twice because each of the two conversions below uses one answer.
        shared->script.push_back(reply_with(reply));
        shared->script.push_back(reply_with(reply));
        const std::vector<std::function<std::string()>> conversions = {
            [&] { return migrator->migrate_code("x", "Python", "Go", "", {}, hook); },
            [&] { return migrator->migrate_ecosystem_file("x", "requirements.txt", "go.mod", "Python", "Go", hook); },
        };
        for (const auto& convert : conversions) {
            try {
                (void)convert();
                // Records the miss without leaving the test, so the remaining replies are still
                // tried.
                ADD_FAILURE() << reply;
            } catch (const ApiError& error) {
                EXPECT_NE(std::string(error.what()).find("the reply held no code"), std::string::npos) << reply;
                // If this failure were retried, the first conversion would take the answer meant
                // for the second.
                EXPECT_FALSE(error.retryable());
            }
        }
    }
}

// The counterpart to the test above: words such as "can't" or "Sorry" in a remark must not cost
// the user a complete file. The last two replies have no fence and are kept whole, even though a
// comment reads like a request and the COBOL reads like prose. Its indentation stays, as
// fixed-form COBOL depends on columns.
TEST_F(RetryFixture, AWholeFileAfterARemarkIsWritten) {
    struct Case {
        const char* reply;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"Here's the Rust version. I can't keep the exceptions, since Rust has no exceptions, so errors are "
         "Results:\n\n```rust\nfn parse(s: &str) -> Result<i32, ParseIntError> {\n    s.parse()\n}\n```\n",
         "fn parse(s: &str) -> Result<i32, ParseIntError> {\n    s.parse()\n}\n"},
        {"Sorry for the wait! Here is the complete conversion:\n\n```go\npackage main\n\nfunc main() {}\n```\n",
         "package main\n\nfunc main() {}\n"},
        {"# Please provide the API key in the API_KEY environment variable.\nimport os\n",
         "# Please provide the API key in the API_KEY environment variable.\nimport os\n"},
        {"       Identification Division.\n       Procedure Division.\n           Display \"Hello, world\".\n",
         "       Identification Division.\n       Procedure Division.\n           Display \"Hello, world\".\n"},
    };
    for (const Case& c : cases) {
        shared->script.push_back(reply_with(c.reply));
        EXPECT_EQ(make()->migrate_code("x", "Python", "Go", "", {}, hook), c.code) << c.reply;
    }
}

// The flag needs a connection failure on every attempt. One answer from the server, even an error,
// shows that something is there.
TEST_F(RetryFixture, OnlyAllAttemptsFailingToConnectMeanAnUnreachableEndpoint) {
    const auto refused = fail_with(ApiErrorKind::connection, 0, "Could not reach http://h/v1/messages: refused");
    const auto server_error = fail_with(ApiErrorKind::server_error, 500, "HTTP 500 api_error: boom");
    const auto bad_request = fail_with(ApiErrorKind::other, 400, "HTTP 400 invalid_request_error: no");
    struct Case {
        const char* name;
        int max_retries;
        std::vector<FakeClient::Answer> answers;
        bool unreachable;
        std::string message;
    };
    // The count of attempts is added to the message just when the endpoint is called unreachable:
    // a limit of 2 gives "after 3 attempts", and a single attempt is written in the singular. With
    // a server error first, the final connection failure keeps its plain text. The last case ends
    // after two sends although a third was allowed, because a bad request is not retried.
    const std::vector<Case> cases = {
        {"refused every time",
         2,
         {refused, refused, refused},
         true,
         "Could not reach http://h/v1/messages: refused (after 3 attempts)"},
        {"refused once, no retries",
         0,
         {refused},
         true,
         "Could not reach http://h/v1/messages: refused (after 1 attempt)"},
        {"a server error first",
         2,
         {server_error, refused, refused},
         false,
         "Could not reach http://h/v1/messages: refused"},
        {"a server error last", 1, {refused, server_error}, false, "HTTP 500 api_error: boom"},
        {"a refusal to retry", 2, {refused, bad_request}, false, "HTTP 400 invalid_request_error: no"},
    };
    for (const Case& c : cases) {
        // Replaces the script instead of adding to it, so a case starts with exactly its own
        // answers.
        shared->script.assign(c.answers.begin(), c.answers.end());
        try {
            (void)make(c.max_retries)->migrate_code("x", "Python", "Go", "", {}, hook);
            ADD_FAILURE() << c.name;
        } catch (const ApiError& error) {
            EXPECT_EQ(error.endpoint_unreachable(), c.unreachable) << c.name;
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }
}

// The place in the table depends on the number of the attempt and not on the kind of failure, so a
// connection failure after a 502 waits 4.0 instead of starting again at 2.0.
TEST_F(RetryFixture, ServerErrorsAndConnectionFailuresAreRetriedWithTheSameBackOff) {
    shared->script.push_back(fail_with(ApiErrorKind::server_error, 502, "HTTP 502: bad gateway"));
    shared->script.push_back(fail_with(ApiErrorKind::connection, 0, "Could not reach http://h/v1/messages: reset"));
    shared->script.push_back(reply_with("ok"));
    EXPECT_EQ(make(MAX_RETRIES, 0.0)->migrate_code("x", "Python", "Go", "", {}, hook), "ok\n");
    EXPECT_EQ(sleeps, (std::vector<double>{2.0, 4.0}));
}

} // namespace
} // namespace quorvane
