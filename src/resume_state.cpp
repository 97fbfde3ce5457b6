/*
 * Keeps the record of which source files a run has already converted, and holds the text, hash and
 * file helpers that this record needs. Loading reads the raw bytes, refuses or sets aside unusable
 * content and builds the JSON tree; saving serialises the whole state and swaps it in through a
 * temporary file. Between the two, lookups and updates share a lazily built index over the "files"
 * object, which stays in insertion order. A file counts as done when its recorded hash equals that
 * of its decoded, newline-normalised text. Failures detected here are thrown as StateError.
 */
#include "resume_state.hpp"

#include "unicode_text.hpp"

#include <openssl/evp.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace fs = std::filesystem;

namespace {

// Deeper than any state this program writes; keeps the recursive writer safe.
constexpr int MAX_STATE_DEPTH = 1000;

std::string system_message(int error) {
    return std::strerror(error);
}

// Decoder callback that turns each undecodable sequence into U+FFFD, so bad input bytes do not
// make a conversion fail.
void U_CALLCONV write_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                            UConverterCallbackReason reason, UErrorCode* error) {
    if (reason > UCNV_IRREGULAR) {
        return; // reset, close, clone: nothing to replace
    }
    static const UChar replacement = 0xFFFD;
    *error = U_ZERO_ERROR;
    // ICU enters the callback with the error already set. It has to be cleared first, because ICU
    // functions return at once on a failing status and the conversion would stop here.
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Throws StateError for a name ICU does not know. The returned converter already has the replacing
// callback installed.
Converter open_converter(const std::string& encoding) {
    UErrorCode status = U_ZERO_ERROR;
    // An empty name would open the platform default; it is no encoding name.
    Converter converter(encoding.empty() ? nullptr : ucnv_open(encoding.c_str(), &status));
    // The null test covers the empty name, where ucnv_open is not called and the status still
    // reads as success.
    if (!converter || U_FAILURE(status)) {
        throw StateError("Unknown encoding: " + encoding);
    }
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), write_replacement_character, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
        throw StateError("Could not set up the decoder for " + encoding + ": " + u_errorName(status));
    }
    return converter;
}

// Turns CRLF and lone CR into LF, so "a\r\nb\rc" becomes "a\nb\nc". Text without any CR is handed
// back without a rebuild.
std::string normalise_line_ends(std::string text) {
    if (text.find('\r') == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Converts in two steps, from the source encoding to UTF-16 and from there to UTF-8. The error
// texts use the caller's encoding name, not ICU's.
std::string icu_decode(std::string_view bytes, UConverter* converter, const std::string& encoding) {
    std::vector<UChar> wide(bytes.size() * 2 + 2);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                   static_cast<int32_t>(bytes.size()), &status);
    // On overflow ICU still reports the full length needed, so one resize to that length plus a
    // terminator is enough for the second attempt.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        wide.resize(static_cast<std::size_t>(length) + 1);
        status = U_ZERO_ERROR;
        ucnv_resetToUnicode(converter);
        length = ucnv_toUChars(converter, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                               static_cast<int32_t>(bytes.size()), &status);
    }
    if (U_FAILURE(status)) {
        throw StateError("Could not decode text as " + encoding + ": " + u_errorName(status));
    }
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units, so this size cannot overflow. The extra byte is for the terminator. Unpaired
    // surrogates become U+FFFD.
    std::string utf8(static_cast<std::size_t>(length) * 3 + 1, '\0');
    int32_t utf8_length = 0;
    int32_t substitutions = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_length, wide.data(), length, 0xFFFD,
                       &substitutions, &status);
    if (U_FAILURE(status)) {
        throw StateError("Could not decode text as " + encoding + ": " + u_errorName(status));
    }
    utf8.resize(static_cast<std::size_t>(utf8_length));
    return utf8;
}

