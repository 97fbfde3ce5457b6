/*
 * Checks a scanner that pulls import names out of JavaScript and TypeScript text, and the
 * file-to-file links built from those names. The scan tests hand text straight to
 * scan_script_imports; the resolve tests lay out small trees through links and compare the result
 * with links written by hand. The oracle tests take their expected links from node or tsc instead,
 * pass both sides to expect_agreement, and skip themselves when a needed program or tree is
 * absent. JS and TS, the two suffix lists, decide which files belong to a run, and a link counts
 * only when both of its ends do.
 */
#include "core/imports/script_imports.hpp"

#include "support/import_tree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

namespace quorvane {
namespace {

using testing::Links;
using testing::TempDir;
using Kind = ScriptImport::Kind;

// The suffixes of a JavaScript run. A file that exists but has another suffix yields no link,
// which is why data.json and helper.ts are missing from the expected links further down.
const std::vector<std::string> JS{".js", ".mjs", ".cjs"};
// ".ts" also takes in declaration files such as types.d.ts, since their names end in it. ".mts"
// and ".js" are not in the list, so such files are no link targets in a TypeScript run.
const std::vector<std::string> TS{".ts", ".tsx"};

// Static imports, "export ... from" and import() calls are all expected under this one kind.
ScriptImport module(std::string name) {
    return {Kind::module, std::move(name)};
}
// Also the expected kind for TypeScript's "import fs = require('./legacy')", although that line
// starts with import.
ScriptImport require(std::string name) {
    return {Kind::require, std::move(name)};
}
// Expected for "reference path" lines alone; "reference types" and "reference lib" name no file
// and must give nothing.
ScriptImport reference(std::string name) {
    return {Kind::reference, std::move(name)};
}

// One line per import in the order given, so that a failed comparison can be read as text. The
// last branch takes any kind that is neither module nor require, so a new kind would be printed as
// "reference" until it gets a branch here.
std::string describe(const std::vector<ScriptImport>& imports) {
    std::string text;
    for (const auto& import : imports) {
        text += import.kind == Kind::module ? "module " : import.kind == Kind::require ? "require " : "reference ";
        text += import.name + "\n";
    }
    return text;
}

// One text and the imports it must give. The vectors are compared element by element, so expected
// has to list kind and name in the order the imports appear in the text. The name is used only in
// the failure message.
struct ScanCase {
    const char* name;
    std::string text;
    std::vector<ScriptImport> expected;
};

// The empty expectations matter as much as the others: a word such as require counts only as a
// call of its own, not after a dot, as an object key or as a method name, and a name counts only
// when it is one plain literal. So import('./a' + b) and a template with a substitution give
// nothing, while import(`./tpl`) is read like a quoted name.
TEST(ScriptImportsScan, ReadsEachFormAndNothingElse) {
    // Slashes, quotes and braces need context. In the "after return" case, reading the slash as a
    // division would let the backtick open a template that swallows the next line and loses ./ret.
    // In the template case, the brace that closes {a: ...} must not end the outer substitution, or
    // the text after it would be read in the wrong state and ./z could be lost. An apostrophe in
    // JSX text may hide the rest of its own line but not the import below it.
    const std::vector<ScanCase> cases{
        {"default", "import x from './a';", {module("./a")}},
        {"named across lines", "import {\n  a,\n  b as c,\n} from \"./b\"\n", {module("./b")}},
        {"side effect", "import './side';\nimport \"./styles.css\"", {module("./side"), module("./styles.css")}},
        {"namespace and mixed",
         "import * as ns from './ns'\nimport def, { a } from './mixed'",
         {module("./ns"), module("./mixed")}},
        {"type only",
         "import type { T } from './types';\nimport type U from './u'",
         {module("./types"), module("./u")}},
        {"quoted names", "import { \"a-b\" as ab } from './quoted'", {module("./quoted")}},
        {"re-exports",
         "export * from './all';\nexport * as ns from './ns2'\nexport { a, b as c } from './re'\n"
         "export type { T } from './t'",
         {module("./all"), module("./ns2"), module("./re"), module("./t")}},
        {"exports that import nothing", "export const x = 1;\nexport { y };\nexport default from;\n", {}},
        {"dynamic", "const m = await import('./lazy');\nimport(`./tpl`).then(f)", {module("./lazy"), module("./tpl")}},
        {"dynamic with a computed name", "import(`./${name}`);\nimport('./a' + b);\nimport(name)", {}},
        {"require", "const a = require('./a')\nconst { b } = require(\"b\")", {require("./a"), require("b")}},
        {"import equals require", "import fs = require('./legacy');", {require("./legacy")}},
        {"reference path",
         "/// <reference path=\"./globals.d.ts\" />\n///<reference path='other.ts'/>\n"
         "/// <reference types=\"node\" />\n/// <reference lib=\"dom\" />",
         {reference("./globals.d.ts"), reference("other.ts")}},
        {"comments",
         "// import x from './c'\n/* require('./d')\n import e from './e' */\n//// <reference path=\"x\" />",
         {}},
        {"strings and templates",
         "const s = \"import x from './e'\";\nconst t = `\nrequire('./f')\n`;\nconst u = 'import(\"./g\")'",
         {}},
        {"members named like keywords",
         "obj.require('./g');\nx.import('./h');\nconst o = { import: 1, require: 2 };\nclass A { import() {} }",
         {}},
        {"import.meta", "const u = import.meta.url;\nrequire('./after')", {require("./after")}},
        {"a quote inside a regular expression",
         "const r = /'/;\nimport a from './after-regex'",
         {module("./after-regex")}},
        {"a regular expression with a class",
         "s.replace(/[\"'/]/g, ''); require('./same-line')",
         {require("./same-line")}},
        {"division is no regular expression", "const h = a / 2; const b = c / 3; require('./div')", {require("./div")}},
        {"a regular expression after return",
         "function f() { return /`/.test(s) }\nrequire('./ret')",
         {require("./ret")}},
        {"code inside a template",
         "const t = `${ {a: `${require('./inner')}`}.a }`;\nimport z from './z'",
         {require("./inner"), module("./z")}},
        {"an apostrophe in JSX text loses its line only",
         "const p = <p>don't</p>;\nimport y from './y'",
         {module("./y")}},
        {"hashbang", "#!/usr/bin/env node\nrequire('./bin')", {require("./bin")}},
    };
    // EXPECT_EQ lets the loop go on after a failure, so one run reports each broken case by its
    // name.
    for (const auto& scan_case : cases) {
        const auto found = scan_script_imports(scan_case.text);
        EXPECT_EQ(found, scan_case.expected) << scan_case.name << "; found:\n" << describe(found);
    }
}

// Apart from the one count, nothing is compared here: the calls have to come back without a crash
// or a hang, whatever the text holds.
TEST(ScriptImportsScan, OddInputNeverDerails) {
    // Packs the scanner's different states into a few lines: a brace and a quoted slash inside a
    // template substitution, both comment forms, and a regular expression with a slash and a quote
    // in a class followed by an escaped slash. The loop below includes cut 0, the empty text, and
    // the full length. Each prefix is a view with no terminator at its end, so the scanner has to
    // go by the size it is given.
    const std::string sample = "import {a} from './a'; const s = `x${ {b: '/'}.b }y`; // c\n"
                               "/* block */ const r = /[/']\\//g; require(\"./b\"); import('./c');\n"
                               "/// <reference path=\"./d.ts\" />\n";
    // Cut anywhere: inside a string, a comment, a template, a regular expression.
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
        (void)scan_script_imports(std::string_view(sample).substr(0, cut));
    }
    // Uncut, the sample holds ./a, ./b, ./c and ./d.ts. The template, the comments and the regular
    // expression add nothing to the four.
    EXPECT_EQ(scan_script_imports(sample).size(), 4U);

