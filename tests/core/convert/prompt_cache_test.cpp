// Prompt caching: the blocks that go out, and a context-heavy run that reads the cache.
#include "core/convert/migrator.hpp"
#include "core/run/folder_run.hpp"

#include "core/catalogue/languages.hpp"
#include "support/fake_api_server.hpp"
#include "support/fake_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeApiServer;
using testing::FakeClient;
using testing::TempDir;
using testing::write_file;

// The user prompt a body carries, with its blocks joined.
std::string joined_prompt(const nlohmann::json& body) {
    const auto& content = body["messages"][0]["content"];
    // A body without caching carries the prompt as one string, a body with caching as a list of
    // text blocks; the tests need to read both.
    if (content.is_string()) {
        return content.get<std::string>();
    }
    std::string prompt;
    for (const auto& block : content) {
        // Nothing is put between the blocks, so a newline lost or added at the split shows up as a
        // different prompt.
        prompt += block["text"].get<std::string>();
    }
    return prompt;
}

// Caching may change how the prompt is divided and must not change what it says. The mark belongs
// on the part that other files send too, because a cached prefix helps just those requests that
// begin with the same text.
TEST(PromptCache, BlocksJoinToTheSamePromptAndOnlyTheSharedHeadIsMarked) {
    const std::vector<ContextSnippet> context = {{"config.py", "const A = 1\n"}, {"types.py", "type T int\n"}};
    const std::string prompt = build_user_prompt("x = 1\n", "Python", "Go", "keep names", context);
    const std::size_t head = shared_prefix_length("keep names", context, "Python", "Go");
    EXPECT_TRUE(prompt.substr(0, head).ends_with("--- END CONTEXT ---\n"));

    // The prefix length is passed here as well, with the option off, to show that the option alone
    // decides whether the body is split.
    const MessageRequest plain{"m", MAX_TOKENS, "sys", prompt, false, head};
    const auto plain_body = nlohmann::json::parse(request_body(plain));
    EXPECT_EQ(plain_body.size(), 4u);
    EXPECT_TRUE(plain_body["system"].is_string()) << "without the option the body is as it always was";
    EXPECT_EQ(plain_body["messages"][0]["content"], prompt);

    const MessageRequest cached{"m", MAX_TOKENS, "sys", prompt, true, head};
    const auto body = nlohmann::json::parse(request_body(cached));
    EXPECT_EQ(body["system"][0]["text"], "sys");
    EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
    const auto& blocks = body["messages"][0]["content"];
    // The first block ends with the context and is marked; the second holds this file's source,
    // which no other request repeats, and is not.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]["cache_control"]["type"], "ephemeral");
    EXPECT_FALSE(blocks[1].contains("cache_control"));
    EXPECT_EQ(joined_prompt(body), prompt);

    // With a prefix of 0 there is no head to cut off, so the prompt stays one block without a mark
    // instead of being preceded by an empty one.
    const MessageRequest no_context{"m", MAX_TOKENS, "sys", "Convert x\n", true, 0};
    const auto single = nlohmann::json::parse(request_body(no_context));
    ASSERT_EQ(single["messages"][0]["content"].size(), 1u);
    EXPECT_FALSE(single["messages"][0]["content"][0].contains("cache_control"));
    EXPECT_EQ(shared_prefix_length("", {}, "Python", "Go"), 0u);
}

// Five larger files serve as context for the 100 small ones. Of the 105 conversions, the five go
// out without the whole context, one then writes the cache, and the other 99 read it.
TEST(PromptCache, EveryRequestAfterTheFirstWithTheWholeContextReadsTheCache) {
    TempDir tmp;
    for (const char* name : {"config", "types", "models", "constants", "settings"}) {
        write_file(tmp / "in" / (std::string(name) + ".py"), std::string(3000, 'c') + "\n");
    }
    for (int i = 0; i < 100; ++i) {
        // The remainder spreads the files over five folders, while the running number keeps each
        // name unique.
        write_file(tmp / "in" / ("pkg" + std::to_string(i % 5)) / ("m" + std::to_string(i) + ".py"), "x = 1\n");
    }
    // Eight jobs must reach the same counts as one, although several requests could then be ready
    // before the first has filled the cache.
    for (int jobs : {1, 8}) {
        // Each pass has its own server, so requests recorded in one are not counted in the other.
        // It is declared before the Migrator and therefore outlives the client that talks to it.
        FakeApiServer server;
        server.set_cache_accounting(true);
        HttpClientOptions options;
        options.api_key = "sk-test";
        options.base_url = server.base_url();
        Migrator migrator(std::make_unique<CurlMessagesClient>(options), "claude-sonnet-4-6");
        migrator.set_prompt_cache(true);
        FolderRunArgs args;
        args.input_dir = (tmp / "in").string();
        // A separate output folder keeps the second pass from meeting the files of the first.
        args.output_dir = (tmp / ("out" + std::to_string(jobs))).string();
        args.source_lang = "Python";
        args.target_lang = "Go";
        args.source_extensions = get_extensions("Python");
        args.target_extension = ".go";
        args.jobs = jobs;
        const MigrationResults results = migrate_folder(migrator, args);
        ASSERT_EQ(results.success, 105) << jobs;
        int writes = 0;
        int reads = 0;
        for (const FileOutcome& file : results.files) {
            if (file.role == "source") {
                // The comparison adds 1 for a file with such tokens, so this counts files and not
                // tokens.
                writes += file.usage.cache_creation_input_tokens > 0;
                reads += file.usage.cache_read_input_tokens > 0;
            }
        }
        EXPECT_EQ(writes, 1) << "jobs " << jobs << ": only the first request with the whole context writes";
        EXPECT_EQ(reads, 99) << "jobs " << jobs;
        for (const auto& request : server.requests()) {
            const auto body = nlohmann::json::parse(request.body);
            EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
            const auto& blocks = body["messages"][0]["content"];
            if (blocks.size() == 2) { // split right after the context block
                EXPECT_TRUE(blocks[0]["text"].get<std::string>().ends_with("--- END CONTEXT ---\n"));
                EXPECT_TRUE(blocks[1]["text"].get<std::string>().starts_with("\n--- SOURCE (Python) ---\n"));
            } else {
                ASSERT_EQ(blocks.size(), 1u);
                // A single block has to mean that no context was sent; a prompt with context left
                // in one piece would fail here.
                EXPECT_EQ(joined_prompt(body).find("CONTEXT"), std::string::npos);
            }
        }
    }
}

} // namespace
} // namespace quorvane
