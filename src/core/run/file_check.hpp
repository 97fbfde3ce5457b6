#pragma once

#include "core/convert/migrator.hpp"
#include "core/run/run_plan.hpp"
#include "core/run/run_records.hpp"
#include "core/tree/resume_state.hpp"

#include <functional>
#include <optional>
#include <string>

namespace quorvane {

// The key of a planned file's entry in the resume state: its path below the
// input folder for a source, and for a project file that path, "//" and its
// counterpart (no relative path can be spelled so), so that a file in both
// roles resumes each role by its own entry.
[[nodiscard]] std::string state_key(const PlannedFile& file);

// The entries a run may resume from: those of a state recorded for the same
// language pair. Null entries resume nothing.
struct ResumeView {
    const MigrationState* state = nullptr;
    // Interfaces first: the `context_sha256` a file's entry must hold to be
    // resumed (empty: none asked for).
    std::function<std::string(const PlannedFile& file)> context_sha256 = {};
};

// What a run does with a file before its request, shared by the real run and
// the dry run so that a plan never differs from the run that follows it.
struct FileCheck {
    enum class Verdict { send, resumed, empty, binary, copy };
    Verdict verdict = Verdict::send;
    std::string text;     // the decoded source; a copy's bytes as they are
    std::string hash;     // SHA-256 of the decoded text (of a copy's bytes)
    std::string encoding; // the encoding it was decoded with (what -e auto chose)
    std::size_t replaced = 0;
    // A resumed priority file: the earlier conversion, for the context (nothing when it cannot be read).
    std::optional<std::string> earlier_output;
};

// Refusals and read failures throw, and so does a resumed priority file whose
// earlier output is not UTF-8 (the file is then converted again).
[[nodiscard]] FileCheck check_file(const FolderRunArgs& args, const ResumeView& resume, const PlannedFile& file);

// The file's first request, as the run and its batches send it: a project
// file's, or a code file's with `context` (a source's only; priority files go
// without).
[[nodiscard]] MessageRequest first_request(const Migrator& migrator, const FolderRunArgs& args, const PlannedFile& file,
                                           const std::string& text, const std::vector<ContextSnippet>& context,
                                           const InterfacePieces& interfaces = {});

// Whether an entry's recorded output names the planned output: its last path
// components are the planned output's path below the output folder, and the
// planned output is a plain regular file. So a rerun from another working
// folder, or into a moved output folder, still resumes.
[[nodiscard]] bool names_planned_output(const std::string& recorded, const PlannedFile& planned);
// The same comparison of paths alone, without looking at the file.
[[nodiscard]] bool ends_with_output_path(const std::string& recorded, const PlannedFile& planned);

} // namespace quorvane