    // A fixed seed, with a generator whose sequence the C++ standard defines, gives the same bytes
    // in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string bytes(64 * 1024, '\0');
    for (char& byte : bytes) {
        // The remainder is used rather than a standard distribution, whose results may differ
        // between libraries. Values from 0 to 255 bring in NUL bytes and broken UTF-8 as well.
        byte = static_cast<char>(random() % 256);
    }
    (void)scan_script_imports(bytes);
    // Deep templates and braces cost no more than their length.
    (void)scan_script_imports(std::string(100000, '`') + std::string(100000, '{') + "${" + std::string(50000, '}'));
    // Each round opens a template and a substitution inside it and closes neither, so the 60000
    // characters end 20000 levels deep. A scanner that called itself for each level could run out
    // of stack here. What it finds is not compared.
    std::string nested;
    for (int i = 0; i < 20000; ++i) {
        nested += "`${";
    }
    (void)scan_script_imports(nested + "require('./x')");
}

// Runs one small tree in a folder of its own, so no test sees another's files. Paths in files are
// relative to that folder, and so are the ones in the result. Exactly "TypeScript" picks the TS
// suffixes; any other language gets JS.
Links links(const std::string& language, const std::vector<std::pair<std::string, std::string>>& files) {
    TempDir root;
    return testing::links_among(language, root, files, language == "TypeScript" ? TS : JS);
}

// Several names have two candidates on disk, and the test fixes which one wins. "./lib" takes
// lib.js before lib/index.js, but the trailing slash in "./only-folder/" asks for the folder, so
// its index.js beats only-folder.js. "./pkg" follows main in package.json to "./dist/entry", adds
// .js, and leaves pkg/index.js alone.
TEST(ScriptImportsResolve, RelativeNamesFindFilesAsNodeDoes) {
    const Links found = links("JavaScript", {
                                                {"src/main.js", "import a from './a.js';\n"
                                                                "import b from './b';\n"
                                                                "const c = require('./lib');\n"
                                                                "const d = require('../top');\n"
                                                                "import e from './pkg';\n"
                                                                "import f from './esm';\n"
                                                                "require('./only-folder/');\n"
                                                                "require('./data.json');\n"
                                                                "require('./helper');\n"
                                                                "import fs from 'node:fs';\n"
                                                                "import lodash from 'lodash';\n"
                                                                "require('../../outside');\n"},
                                                {"src/a.js", ""},
                                                {"src/b.cjs", ""},
                                                {"src/lib.js", ""},
                                                {"src/lib/index.js", ""},
                                                {"top.js", "require('.')"},
                                                {"index.js", ""},
                                                {"src/pkg/package.json", "{\"main\": \"./dist/entry\"}"},
                                                {"src/pkg/dist/entry.js", ""},
                                                {"src/pkg/index.js", ""},
                                                {"src/esm/index.mjs", ""},
                                                {"src/only-folder.js", ""},
                                                {"src/only-folder/index.js", ""},
                                                {"src/data.json", "{}"},
                                                {"src/helper.ts", ""},
                                            });
    // The comparison is exact, so names absent from this list are checked too: node:fs and lodash
    // are packages, data.json and helper.ts are not JavaScript run files, and "../../outside"
    // climbs out of the tree.
    const Links expected{
        {"src/main.js", "src/a.js"},
        {"src/main.js", "src/b.cjs"},
        {"src/main.js", "src/lib.js"},
        {"src/main.js", "top.js"},
        {"src/main.js", "src/pkg/dist/entry.js"},
        {"src/main.js", "src/esm/index.mjs"},
        {"src/main.js", "src/only-folder/index.js"},
        {"top.js", "index.js"},
    };
    EXPECT_EQ(found, expected) << testing::describe(found);
}

// A TypeScript import may name the .js file that will be built, so "./a.js" has to reach a.ts even
// though a real a.js lies beside it. Names without a suffix try .tsx, .d.ts and a folder's
// index.ts as well. The reference path has no leading "./" and is still taken from the folder of
// the file that holds it.
TEST(ScriptImportsResolve, TypeScriptFindsTheSourceOfACompiledName) {
    const Links found = links("TypeScript", {
                                                {"app.ts", "import a from './a.js';\n"
                                                           "import C from './comp';\n"
                                                           "import type { T } from './types';\n"
                                                           "import d from './dir';\n"
                                                           "import m from './m.mjs';\n"
                                                           "import j from './plain';\n"
                                                           "/// <reference path=\"globals.d.ts\" />\n"},
                                                {"a.ts", ""},
                                                {"a.js", ""},
                                                {"comp.tsx", ""},
                                                {"types.d.ts", ""},
                                                {"dir/index.ts", ""},
                                                {"m.mts", ""},
                                                {"plain.js", ""},
                                                {"globals.d.ts", ""},
                                            });
    // .mts is no TypeScript run file; plain.js is not either.
    const Links expected{{"app.ts", "a.ts"},
                         {"app.ts", "comp.tsx"},
                         {"app.ts", "types.d.ts"},
                         {"app.ts", "dir/index.ts"},
                         {"app.ts", "globals.d.ts"}};
    EXPECT_EQ(found, expected) << testing::describe(found);
}

TEST(ScriptImportsResolve, BareNamesGoThroughTheNearestTsconfig) {
    // Traced through the entries: "shared/s" first tries src/missing/s, finds nothing and falls
    // back to src/shared/s.ts. "shared/deep/d" fits two patterns; the longer one gives
    // src/deep/d.ts, although src/shared/deep/d.ts exists too. Under pkg the nearer config
    // replaces the root one instead of adding to it, so util/u is found through baseUrl while
    // "@app/a" is not found at all.
    const Links found = links(
        "TypeScript",
        {
            {"configs/base.json", "{\n  // shared\n  \"compilerOptions\": {\n    \"paths\": {\n"
                                  "      \"@app/*\": [\"../src/app/*\"],\n      \"@lib\": [\"../src/lib/index.ts\"],\n"
                                  "      \"shared/*\": [\"../src/missing/*\", \"../src/shared/*\"],\n"
                                  "      \"shared/deep/*\": [\"../src/deep/*\"], /* longest prefix wins */\n"
                                  "    },\n  },\n}\n"},
            {"tsconfig.json", "{ \"extends\": \"./configs/middle.json\", \"include\": [\"src\"] }"},
            {"configs/middle.json", "{ \"extends\": \"./base\" }"},
            {"src/main.ts", "import a from '@app/a';\nimport l from '@lib';\nimport s from 'shared/s';\n"
                            "import d from 'shared/deep/d';\nimport r from 'react';\nimport x from 'src/x';\n"},
            {"src/app/a.ts", ""},
            {"src/lib/index.ts", ""},
            {"src/shared/s.ts", ""},
            {"src/deep/d.ts", ""},
            {"src/shared/deep/d.ts", ""},
            {"src/x.ts", ""},
            // A nearer config of its own: baseUrl, no paths.
            {"pkg/tsconfig.json", "{ \"compilerOptions\": { \"baseUrl\": \"./src\", }, }"},
            {"pkg/src/util/u.ts", ""},
            {"pkg/src/feature/f.ts", "import u from 'util/u';\nimport a from '@app/a';\n"},
        });
    // No baseUrl above pkg: "src/x" is a package's name there.
    const Links expected{{"src/main.ts", "src/app/a.ts"},
                         {"src/main.ts", "src/lib/index.ts"},
                         {"src/main.ts", "src/shared/s.ts"},
                         {"src/main.ts", "src/deep/d.ts"},
                         {"pkg/src/feature/f.ts", "pkg/src/util/u.ts"}};
    EXPECT_EQ(found, expected) << testing::describe(found);
}

// With baseUrl "src", the bare name components/button becomes the folder src/components/button and
// then its index.js, so folder lookup applies to configured names as well as relative ones.
// "react" has no match under src and gives no link.
TEST(ScriptImportsResolve, AJsconfigServesAJavaScriptRun) {
    const Links found = links("JavaScript", {{"jsconfig.json", "{ \"compilerOptions\": { \"baseUrl\": \"src\" } }"},
                                             {"src/app.js", "import c from 'components/button';\nrequire('react')"},
                                             {"src/components/button/index.js", ""}});
    EXPECT_EQ(found, (Links{{"src/app.js", "src/components/button/index.js"}})) << testing::describe(found);
}

// The source files stay the same while the config changes. "./c" needs no config, so its link must
// be there in each case: a bad config may cost the bare name "b", never the relative one.
TEST(ScriptImportsResolve, OddConfigsFindNothingAndNeverFail) {
    // The binary case passes its length, 6, because the text holds a NUL byte at which a plain C
    // string would stop. The deep case is 100000 brackets that are never closed, enough to exhaust
    // the stack of a reader that recurses without a limit.
    const std::vector<std::pair<std::string, std::string>> configs{
        {"cycle", "{ \"extends\": \"./tsconfig.json\", \"compilerOptions\": {\"baseUrl\": \".\"} }"},
        {"broken", "{ \"compilerOptions\": { \"baseUrl\": "},
        {"deep", std::string(100000, '[')},
        {"not an object", "[1, 2, 3]"},
        {"binary", std::string("\xff\xfe{\0\"x", 6)},
        {"wrong types", "{ \"extends\": 3, \"compilerOptions\": { \"baseUrl\": [], \"paths\": { \"*\": 5 } } }"},
    };
    for (const auto& [name, config] : configs) {
        const Links found = links("TypeScript", {{"tsconfig.json", config},
                                                 {"a.ts", "import b from 'b';\nimport c from './c'"},
                                                 {"b.ts", ""},
                                                 {"c.ts", ""}});
        // The cycle still reads its own baseUrl.
        Links expected{{"a.ts", "c.ts"}};
        // This config extends itself, so following the chain has to stop at a file already seen.
        // Its baseUrl of "." then turns the bare "b" into b.ts, a link the other configs do not
        // give.
        if (std::string(name) == "cycle") {
            expected.insert({"a.ts", "b.ts"});
        }
        EXPECT_EQ(found, expected) << name << "\n" << testing::describe(found);
    }
}

// --- Oracles ------------------------------------------------------------------

// The program's full path from PATH, empty when missing: run_process starts
// programs by path, so have_program's "sh" is not found either.
std::string program(const std::string& name) {
    return testing::program_path(name).value_or("");
}

// The TypeScript compiler's module, for its own reading of a file's imports.
std::string typescript_module() {
    // An empty result means that node or the module is missing. A caller that gets a name back
    // therefore knows that node is there too.
    const std::string node = program("node");
    if (node.empty()) {
        return {};
    }
    for (const std::string candidate : {"typescript", "/usr/share/nodejs/typescript", "/usr/lib/nodejs/typescript"}) {
        // An error that require throws ends node with a nonzero status, so status 0 shows that the
        // module really loads, not just that a folder exists.
        if (testing::run_process({node, "-e", "require('" + candidate + "')"}).status == 0) {
            return candidate;
        }
    }
    return {};
}

// Node's own answer: each relative name of a file's imports, requires and
// reference paths as TypeScript's parser reads them, resolved by
// require.resolve from that file.
Links node_links(const std::filesystem::path& root, const std::vector<std::string>& paths,
                 const std::string& typescript) {
    // The script and the file list go into a folder of their own, so they never become part of the
    // tree being measured.
    TempDir work;
    std::string list;
    for (const auto& path : paths) {
        list += path + "\n";
    }
    // The paths travel in a file, one per line, because a tree of a thousand files could make a
    // command line too long.
    testing::write_file(work / "files", list);
    // The root is made real first because require.resolve returns real paths; through a symbolic
    // link, path.relative would give names outside the tree. Computed names and exports without a
    // source come out of literal as undefined and are filtered away. The pattern keeps names that
    // are or start with "." or ".." as a path step, and a name that cannot be resolved is passed
    // over. Targets outside the file list and links from a file to itself are dropped before
    // printing.
    testing::write_file(work / "oracle.js",
                        "const ts = require(process.argv[4]);\n"
                        "const { createRequire } = require('module');\n"
                        "const fs = require('fs'), path = require('path');\n"
                        "const root = fs.realpathSync(process.argv[2]);\n"
                        "const files = fs.readFileSync(process.argv[3], 'utf8').split('\\n').filter(Boolean);\n"
                        "const run = new Set(files);\n"
                        "const out = [];\n"
                        "const literal = (node) => node && (ts.isStringLiteral(node) ||\n"
                        "  ts.isNoSubstitutionTemplateLiteral(node)) ? node.text : undefined;\n"
                        "function names(source) {\n"
                        "  const found = source.referencedFiles.map((ref) => ref.fileName);\n"
                        "  const visit = (node) => {\n"
                        "    if (ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) {\n"
                        "      found.push(literal(node.moduleSpecifier));\n"
                        "    } else if (ts.isExternalModuleReference(node)) {\n"
                        "      found.push(literal(node.expression));\n"
                        "    } else if (ts.isCallExpression(node) && node.arguments.length === 1 &&\n"
                        "        (node.expression.kind === ts.SyntaxKind.ImportKeyword ||\n"
                        "         (ts.isIdentifier(node.expression) && node.expression.text === 'require'))) {\n"
                        "      found.push(literal(node.arguments[0]));\n"
                        "    }\n"
                        "    ts.forEachChild(node, visit);\n"
                        "  };\n"
                        "  visit(source);\n"
                        "  return found.filter((name) => name !== undefined);\n"
                        "}\n"
                        "for (const rel of files) {\n"
                        "  const file = path.join(root, rel);\n"
                        "  const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'),\n"
                        "    ts.ScriptTarget.Latest, false, ts.ScriptKind.JS);\n"
                        "  const req = createRequire(file);\n"
                        "  for (const name of names(source)) {\n"
                        "    if (!/^\\.\\.?(\\/|$)/.test(name)) continue;\n"
                        "    let to;\n"
                        "    try { to = req.resolve(name); } catch (e) { continue; }\n"
                        "    const target = path.relative(root, to).split(path.sep).join('/');\n"
                        "    if (run.has(target) && target !== rel) out.push(rel + '\\t' + target);\n"
                        "  }\n"
                        "}\n"
                        "process.stdout.write(out.join('\\n') + '\\n');\n");
    // Node puts its own path and the script's in process.argv[0] and [1], so root, list and module
    // arrive as [2], [3] and [4]. Changing the order here means changing the script as well.
    const auto result = testing::run_process(
        {program("node"), (work / "oracle.js").string(), root.string(), (work / "files").string(), typescript});
    // ASSERT macros need a function that returns void, so this records the failure with node's
    // error text and carries on with whatever was printed.
    EXPECT_EQ(result.status, 0) << result.err;
    Links links;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        // When the script finds no links it still prints one newline, which arrives here as an
        // empty line without a tab and is skipped.
        if (tab != std::string::npos) {
            links.emplace(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    return links;
}

// The graph under test comes first, the reference second; swapping them would turn missing links
// into extra ones. The two limits leave room for known differences, though the callers here pass 0
// for both and so ask for full agreement.
void expect_agreement(const Links& graph, const Links& oracle, std::size_t allowed_missing, std::size_t allowed_extra) {
    const auto agreement = testing::compare_links(graph, oracle);
    std::cout << "[ oracle ] " << agreement.found << " of " << agreement.expected << " links found, "
              << agreement.extra.size() << " extra\n";
    EXPECT_LE(agreement.missing.size(), allowed_missing) << "missing:\n" << testing::describe(agreement.missing);
    EXPECT_LE(agreement.extra.size(), allowed_extra) << "extra:\n" << testing::describe(agreement.extra);
    // Two empty sets would agree perfectly. This makes the test fail when the oracle itself found
    // nothing, for example because its output could not be read.
    EXPECT_GT(agreement.expected, 0U);
}

// npm ships with Node: a thousand CommonJS files requiring each other.
TEST(ScriptImportsOracle, NodeAgreesOnARealPackageTree) {
    const std::filesystem::path root = "/usr/lib/node_modules/npm";
    const std::string typescript = typescript_module();
    // A non-empty module name already implies a working node, so these two checks cover the three
    // things the message lists.
    if (typescript.empty() || !std::filesystem::is_directory(root)) {
        GTEST_SKIP() << "node, its TypeScript module or npm's tree is missing";
    }
    // The same list goes to the oracle and to the graph. Both drop targets outside it, so a
    // difference between them comes from reading or resolving names and not from which files were
    // looked at.
    auto paths = testing::source_paths(root, JS);
    const Links oracle = node_links(root, paths, typescript);
    const Links graph = testing::links_of(testing::graph_of("JavaScript", root, paths));
    expect_agreement(graph, oracle, 0, 0);
}

TEST(ScriptImportsOracle, NodeAgreesOnAFixture) {
    const std::string typescript = typescript_module();
    if (typescript.empty()) {
        GTEST_SKIP() << "node or its TypeScript module is missing";
    }
    TempDir root;
    const std::vector<std::pair<std::string, std::string>> files{
        {"main.js", "const a = require('./a');\nconst b = require('./lib/b');\nconst c = require('./lib');\n"
                    "const p = require('./pkg');\nconst up = require('./lib/../a.js');\nrequire('./missing');\n"
                    "const r = /'/; require('./after');\n"},
        {"a.js", "module.exports = require('./lib/b.js')"},
        {"after.js", ""},
        {"lib/b.js", "require('..'); require('../a')"},
        {"lib/index.js", "require('./b')"},
        {"pkg/package.json", "{\"main\": \"lib/start.js\"}"},
        {"pkg/lib/start.js", "require('../../a')"},
        {"pkg/index.js", ""},
        {"index.js", ""},
    };
    for (const auto& [path, text] : files) {
        testing::write_file(root / path, text);
    }
    const auto paths = testing::source_paths(root.path(), JS);
    const Links oracle = node_links(root.path(), paths, typescript);
    const Links graph = testing::links_of(testing::graph_of("JavaScript", root.path(), paths));
    expect_agreement(graph, oracle, 0, 0);
}

// The compiler's own trace: "Resolving module 'x' from '/abs/file.ts'" then
// "Module name 'x' was successfully resolved to '/abs/target.ts'"; and each
// reference path as TypeScript resolves it.
Links tsc_links(const std::filesystem::path& root, const std::vector<std::string>& paths) {
    // The exit status is not looked at: tsc also reports failure for type errors, such as a
    // package without types, and has printed its trace by then. The callers make sure beforehand
    // that tsc exists.
    const auto result = testing::run_process(
        {program("tsc"), "-p", (root / "tsconfig.json").string(), "--traceResolution", "--noEmit"});
    // The trace shows real paths, so the root has to be canonical to match them. The closing slash
    // keeps a sibling folder such as /tmp/ab from passing as part of /tmp/a.
    const std::string prefix = std::filesystem::canonical(root).string() + "/";
    const std::set<std::string> run(paths.begin(), paths.end());
    Links links;
    // Kept from one line to the next: a "Resolving" line sets the importing file, and the
    // "resolved" line that follows uses it.
    std::string from;
    std::istringstream lines(result.out);
    const std::string resolving = "======== Resolving module '";
    const std::string resolved = "' was successfully resolved to '";
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(resolving)) {
            const auto at = line.find("' from '");
            const auto end = line.rfind("'.");
            // The 8 is the length of "' from '", so at + 8 is where the path starts. In "... 'x'
            // from '/t/a.ts'. ========" the last "'." marks the quote after a.ts, and the text
            // between the two is /t/a.ts. The comparison also rules out an empty path.
            if (at != std::string::npos && end != std::string::npos && end > at + 8) {
                from = line.substr(at + 8, end - at - 8);
            }
        } else if (const auto at = line.find(resolved); at != std::string::npos && line.starts_with("======== ")) {
            // The searched text ends with the opening quote, so the path starts right behind it.
            // The next quote closes it; searching from the end of the line could hit the quoted
            // package ID that tsc adds for packages.
            const auto start = at + resolved.size();
            const auto end = line.find('\'', start);
            std::string to = line.substr(start, end - start);
            if (from.starts_with(prefix) && to.starts_with(prefix)) {
                std::string source = from.substr(prefix.size());
                std::string target = to.substr(prefix.size());
                // Being under the root is not enough: a package in the tree's own node_modules is
                // under it too, but is not in the run. Links from a file to itself are left out,
                // as in node_links.
                if (run.count(source) != 0 && run.count(target) != 0 && source != target) {
                    links.emplace(source, target);
                }
            }
        }
    }
    // The trace leaves out reference paths: TypeScript's own function resolves them.
    const std::string typescript = typescript_module();
    // Without the module only the links from the trace are returned.
    if (!typescript.empty()) {
        TempDir work;
        std::string list;
        for (const auto& path : paths) {
            list += path + "\n";
        }
        testing::write_file(work / "files", list);
        // preProcessFile picks out the reference lines without a full parse.
        // resolveTripleslashReference just joins the name to the folder of the referring file and
        // does not ask whether the target exists; the check against run below drops targets that
        // do not.
        testing::write_file(work / "references.js",
                            "const ts = require(process.argv[4]);\n"
                            "const fs = require('fs'), path = require('path');\n"
                            "const root = fs.realpathSync(process.argv[2]);\n"
                            "for (const rel of fs.readFileSync(process.argv[3], 'utf8').split('\\n')) {\n"
                            "  if (!rel) continue;\n"
                            "  const file = path.join(root, rel);\n"
                            "  for (const ref of ts.preProcessFile(fs.readFileSync(file, 'utf8')).referencedFiles) {\n"
                            "    const to = ts.resolveTripleslashReference(ref.fileName, file);\n"
                            "    console.log(rel + '\\t' + path.relative(root, to).split(path.sep).join('/'));\n"
                            "  }\n"
                            "}\n");
        const auto references = testing::run_process(
            {program("node"), (work / "references.js").string(), root.string(), (work / "files").string(), typescript});
        std::istringstream reference_lines(references.out);
        for (std::string line; std::getline(reference_lines, line);) {
            const auto tab = line.find('\t');
            if (tab != std::string::npos && run.count(line.substr(0, tab)) != 0 &&
                run.count(line.substr(tab + 1)) != 0) {
                links.emplace(line.substr(0, tab), line.substr(tab + 1));
            }
        }
    }
    return links;
}

TEST(ScriptImportsOracle, TscAgreesOnAFixtureWithPathsAndExtends) {
    if (program("tsc").empty()) {
        GTEST_SKIP() << "tsc is missing";
    }
    TempDir root;
    const std::vector<std::pair<std::string, std::string>> files{
        {"tsconfig.base.json", "{\n  // comments and trailing commas, as tsc allows\n  \"compilerOptions\": {\n"
                               "    \"baseUrl\": \"./src\",\n    \"paths\": {\n"
                               "      \"@app/*\": [\"app/*\"],\n      \"@lib\": [\"lib/index.ts\"],\n"
                               "      \"@shared/*\": [\"nowhere/*\", \"shared/*\"],\n    },\n  },\n}\n"},
        {"tsconfig.json", "{ \"extends\": \"./tsconfig.base\", \"compilerOptions\": { \"moduleResolution\": "
                          "\"node\", \"module\": \"commonjs\", \"jsx\": \"react\", \"strict\": false, },\n"
                          "  \"include\": [\"src\"] }"},
        {"src/app/main.ts", "import { a } from '@app/a';\nimport { l } from '@lib';\nimport { s } from '@shared/s';\n"
                            "import { u } from 'util/u';\nimport { v } from '../view';\nimport C from '../view/comp';\n"
                            "import type { T } from '../types';\nexport * from './a.js';\n"
                            "const lazy = import('./lazy');\nimport fs = require('fs');\n"},
        {"src/app/a.ts", "export const a = 1;"},
        {"src/app/lazy.ts", "export const z = 1;"},
        {"src/lib/index.ts", "export const l = 1; export * from '../shared/s'"},
        {"src/shared/s.ts", "export const s = 1;"},
        {"src/util/u.ts", "export const u = 1; import { a } from '@app/a';"},
        {"src/view/index.ts", "export const v = 1;"},
        {"src/view/comp.tsx", "export default function C() { return null; }"},
        {"src/types.d.ts", "export type T = number;"},
        {"src/globals.d.ts", "declare const VERSION: string;"},
        {"src/main.ts", "/// <reference path=\"globals.d.ts\" />\nimport { a } from './app/a';"},
    };
    for (const auto& [path, text] : files) {
        testing::write_file(root / path, text);
    }
    const auto paths = testing::source_paths(root.path(), TS);
    const Links oracle = tsc_links(root.path(), paths);
    const Links graph = testing::links_of(testing::graph_of("TypeScript", root.path(), paths));
    expect_agreement(graph, oracle, 0, 0);
    // Agreement alone would not show a link that both sides miss, so the number is fixed.
    // src/app/main.ts gives 8, with "@app/a" and "./a.js" counted once because both lead to
    // src/app/a.ts; src/lib/index.ts and src/util/u.ts give 1 each and src/main.ts gives 2. A
    // change to the files above has to change this number too.
    EXPECT_EQ(oracle.size(), 12U) << testing::describe(oracle);
}

// A TypeScript project of real size (say the rxjs package's sources, whose
// tsconfig maps "rxjs/*" through paths), named by QUORVANE_TS_TREE: none ships
// with the machine's Node.
TEST(ScriptImportsOracle, TscAgreesOnARealTree) {
    const char* tree = std::getenv("QUORVANE_TS_TREE");
    // The order of the checks matters: getenv returns null for an unset variable, and a path must
    // not be built from null, so the null check has to come before the one for tsconfig.json.
    if (program("tsc").empty() || tree == nullptr ||
        !std::filesystem::exists(std::filesystem::path(tree) / "tsconfig.json")) {
        GTEST_SKIP() << "tsc or QUORVANE_TS_TREE (a folder with a tsconfig.json) is missing";
    }
    const std::filesystem::path root = std::filesystem::canonical(tree);
    const auto paths = testing::source_paths(root, TS);
    const Links oracle = tsc_links(root, paths);
    const Links graph = testing::links_of(testing::graph_of("TypeScript", root, paths));
    expect_agreement(graph, oracle, 0, 0);
}

} // namespace
} // namespace quorvane
