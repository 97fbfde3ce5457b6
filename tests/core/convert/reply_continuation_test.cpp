/*
 * Checks how a model reply cut off at the output limit is carried on in further requests and
 * joined into one text. The first tests call the joining and request-building functions directly.
 * Those on the Continuing fixture run a Migrator with the curl client against a FakeApiServer,
 * which hands out queued pieces and records requests for inspection. A piece with stop reason
 * max_tokens leads to a request holding the complete lines so far, while end_turn finishes the
 * reply. The folder runs compute replies from the request instead, because worker threads may send
 * in any order.
 */
#include "core/convert/reply_continuation.hpp"

#include "core/convert/migrator.hpp"
#include "core/text/sanitizer.hpp"
#include "support/fake_api_server.hpp"
#include "support/folder_run_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using testing::FakeApiServer;

// join_continuation adds the line feed between the two texts itself, so a line feed at the end of
// the kept text counts as one more blank line: "a\n" and "\nc" give "a\n\n\nc". A fence heading
// the next piece is dropped when it only wraps the reply again, but stays where it belongs to the
// code, as inside a string left open.
TEST(ReplyContinuation, JoiningDropsAFenceOpenerAndKeepsARepeatedLine) {
    struct Case {
        const char* name;
        const char* kept;
        const char* next;
        const char* joined;
        // Set in the rows where the next piece, after any dropped fence, begins with the last kept
        // line and that line is not blank. A CR before the line feed makes no difference, so "b =
        // 1" and "b = 1\r" count as the same line.
        bool repeated = false;
    };
    const std::vector<Case> cases = {
        {"plain", "a\nb", "c\nd", "a\nb\nc\nd"},
        {"a fence opener with a tag", "a\nb", "```go\nc", "a\nb\nc"},
        {"a bare fence opener", "a\nb", "```\nc", "a\nb\nc"},
        {"the last line repeated is kept", "a\n  b = 1", "  b = 1\nc", "a\n  b = 1\n  b = 1\nc", true},
        {"a blank last line is not taken for a repeat", "a\n", "\nc", "a\n\n\nc"},
        {"a line that only starts like the last one stays", "a\nb", "b2\nc", "a\nb\nb2\nc"},
        {"a fence with words after the tag is code", "a", "```js title\nc", "a\n```js title\nc"},
        {"a piece of one line", "a", "b", "a\nb"},
        {"a fence opener with a CR LF ending", "a\nb", "```go\r\nc", "a\nb\nc"},
        {"a fence opener with trailing blanks", "a\nb", "```go  \nc", "a\nb\nc"},
        {"a repeat with another line ending", "a\nb = 1", "b = 1\r\nc", "a\nb = 1\nb = 1\r\nc", true},
        {"a fence opener is no repeat", "Here it is:\n```", "```\nc", "Here it is:\n```\nc"},
        {"a repeat after a reopened fence", "a\ny = 2", "```python\ny = 2\nc", "a\ny = 2\ny = 2\nc", true},
        {"a fence that reopens the reply's block", "```go\na", "```go\nb", "```go\na\nb"},
        {"a fence that closes a block inside the reply's block is code",
         "```python\nPROMPT = \"\"\"\nAnswer with code:\n```python\nprint(1)", "```\n\"\"\"",
         "```python\nPROMPT = \"\"\"\nAnswer with code:\n```python\nprint(1)\n```\n\"\"\""},
        {"a fence that closes a block of bare code is code", "x = 1\ny = 2\nz = 3\n```\ntext", "```\nw",
         "x = 1\ny = 2\nz = 3\n```\ntext\n```\nw"},
        {"a fence that reopens a block after a caption", "File: src/main.rs\n\n```rust\nfn a() {}",
         "```rust\nfn b() {}", "File: src/main.rs\n\n```rust\nfn a() {}\nfn b() {}"},
        {"a fence after the reply's block was closed is kept", "```go\na\n```", "```go\nb", "```go\na\n```\n```go\nb"},
        {"prose before a fence that reopens the reply's block goes with it", "```python\ndef f():\n    return 1",
         "Continuing from where I left off:\n\n```python\nx = 2\n```", "```python\ndef f():\n    return 1\nx = 2\n```"},
        {"a code line before a fence is code", "```python\nx = 1", "y = 2\n```\nz", "```python\nx = 1\ny = 2\n```\nz"},
        {"a fence inside a string the kept code left open is code",
         "```python\nHELP = \"\"\"Usage:", "See the docs.\n```sh\ntool run\n```\n\"\"\"",
         "```python\nHELP = \"\"\"Usage:\nSee the docs.\n```sh\ntool run\n```\n\"\"\""},
        {"a fence inside an open string of bare code is code", "HELP = '''", "```\nexample\n```\n'''",
         "HELP = '''\n```\nexample\n```\n'''"},
    };
    for (const Case& c : cases) {
        // Starts false for each row, so a true from an earlier row cannot be mistaken for this
        // one's result.
        bool repeated = false;
        EXPECT_EQ(join_continuation(c.kept, c.next, &repeated), c.joined) << c.name;
        EXPECT_EQ(repeated, c.repeated) << c.name;
    }
}