// Counts bracket depth outside strings, so that a hostile file is refused before
// anything recursive touches it.
bool nests_deeper_than(std::string_view text, int limit) {
    // Brackets inside strings must not count: "[[[" as a string value adds no depth. Matching of
    // bracket kinds is left to the parser, since only the depth matters here.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 1000, the 1000th open bracket passes and the 1001st is refused.
            if (++depth > limit) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Builds the document like the library's own DOM parser, but appends object
// members without the ordered map's linear duplicate search, which would make
// loading a state of n entries cost n squared.
class StateDocumentBuilder {
public:
    explicit StateDocumentBuilder(Json& root) : root_(root) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return add(value); }
    bool string(Json::string_t& value) { return add(std::move(value)); }
    // JSON text has no binary values; returning false would stop the parse.
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& key) {
        key_ = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Places a value at the root, at the end of the open array, or under the pending key of the
    // open object, and returns its address so that open() can descend into it. Duplicate keys are
    // both kept, in file order.
    template <typename Value> Json* insert(Value&& value) {
        if (stack_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& array = parent.get_ref<Json::array_t&>();
            array.emplace_back(std::forward<Value>(value));
            return &array.back();
        }
        // Going through the underlying container bypasses the map's own insertion and its
        // duplicate search.
        auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
        members.emplace_back(std::move(key_), Json(std::forward<Value>(value)));
        return &members.back().second;
    }
    template <typename Value> bool add(Value&& value) {
        insert(std::forward<Value>(value));
        return true;
    }
    bool open(Json container) {
        stack_.push_back(insert(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    // Path of open containers, innermost last. The pointers stay valid because only the innermost
    // container grows: an array or object can relocate its elements only after the child that was
    // open inside it has been closed and popped.
    std::vector<Json*> stack_;
    // Set by key() and moved out by the next insert, so each object member needs its key event
    // first.
    std::string key_;
};

// Parses a whole JSON text; nothing on any syntax error.
std::optional<Json> parse_document(const std::string& text) {
    Json root;
    StateDocumentBuilder builder(root);
    // The final argument makes the parse strict: anything but whitespace after the first value is
    // an error too. The builder's parse_error returns false, so syntax errors arrive here as a
    // false result and not as an exception.
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true)) {
        return std::nullopt;
    }
    return root;
}

// Gate in front of typed access to "files", whose type load_state does not check. A wrong type
// therefore surfaces at the first lookup.
const Json& files_object(const Json& files) {
    if (!files.is_object()) {
        throw StateError("The state file's \"files\" value is not an object.");
    }
    return files;
}

// Null, false, zero and empty strings, arrays or objects stand for "no entry". is_done answers
// false for them, whereas a non-empty value of the wrong type, such as 1 or "x", makes it throw.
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

// Exposes the object as its underlying sequence, so entries can be reached by position.
const Members& members_of(const Json& files) {
    return static_cast<const Members&>(files_object(files).get_ref<const Json::object_t&>());
}

Json entry_object(const FileEntry& entry) {
    Json value = Json::object();
    value["source_hash"] = entry.source_hash;
    value["source_path"] = entry.source_path;
    value["output_path"] = entry.output_path;
    value["status"] = entry.status;
    value["timestamp"] = entry.timestamp;
    return value;
}

} // namespace

// Finds an entry through the hash index. The index is bound to the storage address and member
// count it was built from, so replacing or growing "files" elsewhere leads to a rebuild on the
// next call.
std::optional<std::size_t> MigrationState::find_position(const std::string& rel_path) const {
    const Members& members = members_of(files);
    if (indexed_storage_ != members.data() || indexed_size_ != members.size()) {
        index_.clear();
        for (std::size_t i = 0; i < members.size(); ++i) {
            index_.emplace(members[i].first, i); // the first of duplicate keys wins, as in a plain lookup
        }
        indexed_storage_ = members.data();
        indexed_size_ = members.size();
    }
    const auto it = index_.find(rel_path);
    // The key is compared again in case the slot now holds another name while address and count
    // are unchanged.
    if (it == index_.end() || members[it->second].first != rel_path) {
        return std::nullopt;
    }
    return it->second;
}

// The pointer leads into "files" and must not be kept across mark_done, which may relocate the
// members when it appends.
const Json* MigrationState::find_entry(const std::string& rel_path) const {
    const auto position = find_position(rel_path);
    return position ? &members_of(files)[*position].second : nullptr;
}

void MigrationState::mark_done(const std::string& rel_path, const FileEntry& entry) {
    // This lookup comes first for two reasons: it throws if "files" is not an object, which the
    // typed access below relies on, and it brings the index up to date, so an append needs just
    // one new index entry.
    const auto position = find_position(rel_path);
    auto& members = static_cast<Members&>(files.get_ref<Json::object_t&>());
    if (position) {
        members[*position].second = entry_object(entry); // a replaced entry keeps its place
        return;
    }
    members.emplace_back(rel_path, entry_object(entry));
    index_.emplace(rel_path, members.size() - 1);
    // Appending may have moved the storage. Without recording the new address and size, the next
    // lookup would rebuild the whole index, and marking n files would cost n squared.
    indexed_storage_ = members.data();
    indexed_size_ = members.size();
}

