/*
 * Keeps a record of handled source files, so that a later run can tell which ones are done and
 * unchanged. load_state checks the text's encoding and depth, builds a JSON document from parser
 * events and hands its three top-level values to a MigrationState. is_done and mark_done work on
 * the ordered member list of the files object through a lazily built index from key to position,
 * which stays valid because members are only replaced in place or appended. save_state writes the
 * whole state with its own serializer and replace_file. File errors are passed on as StateError.
 */
#include "core/tree/resume_state.hpp"

#include "core/base/errors.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/file_io.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <ctime>
#include <unordered_map>
#include <vector>

namespace quorvane {
namespace fs = std::filesystem;

namespace {

// Deeper than any state this program writes; keeps the recursive writer safe.
constexpr int MAX_STATE_DEPTH = 1000;

// Counts bracket depth outside strings, so that a hostile file is refused before
// anything recursive touches it.
bool nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped unread, so an escaped quote does not end
            // the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[1]]" passes and "[[[" is refused at its third bracket. Syntax
            // is not judged here: a stray closing bracket lowers the count, but the parser stops
            // at it later.
            if (++depth > limit) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Builds the document like the library's own DOM parser, but finds duplicate
// object keys through a hash index instead of the ordered map's linear search,
// which would make loading a state of n entries cost n squared. As JSON readers
// do, the last value of a repeated key wins; it keeps the key's first place.
class StateDocumentBuilder {
public:
    explicit StateDocumentBuilder(Json& root) : root_(root) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return add(value); }
    bool string(Json::string_t& value) { return add(std::move(value)); }
    // Returning false stops the parse. JSON text has no binary values; the handler interface
    // merely requires the method.
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& key) {
        // A key is reported before its value and waits here until insert uses it. Keys of a nested
        // object may overwrite it, because open has by then stored that object under its own key.
        key_ = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    // Returning false makes sax_parse return false, so a syntax error ends as an empty result of
    // parse_document and not as an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Small objects (an entry's five fields) are searched directly; larger ones
    // (the files map) get an index once they grow past this.
    static constexpr std::size_t LINEAR_SEARCH_LIMIT = 16;

    struct Frame {
        // Points into the parent's storage. The parent gains no member while this container is
        // open, so no reallocation can move the node before close pops the frame.
        Json* node;
        std::unordered_map<std::string, std::size_t> keys; // filled past LINEAR_SEARCH_LIMIT members
    };

    // Puts a value where the parse stands: as the root, at the end of the open array, or under
    // key_ in the open object. The returned address is what open pushes as the next frame.
    template <typename Value> Json* insert(Value&& value) {
        if (stack_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Frame& frame = stack_.back();
        if (frame.node->is_array()) {
            auto& array = frame.node->get_ref<Json::array_t&>();
            array.emplace_back(std::forward<Value>(value));
            return &array.back();
        }
        // The ordered map is a vector of pairs underneath. Working on that vector gives positions
        // to index, and its emplace_back skips the map's own search for an equal key.
        auto& members = static_cast<Json::object_t::Container&>(frame.node->get_ref<Json::object_t&>());
        if (auto position = find_key(frame, members)) {
            members[*position].second = Json(std::forward<Value>(value));
            return &members[*position].second;
        }
        members.emplace_back(std::move(key_), Json(std::forward<Value>(value)));
        // An empty index means find_key has not built it yet. Once it exists, each new member must
        // be entered too, or a later repeat of its key would be appended as a second member.
        if (!frame.keys.empty()) {
            frame.keys.emplace(members.back().first, members.size() - 1);
        }
        return &members.back().second;
    }
    std::optional<std::size_t> find_key(Frame& frame, const Json::object_t::Container& members) {
        if (members.size() <= LINEAR_SEARCH_LIMIT) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == key_) {
                    return i;
                }
            }
            return std::nullopt;
        }
        // Up to sixteen members are searched directly. The lookup for an eighteenth key is the
        // first to see seventeen members, and it builds the index from all of them.
        if (frame.keys.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                frame.keys.emplace(members[i].first, i);
            }
        }
        const auto it = frame.keys.find(key_);
        return it == frame.keys.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    template <typename Value> bool add(Value&& value) {
        insert(std::forward<Value>(value));
        return true;
    }
    bool open(Json container) {
        Json* node = insert(std::move(container));
        // The container is already in its parent and is filled through the pointer, so closing it
        // only has to pop the frame.
        stack_.push_back({node, {}});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Frame> stack_;
    std::string key_;
};