// The second piece opens with the fence that ends the example inside PROMPT. Taken for a wrapper
// and dropped, it would silently change the string's value while the joined code still looked
// whole.
TEST(ReplyContinuation, APieceThatClosesTheCodesOwnBlockKeepsItsFence) {
    // A prompt template holding a fenced example, cut off inside the example.
    const std::vector<MessageReply> replies = {
        {"```python\nPROMPT = \"\"\"\nAnswer with code:\n```python\nprint(1)\n", "max_tokens", {}},
        {"```\n\"\"\"\n\n\ndef run():\n    return PROMPT\n```\n", "end_turn", {}},
    };
    std::size_t sent = 0;
    // at() throws when a third reply is asked for, so this also checks that end_turn stops the
    // loop. Sanitizing then removes the outer pair of fences and leaves the inner pair, which is
    // part of the string.
    const std::string joined =
        complete_reply(MessageRequest{}, 8, [&](const MessageRequest&) { return replies.at(sent++); });
    EXPECT_EQ(sanitize_code_output(joined), "PROMPT = \"\"\"\nAnswer with code:\n```python\nprint(1)\n```\n\"\"\"\n\n\n"
                                            "def run():\n    return PROMPT\n");
}

TEST(ReplyContinuation, TheFirstTurnKeepsItsCachedBlocksAndTheRestArePlainText) {
    MessageRequest request{"m", MAX_TOKENS, "sys", "head\nConvert x\n", true, 5};
    // A continuation adds an assistant turn and a user turn after the original prompt, hence three
    // messages. The first must keep its block array with the cache mark: prompt caching matches on
    // an unchanged prefix, so a rewritten first turn would be paid for in full again.
    request.continuation = {{"assistant", "so far"}, {"user", std::string(CONTINUE_PROMPT)}};
    const nlohmann::json body = nlohmann::json::parse(request_body(request));
    ASSERT_EQ(body["messages"].size(), 3u);
    EXPECT_TRUE(body["messages"][0]["content"].is_array());
    EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"]["type"], "ephemeral");
    EXPECT_EQ(body["messages"][1], (nlohmann::json{{"role", "assistant"}, {"content", "so far"}}));
    EXPECT_EQ(body["messages"][2]["content"], CONTINUE_PROMPT);
}

// A reply of numbered lines, fenced as a model answers, cut into pieces as the
// output limit would cut it: each piece ends mid-line, and the next starts at
// the line after the last complete one.
struct CutReply {
    std::string whole;
    // Neighbouring pieces overlap by the half line that ends the earlier one, so plain
    // concatenation does not give back the whole text.
    std::vector<std::string> pieces;
};

