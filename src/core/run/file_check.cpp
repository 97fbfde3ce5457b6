#include "core/run/file_check.hpp"

#include "core/base/errors.hpp"
#include "core/text/encoding_detect.hpp"
#include "core/text/text_decode.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/file_io.hpp"

#include <algorithm>
#include <vector>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Path components as the state stores them, "." and empty parts left out.
std::vector<std::string> stored_components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path.lexically_normal()) {
        const std::string text = part.string();
        if (!text.empty() && text != ".") {
            parts.push_back(lossless_utf8_path(text));
        }
    }
    return parts;
}

// The earlier output of a resumed priority file: nothing when it cannot be
// read, a FileError when it is not UTF-8.
std::optional<std::string> read_earlier_output(const fs::path& output) {
    std::string bytes;
    try {
        bytes = read_file_bytes(output);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (!is_valid_utf8(bytes)) {
        throw FileError("The earlier output " + output.string() + " is not valid UTF-8.");
    }
    return decode_text(bytes, "utf-8");
}

// Done means: recorded as converted from this very text, and the output this
// run would write for it is still there.
bool is_resumed(const ResumeView& resume, const PlannedFile& file, const std::string& hash) {
    if (resume.state == nullptr || !file.output_refusal.empty()) {
        return false;
    }
    const std::string context = resume.context_sha256 ? resume.context_sha256(file) : std::string();
    const auto done_under = [&](const std::string& key) {
        if (!resume.state->is_done(key, hash)) {
            return false;
        }
        const auto entry = resume.state->get_entry(key);
        const auto output = entry->find("output_path");
        if (!context.empty()) {
            // Converted against other interfaces (or none): its names may not match theirs.
            const auto recorded = entry->find("context_sha256");
            if (recorded == entry->end() || !recorded->is_string() || *recorded != context) {
                return false;
            }
        }
        return output != entry->end() && output->is_string() &&
               names_planned_output(output->get_ref<const std::string&>(), file);
    };
    // Project files were once recorded under their plain path; the recorded
    // output tells which role such an entry was for.
    return done_under(state_key(file)) || (file.role == FileRole::ecosystem && done_under(file.rel.string()));
}

} // namespace

std::string state_key(const PlannedFile& file) {
    if (file.role == FileRole::ecosystem) {
        return file.rel.string() + "//" + file.counterpart;
    }
    return file.rel.string();
}

bool names_planned_output(const std::string& recorded, const PlannedFile& planned) {
    return ends_with_output_path(recorded, planned) && is_plain_regular_file(planned.output);
}

bool ends_with_output_path(const std::string& recorded, const PlannedFile& planned) {
    if (recorded.empty()) {
        return false;
    }
    const std::vector<std::string> want = stored_components(planned.output_rel);
    const std::vector<std::string> have = stored_components(recorded);
    // An earlier version spelled a part that is no UTF-8 with U+FFFD alone:
    // the lossless spelling up to its NUL.
    const auto same = [](const std::string& wanted, const std::string& had) {
        return had == wanted || (had.find('\0') == std::string::npos && had == wanted.substr(0, wanted.find('\0')));
    };
    return !want.empty() && have.size() >= want.size() && std::equal(want.rbegin(), want.rend(), have.rbegin(), same);
}

FileCheck check_file(const FolderRunArgs& args, const ResumeView& resume, const PlannedFile& file) {
    if (!file.input_refusal.empty()) {
        throw FileError(file.input_refusal);
    }
    FileCheck check;
    const std::string bytes = read_file_bytes(file.path);
    if (file.role == FileRole::copy) {
        // Copied as it is, whatever it holds; resumed while its bytes and output stay.
        check.hash = sha256_hex(bytes);
        check.encoding.clear();
        if (args.enable_resume && is_resumed(resume, file, check.hash)) {
            check.verdict = FileCheck::Verdict::resumed;
            return check;
        }
        if (!file.output_refusal.empty()) {
            throw FileError(file.output_refusal);
        }
        check.verdict = FileCheck::Verdict::copy;
        check.text = bytes;
        return check;
    }
    check.encoding = args.encoding == AUTO_ENCODING ? detect_encoding(bytes) : args.encoding;
    if (bytes.find('\0') != std::string::npos && !is_wide_encoding(check.encoding)) {
        check.verdict = FileCheck::Verdict::binary;
        return check;
    }
    // A detected UTF-8 file's byte-order mark is no part of its text.
    const bool bom = args.encoding == AUTO_ENCODING && check.encoding == "UTF-8" && bytes.starts_with("\xEF\xBB\xBF");
    check.text = decode_text(std::string_view(bytes).substr(bom ? 3 : 0), check.encoding, &check.replaced);
    check.hash = sha256_hex(check.text);
    if (args.enable_resume && is_resumed(resume, file, check.hash)) {
        check.verdict = FileCheck::Verdict::resumed;
        if (file.role == FileRole::priority && args.enable_context) {
            check.earlier_output = read_earlier_output(file.output);
        }
        return check;
    }
    if (trim_utf8(check.text).empty()) {
        check.verdict = FileCheck::Verdict::empty;
        return check;
    }
    if (!file.output_refusal.empty()) {
        throw FileError(file.output_refusal);
    }
    return check;
}

MessageRequest first_request(const Migrator& migrator, const FolderRunArgs& args, const PlannedFile& file,
                             const std::string& text, const std::vector<ContextSnippet>& context,
                             const InterfacePieces& interfaces) {
    if (file.role == FileRole::ecosystem) {
        return migrator.ecosystem_request(text, file.base, file.counterpart, args.source_lang, args.target_lang);
    }
    static const std::vector<ContextSnippet> no_context;
    return migrator.code_request(text, args.source_lang, args.target_lang, args.extra_instructions,
                                 file.role == FileRole::source ? context : no_context, interfaces);
}

} // namespace quorvane