// Parses a whole JSON text; nothing on any syntax error.
std::optional<Json> parse_document(const std::string& text) {
    Json root;
    StateDocumentBuilder builder(root);
    // The last argument asks for strict parsing: anything but whitespace after the document is an
    // error as well.
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true)) {
        return std::nullopt;
    }
    return root;
}

// Called on each lookup and not while loading, so a state with a wrong "files" value loads and
// throws at its first use.
const Json& files_object(const Json& files) {
    if (!files.is_object()) {
        throw StateError("The state file's \"files\" value is not an object.");
    }
    return files;
}

// Null, false, zero and empty strings, arrays or objects stand for no entry, so is_done answers
// false for them. Other values that are not objects, such as 5 or true, make it throw.
bool counts_as_absent(const Json& entry) {
    return entry.is_null() || (entry.is_boolean() && !entry.get<bool>()) ||
           (entry.is_number() && entry.get<double>() == 0.0) ||
           (entry.is_string() && entry.get_ref<const std::string&>().empty()) || (entry.is_array() && entry.empty()) ||
           (entry.is_object() && entry.empty());
}

} // namespace

// ---- MigrationState ----

namespace {

using Members = Json::object_t::Container;

const Members& members_of(const Json& files) {
    return static_cast<const Members&>(files_object(files).get_ref<const Json::object_t&>());
}

// The object keeps insertion order, so the order of these assignments is the order of the fields
// in the file.
Json entry_object(const FileEntry& entry) {
    Json value = Json::object();
    value["source_hash"] = entry.source_hash;
    value["source_path"] = entry.source_path;
    value["output_path"] = entry.output_path;
    value["status"] = entry.status;
    value["timestamp"] = entry.timestamp;
    if (!entry.context_sha256.empty()) {
        value["context_sha256"] = entry.context_sha256;
    }
    return value;
}

} // namespace

MigrationState::MigrationState(Json source_lang_value, Json target_lang_value, Json files)
    : source_lang(std::move(source_lang_value)), target_lang(std::move(target_lang_value)), files_(std::move(files)) {}

// Lookups and additions must both spell a path through this function; a key spelled otherwise
// would miss its entry, and mark_done would append another one.
std::string MigrationState::stored_key(const std::string& rel_path) {
    return lossless_utf8_path(rel_path);
}

std::optional<std::size_t> MigrationState::find_position(const std::string& key) const {
    const Members& members = members_of(files_);
    // The index is built on the first lookup, inside a const method, so threads sharing one state
    // need their own locking even for reads. If a key occurred twice, emplace would keep the first
    // position.
    if (!indexed_) {
        index_.clear();
        index_.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            index_.emplace(members[i].first, i);
        }
        indexed_ = true;
    }
    const auto it = index_.find(key);
    return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}

// The pointer leads into the member list and holds only until mark_done appends, which may move
// the storage.
const Json* MigrationState::find_entry(const std::string& rel_path) const {
    auto position = find_position(stored_key(rel_path));
    if (!position && !is_valid_utf8(rel_path)) {
        // Written by an earlier version, which spelled such a name with U+FFFD
        // alone; the source's hash still decides whether it resumes.
        position = find_position(to_valid_utf8(rel_path));
    }
    return position ? &members_of(files_)[*position].second : nullptr;
}

void MigrationState::mark_done(const std::string& rel_path, const FileEntry& entry) {
    const std::string key = stored_key(rel_path);
    // This lookup has to come first: it throws unless files_ is an object, which the cast below
    // relies on, and it builds the index that the last line extends.
    const auto position = find_position(key);
    auto& members = static_cast<Members&>(files_.get_ref<Json::object_t&>());
    if (position) {
        members[*position].second = entry_object(entry); // a replaced entry keeps its place
        return;
    }
    members.emplace_back(key, entry_object(entry));
    index_.emplace(key, members.size() - 1);
}

bool MigrationState::is_done(const std::string& rel_path, const std::string& current_hash) const {
    const Json* entry = find_entry(rel_path);
    if (entry == nullptr || counts_as_absent(*entry)) {
        return false;
    }
    if (!entry->is_object()) {
        throw StateError("The state entry for " + rel_path + " is not an object.");
    }
    const auto status = entry->find("status");
    const auto hash = entry->find("source_hash");
    // A missing field or one that is not a string means not done, so the file is handled again
    // instead of stopping the run.
    return status != entry->end() && status->is_string() && *status == "ok" && hash != entry->end() &&
           hash->is_string() && hash->get_ref<const std::string&>() == current_hash;
}

