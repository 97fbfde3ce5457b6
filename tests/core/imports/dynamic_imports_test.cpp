/*
 * Checks import scanning and link resolution for Ruby, Perl and Lua in two ways. Table rows and
 * hand-built trees go through a temporary folder, become file-to-file links and are compared with
 * the exact links expected, while direct scanner calls cover single results and broken text. The
 * oracle tests then run the real interpreter with a replaced require that prints each load as a
 * tab-separated pair, and parse that output into the same kind of links. Small fixtures must match
 * exactly, installed libraries must stay within percentage bounds. An oracle test skips itself
 * when the interpreter, the timeout program or the library folder is missing.
 */
#include "core/imports/dynamic_imports.hpp"

#include "support/import_tree.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace quorvane {
namespace {

using testing::Link;
using testing::Links;
using testing::TempDir;

using Files = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> RUBY = {".rb"};
// Perl needs both suffixes because scripts and modules import each other: in the perl_files row a
// .pl file loads other .pl files, while most rows load .pm modules.
const std::vector<std::string> PERL = {".pl", ".pm"};
const std::vector<std::string> LUA = {".lua"};

// One row of the table: a small tree, given as path and text pairs, and the links it must give. A
// row fails on a missing link and on an extra one alike, so a look-alike is tested by adding the
// file it names to the tree and leaving its link out of the expected set.
struct FormCase {
    const char* name;
    const char* language;
    Files files;
    // Each link runs from the importing file to the imported one. An empty set is a real
    // expectation: app/main.rb with require 'util' must not reach app/util.rb, because a plain
    // require searches lib and the root, not the importing file's folder.
    Links expected; // exactly the links of the tree
};

// CTest lists a case by its name, not by its bytes.
void PrintTo(const FormCase& row, std::ostream* out) {
    *out << row.name;
}

// Picks the suffixes that count as source files for a row's language. The last line is a
// catch-all: a name other than Ruby or Perl gets the Lua list, so a row in a fourth language needs
// its own branch here.
std::vector<std::string> extensions_of(const std::string& language) {
    if (language == "Ruby") {
        return RUBY;
    }
    return language == "Perl" ? PERL : LUA;
}

class DynamicImportsForms : public ::testing::TestWithParam<FormCase> {};

// Builds the row's tree in a fresh folder, so files of one row cannot resolve imports of another.
// Several rows hold two candidates for one name to pin the search order: lib/x.rb wins over x.rb,
// lib/Both.pm over Both.pm, and a folder named by use lib, such as inc, over lib.
TEST_P(DynamicImportsForms, LinksExactlyTheImportedFiles) {
    const FormCase& row = GetParam();
    TempDir root;
    const Links links = testing::links_among(row.language, root, row.files, extensions_of(row.language));
    // In the not_imports rows the names inside comments, strings and heredocs belong to files that
    // exist in the tree, so a false match shows up here as an extra link instead of vanishing as
    // unresolved. The found links are printed because the row's name alone does not tell which one
    // is wrong.
    EXPECT_EQ(links, row.expected) << row.name << "\nfound:\n" << testing::describe(links);
}

// Each import form, each resolution rule, and look-alikes in comments and strings.
const FormCase FORM_CASES[] = {
    // Ruby
    {"ruby_require_relative",
     "Ruby",
     {{"app/main.rb", "require_relative 'util'\nrequire_relative \"../shared/x.rb\"\n"},
      {"app/util.rb", ""},
      {"shared/x.rb", ""}},
     {{"app/main.rb", "app/util.rb"}, {"app/main.rb", "shared/x.rb"}}},
    {"ruby_require_lib_then_root",
     "Ruby",
     {{"bin/tool.rb", "require 'mygem/core'\nrequire('top')\nrequire 'json'\n"},
      {"lib/mygem/core.rb", ""},
      {"top.rb", ""}},
     {{"bin/tool.rb", "lib/mygem/core.rb"}, {"bin/tool.rb", "top.rb"}}},
    {"ruby_lib_before_root",
     "Ruby",
     {{"main.rb", "require 'x'\n"}, {"lib/x.rb", ""}, {"x.rb", ""}},
     {{"main.rb", "lib/x.rb"}}},
    {"ruby_require_is_not_file_relative", "Ruby", {{"app/main.rb", "require 'util'\n"}, {"app/util.rb", ""}}, {}},
    {"ruby_other_gem_lib",
     "Ruby",
     {{"gems/a/lib/a.rb", "require 'b/thing'\n"}, {"gems/b/lib/b/thing.rb", ""}},
     {{"gems/a/lib/a.rb", "gems/b/lib/b/thing.rb"}}},
    {"ruby_load_and_autoload",
     "Ruby",
     {{"main.rb", "load 'conf/settings.rb'\nautoload :Thing, 'thing'\nmodule M\n  autoload(:Y, \"y\")\nend\n"},
      {"conf/settings.rb", ""},
      {"lib/thing.rb", ""},
      {"lib/y.rb", ""}},
     {{"main.rb", "conf/settings.rb"}, {"main.rb", "lib/thing.rb"}, {"main.rb", "lib/y.rb"}}},
    {"ruby_file_folder_idioms",
     "Ruby",
     {{"app/main.rb", "require File.expand_path('../helper', __FILE__)\n"
                      "require File.join(File.dirname(__FILE__), 'sub', 'a')\n"
                      "require \"#{__dir__}/sub/b\"\n"
                      "require File.expand_path('c', __dir__)\n"
                      "require __dir__ + '/d'\n"},
      {"app/helper.rb", ""},
      {"app/sub/a.rb", ""},
      {"app/sub/b.rb", ""},
      {"app/c.rb", ""},
      {"app/d.rb", ""}},
     {{"app/main.rb", "app/helper.rb"},
      {"app/main.rb", "app/sub/a.rb"},
      {"app/main.rb", "app/sub/b.rb"},
      {"app/main.rb", "app/c.rb"},
      {"app/main.rb", "app/d.rb"}}},
    {"ruby_not_imports",
     "Ruby",
     {{"main.rb", "# require 'a'\n"
                  "=begin\nrequire 'b'\n=end\n"
                  "x = \"require 'c'\"\n"
                  "y = <<~TEXT\n  require 'd'\n  TEXT\n"
                  "z = %w(require e)\n"
                  "obj.require 'f'\n"
                  "def require(name); end\n"
                  "w = 'a' if x =~ /require 'g'/\n"
                  "gem 'h', require: false\n"
                  "require \"#{name}\"\n"
                  "require 'real'\n"
                  "__END__\nrequire 'i'\n"},
      {"lib/a.rb", ""},
      {"lib/b.rb", ""},
      {"lib/c.rb", ""},
      {"lib/d.rb", ""},
      {"lib/e.rb", ""},
      {"lib/f.rb", ""},
      {"lib/g.rb", ""},
      {"lib/h.rb", ""},
      {"lib/i.rb", ""},
      {"lib/real.rb", ""}},
     {{"main.rb", "lib/real.rb"}}},
    {"ruby_heredoc_keeps_its_line",
     "Ruby",
     {{"main.rb", "x = <<-SQL.strip; require 'after'\n  require 'inside'\n  SQL\nrequire 'next'\n"},
      {"lib/after.rb", ""},
      {"lib/inside.rb", ""},
      {"lib/next.rb", ""}},
     {{"main.rb", "lib/after.rb"}, {"main.rb", "lib/next.rb"}}},
    // Perl
    {"perl_use_and_require",
     "Perl",
     {{"script.pl", "use strict;\nuse My::Mod;\nuse My::Other qw(f g);\nrequire My::Late;\nno My::Gone;\n"},
      {"lib/My/Mod.pm", "package My::Mod;\n1;\n"},
      {"lib/My/Other.pm", ""},
      {"lib/My/Late.pm", ""},
      {"lib/My/Gone.pm", ""}},
     {{"script.pl", "lib/My/Mod.pm"},
      {"script.pl", "lib/My/Other.pm"},
      {"script.pl", "lib/My/Late.pm"},
      {"script.pl", "lib/My/Gone.pm"}}},
    {"perl_root_and_lib",
     "Perl",
     {{"a.pl", "use Top;\nuse Both;\n"}, {"Top.pm", ""}, {"Both.pm", ""}, {"lib/Both.pm", ""}},
     {{"a.pl", "Top.pm"}, {"a.pl", "lib/Both.pm"}}},
    {"perl_parent_and_base",
     "Perl",
     {{"lib/C.pm", "package C;\nuse parent 'A';\nuse base qw(B);\nuse parent -norequire, 'N';\n1;\n"},
      {"lib/A.pm", ""},
      {"lib/B.pm", ""},
      {"lib/N.pm", ""}},
     {{"lib/C.pm", "lib/A.pm"}, {"lib/C.pm", "lib/B.pm"}}},
    {"perl_files",
     "Perl",
     {{"bin/run.pl", "require \"conf.pl\";\ndo 'setup.pl';\nrequire './tools/t.pl';\n"},
      {"bin/conf.pl", ""},
      {"setup.pl", ""},
      {"tools/t.pl", ""}},
     {{"bin/run.pl", "bin/conf.pl"}, {"bin/run.pl", "setup.pl"}, {"bin/run.pl", "tools/t.pl"}}},
    {"perl_use_lib",
     "Perl",
     {{"t/test.pl", "use FindBin;\nuse lib \"$FindBin::Bin/../inc\";\nuse lib 'vendor';\nuse Helper;\nuse Dep;\n"},
      {"inc/Helper.pm", ""},
      {"lib/Helper.pm", ""},
      {"vendor/Dep.pm", ""}},
     {{"t/test.pl", "inc/Helper.pm"}, {"t/test.pl", "vendor/Dep.pm"}}},
    {"perl_test_lib_folder",
     "Perl",
     {{"t/basic.t.pl", "use Test::Util;\n"}, {"t/lib/Test/Util.pm", ""}},
     {{"t/basic.t.pl", "t/lib/Test/Util.pm"}}},
    {"perl_not_imports",
     "Perl",
     {{"a.pl", "# use A;\n"
               "=pod\n\nuse B;\n\n=cut\n"
               "my $s = \"use C;\";\n"
               "my $q = q{ use D; };\n"
               "my @w = qw( use E );\n"
               "print <<EOT;\nuse F;\nEOT\n"
               "$x =~ s/use G;/x/;\n"
               "$obj->require(H);\n"
               "my $n = -s $file; my $m = 1;\n"
               "use 5.010;\nuse v5.36;\n"
               "use Real;\n"
               "__END__\nuse I;\n"},
      {"A.pm", ""},
      {"B.pm", ""},
      {"C.pm", ""},
      {"D.pm", ""},
      {"E.pm", ""},
      {"F.pm", ""},
      {"G.pm", ""},
      {"H.pm", ""},
      {"I.pm", ""},
      {"Real.pm", ""}},
     {{"a.pl", "Real.pm"}}},
    // Lua
    {"lua_require_forms",
     "Lua",
     {{"main.lua", "local a = require \"util.a\"\nlocal b = require('b')\nlocal c = require 'c'\n"
                   "local d = require[[d]]\nlocal ok, e = pcall(require, \"e\")\nlocal s = require('string')\n"},
      {"util/a.lua", ""},
      {"b/init.lua", ""},
      {"lua/c.lua", ""},
      {"src/d.lua", ""},
      {"e.lua", ""}},
     {{"main.lua", "util/a.lua"},
      {"main.lua", "b/init.lua"},
      {"main.lua", "lua/c.lua"},
      {"main.lua", "src/d.lua"},
      {"main.lua", "e.lua"}}},
    {"lua_root_not_file_folder",
     "Lua",
     {{"game/main.lua", "require 'player'\nrequire 'game.enemy'\n"}, {"game/player.lua", ""}, {"game/enemy.lua", ""}},
     {{"game/main.lua", "game/enemy.lua"}}},
    {"lua_dofile",
     "Lua",
     {{"tools/run.lua", "dofile(\"conf.lua\")\nlocal f = loadfile('here.lua')\n"},
      {"conf.lua", ""},
      {"tools/here.lua", ""}},
     {{"tools/run.lua", "conf.lua"}, {"tools/run.lua", "tools/here.lua"}}},
    {"lua_not_imports",
     "Lua",
     {{"main.lua", "-- require 'a'\n--[[ require 'b'\n]]\n--[==[ require 'c' ]] ]==]\nlocal s = [[ require 'd' ]]\n"
                   "local t = \"require 'e'\"\nobj:require('f')\nM.require('g')\nrequire(name)\nrequire 'real'\n"},
      {"a.lua", ""},
      {"b.lua", ""},
      {"c.lua", ""},
      {"d.lua", ""},
      {"e.lua", ""},
      {"f.lua", ""},
      {"g.lua", ""},
      {"real.lua", ""}},
     {{"main.lua", "real.lua"}}},
};

// The lambda makes the row's name part of the test's name. GoogleTest wants these names unique and
// built from letters, digits and underscores, so a new row must keep to that form.
INSTANTIATE_TEST_SUITE_P(DynamicImports, DynamicImportsForms, ::testing::ValuesIn(FORM_CASES),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// Pins the raw scanner result before any file lookup. Perl's A::B::C becomes A/B/C.pm with the
// suffix already in place, while Lua's a.b.c becomes a/b/c without one, since it may end up as
// a/b/c.lua or as a/b/c/init.lua. Of the three results, the Perl one alone has the last field set.
TEST(DynamicImportsScan, ReadsWhatEachFormNames) {
    EXPECT_EQ(scan_perl_imports("use A::B::C;"),
              (std::vector<DynamicImport>{{DynamicForm::feature, "A/B/C.pm", true}}));
    EXPECT_EQ(scan_lua_imports("require('a.b.c')"),
              (std::vector<DynamicImport>{{DynamicForm::feature, "a/b/c", false}}));
    EXPECT_EQ(scan_ruby_imports("require_relative 'x'"),
              (std::vector<DynamicImport>{{DynamicForm::relative, "x", false}}));
}

TEST(DynamicImportsFamily, OnlyRubyPerlLua) {
    EXPECT_NE(dynamic_import_family("Ruby"), nullptr);
    EXPECT_NE(dynamic_import_family("Perl"), nullptr);
    EXPECT_NE(dynamic_import_family("Lua"), nullptr);
    // A language outside the three gives a null pointer, so a caller has to test the result before
    // using it.
    EXPECT_EQ(dynamic_import_family("Python"), nullptr);
}

// Cut text, stray bytes and unclosed constructs never crash or hang.
TEST(DynamicImportsScan, OddTextNeverCrashes) {
    // Fixed noise instead of random bytes, so a failure repeats on the next run. As 131 is odd,
    // the formula passes through all 256 byte values before it repeats (7, 138, 13, ...), and 4096
    // bytes hold each value 16 times, including NUL, quotes and newlines.
    std::string binary;
    for (int i = 0; i < 4096; ++i) {
        binary += static_cast<char>((i * 131 + 7) % 256);
    }
    // Apart from the noise, each text stops inside something a scanner must look ahead for: an
    // open string, heredoc, block comment, bracket, interpolation, or a lone keyword or sigil. The
    // nested File.join row opens nine calls and closes none, which exercises nested arguments at
    // the end of the text.
    const std::vector<std::string> texts = {
        binary,
        "require 'a",
        "x = <<~EOS\nrequire 'a'\n",
        "=begin\nrequire 'a'\n",
        "%w(",
        "s{a}",
        "s{a}{",
        "qw(",
        "<<\"",
        "=pod\n",
        "--[[",
        "[==[",
        "require(",
        "require File.join(File.join(File.join(File.join(File.join(File.join(File.join(File.join(File.join(",
        "\"#{\"#{",
        "$",
        "use",
        "do",
        "q",
        "?",
        "%",
    };
    for (const std::string& text : texts) {
        // Cuts each text at growing lengths, from empty to whole. Texts shorter than 128 bytes
        // move one byte at a time; the 4096 noise bytes move by 4096 / 64 = 64, which gives 65
        // cuts. The max with 1 keeps the step from being zero for texts under 64 bytes, where the
        // loop would not end.
        for (std::size_t cut = 0; cut <= text.size(); cut += std::max<std::size_t>(1, text.size() / 64)) {
            // The length is passed explicitly, so NUL bytes in the noise stay part of the text
            // instead of ending it. All three scanners get each piece, whatever language it was
            // written for.
            const std::string_view piece(text.data(), cut);
            (void)scan_ruby_imports(piece);
            (void)scan_perl_imports(piece);
            (void)scan_lua_imports(piece);
        }
    }
    TempDir root;
    // Runs the noise through the whole path from file to links as well. b.rb opens a string around
    // the name a and does not close it; although a.rb exists in the root, the unclosed name must
    // give no link.
    EXPECT_TRUE(testing::links_among("Ruby", root, {{"a.rb", binary}, {"b.rb", "require 'a"}}, RUBY).empty());
}

// ---------------------------------------------------------------------------
// Oracles: the interpreter itself loads each file and tells which tree files
// each use/require loaded. Only what runs at load time is seen: a require in a
// method never called is an edge the oracle cannot know.

// The oracle's "from\tto" lines, both paths below the tree.
Links oracle_lines(const std::string& out) {
    Links links;
    std::istringstream lines(out);
    std::string line;
    // Loaded modules may print to the same output, so a line without a tab is passed over. A file
    // that loads itself is dropped too: "a.pm\ta.pm" adds nothing, "a.pm\tb.pm" adds one link.
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos && line.substr(0, tab) != line.substr(tab + 1)) {
            links.emplace(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    return links;
}

// The override is installed in BEGIN, because Perl binds a global override when it compiles the
// code that calls it. Version requirements return early. For parent and base, the walk up the call
// frames credits the module that wrote the use line. The target is read from %INC after the real
// require, so a second import of a loaded module still prints a pair, and a failed load dies
// before printing. Pairs with an end outside the root are dropped, among them the script's own
// loads. Output is unbuffered, so pairs survive a killed run.
constexpr const char* PERL_ORACLE = R"PERL(
use strict;
my $root;
BEGIN {
    $root = shift @ARGV;
    $| = 1;
    *CORE::GLOBAL::require = sub {
        my ($name) = @_;
        return 1 if $name =~ /^v?[\d._]+$/;
        # parent and base load their classes on behalf of the module that uses them.
        my (undef, $from) = caller(0);
        for my $depth (1 .. 8) {
            my @frame = caller($depth) or last;
            if ($frame[3] =~ /^(?:parent|base)::import$/) {
                $from = $frame[1];
                last;
            }
            last if $frame[3] ne '(eval)';
        }
        my $result = CORE::require($name);
        my $to = $INC{$name};
        if (defined $to && defined $from && !ref $to) {
            for ($from, $to) { s{^\Q$root\E/}{} or return $result; }
            print "$from\t$to\n";
        }
        return $result;
    };
}
close STDIN;
for my $file (@ARGV) {
    local $SIG{__WARN__} = sub {};
    eval { require $file; 1 };
}
)PERL";

// Kernel#require is wrapped, and the target is looked up before the load, so a file that changes
// $LOAD_PATH cannot alter the answer. Targets that are not Ruby source, such as native extensions,
// give no pair. require_relative is rebuilt from the caller's path, because the original would
// resolve against this script. An autoload is recorded where it is declared, since its constant
// may not be used. Rescuing Exception also covers exit calls and load errors, so one file cannot
// end the loop. Real paths on both ends make symlinked files compare equal.
constexpr const char* RUBY_ORACLE = R"RUBY(
$stdout.sync = true
ROOT = File.realpath(ARGV.shift) + "/"
module OracleRequire
  def self.edge(from, to)
    return unless from && to
    from = File.realpath(from) rescue from
    to = File.realpath(to) rescue to
    return unless from.start_with?(ROOT) && to.start_with?(ROOT)
    $stdout.print "#{from.delete_prefix(ROOT)}\t#{to.delete_prefix(ROOT)}\n"
  end
  # A constant's autoload calls require from the line that names the
  # constant: only a line that says require is an import.
  def self.says_require?(location)
    line = File.readlines(location.absolute_path)[location.lineno - 1] rescue nil
    line&.include?("require")
  end
end
module Kernel
  alias_method :oracle_original_require, :require
  def require(name)
    location = caller_locations(1, 1)&.first
    from = location&.absolute_path
    from = nil unless from && OracleRequire.says_require?(location)
    found = $LOAD_PATH.resolve_feature_path(name.to_s) rescue nil
    result = oracle_original_require(name)
    OracleRequire.edge(from, found[1]) if found && found[0] == :rb
    result
  end
  def require_relative(name)
    from = caller_locations(1, 1)&.first&.absolute_path
    path = File.expand_path(name.to_s, File.dirname(from))
    path += ".rb" unless path.end_with?(".rb") || File.file?(path)
    result = oracle_original_require(path)
    OracleRequire.edge(from, path) if File.file?(path)
    result
  end
  private :require, :require_relative
end
# An autoload names the file that defines the constant: an import too.
module OracleAutoload
  def autoload(name, path)
    found = $LOAD_PATH.resolve_feature_path(path.to_s) rescue nil
    OracleRequire.edge(caller_locations(1, 1)&.first&.absolute_path, found[1]) if found && found[0] == :rb
    super
  end
end
Module.prepend(OracleAutoload)
Kernel.prepend(OracleAutoload)
$stdin.close
ARGV.each do |file|
  begin
    oracle_original_require(ROOT + file)
  rescue Exception
  end
end
)RUBY";

// Perl loads each module of `files` with the tree as the first folder of @INC.
Links perl_oracle(const std::filesystem::path& root, const std::vector<std::string>& files, const TempDir& work) {
    // The script goes to a folder apart from the tree, so it is no candidate for a link.
    testing::write_file(work / "oracle.pl", PERL_ORACLE);
    // Both programs are dereferenced unchecked: the caller must have found them first, as the
    // tests do before they skip. The root appears twice on purpose, once as the search folder and
    // once as the script's first argument. Perl builds the paths in %INC from the search folder as
    // spelled, and the script strips that same spelling, so the two must be the same string.
    std::vector<std::string> args = {*testing::program_path("timeout"), "120",
                                     *testing::program_path("perl"),    "-I" + root.string(),
                                     (work / "oracle.pl").string(),     root.string()};
    args.insert(args.end(), files.begin(), files.end());
    // The exit status is not looked at. If timeout ends the run after 120 seconds, the pairs
    // printed up to then are still used.
    return oracle_lines(testing::run_process(args).out);
}

// Ruby, without gems, with the tree (and its lib/) first on $LOAD_PATH.
Links ruby_oracle(const std::filesystem::path& root, const std::vector<std::string>& files, const TempDir& work) {
    testing::write_file(work / "oracle.rb", RUBY_ORACLE);
    // The order of the two -I folders matters: lib comes before the root, which is the order the
    // resolver is held to in the ruby_lib_before_root row. As with Perl, the caller must have
    // checked that both programs exist.
    std::vector<std::string> args = {*testing::program_path("timeout"), "120",
                                     *testing::program_path("ruby"),    "--disable-gems",
                                     "-I" + (root / "lib").string(),    "-I" + root.string(),
                                     (work / "oracle.rb").string(),     root.string()};
    // The files follow the root because the script shifts the root off its arguments first and
    // treats the rest as files to load.
    args.insert(args.end(), files.begin(), files.end());
    return oracle_lines(testing::run_process(args).out);
}

// The links whose importing file is one of `files`.
Links from_files(const Links& links, const std::vector<std::string>& files) {
    // Filters by the importing end alone, so a link from a kept file to a file outside the list
    // stays.
    const std::set<std::string> keep(files.begin(), files.end());
    Links kept;
    for (const Link& link : links) {
        if (keep.count(link.first) != 0) {
            kept.insert(link);
        }
    }
    return kept;
}

// The library tests pass within a margin, so the counts and the differing links are printed on
// success too; otherwise a slow drift toward the bounds would go unnoticed.
void report(const char* what, const testing::Agreement& agreement) {
    std::cout << what << ": " << agreement.found << " of " << agreement.expected << " oracle links found, "
              << agreement.extra.size() << " extra\nmissing:\n"
              << testing::describe(agreement.missing, 30) << "extra:\n"
              << testing::describe(agreement.extra, 30);
}

// Candidates are tried in the order given, and the first that is a folder wins. The error_code
// overloads turn an unreadable or missing path into a plain no instead of an exception, and an
// empty result makes the caller skip its test.
std::optional<std::filesystem::path> first_folder(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_directory(candidate, error)) {
            // Symlinks are resolved here so that the root has one spelling for the graph and for
            // the oracle.
            return std::filesystem::canonical(candidate, error);
        }
    }
    return std::nullopt;
}