// True only if the entry has status "ok" and the same hash. An edited source or an entry with
// another status gives false, as does an object that lacks either field.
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
    // The type tests must come before get_ref, which throws when the value is not a string.
    return status != entry->end() && status->is_string() && *status == "ok" && hash != entry->end() &&
           hash->is_string() && hash->get_ref<const std::string&>() == current_hash;
}

std::optional<Json> MigrationState::get_entry(const std::string& rel_path) const {
    const Json* entry = find_entry(rel_path);
    // Returns a copy, which stays usable after later changes to the state. An entry whose value is
    // null still yields a filled optional, unlike a missing one.
    return entry == nullptr ? std::nullopt : std::optional<Json>(*entry);
}

// ---- text ----

std::string decode_text(std::string_view bytes, const std::string& encoding) {
    Converter converter = open_converter(encoding);
    UErrorCode status = U_ZERO_ERROR;
    // ICU's canonical name makes aliases such as "utf8" and "utf-8" compare equal to "UTF-8"
    // below.
    const char* canonical = ucnv_getName(converter.get(), &status);
    const std::string_view name = U_SUCCESS(status) && canonical != nullptr ? canonical : "";
    std::string text;
    // Invalid UTF-8 takes the ICU route, where the bad sequences are replaced.
    if (name == "UTF-8" && is_valid_utf8(bytes)) {
        text.assign(bytes); // the common case needs no conversion
    } else {
        text = icu_decode(bytes, converter.get(), encoding);
    }
    return normalise_line_ends(std::move(text));
}

std::string read_text_file(const fs::path& path, const std::string& encoding) {
    return decode_text(read_file_bytes(path), encoding);
}

