#include "cli/status_line.hpp"

#include "core/report/run_report.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace quorvane {
namespace {

std::string duration_text(double seconds) {
    const auto total = static_cast<long long>(std::llround(seconds));
    const long long hours = total / 3600;
    const long long minutes = total / 60 % 60;
    const long long rest = total % 60;
    std::string text;
    if (hours > 0) {
        text += std::to_string(hours) + "h";
    }
    if (hours > 0 || minutes > 0) {
        text += std::to_string(minutes) + "m";
    }
    return text + std::to_string(rest) + "s";
}

std::string tokens_short(std::int64_t tokens) {
    if (tokens < 10'000) {
        return std::to_string(tokens);
    }
    return std::to_string(tokens / 1000) + "k";
}

} // namespace

StatusLine::StatusLine(std::ostream& err, const ModelInfo* price, int width, int jobs)
    : err_(err), price_(price), width_(width > 20 ? width : 80), jobs_(jobs > 0 ? jobs : 1) {}

std::string StatusLine::text(int done, int total, int in_flight, double elapsed, const TokenUsage& usage,
                             const ModelInfo* price) {
    std::string line = std::to_string(done) + "/" + std::to_string(total) + " done, " + duration_text(elapsed);
    if (done > 0 && done < total) {
        line += ", ~" + duration_text(elapsed / done * (total - done)) + " left";
    }
    line += ", " + std::to_string(in_flight) + " in flight, " +
            tokens_short(usage.input_tokens + usage.cache_creation_input_tokens + usage.cache_read_input_tokens) +
            " tokens in, " + tokens_short(usage.output_tokens) + " out";
    if (price != nullptr) {
        line += ", " + format_dollars(cost_of(usage, *price));
    }
    return line;
}

void StatusLine::file_started(int index, int total, bool interface_step) {
    total_ = total;
    started_ = index;
    if (interface_step) {
        ++interface_steps_;
        in_interface_pass_ = true;
    } else if (in_interface_pass_) {
        in_interface_pass_ = false; // every interface is settled before the first conversion starts
        settled_in_pass_ = done_;
    }
    if (settled_.size() != static_cast<std::size_t>(total)) {
        settled_.assign(static_cast<std::size_t>(total), false);
        counted_.assign(static_cast<std::size_t>(total), TokenUsage{});
    }
    redraw();
}

void StatusLine::file_done(std::size_t index, const FileOutcome& outcome) {
    if (index >= settled_.size()) {
        return;
    }
    if (!settled_[index]) {
        settled_[index] = true;
        ++done_;
    }
    // A file may settle twice (a conversion whose save failed): count its tokens once.
    TokenUsage& counted = counted_[index];
    usage_.input_tokens += outcome.usage.input_tokens - counted.input_tokens;
    usage_.output_tokens += outcome.usage.output_tokens - counted.output_tokens;
    usage_.cache_creation_input_tokens +=
        outcome.usage.cache_creation_input_tokens - counted.cache_creation_input_tokens;
    usage_.cache_read_input_tokens += outcome.usage.cache_read_input_tokens - counted.cache_read_input_tokens;
    counted = outcome.usage;
    redraw();
}

void StatusLine::clear() {
    if (shown_) {
        err_ << "\r\033[K" << std::flush;
        shown_ = false;
    }
}

void StatusLine::redraw() {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Steps, not files: with --interfaces a file has its interface's step and
    // its conversion's. An interface that is written settles nothing, so while
    // they are written those not known to have failed count as in flight, at
    // most as many as the run sends at once.
    int done = done_ + interface_steps_;
    int in_flight = started_ + settled_in_pass_ - done;
    if (in_interface_pass_) {
        in_flight = std::min(jobs_, started_ - done_);
        done -= in_flight;
    }
    std::string line = text(done, total_, in_flight, elapsed, usage_, price_);
    if (static_cast<int>(line.size()) >= width_) {
        line.resize(static_cast<std::size_t>(width_ - 1)); // one line, never wrapped
    }
    err_ << "\r\033[K" << line << std::flush;
    shown_ = true;
}

} // namespace quorvane