std::optional<Json> MigrationState::get_entry(const std::string& rel_path) const {
    const Json* entry = find_entry(rel_path);
    // The caller gets a copy, which outlives later changes to the state. Unlike is_done, this
    // returns null or empty entries as they are.
    return entry == nullptr ? std::nullopt : std::optional<Json>(*entry);
}

// ---- hashing ----

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and sets length to 32 for SHA-256, which gives 64 digits
    // below. The high half of a byte goes first, so 0x4f becomes "4f".
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw StateError("SHA-256 is not available from libcrypto.");
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::string file_hash(const fs::path& filepath, const std::string& encoding) {
    // The decoded text is hashed, not the raw bytes, so the result depends on the encoding. Hashes
    // to be compared in is_done must be made with the same one.
    return sha256_hex(read_text_file(filepath, encoding));
}

// ---- the state file ----

namespace {

// The state file's JSON writer. The layout is fixed (two-space indentation, ": "
// after keys, "{}" and "[]" for empty containers, no escaping beyond quote,
// backslash and control characters), and the writer runs after every file of a
// run, so it appends straight into one reused buffer.
void append_string(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        // Copy the run of characters that need no attention in one go.
        std::size_t plain = i;
        // Bytes from 0x80 up also end the run, because they must be checked as UTF-8 before they
        // are copied.
        while (plain < text.size()) {
            const auto p = static_cast<unsigned char>(text[plain]);
            if (p < 0x20 || p == '"' || p == '\\' || p >= 0x80) {
                break;
            }
            ++plain;
        }
        out.append(text, i, plain - i);
        i = plain;
        if (i == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Linux file names are bytes: a sequence that is not UTF-8 is written as
            // U+FFFD, so the file always stays valid JSON and a save never fails on a name.
            i += append_utf8_sequence(out, text, i);
            // The position has already moved past the whole sequence, so the ++i at the end of the
            // loop must not run.
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out.push_back('"');
}

// Writes no indentation before the value itself, since the caller has already placed it after a
// key or on a fresh line. `indent` is the column the closing bracket returns to; members stand two
// further in. It recurses once per nesting level, which is why load_state limits the depth.
void append_value(std::string& out, const Json& value, std::size_t indent) {
    switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
        const bool is_object = value.is_object();
        if (value.empty()) {
            out += is_object ? "{}" : "[]";
            return;
        }
        out += is_object ? "{\n" : "[\n";
        bool first = true;
        auto member = [&] {
            // The separator goes before each member except the first, so none is left after the
            // last.
            out += first ? "" : ",\n";
            first = false;
            out.append(indent + 2, ' ');
        };
        if (is_object) {
            for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
                member();
                append_string(out, key);
                out += ": ";
                append_value(out, item, indent + 2);
            }
        } else {
            for (const Json& item : value) {
                member();
                append_value(out, item, indent + 2);
            }
        }
        out.push_back('\n');
        out.append(indent, ' ');
        out.push_back(is_object ? '}' : ']');
        return;
    }
    case Json::value_t::string:
        append_string(out, value.get_ref<const std::string&>());
        return;
    default: // numbers, booleans, null: the library's own number formatting
        out += value.dump();
        return;
    }
}

void append_state(std::string& out, const MigrationState& state) {
    // The outer object is written by hand in a fixed order, and the 2 is the column of its
    // members. Other top-level keys of a loaded file are not written back, as the state holds only
    // these three.
    out += "{\n  \"source_lang\": ";
    append_value(out, state.source_lang, 2);
    out += ",\n  \"target_lang\": ";
    append_value(out, state.target_lang, 2);
    out += ",\n  \"files\": ";
    append_value(out, state.files(), 2);
    out += "\n}";
}

} // namespace

std::string serialize_state(const MigrationState& state) {
    std::string out;
    append_state(out, state);
    return out;
}