std::string sha256_hex(std::string_view data) {
    // EVP_MAX_MD_SIZE fits any digest; SHA-256 fills 32 bytes of it, giving 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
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

// Hashes the decoded text, not the raw bytes. Changing only CRLF to LF leaves the hash as it was,
// while reading the same file with another encoding can change it.
std::string file_hash(const fs::path& filepath, const std::string& encoding) {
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
    // Each round copies one plain run and then handles the single character that ended it. Bytes
    // from 0x80 up end a run as well, since they have to be checked as UTF-8.
    for (std::size_t i = 0; i < text.size();) {
        // Copy the run of characters that need no attention in one go.
        std::size_t plain = i;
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
            const std::size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                // Only one byte is skipped, so a valid sequence right after the bad byte is still
                // recognised.
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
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

// Writes the value at the current end of the buffer. The indent is that of the line the value
// starts on: members go two columns deeper and the closing bracket returns to it. The function
// recurses once per nesting level.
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
        // Starts a member line; the comma goes before every member but the first, so none trails
        // the last one.
        auto member = [&] {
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

// Writes exactly these three keys in this order. Other top-level keys in a loaded file do not
// survive the next save, and no newline follows the closing brace.
void append_state(std::string& out, const MigrationState& state) {
    out += "{\n  \"source_lang\": ";
    append_value(out, state.source_lang, 2);
    out += ",\n  \"target_lang\": ";
    append_value(out, state.target_lang, 2);
    out += ",\n  \"files\": ";
    append_value(out, state.files, 2);
    out += "\n}";
}

} // namespace

std::string serialize_state(const MigrationState& state) {
    std::string out;
    append_state(out, state);
    return out;
}

// Gives a default state if there is no file or its JSON cannot be parsed. Throws if the file
// cannot be read, is not valid UTF-8, nests too deeply or holds something other than an object.
MigrationState load_state(const fs::path& output_dir) {
    const fs::path path = output_dir / STATE_FILENAME;
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    // symlink_status does not follow links, so the second test is needed to treat a dangling link
    // as a missing file.
    if (!fs::exists(status) || (fs::is_symlink(status) && !fs::exists(path, error))) {
        return {};
    }
    const std::string text = read_file_bytes(path);
    if (!is_valid_utf8(text)) {
        throw StateError("The state file " + path.string() + " is not valid UTF-8.");
    }
    // The JSON reader would skip a byte-order mark; the file format has none.
    const bool has_bom = text.starts_with("\xEF\xBB\xBF");
    // The depth test has to run before parsing. Text with a byte-order mark skips both and is
    // handled as unparsable below.
    if (!has_bom && nests_deeper_than(text, MAX_STATE_DEPTH)) {
        throw StateError("The state file " + path.string() + " nests deeper than " + std::to_string(MAX_STATE_DEPTH) +
                         " levels.");
    }
    std::optional<Json> document = has_bom ? std::nullopt : parse_document(text);
    if (!document) {
        // Unusable, but its records may still matter to someone: keep a copy
        // before the next save replaces it.
        if (!text.empty()) {
            // Passing the error code keeps a failed copy from throwing, so the load goes on
            // without a backup.
            fs::copy_file(path, output_dir / STATE_BACKUP_FILENAME, fs::copy_options::overwrite_existing, error);
        }
        return {};
    }
    Json& parsed = *document;
    if (!parsed.is_object()) {
        throw StateError("The state file " + path.string() + " does not hold a JSON object.");
    }
    // Absent keys leave the members at their defaults.
    MigrationState state;
    if (auto it = parsed.find("source_lang"); it != parsed.end()) {
        state.source_lang = std::move(*it);
    }
    if (auto it = parsed.find("target_lang"); it != parsed.end()) {
        state.target_lang = std::move(*it);
    }
    if (auto it = parsed.find("files"); it != parsed.end()) {
        state.files = std::move(*it);
    }
    return state;
}

void save_state(const fs::path& output_dir, const MigrationState& state) {
    std::error_code error;
    fs::create_directories(output_dir, error);
    if (error) {
        throw StateError("Could not create the output folder " + output_dir.string() + ": " + error.message());
    }
    // One buffer per thread, reused: a run saves after every file.
    thread_local std::string text;
    // Clearing keeps the capacity, so later saves on this thread seldom need to allocate.
    text.clear();
    append_state(text, state);
    const fs::path temp = output_dir / STATE_TEMP_FILENAME;
    const fs::path target = output_dir / STATE_FILENAME;

    // The temporary file lies in the same folder as the target, as rename cannot cross file
    // systems. The final argument asks for a flush to disk.
    replace_file(output_dir / STATE_FILENAME, output_dir / STATE_TEMP_FILENAME, text, true);
}

// Reads until end of file without asking for the size first. A directory can be opened this way,
// but the read then fails and throws.
std::string read_file_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw StateError("Could not open " + path.string() + ": " + system_message(errno));
    }
    std::string data;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any data arrived; trying again loses nothing.
            if (errno == EINTR) {
                continue;
            }
            // Saved before close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw StateError("Could not read " + path.string() + ": " + system_message(error));
        }
        if (got == 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}

// Writes everything to the temporary name and then renames it over the target, so a reader finds
// either the old content or the complete new one. On failure the temporary file is removed and the
// target is left as it was. The target takes on the new file's mode, and a link at the target name
// is itself replaced.
void replace_file(const fs::path& target, const fs::path& temp, std::string_view data, bool sync) {
    // O_NOFOLLOW: a link planted at the temporary name is never written through.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw StateError("Could not write " + temp.string() + ": " + system_message(errno));
    }
    int failure = 0;
    while (!data.empty() && failure == 0) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written >= 0) {
            // write may accept only part of the data; the loop continues with the rest.
            data.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno != EINTR) {
            failure = errno;
        }
    }
    // The flush has to come before the rename, or a crash could leave the target name on a file
    // whose data never reached the disk.
    if (failure == 0 && sync && ::fsync(fd) != 0) {
        failure = errno;
    }
    // The descriptor is closed on every path, but a close error is reported only if nothing failed
    // earlier.
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temp.c_str());
        throw StateError("Could not write " + temp.string() + ": " + system_message(failure));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        failure = errno;
        ::unlink(temp.c_str());
        throw StateError("Could not replace " + target.string() + ": " + system_message(failure));
    }
}

// Formats as local time without a zone offset.
std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto seconds_part = static_cast<std::time_t>(since_epoch / 1'000'000);
    auto micros = since_epoch % 1'000'000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives 0
    // seconds and -1, corrected to -1 second and 999999.
    if (micros < 0) {
        micros += 1'000'000;
        --seconds_part;
    }
    std::tm local{};
    localtime_r(&seconds_part, &local);
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    // The fraction is left out when it is zero; otherwise it has six digits, so 42 microseconds
    // appear as ".000042".
    if (micros != 0) {
        length += static_cast<std::size_t>(
            std::snprintf(buffer + length, sizeof buffer - length, ".%06lld", static_cast<long long>(micros)));
    }
    return std::string(buffer, length);
}

std::string local_timestamp() {
    return format_timestamp(std::chrono::system_clock::now());
}

} // namespace quorvane