// With 2 lines and a cut at 20, the whole text has 34 characters. The first piece is
// "```go\nline_0 := 0\nli" and the second "line_1 := 7\n```\n". Cuts must rise and lie inside the
// text. One before the first line feed would make rfind return npos, and npos + 1 is 0, so the
// next piece would start from the top.
CutReply cut_reply(int lines, const std::vector<std::size_t>& cuts) {
    CutReply reply;
    reply.whole = "```go\n";
    for (int i = 0; i < lines; ++i) {
        reply.whole += "line_" + std::to_string(i) + " := " + std::to_string(i * 7) + "\n";
    }
    reply.whole += "```\n";
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        reply.pieces.push_back(reply.whole.substr(from, cut - from));
        // The search starts at the last character of the piece just cut. For a cut at 20 it goes
        // back from 19 to the line feed at 17, so the next piece starts at 18.
        from = reply.whole.rfind('\n', cut - 1) + 1; // the line cut in half is asked for again
    }
    reply.pieces.push_back(reply.whole.substr(from));
    return reply;
}

// googletest builds a new fixture for each TEST_F, so the reply queue, the recorded requests and
// the tally start empty. Conversions within one test add to the same tally.
struct Continuing : ::testing::Test {
    FakeApiServer server;
    RequestTally tally;

    // The limit counts requests after the first: 1 allows two replies in all, and 0 allows no
    // continuation. The sleep does nothing, so a retry would not slow the test.
    std::unique_ptr<Migrator> migrator(int max_continuations = DEFAULT_MAX_CONTINUATIONS) {
        HttpClientOptions options;
        options.api_key = "sk-test";
        options.base_url = server.base_url();
        auto m = std::make_unique<Migrator>(std::make_unique<CurlMessagesClient>(options));
        m->set_sleep([](double) {});
        m->set_max_continuations(max_continuations);
        return m;
    }

    std::string convert(const Migrator& m) {
        RequestHooks hooks;
        hooks.tally = &tally;
        return m.migrate_code("x = 1\n", "Python", "Go", "", {}, hooks);
    }

    // at() throws for a request that was not sent, so a missing continuation shows up as a failed
    // test and not as a read out of range.
    nlohmann::json body(std::size_t i) { return nlohmann::json::parse(server.requests().at(i).body); }
};

// The input is fixed at 10 tokens with nothing cached, so three pieces add up to 30 input tokens
// in the tally.
FakeApiServer::Response piece(const std::string& text, const char* stop, long long output_tokens) {
    return {200, FakeApiServer::message_body(text, stop, 10, output_tokens, 0, 0), {}, {}};
}

TEST_F(Continuing, PiecesCutMidLineJoinIntoTheWholeReply) {
    // 300 lines with their fences make 4840 characters, so both cuts fall inside the text and give
    // three pieces.
    const CutReply reply = cut_reply(300, {2000, 4500});
    server.push(piece(reply.pieces[0], "max_tokens", 100));
    server.push(piece(reply.pieces[1], "max_tokens", 100));
    server.push(piece(reply.pieces[2], "end_turn", 50));
    EXPECT_EQ(convert(*migrator()), sanitize_code_output(reply.whole));
    ASSERT_EQ(server.requests().size(), 3u);
    // One file took three requests, and their usage is summed: 100 + 100 + 50 output tokens.
    EXPECT_EQ(tally.requests, 3);
    EXPECT_EQ(tally.usage.output_tokens, 250);
    EXPECT_EQ(tally.usage.input_tokens, 30);

    const nlohmann::json first = body(0);
    // Cutting at the last line feed leaves off both the half line and the feed itself. The
    // assistant turn of the next request must hold exactly this text.
    std::string so_far = reply.pieces[0].substr(0, reply.pieces[0].rfind('\n'));
    for (std::size_t i = 1; i < 3; ++i) {
        const nlohmann::json next = body(i);
        EXPECT_EQ(next["model"], first["model"]);
        EXPECT_EQ(next["max_tokens"], first["max_tokens"]);
        EXPECT_EQ(next["system"], first["system"]);
        ASSERT_EQ(next["messages"].size(), 3u);
        EXPECT_EQ(next["messages"][0], first["messages"][0]) << "the first turn goes unchanged";
        EXPECT_EQ(next["messages"][1], (nlohmann::json{{"role", "assistant"}, {"content", so_far}}));
        EXPECT_EQ(next["messages"][2], (nlohmann::json{{"role", "user"}, {"content", CONTINUE_PROMPT}}));
        // Repeats the engine's step to get the text the following request should carry: join the
        // new piece, then drop the line it left unfinished.
        const std::string joined = join_continuation(so_far, reply.pieces[i]);
        so_far = joined.substr(0, joined.rfind('\n'));
    }
}

