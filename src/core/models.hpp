#pragma once

#include <array>
#include <string_view>

namespace quorvane {

// The service retires models; this table is the one place that names them.
struct ModelChoice {
    std::string_view label; // as offered in the window
    std::string_view id;    // as sent to the service
};

inline constexpr std::array<ModelChoice, 3> MODEL_CHOICES = {{
    {"Claude Sonnet 4.6 (default)", "claude-sonnet-4-6"},
    {"Claude Haiku 4.5 (fast)", "claude-haiku-4-5-20251001"},
    {"Claude Opus 4.8", "claude-opus-4-8"},
}};

// Used when the caller names no model.
inline constexpr const char* DEFAULT_MODEL = "claude-sonnet-4-6";
static_assert(MODEL_CHOICES[0].id == DEFAULT_MODEL);

} // namespace quorvane