MigrationState load_state(const fs::path& output_dir, bool may_write, StateLoad* load) {
    const fs::path path = output_dir / STATE_FILENAME;
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    // symlink_status sees the link itself, so a link that leads nowhere can be told apart; like a
    // missing file, it means a fresh state. A file that exists but cannot be read throws below,
    // because taking it for empty would let the next save replace its records.
    if (!fs::exists(status) || (fs::is_symlink(status) && !fs::exists(path, error))) {
        return {};
    }
    std::string text;
    try {
        text = read_file_bytes(path);
    } catch (const FileError& failure) {
        throw StateError(failure.what());
    }
    if (!is_valid_utf8(text)) {
        throw StateError("The state file " + path.string() + " is not valid UTF-8.");
    }
    // The JSON reader would skip a byte-order mark; the file format has none.
    const bool has_bom = text.starts_with("\xEF\xBB\xBF");
    if (!has_bom && nests_deeper_than(text, MAX_STATE_DEPTH)) {
        throw StateError("The state file " + path.string() + " nests deeper than " + std::to_string(MAX_STATE_DEPTH) +
                         " levels.");
    }
    // A file with a byte-order mark is never parsed and takes the same path as broken JSON: it is
    // flagged, copied if writing is allowed, and an empty state is returned.
    std::optional<Json> document = has_bom ? std::nullopt : parse_document(text);
    // An empty file has no records to keep, so it gives a fresh state without being flagged or
    // copied.
    if (!document) {
        // Unusable, but its records may still matter to someone: keep a copy
        // before the next save replaces it.
        if (!text.empty()) {
            if (load != nullptr) {
                load->damaged = true;
            }
            if (may_write) {
                const fs::path backup = output_dir / STATE_BACKUP_FILENAME;
                try {
                    replace_file(backup, text, true);
                } catch (const FileError& failure) {
                    // Without the copy the next save would lose its records for good.
                    throw StateError("The state file " + path.string() +
                                     " holds no valid JSON and could not be kept as " + backup.string() + ": " +
                                     failure.what());
                }
            }
        }
        return {};
    }
    Json& parsed = *document;
    // Valid JSON of another kind, such as [], throws instead of giving a fresh state, so it is not
    // replaced by a later save.
    if (!parsed.is_object()) {
        throw StateError("The state file " + path.string() + " does not hold a JSON object.");
    }
    // Moves the value out of the document, which is not needed afterwards, or gives the fallback
    // if the key is missing. The type of the value is not checked here.
    auto take = [&parsed](const char* key, Json fallback) {
        const auto it = parsed.find(key);
        return it == parsed.end() ? fallback : std::move(*it);
    };
    Json source_lang = take("source_lang", "");
    Json target_lang = take("target_lang", "");
    return MigrationState(std::move(source_lang), std::move(target_lang), take("files", Json::object()));
}

void save_state(const fs::path& output_dir, const MigrationState& state) {
    std::error_code error;
    fs::create_directories(output_dir, error);
    if (error) {
        throw StateError("Could not create the output folder " + output_dir.string() + ": " + error.message());
    }
    // One buffer per thread, reused: a run saves after every file.
    thread_local std::string text;
    // clear leaves the capacity in place, so later saves of about the same size need hardly any
    // allocation.
    text.clear();
    append_state(text, state);
    try {
        replace_file(output_dir / STATE_FILENAME, output_dir / STATE_TEMP_FILENAME, text, true);
    } catch (const FileError& failure) {
        throw StateError(failure.what());
    }
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto seconds_part = static_cast<std::time_t>(since_epoch / 1'000'000);
    auto micros = since_epoch % 1'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
    // microsecond the parts are 0 and -1; the correction turns them into second -1 and 999999
    // microseconds.
    if (micros < 0) {
        micros += 1'000'000;
        --seconds_part;
    }
    std::tm local{};
    // localtime_r fills the caller's struct, whereas localtime shares one buffer between threads.
    // The text is local time without a zone offset.
    localtime_r(&seconds_part, &local);
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    // A whole second gets no fraction at all. For 42 microseconds to_chars gives two digits, four
    // zeros go in front, and the text ends in ".000042".
    if (micros != 0) {
        // Six digits, zero-padded, whatever the locale.
        buffer[length++] = '.';
        char digits[8];
        const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(micros)).ptr;
        const auto count = static_cast<std::size_t>(end - digits);
        for (std::size_t pad = count; pad < 6; ++pad) {
            buffer[length++] = '0';
        }
        for (const char* d = digits; d != end; ++d) {
            buffer[length++] = *d;
        }
    }
    return std::string(buffer, length);
}

std::string local_timestamp() {
    return format_timestamp(std::chrono::system_clock::now());
}

} // namespace quorvane