// Main.pm mixes three real imports of the tree with five that must not count: a -norequire parent,
// a comment, a string, a pod block and a line after __END__. Each of the five names a module that
// exists, so mistaking it for an import would add a link.
const Files PERL_FIXTURE = {
    {"lib/App/Main.pm", "package App::Main;\nuse strict;\nuse App::Util qw(x);\nuse parent 'App::Base';\n"
                        "use parent -norequire, 'App::Nothing';\n# use App::Commented;\n"
                        "my $s = 'use App::Quoted;';\n=head1 NAME\n\nuse App::Pod;\n\n=cut\n"
                        "require App::Late;\n1;\n__END__\nuse App::After;\n"},
    {"lib/App/Util.pm", "package App::Util;\nuse Exporter 'import';\nour @EXPORT_OK = ('x');\nsub x {}\n1;\n"},
    {"lib/App/Base.pm", "package App::Base;\nuse App::Util;\n1;\n"},
    {"lib/App/Late.pm", "package App::Late;\n1;\n"},
    {"lib/App/Nothing.pm", "package App::Nothing;\n1;\n"},
    {"lib/App/Commented.pm", "package App::Commented;\n1;\n"},
    {"lib/App/Quoted.pm", "package App::Quoted;\n1;\n"},
    {"lib/App/Pod.pm", "package App::Pod;\n1;\n"},
    {"lib/App/After.pm", "package App::After;\n1;\n"},
};

