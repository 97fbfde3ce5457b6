#include "gui/gui_model.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(GuiModel, ConfigDefaults) {
    const ConversionConfig config;
    EXPECT_EQ(config.model, "claude-sonnet-4-6");
    EXPECT_EQ(config.model, DEFAULT_MODEL) << "the window and the command line share one default";
    EXPECT_EQ(config.encoding, "utf-8");
    EXPECT_TRUE(config.enable_resume && config.enable_context && config.enable_ecosystem && config.use_gitignore);
    EXPECT_FALSE(config.prompt_cache);
    EXPECT_EQ(config.jobs, 4);
    EXPECT_EQ(config.repair_rounds, 3);
    EXPECT_FALSE(config.interfaces);
    EXPECT_EQ(config.interfaces_budget, DEFAULT_INTERFACES_BUDGET) << "the window and the engine share one default";
    for (const std::string* empty : {&config.input_dir, &config.output_dir, &config.source_lang, &config.target_lang,
                                     &config.api_key, &config.extra_instructions}) {
        EXPECT_TRUE(empty->empty());
    }
}

TEST(GuiModel, ResetClearsACancelledRun) {
    ConversionState state;
    state.is_running = true;
    state.cancel_flag = true;
    state.total_files = 7;
    state.current_file = "a.py";
    state.details.push_back({"a.py", "OK", "out/a.go"});
    state.reset();
    EXPECT_FALSE(state.is_running);
    EXPECT_FALSE(state.cancel_flag);
    EXPECT_EQ(state.total_files, 0);
    EXPECT_TRUE(state.current_file.empty());
    EXPECT_TRUE(state.details.empty());
}

TEST(GuiModel, ModelChoicesNameCurrentModels) {
    ASSERT_EQ(MODEL_OPTIONS.size(), 3u);
    EXPECT_EQ(MODEL_OPTIONS[0].label, "Claude Sonnet 4.6 (default)");
    EXPECT_EQ(MODEL_OPTIONS[0].id, "claude-sonnet-4-6");
    EXPECT_EQ(MODEL_OPTIONS[1].label, "Claude Haiku 4.5 (fast)");
    EXPECT_EQ(MODEL_OPTIONS[1].id, "claude-haiku-4-5-20251001");
    EXPECT_EQ(MODEL_OPTIONS[2].label, "Claude Opus 4.8");
    EXPECT_EQ(MODEL_OPTIONS[2].id, "claude-opus-4-8");
    EXPECT_EQ(MODEL_OPTIONS[0].id, ConversionConfig().model);
}

TEST(GuiModel, ExcludeLineSplitsAtWhiteSpaceButNotAtAnEscapedSpace) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"   \t ", {}},
        {".venv/ node_modules/ *_pb2.py", {".venv/", "node_modules/", "*_pb2.py"}},
        {"  build/\tdist/  ", {"build/", "dist/"}},
        {"My\\ Documents/ !keep.py", {"My\\ Documents/", "!keep.py"}},
        {"a\\", {"a\\"}},
        {"a\\\\ b", {"a\\\\", "b"}}, // an escaped backslash, then a space that splits
    };
    for (const auto& [line, patterns] : cases) {
        EXPECT_EQ(split_patterns(line), patterns) << line;
    }
}

TEST(GuiModel, AModelIdentifierIsOneWordAndNeverAKey) {
    for (const char* good : {"claude-sonnet-4-6", "claude-haiku-4-5-20251001", "claude-3-5@20240620",
                             "us.anthropic.claude:1", "gateway/claude_x"}) {
        EXPECT_TRUE(plausible_model_id(good)) << good;
    }
    for (const char* bad :
         {"", "Claude Opus 4.8", " claude", "sk-ant-api03-abc", "claude\n", "mod\u00e8le", "a;rm -rf"}) {
        EXPECT_FALSE(plausible_model_id(bad)) << bad;
    }
    EXPECT_FALSE(plausible_model_id(std::string(201, 'a')));
}

TEST(GuiModel, FirstStartLanguageFollowsTheLocaleVariablesInTheirOrder) {
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, "ja_JP.UTF-8", "ja"},
        {nullptr, nullptr, "de_DE", "de"},
        {nullptr, "ko_KR.UTF-8", "de_DE.UTF-8", "ko"},
        {"fr_FR.UTF-8", "ko_KR.UTF-8", "de_DE.UTF-8", "fr"},
        {"", "", "pt_BR.UTF-8", "pt"},
        {nullptr, nullptr, "zh_CN.GB18030", "zh"},
        {nullptr, nullptr, "es", "es"},
        {nullptr, nullptr, "sr_RS@latin", "en"},
        {nullptr, nullptr, "it_IT.UTF-8", "en"},
        {"C", nullptr, "ja_JP.UTF-8", "en"}, // LC_ALL wins, even when it names no language
        {nullptr, nullptr, "C.UTF-8", "en"},
        {nullptr, nullptr, nullptr, "en"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(interface_language_from_locale(c.lc_all, c.lc_messages, c.lang), c.expected)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

TEST(GuiModel, AHintNamesAControlByItsPlainLabel) {
    const std::pair<const char*, const char*> cases[] = {
        {"&Start Migration", "Start Migration"},
        {"\u79fb\u884c\u3092\u958b\u59cb(&S)", "\u79fb\u884c\u3092\u958b\u59cb"},
        {"API Key (or set ANTHROPIC_API_KEY env)", "API Key"},
        {"API\u30ad\u30fc\uff08\u307e\u305f\u306f\u74b0\u5883\u5909\u6570 ANTHROPIC_API_KEY\uff09", "API\u30ad\u30fc"},
        {"Clear &Log", "Clear Log"},
        {"Honour .gitignore", "Honour .gitignore"},
        {"Exclude", "Exclude"},
    };
    for (const auto& [label, plain] : cases) {
        EXPECT_EQ(plain_label(label), plain) << label;
    }
}

} // namespace
} // namespace quorvane
