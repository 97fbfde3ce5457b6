#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// A build command run in the output folder after the conversion, and the
// repair rounds that feed its errors back to the model. An empty command: none.
struct VerifySettings {
    std::string command;
    int rounds = 3;            // repair rounds at most; 0 only checks
    int timeout_seconds = 900; // for each run of the command
};

// How the verify command judged the converted tree.
struct VerifySummary {
    std::string command;
    int rounds = 0;                 // repair rounds run
    bool passed = false;            // the last run of the command exited with status 0
    std::optional<int> exit_status; // of the last run; nothing when it timed out or was interrupted
    bool timed_out = false;
    bool cancelled = false;
    bool other_errors = false;         // the last failing run reports errors that name no file of the tree
    std::vector<std::string> repaired; // paths below the input folder, in processing order
    std::vector<std::string> failing;  // the same
    std::string log_path;              // where the last run's output is kept
    std::string failure;               // why the command could not be run at all
};

} // namespace quorvane
