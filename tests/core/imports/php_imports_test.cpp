/*
 * Checks the PHP import reader in two stages: what the scan takes out of source text, and which
 * files of a small tree those names and paths end up linked to. Scan cases run in memory and
 * compare ordered lists, so a reordered or repeated entry fails. Resolve cases give file texts and
 * a temporary folder to a shared helper and compare the whole result, so one link too many fails
 * just like a missing one. Cut, random and deeply nested input is scanned too, where mostly the
 * return itself is the check.
 */
#include "core/imports/php_imports.hpp"

#include "support/import_tree.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quorvane {
namespace {

using testing::Links;
using testing::TempDir;

const std::vector<std::string> PHP{".php", ".phtml"};

PhpInclude literal(std::string path) {
    return {false, 0, std::move(path)};
}
// levels_up counts folders above the one holding the file, so __DIR__ and dirname(__FILE__) both
// give 0. dirname(__FILE__, 3) gives 2, since its first step only strips the file name. The path
// keeps its leading slash, as in "/f.php".
PhpInclude below(int levels_up, std::string path) {
    return {true, levels_up, std::move(path)};
}

std::string describe(const PhpImports& imports) {
    std::string text;
    for (const auto& include : imports.includes) {
        text += include.from_own_folder ? "folder+" + std::to_string(include.levels_up) + " " : "literal ";
        text += include.path + "\n";
    }
    for (const auto& name : imports.classes) {
        text += "use " + name + "\n";
    }
    return text;
}

// Both lists are in source order and keep duplicates: the trait case expects
// Illuminate\Factories\HasFactory twice, once for the import at the top and once for the use
// inside the class.
struct ScanCase {
    const char* name;
    std::string text;
    std::vector<PhpInclude> includes;
    std::vector<std::string> classes;
};

TEST(PhpImportsScan, ReadsIncludesAndUsesAndNothingElse) {
    // An alias is left out of the result but still needed to read traits: after use Other\Concerns
    // as C, the trait C\Sortable becomes Other\Concerns\Sortable. Concerns\HasRoles matches no
    // import, so it falls under the current namespace, App\Models. Names after function or const
    // yield nothing, and neither does the use clause of a closure.
    const std::vector<ScanCase> cases{
        {"literal includes",
         "<?php\nrequire 'lib/a.php';\nrequire_once(\"b.php\");\nINCLUDE 'c.php';",
         {literal("lib/a.php"), literal("b.php"), literal("c.php")},
         {}},
        {"includes below the file's folder",
         "<?php include_once __DIR__ . '/c.php';\ninclude(dirname(__FILE__) . '/d.php');\n"
         "require dirname(__DIR__) . '/e.php';\nrequire dirname(__FILE__, 3) . '/f.php';\n"
         "require_once __DIR__.DIRECTORY_SEPARATOR.'g.php';\nrequire dirname(dirname(__FILE__)) . '/h.php';\n"
         "require (__DIR__ . '/i.php');",
         {below(0, "/c.php"), below(0, "/d.php"), below(1, "/e.php"), below(2, "/f.php"), below(0, "/g.php"),
          below(1, "/h.php"), below(0, "/i.php")},
         {}},
        {"paths only known at run time",
         "<?php require $path . '/x.php';\ninclude \"$dir/y.php\";\ninclude ROOT . '/z.php';\n"
         "require 'a' . __DIR__;\ninclude __FILE__ . '.bak';\ninclude \"tab\\there.php\";",
         {},
         {}},
        {"methods and functions named like includes",
         "<?php $loader->include('x.php');\nFoo::require('y.php');\nfunction include_once($f) {}",
         {},
         {}},
        {"without a semicolon before ?>, and in alternative syntax",
         "<?php include 'i.php' ?>\n<?php if ($x): include 'h.php'; endif; ?>",
         {literal("i.php"), literal("h.php")},
         {}},
        {"HTML outside the tags",
         "<p>require 'no.php';</p>\n<?xml version=\"1.0\"?>\n<?= $title ?>\n<? include 'short.php'; ?>",
         {literal("short.php")},
         {}},
        {"comments",
         "<?php // include 'no.php';\n# require 'no2.php';\n/* include 'no3.php'; */\n"
         "// a comment ends at ?> <p>include 'no4.php'</p> <?php include 'j.php';",
         {literal("j.php")},
         {}},
        {"an attribute is no comment",
         "<?php #[Attribute]\nclass A {}\ninclude 'attr.php';",
         {literal("attr.php")},
         {}},
        {"strings, heredocs and nowdocs",
         "<?php $s = 'include \"no.php\";';\n$h = <<<EOT\ninclude 'no.php';\nuse No\\Thing;\nEOT;\n"
         "$n = <<<'EOT'\nrequire 'no.php';\n  EOT;\n$q = <<<\"X\"\n}}}\nX;\ninclude 'after.php';\nuse After\\Thing;",
         {literal("after.php")},
         {"After\\Thing"}},
        {"use forms",
         "<?php\nuse App\\Models\\User;\nuse \\App\\Http\\Kernel as HttpKernel, App\\Support\\Str;\n"
         "use App\\Services\\{Mailer, Queue\\Worker as W, function helper, const LIMIT};\n"
         "use function App\\helpers\\format;\nuse const App\\VERSION;\n"
         "$f = function () use ($x) { return $x; };",
         {},
         {"App\\Models\\User", "App\\Http\\Kernel", "App\\Support\\Str", "App\\Services\\Mailer",
          "App\\Services\\Queue\\Worker"}},
        {"traits read through the namespace and its imports",
         "<?php\nnamespace App\\Models;\nuse Illuminate\\Factories\\HasFactory;\nuse Other\\Concerns as C;\n"
         "class User {\n    use HasFactory, Concerns\\HasRoles;\n    use \\Global\\Loggable;\n"
         "    use C\\Sortable { sort as protected; }\n}",
         {},
         {"Illuminate\\Factories\\HasFactory", "Other\\Concerns", "Illuminate\\Factories\\HasFactory",
          "App\\Models\\Concerns\\HasRoles", "Global\\Loggable", "Other\\Concerns\\Sortable"}},
        {"braced namespaces",
         "<?php namespace A { use X\\Y; class C { use T; } }\nnamespace B { use Z\\W; }",
         {},
         {"X\\Y", "A\\T", "Z\\W"}},
    };
    for (const auto& scan_case : cases) {
        const PhpImports found = scan_php_imports(scan_case.text);
        EXPECT_EQ(found.includes, scan_case.includes) << scan_case.name << "; found:\n" << describe(found);
        EXPECT_EQ(found.classes, scan_case.classes) << scan_case.name << "; found:\n" << describe(found);
    }
}

TEST(PhpImportsScan, OddInputNeverDerails) {
    // The ?> inside the heredoc and the escaped quotes are traps: if one of them ended the PHP
    // part or a string too early, the includes at the end would be misread.
    const std::string sample = "<p>x</p><?php namespace A;\nuse B\\{C, D};\n/* c */ # d\n"
                               "$h = <<<EOT\n{$x} ?>\nEOT;\n$s = \"a\\\"b\"; $t = 'c\\'d';\n"
                               "require_once dirname(__DIR__, 2) . '/e.php'; ?><?php include 'f.php';";
    // The bound is inclusive, so the empty text and the full sample are scanned as well. Cuts in
    // between leave strings, the heredoc, the comment or the group use open at the end of input.
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
        (void)scan_php_imports(std::string_view(sample).substr(0, cut));
    }
    const PhpImports whole = scan_php_imports(sample);
    // The dirname(__DIR__, 2) path and the literal f.php make two includes; B\{C, D} makes two
    // classes.
    EXPECT_EQ(whole.includes.size(), 2U) << describe(whole);
    EXPECT_EQ(whole.classes.size(), 2U) << describe(whole);

