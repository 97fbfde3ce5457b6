// The run's side of verify and repair: which outputs the command judges, what
// a repair request carries, and where each verdict lands.
#include "core/base/errors.hpp"
#include "core/run/verify_step.hpp"
#include "support/folder_run_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The directories must exist before a test body runs, because fs::canonical(out) throws on a path
// that is not there. The extra instructions are set for each test, so a role that must not receive
// them can be told apart from a run that has none.
struct VerifyStep : testing::FolderRunFixture {
    FolderRunArgs run_args = args("Python", "C++");

    VerifyStep() {
        fs::create_directories(in);
        fs::create_directories(out);
        run_args.extra_instructions = "Keep the names.";
    }

    // Writes the source and its output to disk as well as filling in the plan entry, so "pkg/a.py"
    // yields out/pkg/a.cpp. A test that needs a file without an output has to remove it
    // afterwards.
    PlannedFile planned(const std::string& rel, FileRole role, const std::string& source_bytes,
                        const std::string& output_bytes) {
        PlannedFile file;
        file.rel = rel;
        file.path = in / rel;
        file.base = fs::path(rel).filename().string();
        file.role = role;
        file.output_rel = fs::path(rel).replace_extension(".cpp");
        file.output = out / file.output_rel;
        write_file(file.path, source_bytes);
        write_file(file.output, output_bytes);
        return file;
    }
};

TEST_F(VerifyStep, ARepairRequestCarriesWhatItsConversionHad) {
    const std::vector<ContextSnippet> context = {{"types.py", "struct T {};\n"}};
    // In Latin-1 the byte E9 is é, which becomes C3 A9 in UTF-8; read as UTF-8, the lone E9 would
    // be malformed.
    run_args.encoding = "latin-1";
    struct Case {
        FileRole role;
        bool instructions;
        bool context;
    };
    // A source file gets both instructions and context, a priority file only the instructions, and
    // an ecosystem file neither.
    for (const Case& c : {Case{FileRole::source, true, true}, Case{FileRole::priority, true, false},
                          Case{FileRole::ecosystem, false, false}}) {
        SCOPED_TRACE(role_name(c.role));
        const PlannedFile file = planned("pkg/caf\xc3\xa9.py", c.role, "s = '\xe9'\n", "int broken;\n");
        const RepairPrompt prompt = run_repair_prompt(run_args, file, fs::canonical(out), context, "pkg/café.cpp:1: x");
        EXPECT_EQ(prompt.original, "s = '\xc3\xa9'\n"); // decoded as the conversion decoded it
        EXPECT_EQ(prompt.converted, "int broken;\n");
        EXPECT_EQ(prompt.output_path, "pkg/caf\xc3\xa9.cpp");
        EXPECT_EQ(prompt.diagnostics, "pkg/café.cpp:1: x");
        EXPECT_EQ(prompt.extra_instructions, c.instructions ? "Keep the names." : "");
        EXPECT_EQ(prompt.context_snippets.size(), c.context ? 1U : 0U);
    }
}

TEST_F(VerifyStep, AnOutputWhoseFolderNowLeadsOutOfTheTreeIsNeverRead) {
    const PlannedFile file = planned("pkg/a.py", FileRole::source, "a\n", "int a;\n");
    const fs::path real_out = fs::canonical(out);
    // The link's target holds a file of the same name, so following the link would succeed; the
    // expected error therefore can't come from a missing file.
    write_file(tmp / "elsewhere/a.cpp", "secret\n");
    fs::remove_all(out / "pkg");
    fs::create_directory_symlink(tmp / "elsewhere", out / "pkg");
    EXPECT_THROW((void)run_repair_prompt(run_args, file, real_out, {}, ""), FileError);
}

// Outputs the command judges are those of converted and resumed files; the
// verdicts and repair costs land on those files, whatever their place.
TEST_F(VerifyStep, VerdictsLandOnTheFilesTheyJudge) {
    RunPlan plan;
    MigrationResults results;
    // Plan and results grow together, so one slot number indexes both lists.
    const auto add = [&](const std::string& rel, const char* status, const std::string& output) {
        plan.files.push_back(planned(rel, FileRole::source, "x\n", output));
        FileOutcome outcome;
        outcome.path = rel;
        outcome.status = status;
        results.files.push_back(outcome);
    };
    // The failed file comes first so that plan slots differ from places among the judged files:
    // a.py is judged first but sits in slot 1, b.py second but in slot 3. A verdict stored by
    // judged place would hit the wrong file.
    add("failed.py", "error", "BROKEN but never converted\n");
    add("a.py", "ok", "BROKEN\n");
    add("empty.py", "skipped", "BROKEN\n");
    add("b.py", "resumed", "fine\n");
    // Left on disk, these two would match the command's *.cpp loop and be reported as broken.
    fs::remove(out / "failed.cpp");
    fs::remove(out / "empty.cpp");
    run_args.verify = {
        "for f in *.cpp; do if grep -q BROKEN \"$f\"; then echo \"$f:1:1: error: broken\"; s=1; fi; done; "
        "exit ${s:-0}",
        3, 60};

    std::vector<std::size_t> repaired_slots;
    std::vector<std::string> log;
    VerifyPorts ports;
    // Stands in for the model: it books one request and 100 input tokens on the tally, and puts
    // the slot number in the reply so the file's final text shows which slot was asked.
    ports.repair = [&](std::size_t slot, const std::string& diagnostics, const RequestHooks& hooks) {
        EXPECT_NE(diagnostics.find("a.cpp:1:1: error: broken"), std::string::npos);
        ++hooks.tally->requests;
        hooks.tally->usage += TokenUsage{100, 10, 0, 0};
        return std::to_string(slot) + " fixed\n";
    };
    // The new text has to reach the disk, since the command greps the files themselves; "1 fixed"
    // no longer holds BROKEN, so the next run exits with 0.
    ports.write = [&](std::size_t slot, const std::string& code) {
        repaired_slots.push_back(slot);
        write_file(plan.files[slot].output, code);
    };
    ports.on_log = [&](const std::string& line, const std::string&) { log.push_back(line); };
    verify_run_outputs(run_args, plan, 2, ports, results);

    EXPECT_EQ(repaired_slots, std::vector<std::size_t>{1});
    EXPECT_EQ(read_file(out / "a.cpp"), "1 fixed\n");
    EXPECT_EQ(results.files[1].verify, "repaired");
    EXPECT_EQ(results.files[1].repair_requests, 1);
    EXPECT_EQ(results.files[1].usage.input_tokens, 100);
    EXPECT_EQ(results.files[3].verify, "passed");
    // Files that were never judged keep an unset verdict rather than a failed one.
    EXPECT_FALSE(results.files[0].verify);
    EXPECT_FALSE(results.files[2].verify);
    ASSERT_TRUE(results.verify);
    EXPECT_TRUE(results.verify->passed);
    EXPECT_EQ(results.verify->repaired, std::vector<std::string>{"a.py"});
    // The unconverted file doesn't stop the run from passing, so the log line is where it shows.
    // The count is 1: the "error" file is in it, the "skipped" one is not.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("Verify: 1 file(s) did not convert;");
    }));
}

} // namespace
} // namespace quorvane
