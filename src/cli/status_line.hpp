#pragma once

#include "core/run/run_records.hpp"
#include "core/service/models.hpp"

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

namespace quorvane {

// One line at the bottom of a terminal that tells how a run goes: files done of
// the total, time spent, an estimate of the time left, requests in flight, and
// tokens and cost so far. It is redrawn in place and cleared before anything
// else is written, so the run's own lines scroll above it. Used only when
// standard error is a terminal.
class StatusLine {
public:
    // `jobs`: requests in flight at most.
    StatusLine(std::ostream& err, const ModelInfo* price, int width, int jobs = 1);
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;
    ~StatusLine() { clear(); }

    // `interface_step`: a step of the interface pass (--interfaces), which
    // settles its file only when it fails; those steps all come first.
    void file_started(int index, int total, bool interface_step = false);
    void file_done(std::size_t index, const FileOutcome& outcome);
    void clear();  // before another line is written
    void redraw(); // after it

    // The text for the given state; exposed for tests.
    [[nodiscard]] static std::string text(int done, int total, int in_flight, double elapsed_seconds,
                                          const TokenUsage& usage, const ModelInfo* price);

private:
    std::ostream& err_;
    const ModelInfo* price_;
    int width_;
    int jobs_;
    int total_ = 0;
    int started_ = 0;
    int done_ = 0;
    int interface_steps_ = 0;
    bool in_interface_pass_ = false;
    int settled_in_pass_ = 0; // files whose interface failed: their conversion never starts
    std::vector<bool> settled_;
    std::vector<TokenUsage> counted_;
    TokenUsage usage_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool shown_ = false;
};

} // namespace quorvane