    // A fixed seed and an engine whose output the C++ standard defines give the same bytes on each
    // run, so a failure can be repeated.
    std::mt19937 random(11);
    // Without an opening tag the noise would count as HTML until a tag turned up by chance, and
    // the PHP part of the scanner would see little of it.
    std::string bytes = "<?php ";
    for (int i = 0; i < 64 * 1024; ++i) {
        bytes += static_cast<char>(random() % 256);
    }
    (void)scan_php_imports(bytes);
    (void)scan_php_imports("<?php require " + std::string(100000, '(') + "'a.php'");
    (void)scan_php_imports("<?php use " + std::string(100000, '{') + std::string(100000, '}') + ";");
    (void)scan_php_imports("<?php include dirname(" + std::string(1000, 'd') + std::string(50000, '(') + ";");
}

TEST(PhpImportsResolve, IncludesAndComposerAutoloadFindFiles) {
    TempDir root;
    // App\Legacy\Thing falls under App\Legacy\, whose first folder has no Thing.php, so the second
    // gives old/Thing.php. Twig_Environment goes through psr-0, where the underscore becomes a
    // folder break: lib/Twig/Environment.php.
    const Links found = testing::links_among(
        "PHP", root,
        {
            {"composer.json", R"({"autoload": {"psr-4": {"App\\": "src/", "App\\Legacy\\": ["legacy/", "old/"]},
                                              "psr-0": {"Twig_": "lib/"}},
                                 "autoload-dev": {"psr-4": {"Tests\\": "tests"}}})"},
            {"src/Models/User.php", "<?php\nnamespace App\\Models;\nuse App\\Support\\Str;\nuse App\\Legacy\\Thing;\n"
                                    "use Twig_Environment;\nuse Vendor\\Pkg\\Client;\nuse function App\\helper;\n"
                                    "require __DIR__ . '/../helpers.php';\nrequire_once 'config/app.php';\n"
                                    "include '../../outside.php';\n"},
            {"src/Support/Str.php", "<?php namespace App\\Support; class Str {}"},
            {"src/helper.php", ""},
            {"old/Thing.php", ""},
            {"lib/Twig/Environment.php", ""},
            {"src/helpers.php", ""},
            {"config/app.php", ""},
            {"tests/UserTest.php", "<?php use App\\Models\\User; use Tests\\TestCase;"},
            {"tests/TestCase.php", ""},
            {"packages/billing/composer.json", R"({"autoload": {"psr-4": {"Billing\\": "src"}}})"},
            {"packages/billing/src/Invoice.php", "<?php use Billing\\Tax; use App\\Models\\User;"},
            {"packages/billing/src/Tax.php", ""},
            {"public/index.php", "<html><?php require dirname(__DIR__) . '/vendor/autoload.php';\n"
                                 "require '../src/helpers.php'; ?></html>"},
            {"views/home.phtml", "<div><?= $x ?></div><?php include 'partials/nav.phtml'; ?>"},
            {"views/partials/nav.phtml", ""},
            {"notes.txt", "<?php require 'config/app.php';"},
        },
        PHP);
    // Vendor\Pkg\Client has no mapping, outside.php and vendor/autoload.php are not in the tree,
    // and App\helper is a function, so src/helper.php stays unlinked. config/app.php is named in
    // src/Models but found from the top folder, while partials/nav.phtml is found beside
    // home.phtml. Invoice.php reaches User.php through the outer composer.json.
    const Links expected{
        {"src/Models/User.php", "src/Support/Str.php"},
        {"src/Models/User.php", "old/Thing.php"},
        {"src/Models/User.php", "lib/Twig/Environment.php"},
        {"src/Models/User.php", "src/helpers.php"},
        {"src/Models/User.php", "config/app.php"},
        {"tests/UserTest.php", "src/Models/User.php"},
        {"tests/UserTest.php", "tests/TestCase.php"},
        {"packages/billing/src/Invoice.php", "packages/billing/src/Tax.php"},
        {"packages/billing/src/Invoice.php", "src/Models/User.php"},
        {"public/index.php", "src/helpers.php"},
        {"views/home.phtml", "views/partials/nav.phtml"},
    };
    EXPECT_EQ(found, expected) << testing::describe(found);
}

TEST(PhpImportsResolve, WithoutAComposerMapUsesFindNothingAndOddMapsNeverFail) {
    for (const std::string& composer : {std::string(), std::string("{\"autoload\": "), std::string(200000, '['),
                                        std::string("{\"autoload\": {\"psr-4\": {\"App\\\\\": 5}}}"),
                                        std::string("{\"autoload\": [1], \"autoload-dev\": {\"psr-0\": []}}")}) {
        // A new folder for each map, so that a composer.json from the round before cannot affect
        // this one.
        TempDir root;
        // B.php and src/B.php are where a guess from the name App\B could land. With no usable map
        // neither may be linked, while the plain require of c.php must still work.
        std::vector<std::pair<std::string, std::string>> files{
            {"a.php", "<?php use App\\B; require 'c.php';"}, {"B.php", ""}, {"src/B.php", ""}, {"c.php", ""}};
        if (!composer.empty()) {
            files.emplace_back("composer.json", composer);
        }
        const Links found = testing::links_among("PHP", root, files, PHP);
        // One of the maps is 200000 characters long, so only its start labels a failure.
        EXPECT_EQ(found, (Links{{"a.php", "c.php"}})) << composer.substr(0, 40);
    }
}

} // namespace
} // namespace quorvane