TEST(DynamicImportsOracle, PerlFixtureAgreesWithPerl) {
    if (!testing::program_path("perl") || !testing::program_path("timeout")) {
        GTEST_SKIP() << "no perl";
    }
    TempDir root;
    TempDir work;
    const Links links = testing::links_among("Perl", root, PERL_FIXTURE, PERL);
    std::vector<std::string> modules;
    for (const auto& [path, text] : PERL_FIXTURE) {
        // Perl's require and %INC name a module as App/Main.pm, so the four characters of "lib/"
        // are cut from "lib/App/Main.pm".
        modules.push_back(path.substr(4)); // below lib/
    }
    // Perl names a module by its path below lib/; the graph by its path below the tree.
    Links oracle;
    for (const auto& [from, to] : perl_oracle(root.path() / "lib", modules, work)) {
        oracle.emplace("lib/" + from, "lib/" + to);
    }
    EXPECT_EQ(links, oracle) << testing::describe(links);
    // Guards against both sides agreeing on too little, for example when the oracle printed
    // nothing. The four links are Main to Util, Main to Base, Main to Late, and Base to Util.
    EXPECT_EQ(oracle.size(), 4U) << testing::describe(oracle);
}

TEST(DynamicImportsOracle, PerlLibraryAgreesWithPerl) {
    const auto root = first_folder({"/usr/share/perl/5.36", "/usr/share/perl5"});
    if (!testing::program_path("perl") || !testing::program_path("timeout") || !root) {
        GTEST_SKIP() << "no perl or no Perl library";
    }
    TempDir work;
    // The same list feeds the graph and the oracle, so a link missing on one side is not caused by
    // a file the other side was not given.
    const std::vector<std::string> modules = testing::source_paths(*root, {".pm"});
    const Links links = testing::links_of(testing::graph_of("Perl", *root, modules));
    const testing::Agreement agreement = testing::compare_links(links, perl_oracle(*root, modules, work));
    report("Perl library", agreement);
    // With no oracle links, both percentage checks below would hold as 0 against 0. Demanding more
    // than 100 makes them mean something.
    ASSERT_GT(agreement.expected, 100U);
    // A use inside a block that never runs, or a require in a sub, is seen
    // here and not by Perl: extras stay few; misses are loads by computed names.
    EXPECT_GE(agreement.found * 100, agreement.expected * 97);
    // Both bounds multiply instead of dividing, so nothing is lost to integer rounding. With 200
    // oracle links, at least 194 must be found and at most 30 extra ones are accepted.
    EXPECT_LE(agreement.extra.size() * 100, agreement.expected * 15);
}

