#include "core/run/run_imports.hpp"

#include "core/imports/import_links.hpp"
#include "core/text/encoding_detect.hpp"
#include "core/text/text_decode.hpp"
#include "core/tree/file_io.hpp"

#include <algorithm>

namespace quorvane {

namespace {

// The text imports are read from, as the run decodes it. UTF-8 and ASCII,
// the usual case, are read as they are, which spares a large tree a second
// decoding; any other encoding (UTF-16, EBCDIC, Shift-JIS) is decoded first.
// A binary file, which the run does not send, imports nothing.
std::string import_text(const FolderRunArgs& args, std::string bytes) {
    std::string encoding = args.encoding;
    const bool has_nul = bytes.find('\0') != std::string::npos;
    if (encoding == AUTO_ENCODING) {
        const bool wide_mark = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
        if (!wide_mark && !has_nul) {
            return bytes;
        }
        encoding = detect_encoding(bytes);
    }
    if (has_nul && !is_wide_encoding(encoding)) {
        return {};
    }
    if (is_utf8_or_ascii(encoding)) {
        return bytes;
    }
    return decode_text(bytes, encoding);
}

} // namespace

std::vector<std::size_t> RunImports::imported_slots(std::size_t slot) const {
    std::vector<std::size_t> imported;
    if (slot >= nodes.size() || !nodes[slot]) {
        return imported;
    }
    for (std::size_t node : graph.links(*nodes[slot])) {
        imported.push_back(slots[node]);
    }
    std::sort(imported.begin(), imported.end());
    return imported;
}

RunImports plan_imports(const FolderRunArgs& args, const RunPlan& plan) {
    RunImports imports;
    imports.nodes.resize(plan.files.size());
    ImportSources sources;
    sources.language = args.source_lang;
    sources.input_folder = args.input_dir;
    for (std::size_t slot = 0; slot < plan.files.size(); ++slot) {
        const PlannedFile& file = plan.files[slot];
        if (file.role == FileRole::source || file.role == FileRole::priority) {
            imports.nodes[slot] = imports.slots.size();
            imports.slots.push_back(slot);
            sources.paths.push_back(file.rel.generic_string());
        }
    }
    sources.read = [&](std::size_t node, std::string& why) -> std::optional<std::string> {
        const PlannedFile& file = plan.files[imports.slots[node]];
        if (!file.input_refusal.empty()) {
            why = file.input_refusal;
            return std::nullopt;
        }
        try {
            return import_text(args, read_file_bytes(file.path));
        } catch (const std::exception& failure) {
            why = failure.what();
            return std::nullopt;
        }
    };
    if (args.cancel_check) {
        sources.stop = [&] {
            imports.cancelled = imports.cancelled || args.cancel_check();
            return imports.cancelled;
        };
    }
    imports.graph = build_import_graph(sources);
    return imports;
}

} // namespace quorvane
