/*
 * Stores the record of a submitted batch as an indented JSON document in the output folder, reads
 * it back and deletes it. Loading rebuilds the record field by field and turns unreadable text or
 * a wrong shape into a StateError that names the path. Text fields are required, except
 * request_sha256, which like the batches count falls back to its default. The key names are
 * written out on both the saving and the loading side, so a key changed in one must change in the
 * other.
 */
#include "core/batch/batch_record.hpp"

#include "core/base/errors.hpp"
#include "core/tree/file_io.hpp"

#include <nlohmann/json.hpp>

namespace quorvane {
namespace {

using Json = nlohmann::ordered_json;

// Serves the top-level fields and those of each request alike. An empty string passes, so a record
// saved without a submission time still loads.
std::string text_field(const Json& object, const char* name, const std::string& origin) {
    const auto field = object.find(name);
    if (field == object.end() || !field->is_string()) {
        throw StateError(origin + " has no text \"" + name + "\".");
    }
    return field->get<std::string>();
}

} // namespace

void save_batch_record(const std::filesystem::path& output_dir, const BatchRecord& record) {
    Json entries = Json::array();
    for (const BatchEntry& entry : record.entries) {
        entries.push_back({{"custom_id", entry.custom_id},
                           {"path", entry.path},
                           {"role", entry.role},
                           {"source_sha256", entry.source_sha256},
                           {"output", entry.output},
                           {"batches", entry.batches},
                           {"request_sha256", entry.request_sha256}});
    }
    const Json document = {{"batch_id", record.batch_id},
                           {"submitted", record.submitted},
                           {"model", record.model},
                           {"requests", std::move(entries)}};
    // The replace handler turns bytes that are not UTF-8 into U+FFFD. The default handler would
    // throw on them, and a path with such bytes would keep the record from being written.
    replace_file(output_dir / BATCH_RECORD_FILENAME,
                 document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", true);
}

std::optional<BatchRecord> load_batch_record(const std::filesystem::path& output_dir) {
    const std::filesystem::path path = output_dir / BATCH_RECORD_FILENAME;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as a record and goes on to
    // the read instead of passing for "no record".
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        return std::nullopt;
    }
    const std::string origin = "The batch record " + path.string();
    std::string text;
    try {
        text = read_plain_file_bytes(path);
    } catch (const FileError& failure) {
        throw StateError(origin + " cannot be read: " + failure.what());
    }
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::exception&) {
        throw StateError(origin + " holds no valid JSON; move it away to start over (its batch then stays unread).");
    }
    if (!document.is_object()) {
        throw StateError(origin + " is not a JSON object.");
    }
    BatchRecord record;
    record.batch_id = text_field(document, "batch_id", origin);
    record.submitted = text_field(document, "submitted", origin);
    record.model = text_field(document, "model", origin);
    const auto requests = document.find("requests");
    if (requests == document.end() || !requests->is_array()) {
        throw StateError(origin + " has no \"requests\" list.");
    }
    for (const Json& item : *requests) {
        if (!item.is_object()) {
            throw StateError(origin + " lists a request that is not an object.");
        }
        BatchEntry entry;
        entry.custom_id = text_field(item, "custom_id", origin);
        entry.path = text_field(item, "path", origin);
        entry.role = text_field(item, "role", origin);
        entry.source_sha256 = text_field(item, "source_sha256", origin);
        entry.output = text_field(item, "output", origin);
        // A missing or non-integer count is no error: the entry keeps its default of 1.
        if (const auto batches = item.find("batches"); batches != item.end() && batches->is_number_integer()) {
            entry.batches = batches->get<int>();
        }
        if (const auto asked = item.find("request_sha256"); asked != item.end() && asked->is_string()) {
            entry.request_sha256 = asked->get<std::string>();
        }
        record.entries.push_back(std::move(entry));
    }
    return record;
}

void remove_batch_record(const std::filesystem::path& output_dir) {
    std::error_code error;
    // A file that is already gone sets no error, so removing twice does no harm.
    std::filesystem::remove(output_dir / BATCH_RECORD_FILENAME, error);
    if (error) {
        throw FileError("Could not remove " + (output_dir / BATCH_RECORD_FILENAME).string() + ": " + error.message());
    }
}

} // namespace quorvane