// Ruby counterpart of the Perl fixture. The commented, quoted and =begin names belong to existing
// files, and 'set' is a library outside the tree, so none of them may give a link.
const Files RUBY_FIXTURE = {
    {"lib/app.rb", "require 'app/util'\nrequire_relative 'app/base'\n# require 'app/commented'\n"
                   "x = \"require 'app/quoted'\"\n=begin\nrequire 'app/doc'\n=end\n"
                   "require File.expand_path('app/late', __dir__)\nrequire 'set'\n"},
    {"lib/app/util.rb", "require_relative 'base'\n"},
    {"lib/app/base.rb", ""},
    {"lib/app/late.rb", "require 'app/util'\n"},
    {"lib/app/commented.rb", ""},
    {"lib/app/quoted.rb", ""},
    {"lib/app/doc.rb", ""},
};

TEST(DynamicImportsOracle, RubyFixtureAgreesWithRuby) {
    if (!testing::program_path("ruby") || !testing::program_path("timeout")) {
        GTEST_SKIP() << "no ruby";
    }
    TempDir root;
    TempDir work;
    const Links links = testing::links_among("Ruby", root, RUBY_FIXTURE, RUBY);
    std::vector<std::string> files;
    for (const auto& [path, text] : RUBY_FIXTURE) {
        // Paths keep their lib/ prefix here, unlike in the Perl test, because the Ruby script
        // loads each file as the root followed by the path.
        files.push_back(path);
    }
    const Links oracle = ruby_oracle(root.path(), files, work);
    EXPECT_EQ(links, oracle) << testing::describe(links);
    // The five are app.rb to util, base and late, util to base, and late to util. The last one
    // checks that requiring an already loaded file still counts.
    EXPECT_EQ(oracle.size(), 5U) << testing::describe(oracle);
}

