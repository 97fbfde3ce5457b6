#include "gui/gui_model.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(GuiModel, ConfigDefaults) {
    const ConversionConfig config;
    EXPECT_EQ(config.model, "claude-sonnet-4-6");
    EXPECT_EQ(config.model, DEFAULT_MODEL) << "the window and the command line share one default";
    EXPECT_EQ(config.encoding, "utf-8");
    EXPECT_TRUE(config.enable_resume && config.enable_context && config.enable_ecosystem);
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

} // namespace
} // namespace quorvane
