#pragma once

#include "core/catalogue/prompts.hpp"
#include "core/interfaces/interface_choice.hpp"
#include "core/run/file_check.hpp"
#include "core/run/run_imports.hpp"
#include "core/run/run_plan.hpp"
#include "core/run/run_records.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// The state key of a file's interface: its path, "//" and "interface" (no
// relative path can be spelled so).
[[nodiscard]] std::string interface_state_key(const PlannedFile& file);

// Whether the file's conversion waits for an interface: a source file, with
// interfaces first.
[[nodiscard]] bool takes_interface(const FolderRunArgs& args, const PlannedFile& file);

// The interface an earlier run wrote for this very text: its entry "ok" with
// the same hash, and its kept file still readable.
[[nodiscard]] std::optional<std::string> kept_interface(const ResumeView& resume, const FolderRunArgs& args,
                                                        const std::filesystem::path& output_real,
                                                        const PlannedFile& file, const std::string& hash);

// Whether the file's conversion would have been resumed but for the
// interfaces it carries: recorded "ok" for this very text, against others.
[[nodiscard]] bool carries_other_interfaces(const ResumeView& resume, const PlannedFile& file, const std::string& hash);

// The interfaces of one run: each source file's, as the interface pass settles
// it, then which go with each conversion.
class RunInterfaces {
public:
    RunInterfaces(const FolderRunArgs& args, const RunPlan& plan, const RunImports& imports);

    void set(std::size_t slot, std::string text);
    [[nodiscard]] bool has(std::size_t slot) const { return entries_[slot].text.has_value(); }

    // Chooses what each conversion carries: once every interface is settled.
    void choose();
    [[nodiscard]] const std::optional<InterfaceChoice>& choice() const { return choice_; }

    // What the file's conversion (and its repairs) carry: empty when
    // interfaces do not come first, or the file has none.
    [[nodiscard]] InterfacePieces pieces_for(std::size_t slot) const;
    // The SHA-256 of those pieces as the prompt writes them; empty for none.
    [[nodiscard]] std::string context_sha256(std::size_t slot) const;
    // The same for a file of the plan (for a ResumeView).
    [[nodiscard]] std::string context_sha256_of(const PlannedFile& file) const;

private:
    const FolderRunArgs& args_;
    const RunPlan& plan_;
    std::vector<InterfaceEntry> entries_; // one per planned file
    std::optional<InterfaceChoice> choice_;
    mutable std::vector<std::optional<std::string>> context_hashes_; // by slot, once chosen
};

} // namespace quorvane