TEST(DynamicImportsOracle, RubyLibraryAgreesWithRuby) {
    const auto root = first_folder({"/usr/lib/ruby/3.1.0", "/usr/lib/ruby/3.2.0", "/usr/lib/ruby/3.3.0"});
    if (!testing::program_path("ruby") || !testing::program_path("timeout") || !root) {
        GTEST_SKIP() << "no ruby or no Ruby library";
    }
    TempDir work;
    const std::vector<std::string> all = testing::source_paths(*root, RUBY);
    // Files that start a debugger, a shell or a profiler when loaded, or need gems, are not loaded.
    std::vector<std::string> loaded;
    for (const std::string& path : all) {
        bool skip = false;
        // A prefix covers a file and its folder together: "irb" skips irb.rb as well as everything
        // below irb/. It also skips any other path that begins with the same letters.
        for (std::string_view prefix : {"debug", "irb", "profile", "bundler", "rubygems", "mkmf", "un.rb", "tracer"}) {
            skip = skip || path.starts_with(prefix);
        }
        if (!skip) {
            loaded.push_back(path);
        }
    }
    // The graph is built from all files, so an import of a skipped file still resolves. Just the
    // links that start in a loaded file are then kept.
    const Links links = from_files(testing::links_of(testing::graph_of("Ruby", *root, all)), loaded);
    const testing::Agreement agreement =
        testing::compare_links(links, from_files(ruby_oracle(*root, loaded, work), loaded));
    report("Ruby library", agreement);
    ASSERT_GT(agreement.expected, 100U);
    EXPECT_GE(agreement.found * 100, agreement.expected * 95);
    // The margin for extras is wider than for Perl. With 200 oracle links, at least 190 must be
    // found and up to 80 extras pass, since a require inside a method that does not run is a link
    // to the scanner but not to the interpreter.
    EXPECT_LE(agreement.extra.size() * 100, agreement.expected * 40);
}