// The text sent back never ends in blank lines: the model may take them for
// lines done or for the next one begun, and a string would gain or lose one.
TEST_F(Continuing, ACutAfterABlankLineAsksForTheBlankLineAgain) {
    // "sec" is an unfinished line and the line before it is blank, so both are left off the text
    // sent back. The second piece supplies the blank line itself, and the result must hold one
    // blank line, not two.
    server.push(piece("```python\nA = \"\"\"first paragraph\n\nsec", "max_tokens", 1));
    server.push(piece("\nsecond paragraph\"\"\"\n```\n", "end_turn", 1));
    EXPECT_EQ(convert(*migrator()), "A = \"\"\"first paragraph\n\nsecond paragraph\"\"\"\n");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(body(1)["messages"][1]["content"], "```python\nA = \"\"\"first paragraph");
}

TEST_F(Continuing, BlankLinesLeftOffTheTextSentComeBackWhenThePieceSkipsThem) {
    // Two blank lines are held back here, and the piece goes straight on with the text. They have
    // to be put back at the join, or the string literal would lose both.
    server.push(piece("```python\nA = \"\"\"first paragraph\n\n\nsec", "max_tokens", 1));
    server.push(piece("second paragraph\"\"\"\n```\n", "end_turn", 1));
    EXPECT_EQ(convert(*migrator()), "A = \"\"\"first paragraph\n\n\nsecond paragraph\"\"\"\n");
}

TEST_F(Continuing, APieceOpeningWithAFenceJoinsCleanlyAndARepeatedLineStaysWithANote) {
    // The half lines "func b" and "func c" are dropped before their joins. The second piece loses
    // its fence and follows "func a() {}", which is no repeat. The third begins with "func b()
    // {}", the last complete line so far, so this join alone leaves a note. Replies are counted
    // from 1 in it.
    server.push(piece("```go\npackage main\n\nfunc a() {}\nfunc b", "max_tokens", 1));
    server.push(piece("```go\nfunc b() {}\nfunc c", "max_tokens", 1));
    server.push(piece("func b() {}\nfunc c() {}\n```\n", "end_turn", 1));
    EXPECT_EQ(convert(*migrator()), "package main\n\nfunc a() {}\nfunc b() {}\nfunc b() {}\nfunc c() {}\n");
    ASSERT_EQ(tally.notes.size(), 1u);
    EXPECT_EQ(tally.notes[0], "reply 3 began with the line the one before it ended with (\"func b() {}\"); both are "
                              "kept, as code may repeat a line: check that it is not doubled");
}

// A table of equal rows cut between two of them loses none, and the run says where to look.
TEST_F(Continuing, ATableOfEqualRowsKeepsEveryRowAndTheRunWarnsOfTheJoin) {
    // The first piece holds two complete rows and the second brings two more. Taking the equal row
    // at the join for a repeat and dropping it would leave three rows in a table declared with
    // four.
    server.push(piece("int grid[4][2] = {\n    {0, 0},\n    {0, 0},\n    {0,", "max_tokens", 1));
    server.push(piece("    {0, 0},\n    {0, 0},\n};\n", "end_turn", 1));
    EXPECT_EQ(convert(*migrator()), "int grid[4][2] = {\n    {0, 0},\n    {0, 0},\n    {0, 0},\n    {0, 0},\n};\n");
    EXPECT_EQ(tally.notes.size(), 1u);
}

