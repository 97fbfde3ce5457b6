#pragma once

#include <functional>
#include <string>

namespace quorvane {

// What every long step (the run, the verify loop, the batch loop) reports
// through, and how it is asked to stop. Called on that step's thread.
using ProgressCallback = std::function<void(const std::string& file_name, int index, int total)>;
// Tags: "info", "success", "warning", "error".
using LogCallback = std::function<void(const std::string& message, const std::string& tag)>;
using CancelCheck = std::function<bool()>;

} // namespace quorvane
