/*
 * Gathers interface texts for a run's source files and works out which of them go with each
 * conversion. One entry per planned file is laid out in plan order, so a slot indexes the plan,
 * the entries and the hashes alike. Texts are set first, then choose() picks among them within the
 * budget; until then the pieces and their hashes come back empty. The hash lets a resumed run
 * notice that a file's context has changed.
 */
#include "core/run/interface_step.hpp"

#include "core/interfaces/interface_store.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/resume_state.hpp"

namespace quorvane {

std::string interface_state_key(const PlannedFile& file) {
    return file.rel.string() + "//interface";
}

bool takes_interface(const FolderRunArgs& args, const PlannedFile& file) {
    return args.interfaces && (file.role == FileRole::source || file.role == FileRole::priority);
}

std::optional<std::string> kept_interface(const ResumeView& resume, const FolderRunArgs& args,
                                          const std::filesystem::path& output_real, const PlannedFile& file,
                                          const std::string& hash) {
    if (!args.enable_resume || resume.state == nullptr || !resume.state->is_done(interface_state_key(file), hash)) {
        return std::nullopt;
    }
    return load_interface(args.output_dir, output_real, file.output_rel);
}

bool carries_other_interfaces(const ResumeView& resume, const PlannedFile& file, const std::string& hash) {
    if (resume.state == nullptr || !resume.context_sha256 || !resume.state->is_done(state_key(file), hash)) {
        return false;
    }
    const std::string now = resume.context_sha256(file);
    const auto entry = resume.state->get_entry(state_key(file));
    const auto recorded = entry->find("context_sha256");
    // An empty current hash, or an entry with no recorded string, does not count as a difference.
    return !now.empty() && recorded != entry->end() && recorded->is_string() && *recorded != now;
}

RunInterfaces::RunInterfaces(const FolderRunArgs& args, const RunPlan& plan, const RunImports& imports)
    : args_(args), plan_(plan), entries_(plan.files.size()) {
    for (std::size_t slot = 0; slot < plan.files.size(); ++slot) {
        entries_[slot].output_path = to_valid_utf8(plan.files[slot].output_rel.generic_string());
        if (slot < imports.nodes.size() && imports.nodes[slot]) {
            entries_[slot].imports = imports.imported_slots(slot);
        }
    }
}

void RunInterfaces::set(std::size_t slot, std::string text) {
    entries_[slot].text = std::move(text);
}

void RunInterfaces::choose() {
    choice_ = choose_interfaces(entries_, args_.interfaces_budget);
    // Sizes the cache for every slot and drops hashes made from an earlier choice.
    context_hashes_.assign(entries_.size(), std::nullopt);
}

InterfacePieces RunInterfaces::pieces_for(std::size_t slot) const {
    InterfacePieces pieces;
    if (!args_.interfaces || !choice_ || !entries_[slot].text || !takes_interface(args_, plan_.files[slot])) {
        return pieces;
    }
    pieces.shared = choice_->mode == InterfaceMode::all;
    for (std::size_t chosen : choice_->carried(slot)) {
        // Relies on each carried slot having its text set, as the optional is dereferenced
        // unchecked.
        pieces.project.push_back({entries_[chosen].output_path, *entries_[chosen].text});
    }
    pieces.own_path = entries_[slot].output_path;
    pieces.own = *entries_[slot].text;
    return pieces;
}

std::string RunInterfaces::context_sha256(std::size_t slot) const {
    if (!choice_) {
        // Returning here also keeps the lookup below from indexing a cache that choose() has not
        // sized yet.
        return {};
    }
    std::optional<std::string>& hash = context_hashes_[slot];
    if (!hash) {
        const InterfacePieces pieces = pieces_for(slot);
        // A file without pieces caches an empty string, which differs from nullopt, so it is not
        // worked out again.
        hash = pieces.empty() ? std::string() : sha256_hex(interface_pieces_text(pieces));
    }
    return *hash;
}

std::string RunInterfaces::context_sha256_of(const PlannedFile& file) const {
    // The slot comes from the address, so `file` must be the plan's own element: the third gives
    // slot 2, a copy gives an empty hash.
    if (plan_.files.empty() || &file < plan_.files.data() || &file >= plan_.files.data() + plan_.files.size()) {
        return {};
    }
    return context_sha256(static_cast<std::size_t>(&file - plan_.files.data()));
}

} // namespace quorvane