// Many gems' lib folders: each unresolved require finds nothing, and a resolved
// one takes the nearest lib folder, the first in order on a tie.
TEST(DynamicImportsScan, ManyLibFoldersKeepTheNearest) {
    // Two names have two candidates each. shared/x lies in gems/g0/lib and vendor/lib, and an
    // importer below gems/ is nearer to the first. For c/lib/c.rb the folders a/lib and b/lib are
    // equally near, so a/lib wins by order.
    Files files = {{"gems/g0/lib/shared/x.rb", ""},
                   {"vendor/lib/shared/x.rb", ""},
                   {"a/lib/t.rb", ""},
                   {"b/lib/t.rb", ""},
                   {"c/lib/c.rb", "require 't'\n"}};
    Links expected = {{"c/lib/c.rb", "a/lib/t.rb"}};
    // Starts at 1 because g0 holds the shared target. The loop adds 399 importers; with the five
    // folders above, the tree has 404 lib folders. Of each importer's three requires just shared/x
    // resolves, so 798 lookups have to come back empty.
    for (int i = 1; i < 400; ++i) {
        const std::string path = "gems/g" + std::to_string(i) + "/lib/g.rb";
        files.push_back({path, "require 'json'\nrequire 'shared/x'\nrequire 'json/ext'\n"});
        expected.insert({path, "gems/g0/lib/shared/x.rb"});
    }
    TempDir root;
    const Links links = testing::links_among("Ruby", root, files, RUBY);
    EXPECT_EQ(links, expected) << testing::describe(links);
}

} // namespace
} // namespace quorvane