TEST_F(Continuing, ARepliesLimitOrNothingCompleteToKeepFailsTheFile) {
    // All three pieces are marked as cut off, but a limit of 1 stops after the second, so the
    // third stays in the queue.
    const CutReply reply = cut_reply(300, {2000, 4500});
    for (const std::string& text : reply.pieces) {
        server.push(piece(text, "max_tokens", 1));
    }
    try {
        (void)convert(*migrator(1));
        ADD_FAILURE() << "a reply still cut off was accepted";
    } catch (const ApiError& error) {
        EXPECT_NE(std::string(error.what()).find("still cut off at the 16384-token output limit after 2 replies"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(server.requests().size(), 2u);

    // A server of its own keeps the request count apart from the first half of the test. With no
    // line feed there is no complete line to send back, so the file fails after one request
    // although the limit would allow more.
    FakeApiServer one_line;
    one_line.push(piece("x := 1 // no line feed in all the text so far", "max_tokens", 1));
    HttpClientOptions options;
    options.api_key = "sk-test";
    options.base_url = one_line.base_url();
    Migrator m(std::make_unique<CurlMessagesClient>(options));
    EXPECT_THROW((void)convert(m), ApiError);
    EXPECT_EQ(one_line.requests().size(), 1u);
}

// A piece that completes no line, or a reply whose only complete text is
// blank, would make the next request the same as the last: the file fails.
TEST_F(Continuing, AContinuationThatCompletesNoLineIsNotSentAgain) {
    struct Case {
        const char* name;
        std::vector<const char*> pieces;
        // Two when the continuation brought no new complete line, one when the first reply already
        // left nothing to send back.
        std::size_t requests;
    };
    // In the first three rows "a := 1" is the complete text before and after the second piece. The
    // fence row does contain a line feed, but the fence is dropped at the join and "half" is
    // unfinished, so it gains nothing either.
    const std::vector<Case> cases = {
        {"a piece without a line feed", {"a := 1\nb", "b := 2 and on and on"}, 2},
        {"an empty piece", {"a := 1\nb", ""}, 2},
        {"a fence opener and half a line", {"a := 1\nb", "```go\nhalf"}, 2},
        {"nothing but a line feed so far", {"\nhalf"}, 1},
    };
    for (const Case& c : cases) {
        FakeApiServer cutting;
        for (const char* text : c.pieces) {
            cutting.push(piece(text, "max_tokens", 1));
        }
        HttpClientOptions options;
        options.api_key = "sk-test";
        options.base_url = cutting.base_url();
        Migrator m(std::make_unique<CurlMessagesClient>(options));
        EXPECT_THROW((void)convert(m), ApiError) << c.name;
        EXPECT_EQ(cutting.requests().size(), c.requests) << c.name;
    }
}

TEST_F(Continuing, NoContinuationsKeepsTheCutOffAFailure) {
    // "a" is a complete line that could be sent back, so it is the limit of 0 that makes this
    // fail. The message is then the plain truncation error, without a count of replies.
    server.push(piece("a\nb", "max_tokens", 1));
    try {
        (void)convert(*migrator(0));
        ADD_FAILURE() << "a cut-off reply was accepted";
    } catch (const ApiError& error) {
        EXPECT_NE(std::string(error.what()).find("truncated at the 16384-token output limit"), std::string::npos);
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

// Every reply comes in two pieces; the run's results are the same one file at a
// time or four at once, and each file counts both requests.
TEST_F(Continuing, ParallelRunsContinueAsSerialOnesDo) {
    // The empty TestBody makes the fixture a concrete type, so the test can build one per value of
    // jobs and give both runs a fresh folder and log.
    struct Run : testing::FolderRunFixture {
        void TestBody() override {}
    };
    std::vector<std::vector<std::string>> outputs;
    std::vector<std::vector<int>> requests;
    for (const int jobs : {1, 4}) {
        Run run;
        // Keeps no state: whether a request is the first or a continuation is read from the
        // request itself, so the replies do not depend on which thread sends first.
        run.shared->fallback = [](const MessageRequest& request) {
            const MessageReply whole = testing::echo_first_source_line(request);
            const std::string code = "```go\n" + whole.text + "var tail = 1\n```\n";
            if (request.continuation.empty()) {
                // The search starts at 6, just past "```go\n". For "// from x = 0" it finds the
                // line feed at 19, so 24 characters are returned, ending in the half line "var ".
                return MessageReply{code.substr(0, code.find('\n', 6) + 5), "max_tokens", {1, 1, 0, 0}};
            }
            // Starts again at the line that was cut, here at 20 with "var tail = 1".
            return MessageReply{code.substr(code.find('\n', 6) + 1), "end_turn", {1, 1, 0, 0}};
        };
        for (int i = 0; i < 12; ++i) {
            // The number in each source ends up in its output, so results swapped between files
            // would show in the comparison.
            testing::write_file(run.in / ("m" + std::to_string(i) + ".py"), "x = " + std::to_string(i) + "\n");
        }
        auto args = run.args();
        args.jobs = jobs;
        const MigrationResults results = run.run(args);
        EXPECT_EQ(results.success, 12);
        std::vector<std::string> texts;
        std::vector<int> counts;
        for (const FileOutcome& outcome : results.files) {
            texts.push_back(testing::read_file(*outcome.output));
            counts.push_back(outcome.requests);
        }
        outputs.push_back(texts);
        requests.push_back(counts);
    }
    // Index 0 is the run with one job and index 1 the run with four. The lists follow the order of
    // results.files, so this also compares the order of the files.
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_EQ(outputs[0][0], "// from x = 0\nvar tail = 1\n");
    EXPECT_EQ(requests[0][0], 2);
}

} // namespace
} // namespace quorvane

namespace quorvane {
namespace {

// On one thread or on workers, a join that repeated a line is named in the log
// and among the run's warnings, on the run's own thread.
TEST(ContinuingRun, AJoinThatRepeatsALineIsWarnedOfByName) {
    struct Run : testing::FolderRunFixture {
        void TestBody() override {}
    };
    for (const int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        Run run;
        run.shared->fallback = [](const MessageRequest& request) {
            if (request.continuation.empty()) {
                // "ro" is dropped as unfinished, which leaves "row;" as the last kept line. The
                // second reply begins with the same line, so the join keeps three rows and leaves
                // a note.
                return MessageReply{"```c\nrow;\nrow;\nro", "max_tokens", {1, 1, 0, 0}};
            }
            return MessageReply{"row;\n```\n", "end_turn", {1, 1, 0, 0}};
        };
        testing::write_file(run.in / "t.py", "x = 1\n");
        auto args = run.args("Python", "C");
        args.jobs = jobs;
        const MigrationResults results = run.run(args);
        // Stops the test here on a failed conversion, because the next line reads the output of
        // the first file.
        ASSERT_EQ(results.success, 1);
        EXPECT_EQ(testing::read_file(*results.files[0].output), "row;\nrow;\nrow;\n");
        // The note from the tally gets the file's name in front, since a run covers many files.
        // The same text must appear in the results and, after the [WARN] mark, in the log.
        const std::string note = "t.py: reply 2 began with the line the one before it ended with (\"row;\"); both "
                                 "are kept, as code may repeat a line: check that it is not doubled";
        EXPECT_NE(std::find(results.warnings.begin(), results.warnings.end(), note), results.warnings.end());
        EXPECT_TRUE(run.logged("  [WARN] " + note, "warning"));
    }
}

} // namespace
} // namespace quorvane
