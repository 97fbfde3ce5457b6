/*
 * Tests the scanners that pull COPY statements from COBOL text and module, use and include
 * statements from Fortran text, and the step that turns those names into links between files.
 * Tables of small texts and file trees come first, each with its expected result. The oracle tests
 * then write a fixture tree to a temporary folder, or take CMake's installed sources, and compare
 * the links found with links worked out from the output of cobc or gfortran. Those tests are
 * skipped when their compiler or sources are not there.
 */
#include "core/imports/legacy_imports.hpp"

#include "support/import_tree.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

namespace quorvane {
namespace {

using testing::Links;
using testing::TempDir;

// Leaves out .cpy on purpose of the cases below: such copybooks lie on disk and can be found by a
// lookup, but they are not sources, so no link may end at them.
const std::vector<std::string> COBOL_EXTENSIONS{".cbl", ".cob", ".cobol"};
// The .inc files of the trees are likewise not sources, so including one gives no link.
const std::vector<std::string> FORTRAN_EXTENSIONS{".f", ".f90", ".f95", ".f03", ".f08", ".for"};

// Flattens each copy to one string, so a case can list plain text. OF and IN both come out as
// "OF": COPY 'x' IN "L" is expected as "x OF L". Order is kept, and so is checked.
std::vector<std::string> copies_of(std::string_view text) {
    std::vector<std::string> found;
    for (const auto& copy : scan_cobol_copies(text)) {
        found.push_back(copy.library.empty() ? copy.name : copy.name + " OF " + copy.library);
    }
    return found;
}

// Columns matter in the text: in fixed form, seven leading spaces put a statement in column 8,
// behind the sequence area (1 to 6) and the indicator (7). Removing spaces from a case can change
// what it tests.
struct CobolCase {
    const char* what;
    std::string text;
    std::vector<std::string> copies;
};

TEST(LegacyImportsCobolScan, FindsCopyStatements) {
    // Cases with an empty list are as important as the others: COPY inside a literal, behind a
    // floating comment or as the start of COPY-COUNT must give nothing. Free form is reached in
    // two ways, by the SOURCE directive and by a division header that starts in column 1.
    const std::vector<CobolCase> cases{
        {"forms",
         "       COPY REC1.\n       copy rec2 of lib.\n       COPY \"rec3.cpy\".\n       COPY 'x' IN \"L\".\n",
         {"REC1", "rec2 OF lib", "rec3.cpy", "x OF L"}},
        {"a name with its extension", "       COPY rec.cpy.\n", {"rec.cpy"}},
        {"comment lines", "      * COPY A.\n      / COPY B.\n      D COPY C.\n       COPY D.\n", {"D"}},
        {"floating comments and literals", "       MOVE 1 TO X. *> COPY A.\n       DISPLAY \"COPY B.\".\n", {}},
        {"sequence and identification areas",
         "000100 COPY REC1.                                                        COPY BAD\n",
         {"REC1"}},
        {"over lines, with REPLACING",
         "       COPY\n           REC5\n           REPLACING ==A== BY ==B==.\n",
         {"REC5"}},
        {"free form by directive", "      >>SOURCE FORMAT FREE\nCOPY REC6.\n*> COPY REC7.\n", {"REC6"}},
        {"free form from column 1", "IDENTIFICATION DIVISION.\nPROGRAM-ID. P.\nDATA DIVISION.\nCOPY REC8.\n", {"REC8"}},
        {"words that only start with COPY", "       MOVE COPY-COUNT TO X.\n", {}},
        {"short and empty lines", "\n  \n      \n       COPY A.\r\n", {"A"}},
    };
    // The case's label is printed on failure, and the loop goes on, so one run shows each failing
    // case.
    for (const auto& c : cases) {
        EXPECT_EQ(copies_of(c.text), c.copies) << c.what;
    }
}

// Puts the five lists into one, grouped by kind and not by place in the text. A module declared on
// the last line is therefore expected before a use on the first; within a kind the scanner's order
// is kept.
std::vector<std::string> fortran_summary(std::string_view text, bool fixed) {
    const FortranImports found = scan_fortran_imports(text, fixed);
    std::vector<std::string> lines;
    for (const auto& name : found.modules) {
        lines.push_back("module " + name);
    }
    for (const auto& name : found.submodules) {
        lines.push_back("submodule " + name);
    }
    for (const auto& name : found.uses) {
        lines.push_back("use " + name);
    }
    for (const auto& name : found.parents) {
        lines.push_back("parent " + name);
    }
    for (const auto& name : found.includes) {
        lines.push_back("include " + name);
    }
    return lines;
}

struct FortranCase {
    const char* what;
    bool fixed;
    std::string text;
    std::vector<std::string> found;
};

TEST(LegacyImportsFortranScan, FindsModulesUsesAndIncludes) {
    // Module names are expected in lower case. A submodule is named by its ancestor module and
    // itself, while its parent keeps the full path: "submodule(A:S1) s2" gives "submodule a:s2"
    // and "parent a:s1". Intrinsic uses and #include with angle brackets give nothing. In the
    // fixed form columns case, "      USE M3" is 12 characters and 60 spaces fill the line to
    // column 72, so ZZZ starts in column 73 and must be ignored.
    const std::vector<FortranCase> cases{
        {"use forms",
         false,
         "use m1\nuse :: m2\nuse, intrinsic :: iso_c_binding\nuse, non_intrinsic :: m3\nuse m4, only: a, b\nUSE M5\n",
         {"use m1", "use m2", "use m3", "use m4", "use m5"}},
        {"comments and strings", false, "! use x\nprint *, 'use y' ! use z\nuser = 1\nuse_count = 2\n", {}},
        {"module, not module procedures",
         false,
         "module m\ncontains\nend module m\nmodule procedure foo\nmodule subroutine s()\nMODULE Big ! note\n",
         {"module m", "module big"}},
        {"submodules",
         false,
         "submodule (a) s1\nsubmodule(A:S1) s2\n",
         {"submodule a:s1", "submodule a:s2", "parent a", "parent a:s1"}},
        {"includes",
         false,
         "include 'x.inc'\n  INCLUDE \"y.inc\"\n#include \"z.h\"\n#include <w.h>\n",
         {"include x.inc", "include y.inc", "include z.h"}},
        {"continuations and several statements a line",
         false,
         "use &\n  ! between\n  & m6\nx = 1; use m7\n",
         {"use m6", "use m7"}},
        {"fixed form comments",
         true,
         "C     USE BAD\n*     USE BAD\nc     use bad\n!     use bad\n      USE M1 ! X\n",
         {"use m1"}},
        {"fixed form continuation and columns",
         true,
         "      USE\n     1 M4\n      USE M3" + std::string(60, ' ') + "ZZZ\n\tUSE M5\n      MODULE M2\n",
         {"module m2", "use m4", "use m3", "use m5"}},
        {"fixed form include", true, "      INCLUDE 'common.inc'\n", {"include common.inc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fortran_summary(c.text, c.fixed), c.found) << c.what;
    }
}

// The scan results are thrown away: the test asks only that the scanners return on broken input
// and do so in time.
TEST(LegacyImportsScan, OddTextNeverBreaks) {
    std::string binary;
    // 193 is odd, so 256 steps in a row pass through each byte value once, starting 11, 204, 141.
    // The 4096 steps give 16 such rounds, with zero bytes and bytes above 127 among them, and the
    // same text on each run.
    for (int i = 0; i < 4096; ++i) {
        binary += static_cast<char>((i * 193 + 11) % 256);
    }
    (void)scan_cobol_copies(binary);
    (void)scan_fortran_imports(binary, true);
    (void)scan_fortran_imports(binary, false);
    // Both texts are rich in quotes, brackets and directives, so that cutting them at each length
    // ends the input inside a token.
    const std::string cobol = "       COPY \"REC\" OF LIB.\n      >>SOURCE FREE\nCOPY X.\n";
    const std::string fortran = "submodule (a:b) c\nuse, intrinsic :: x\ninclude 'y'\n#include \"z\"\n";
    // Runs to the longer length, inclusive, so both full texts are scanned too; the shorter one is
    // clamped by min and just repeats at its full length.
    for (std::size_t cut = 0; cut <= std::max(cobol.size(), fortran.size()); ++cut) {
        (void)scan_cobol_copies(cobol.substr(0, std::min(cut, cobol.size())));
        (void)scan_fortran_imports(fortran.substr(0, std::min(cut, fortran.size())), true);
        (void)scan_fortran_imports(fortran.substr(0, std::min(cut, fortran.size())), false);
    }
    // Long runs of one character show up work that grows with the square of the input: 200000
    // squared is 40 billion steps, far beyond the limit. The two seconds cover the three scans
    // together.
    const auto start = std::chrono::steady_clock::now();
    (void)scan_cobol_copies(std::string(200000, '"') + std::string(200000, 'C'));
    (void)scan_fortran_imports(std::string(200000, '&') + "\n" + std::string(200000, '\''), false);
    (void)scan_fortran_imports(std::string(100000, ';'), true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Paths in files and links are relative to the root of the case, with forward slashes. A link goes
// from the file that holds the statement to the file it names.
struct TreeCase {
    const char* what;
    std::string language;
    std::vector<std::pair<std::string, std::string>> files;
    Links links;
};

TEST(LegacyImportsResolve, FindsCopybooksAndModules) {
    // In the first case the folder counts before the extension: B.cob at the root beats
    // copy/B.cbl, while within one folder H.cbl beats H.cob. COPY D stops at prog/D.cpy, which is
    // no source, so there is no link and copy/D.cbl is not taken instead. In the Fortran case,
    // LOCAL is declared in two files: main.f90 uses its own and gets no link, while
    // free_looking.for gets src/main.f90, the earlier path of the two.
    const std::vector<TreeCase> cases{
        {"COBOL: the program's folder, the root, then the first folder, extensions in cobc's order",
         "COBOL",
         {{"prog/main.cbl", "       COPY A.\n       COPY B.\n       COPY C.\n       COPY D.\n       COPY \"E.cbl\".\n"
                            "       COPY F OF lib.\n       COPY g.\n       COPY H.\n       COPY NOPE.\n"},
          {"prog/A.cbl", ""},
          {"B.cob", ""},
          {"copy/B.cbl", ""},
          {"copy/C.cbl", ""},
          {"zz/C.cbl", ""},
          {"prog/D.cpy", ""},
          {"copy/D.cbl", ""},
          {"copy/E.cbl", ""},
          {"lib/F.cob", ""},
          {"copy/G.cbl", ""},
          {"prog/H.cob", ""},
          {"prog/H.cbl", ""}},
         {{"prog/main.cbl", "prog/A.cbl"},
          {"prog/main.cbl", "B.cob"},
          {"prog/main.cbl", "copy/C.cbl"},
          {"prog/main.cbl", "copy/E.cbl"},
          {"prog/main.cbl", "lib/F.cob"},
          {"prog/main.cbl", "copy/G.cbl"},
          {"prog/main.cbl", "prog/H.cbl"}}},
        {"COBOL: copybooks that are not of the run are no links",
         "COBOL",
         {{"main.cbl", "       COPY REC.\n       COPY \"rec2.cpy\".\n"}, {"REC.cpy", ""}, {"rec2.cpy", ""}},
         {}},
        {"Fortran: modules by name in any case, the using file's own first, submodules to their parent",
         "Fortran",
         {{"src/main.f90", "program p\n  use Shapes, only: area\n  use, intrinsic :: iso_fortran_env\n"
                           "  use local\n  use nowhere\nend program\nmodule local\nend module\n"},
          {"src/shapes.f90", "module SHAPES\ncontains\nend module\n"},
          {"src/other_local.f90", "module local\nend module\n"},
          {"src/shapes_impl.f90", "submodule (shapes) impl\nend submodule\n"},
          {"src/shapes_more.f90", "submodule (shapes:impl) more\nend submodule\n"},
          {"old/legacy.f", "C     fixed form\n      PROGRAM OLD\n      USE SHAPES\n      END\n"},
          {"old/free_looking.for", "      USE LOCAL\n"}},
         {{"src/main.f90", "src/shapes.f90"},
          {"src/shapes_impl.f90", "src/shapes.f90"},
          {"src/shapes_more.f90", "src/shapes_impl.f90"},
          {"old/legacy.f", "src/shapes.f90"},
          {"old/free_looking.for", "src/main.f90"}}},
        {"Fortran: includes beside the file, then at the root",
         "Fortran",
         {{"src/a.f90", "include 'beside.f90'\ninclude 'top.f90'\ninclude 'common.inc'\n#include \"pre.f90\"\n"
                        "include 'sub/deep.f90'\n"},
          {"src/beside.f90", ""},
          {"beside.f90", ""},
          {"top.f90", ""},
          {"src/common.inc", ""},
          {"common.inc", ""},
          {"pre.f90", ""},
          {"src/sub/deep.f90", ""}},
         {{"src/a.f90", "src/beside.f90"},
          {"src/a.f90", "top.f90"},
          {"src/a.f90", "pre.f90"},
          {"src/a.f90", "src/sub/deep.f90"}}},
    };
    for (const auto& c : cases) {
        // A new folder for each case, since a file left over from an earlier one could be found by
        // a lookup and change the links.
        TempDir root;
        // A language other than COBOL gets the Fortran extensions, so a case in a third language
        // needs its own choice here.
        EXPECT_EQ(testing::links_among(c.language, root, c.files,
                                       c.language == "COBOL" ? COBOL_EXTENSIONS : FORTRAN_EXTENSIONS),
                  c.links)
            << c.what;
    }
}

// --- The compilers as oracles ----------------------------------------------

// Runs a command line in `folder` (run_process has no working folder of its own).
testing::ProcessResult run_in(const std::filesystem::path& folder, const std::string& command) {
    // The command is handed to the shell as it stands, so callers must quote the paths in it
    // themselves. With && it does not run if the folder cannot be entered.
    return testing::run_process({"/bin/sh", "-c", "cd '" + folder.string() + "' && " + command});
}

// Only prints; the tests make their own comparison afterwards. Printing first keeps the figures
// and the differing links in the output whether or not that comparison holds.
void report(const char* oracle, const Links& found, const Links& expected) {
    const testing::Agreement agreement = testing::compare_links(found, expected);
    std::cout << "[ oracle   ] " << oracle << ": " << agreement.found << " of " << agreement.expected
              << " links found, " << agreement.extra.size() << " extra\n"
              << testing::describe(agreement.missing) << testing::describe(agreement.extra);
}

// Mixes copies that must link with ones that must not. SHARED and HIDDEN each have a .cpy that is
// found before the source of the same name, and COMMENTED stands in a comment line although its
// file exists. FAR lies in two folders, so the order of the search decides.
const std::vector<std::pair<std::string, std::string>> COBOL_TREE{
    {"app/main.cbl", "      * A program with its copybooks here and there.\n"
                     "       IDENTIFICATION DIVISION.\n       PROGRAM-ID. MAIN.\n"
                     "       DATA DIVISION.\n       WORKING-STORAGE SECTION.\n"
                     "       COPY LOCAL.\n       COPY SHARED.\n       COPY \"WIDE.cob\".\n"
                     "       COPY ITEM OF lib.\n      * COPY COMMENTED.\n       COPY HIDDEN.\n"
                     "       COPY FAR.\n       PROCEDURE DIVISION.\n           DISPLAY \"COPY NOT.\".\n"
                     "           STOP RUN.\n"},
    {"app/LOCAL.cbl", "       01 L PIC X.\n"},
    {"SHARED.cob", "       01 S PIC X.\n"},
    {"app/SHARED.cpy", "       01 S2 PIC X.\n"},
    {"WIDE.cob", "       01 W PIC X.\n"},
    {"lib/ITEM.cbl", "       01 I PIC X.\n"},
    {"app/COMMENTED.cbl", ""},
    {"HIDDEN.cpy", ""},
    {"HIDDEN.cbl", ""},
    {"copy/FAR.cbl", "       01 F PIC X.\n"},
    {"more/FAR.cbl", "       01 F2 PIC X.\n"},
    {"other/prog.cbl", "       COPY LOCAL.\n       COPY ITEM IN lib.\n"},
    {"other/LOCAL.cob", ""},
};

TEST(LegacyImportsOracle, CobolAgreesWithCobc) {
    // A missing program becomes an empty string, so one check is enough. GTEST_SKIP leaves the
    // test at once, and nothing below runs without the compiler.
    const std::string cobc = testing::program_path("cobc").value_or("");
    if (cobc.empty()) {
        GTEST_SKIP() << "no cobc";
    }
    TempDir root;
    const Links found = testing::links_among("COBOL", root, COBOL_TREE, COBOL_EXTENSIONS);
    // cobc looks in its working folder, then each -I: run it from the
    // program's folder with the root and then every folder in byte order.
    // Each program is read in a copy of the tree whose other files are
    // empty, so only its own COPY statements show.
    TempDir shadow;
    // Folders that hold several files appear once, and the set hands them out sorted: copy comes
    // before more, which is why copy/FAR.cbl is the one expected.
    std::set<std::string> folders;
    for (const auto& [path, text] : COBOL_TREE) {
        // Files of each extension are created, .cpy too, because cobc must meet the same names on
        // its search as the real tree has.
        testing::write_file(shadow / path, "");
        folders.insert(std::string(SourceIndex::folder_of(path)));
    }
    std::string flags = " -I '" + shadow.path().string() + "'";
    for (const auto& folder : folders) {
        flags += " -I '" + (shadow / folder).string() + "'";
    }
    const std::vector<std::string> paths = testing::source_paths(root.path(), COBOL_EXTENSIONS);
    const std::set<std::string> sources(paths.begin(), paths.end());
    Links expected;
    // Copybooks are run as programs as well, since a source of either sort may hold COPY
    // statements.
    for (const auto& path : paths) {
        testing::write_file(shadow / path, testing::read_file(root / path));
        const std::filesystem::path folder = (shadow / path).parent_path();
        std::istringstream lines(
            run_in(folder, "'" + cobc + "' -E" + flags + " '" + std::string(SourceIndex::name_of(path)) + "'").out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("#line 1 \"")) {
                continue;
            }
            const std::string named = line.substr(9, line.rfind('"') - 9);
            // Works for both kinds of name: a relative one is joined to the folder cobc ran in,
            // while joining an absolute one gives that path itself. Both end up relative to the
            // tree, as in app/LOCAL.cbl.
            const std::string target =
                std::filesystem::relative((folder / named).lexically_normal(), shadow.path()).generic_string();
            // Drops copybooks that are not sources, and the marker for the program itself.
            if (sources.count(target) != 0 && target != path) {
                expected.emplace(path, target);
            }
        }
        // Must be emptied again before the next program is read, or its COPY statements would be
        // expanded there and counted as that program's links.
        testing::write_file(shadow / path, "");
    }
    report("cobc -E", found, expected);
    EXPECT_EQ(found, expected);
    // Four from app/main.cbl (LOCAL, WIDE, ITEM, FAR) and two from other/prog.cbl (LOCAL, ITEM).
    // Without the count, two empty sets would agree and the test would pass on output it could not
    // read.
    EXPECT_EQ(expected.size(), 6U);
}

// Has a submodule, a chain of uses, fixed form files and two includes, of which only shared.f90 is
// a source. The code must really compile, because the oracle learns the modules by compiling it.
const std::vector<std::pair<std::string, std::string>> FORTRAN_TREE{
    {"src/main.f90", "program main\n  use geometry, only: area\n  use, intrinsic :: iso_c_binding\n"
                     "  use Config\n  implicit none\n  include 'params.inc'\n  ! use hidden\n"
                     "  print *, 'use nothing', area(2.0)\nend program main\n"},
    {"src/geometry.f90", "module geometry\n  implicit none\n  interface\n    module function area(r) result(a)\n"
                         "      real, intent(in) :: r\n      real :: a\n    end function\n  end interface\n"
                         "end module geometry\n"},
    {"src/geometry_impl.f90", "submodule (geometry) geometry_impl\ncontains\n  module procedure area\n"
                              "    a = 3.14 * r * r\n  end procedure\nend submodule geometry_impl\n"},
    {"src/config.f90", "module config\n  use kinds\n  implicit none\n  include 'shared.f90'\nend module config\n"},
    {"src/params.inc", "  integer, parameter :: n = 3\n"},
    {"shared.f90", "  integer :: shared_value = 1\n"},
    {"lib/kinds.f", "C     Kinds, in fixed form\n      MODULE KINDS\n      INTEGER, PARAMETER :: DP = 8\n"
                    "      END MODULE KINDS\n"},
    {"lib/user.for", "      SUBROUTINE USEIT\n      USE KINDS\n      USE GEOMETRY\n      END\n"},
};

// gfortran as it builds: each file compiled once the modules it uses are,
// the module files it writes telling which file declares which module;
// then -M names each file's module files and includes. Returns the links
// and the files gfortran could not compile alone.
std::pair<Links, std::vector<std::string>>
gfortran_links(const std::string& gfortran, const std::filesystem::path& root, const std::vector<std::string>& paths) {
    // Collects the module files of all files compiled so far; later compilations read them from
    // here through -I.
    TempDir modules;
    std::map<std::string, std::string> declared_in; // module file name -> source
    std::vector<std::string> waiting = paths;
    const std::string common = " -cpp -I '" + modules.path().string() + "' -I '" + root.string() + "' ";
    // Goes round until a pass compiles nothing more. A file whose modules are not ready fails and
    // is tried again: config.f90 has to wait for kinds.f. Each further pass needs at least one
    // file removed, so the loop ends even when some files can't be compiled.
    for (bool progress = true; progress && !waiting.empty();) {
        progress = false;
        for (auto it = waiting.begin(); it != waiting.end();) {
            // An empty folder for each compilation, so what lies in it afterwards was written by
            // this file alone and can be credited to it.
            TempDir own;
            const auto result = run_in(root, "'" + gfortran + "' -fsyntax-only -J '" + own.path().string() + "'" +
                                                 common + "'" + *it + "'");
            if (result.status != 0) {
                ++it;
                continue;
            }
            for (const auto& entry : std::filesystem::directory_iterator(own.path())) {
                // If two files declare the same module, the one compiled last replaces the other
                // both here and in the shared folder, so the map and the module files stay in
                // step.
                declared_in[entry.path().filename().string()] = *it;
                std::filesystem::copy_file(entry.path(), modules / entry.path().filename().string(),
                                           std::filesystem::copy_options::overwrite_existing);
            }
            // erase returns the next element, so only the failing branch above moves the iterator
            // itself.
            it = waiting.erase(it);
            progress = true;
        }
    }
    const std::set<std::string> sources(paths.begin(), paths.end());
    Links expected;
    // A second pass, after the loop, so that the module files are there when -M reads the sources.
    // It also covers files that did not compile.
    for (const auto& path : paths) {
        TempDir own;
        std::string out =
            run_in(root, "'" + gfortran + "' -M -J '" + own.path().string() + "'" + common + "'" + path + "'").out;
        // The output is a make rule broken over lines by a backslash. Each break becomes a space,
        // or the backslash would be read as a word.
        for (auto at = out.find("\\\n"); at != std::string::npos; at = out.find("\\\n")) {
            out.replace(at, 2, " ");
        }
        // Keeps what follows the first colon, the prerequisites. With no colon, find gives npos
        // and adding 1 wraps to 0, so the whole text is read.
        std::istringstream words(out.substr(std::min(out.size(), out.find(':') + 1)));
        for (std::string word; words >> word;) {
            const std::string name = std::filesystem::path(word).filename().string();
            std::string target;
            if (word.ends_with(".mod") || word.ends_with(".smod")) {
                // Only the file name counts, not the folder. A module that no compiled file wrote,
                // such as an intrinsic one, gives an empty target, which is not among the sources
                // and so adds no link.
                target = declared_in.count(name) != 0 ? declared_in[name] : "";
            } else {
                // gfortran ran in the root, so relative names start there.
                target = std::filesystem::relative(std::filesystem::absolute(root / word).lexically_normal(), root)
                             .generic_string();
            }
            if (sources.count(target) != 0 && target != path) {
                expected.emplace(path, target);
            }
        }
    }
    return {expected, waiting};
}

TEST(LegacyImportsOracle, FortranAgreesWithGfortran) {
    const std::string gfortran = testing::program_path("gfortran").value_or("");
    if (gfortran.empty()) {
        GTEST_SKIP() << "no gfortran";
    }
    TempDir root;
    const Links found = testing::links_among("Fortran", root, FORTRAN_TREE, FORTRAN_EXTENSIONS);
    // The second value lists files that never compiled. It is checked below because a module
    // missing from the oracle would silently take links out of the expected set.
    const auto [expected, not_compiled] =
        gfortran_links(gfortran, root.path(), testing::source_paths(root.path(), FORTRAN_EXTENSIONS));
    // Only the file that is just a fragment for INCLUDE is no unit of its own.
    EXPECT_EQ(not_compiled, std::vector<std::string>{"shared.f90"});
    report("gfortran -M, fixture", found, expected);
    EXPECT_EQ(found, expected);
    // Two each from main.f90 (geometry, config), config.f90 (kinds, shared) and user.for (kinds,
    // geometry), and one from geometry_impl.f90 to its parent.
    EXPECT_EQ(expected.size(), 7U);
}

// CMake's own Fortran sources for its Fortran/C interface check, a small real tree.
TEST(LegacyImportsOracle, FortranAgreesWithGfortranOnCMakesSources) {
    const std::string gfortran = testing::program_path("gfortran").value_or("");
    std::filesystem::path root;
    std::error_code error;
    // With the error code, a folder that can't be opened gives an empty loop and thus a skip, not
    // an exception. If several CMake folders match, the last one listed is used.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share", error)) {
        if (entry.path().filename().string().starts_with("cmake") &&
            std::filesystem::exists(entry.path() / "Modules/FortranCInterface/call_mod.f90")) {
            root = entry.path() / "Modules/FortranCInterface";
        }
    }
    if (gfortran.empty() || root.empty()) {
        GTEST_SKIP() << "no gfortran or no CMake Fortran sources";
    }
    // The sources are read where they are installed; the oracle's module files go to temporary
    // folders through -J.
    const std::vector<std::string> paths = testing::source_paths(root, FORTRAN_EXTENSIONS);
    const Links found = testing::links_of(testing::graph_of("Fortran", root, paths));
    // Files that did not compile are not checked here, as the content of this tree depends on the
    // installed CMake.
    const Links expected = gfortran_links(gfortran, root, paths).first;
    report(root.c_str(), found, expected);
    EXPECT_EQ(found, expected);
    // A lower bound only, for the same reason, but enough to keep two empty sets from passing.
    EXPECT_GE(expected.size(), 2U);
}

} // namespace
} // namespace quorvane
