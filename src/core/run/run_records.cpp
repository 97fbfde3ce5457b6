/*
 * Turns the settled outcomes of a run into its counts, detail triples and token sums in a single
 * pass. It adds to what `results` already holds and resets nothing, so a second call on the same
 * results would count each file twice.
 */
#include "core/run/run_records.hpp"

namespace quorvane {

void derive_totals(MigrationResults& results, const std::vector<std::string>& base_names, bool cancelled) {
    for (std::size_t slot = 0; slot < results.files.size(); ++slot) {
        const FileOutcome& outcome = results.files[slot];
        // `at` throws std::out_of_range when there are fewer base names than files.
        const std::string& base = base_names.at(slot);
        if (outcome.status == "ok") {
            ++results.success;
            results.details.push_back({base, "OK", outcome.output.value_or("")});
        } else if (outcome.status == "error") {
            ++results.errors;
            results.details.push_back({base, "ERROR", outcome.message.value_or("")});
        } else if (outcome.status == "resumed") {
            ++results.resumed;
        } else if (outcome.status == "cancelled" && outcome.batch_id) {
            // Only a cancelled file with a batch id counts as waiting; without one it falls
            // through to skipped.
            ++results.waiting_in_batch;
        } else {
            ++results.skipped; // empty, binary, or never started
        }
        results.usage += outcome.usage;
        results.batch_usage += outcome.batch_usage;
    }
    if (cancelled) {
        results.details.push_back({"", "CANCELLED", ""});
    }
}

} // namespace quorvane
