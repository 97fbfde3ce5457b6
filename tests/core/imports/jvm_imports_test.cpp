/*
 * Tests how package clauses, imports and declared names are read from Java, Kotlin, Scala and
 * Groovy text, and how they become links between files. The scan tests call the scanner on
 * strings, while the resolve tests write small trees to a temporary folder and compare the
 * resulting set of links exactly. The last group uses the JDK's own tools as a second opinion:
 * sources are compiled or taken from a JDK, jdeps lists class dependencies, and those are mapped
 * back to files for comparison. These tests skip themselves when a tool or source tree is absent.
 */
#include "core/imports/jvm_imports.hpp"

#include "core/imports/source_index.hpp"
#include "support/import_tree.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

namespace quorvane {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// JvmImport and not in the unnamed one below. Without it a failed comparison would print the raw
// bytes of the struct.
void PrintTo(const JvmImport& import, std::ostream* out) {
    *out << import.name << (import.wildcard ? ".*" : "");
}

namespace {

using testing::Links;
using testing::links_among;
using testing::TempDir;

using Declared = std::vector<std::pair<std::string, std::string>>;
using Files = std::vector<std::pair<std::string, std::string>>;

JvmImport plain(std::string name) {
    return {std::move(name), false};
}
// The star is held in the flag and not in the name: c.e.* is all_of("c.e").
JvmImport all_of(std::string name) {
    return {std::move(name), true};
}

struct ScanCase {
    const char* name;
    const char* language;
    std::string text;
    // A list, because one file can open several packages; it is empty when there is no package
    // clause.
    std::vector<std::string> packages;
    // Expected in source order, with the original name where the source gives an alias.
    std::vector<JvmImport> imports;
};

TEST(JvmImportsScan, ReadsPackagesAndEachImportForm) {
    // A static import such as c.F.m stays whole, since the text does not say where the class name
    // ends. In the Scala case two package clauses in a row add up to a.b.c, _root_ is dropped, K
    // => L yields K, and M => _ yields nothing because it hides M. The Java look-alikes place
    // imports in comments, strings and a text block, plus a quoted '"' that must not open a
    // string.
    const std::vector<ScanCase> cases = {
        {"java forms",
         "Java",
         "package a.b;\nimport c.D;\nimport c.e.*;\nimport static c.F.m;\nimport static c.G.*;\nimport c.H.Inner;\n",
         {"a.b"},
         {plain("c.D"), all_of("c.e"), plain("c.F.m"), all_of("c.G"), plain("c.H.Inner")}},
        {"java across lines",
         "Java",
         "package\n  a . b ;\nimport c\n  .D\n  ;\nimport c.\n*;\n",
         {"a.b"},
         {plain("c.D"), all_of("c")}},
        {"java look-alikes",
         "Java",
         "package a; // import x.A;\n/* import x.B; */\nclass K { String s = \"import x.C;\"; String t = \"\"\"\n"
         "import x.D;\n\"\"\"; char q = '\"'; String u = \"import x.E;\"; }\n",
         {"a"},
         {}},
        {"byte order mark", "Java", "\xEF\xBB\xBFpackage a;\nimport b.C;\n", {"a"}, {plain("b.C")}},
        {"no package", "Java", "import x.Y;\nclass K {}\n", {}, {plain("x.Y")}},
        {"kotlin forms",
         "Kotlin",
         "@file:JvmName(\"K\")\npackage a.b\n\nimport c.D\nimport c.e.*\nimport c.F as G\nimport c.`in`.H\n"
         "import c.topLevel\n",
         {"a.b"},
         {plain("c.D"), all_of("c.e"), plain("c.F"), plain("c.in.H"), plain("c.topLevel")}},
        {"kotlin nested comments and soft keyword",
         "Kotlin",
         "package a\n/* outer /* inner */ import x.A\n*/\nval import = 1\nfun f() = x.import\nimport x.B\n",
         {"a"},
         {plain("x.B")}},
        {"scala forms",
         "Scala",
         "package a.b\npackage c\n\nimport d.E, f.G\nimport h._\nimport i.{J, K => L, M => _, _}\nimport n.given\n"
         "import o.*\nimport p.Q as R\nimport _root_.s.T\nobject X { import u.V }\n",
         {"a.b.c"},
         {plain("d.E"), plain("f.G"), all_of("h"), plain("i.J"), plain("i.K"), all_of("i"), all_of("n"), all_of("o"),
          plain("p.Q"), plain("s.T"), plain("u.V")}},
        {"scala blocks and package object",
         "Scala",
         "package a {\n  package b {\n    class C\n  }\n}\npackage object p { def f = 1 }\n",
         {"a", "a.b", "p"},
         {}},
        {"groovy forms",
         "Groovy",
         "#!/usr/bin/env groovy\npackage a.b\nimport c.D\nimport static c.E.m as n\nimport c.f.*\n"
         "def s = '''import x.Y'''\ndef t = \"import x.Z\"\n",
         {"a.b"},
         {plain("c.D"), plain("c.E.m"), all_of("c.f")}},
    };
    // Packages and imports are compared as ordered lists, so a form read twice or out of turn
    // fails as surely as one that is missed.
    for (const auto& c : cases) {
        const JvmFileImports found = scan_jvm_imports(c.text, c.language);
        EXPECT_EQ(found.packages, c.packages) << c.name;
        EXPECT_EQ(found.imports, c.imports) << c.name;
    }
}

TEST(JvmImportsScan, ReadsTopLevelDeclarationsAndNamesInCode) {
    // Other is named just inside an annotation, and Commented and Quoted sit in a comment and a
    // string. Imported appears in its import alone, which does not count as a use in code.
    const JvmFileImports java = scan_jvm_imports(
        "package a;\nimport x.Imported;\n@Ann(Other.class)\npublic class Main extends Base implements Face {\n"
        "  class Nested {}\n  // Commented\n  String s = \"Quoted\";\n  Helper h = new Helper();\n}\n"
        "class Second {}\ninterface Third {}\nenum Fourth {}\nrecord Fifth(int x) {}\n@interface Sixth {}\n",
        "Java");
    // Pairs of package and name, in source order. Nested is left out because it lies inside Main,
    // while the annotation type Sixth counts like any other type.
    EXPECT_EQ(
        java.declared,
        (Declared{{"a", "Main"}, {"a", "Second"}, {"a", "Third"}, {"a", "Fourth"}, {"a", "Fifth"}, {"a", "Sixth"}}));
    // Nested is the file's own class: no class of the package by that name is meant.
    EXPECT_EQ(java.names, (std::vector<std::string>{"Ann", "Base", "Face", "Helper", "Other", "String"}));

    const JvmFileImports qualified = scan_jvm_imports(
        "package a;\nimport b.c.D;\nclass K {\n  java.util.List<x.y.Z> l = java.util.List.of();\n"
        "  Object o = obj.method().Field;\n  // c.d.E\n  String s = \"f.g.H\";\n  int n = p.\nq.R;\n}\n",
        "Java");
    // The result is sorted and free of repeats, so java.util.List appears once although it is
    // written twice. A name split over two lines is joined to p.q.R, the call in
    // obj.method().Field breaks the chain, and the import b.c.D is not repeated here.
    EXPECT_EQ(qualified.qualified, (std::vector<std::string>{"java.util.List", "p.q.R", "x.y.Z"}));

    const JvmFileImports kotlin = scan_jvm_imports(
        "package k\n\nfun top(): Int = 1\nfun <T> List<T>.second(): T = this[1]\nval answer: Int = 42\n"
        "var counter = 0\nobject Registry { fun inner() {} }\ninterface Shape\ndata class Point(val x: Int)\n"
        "typealias Points = List<Point>\nfun interface Action { fun run() }\nclass Box { val inside = 1 }\n"
        "val k = Point::class\nval anonymous = object : Shape {}\n",
        "Kotlin");
    // Functions, properties and type aliases count as well as classes. For an extension such as
    // List<T>.second the declared name is second and not its receiver. Members like inner, run and
    // inside are left out, and neither Point::class nor the object expression declares a type of
    // its own.
    EXPECT_EQ(kotlin.declared, (Declared{{"k", "top"},
                                         {"k", "second"},
                                         {"k", "answer"},
                                         {"k", "counter"},
                                         {"k", "Registry"},
                                         {"k", "Shape"},
                                         {"k", "Point"},
                                         {"k", "Points"},
                                         {"k", "Action"},
                                         {"k", "Box"},
                                         {"k", "k"},
                                         {"k", "anonymous"}}));

    const JvmFileImports scala =
        scan_jvm_imports("package a {\n  case class Caze(x: Int)\n  trait T\n  object O { class Inner }\n}\n"
                         "package b.c {\n  def helper[A](a: A) = a\n  type Alias = Int\n}\n",
                         "Scala");
    // A package block applies up to its closing brace, so the second block is b.c and not a.b.c.
    // Inner belongs to the object O and is left out.
    EXPECT_EQ(scala.declared, (Declared{{"a", "Caze"}, {"a", "T"}, {"a", "O"}, {"b.c", "helper"}, {"b.c", "Alias"}}));
}

// The results are mostly thrown away: finishing without a crash or a hang is what is tested.
TEST(JvmImportsScan, OddInputNeverBreaksTheScanner) {
    std::string noise;
    for (int i = 0; i < 4096; ++i) {
        // Since 167 is odd, the sequence runs through all 256 byte values before it repeats,
        // starting 3, 170, 81. The 4096 bytes hold 16 such rounds and are the same on every run.
        noise.push_back(static_cast<char>((i * 167 + 3) % 256));
    }
    // Holds an unclosed selector list, an import ending in a dot, nested comment openers, a triple
    // quote and a lone quote, so cutting it at any point leaves some construct half written.
    const std::string prefix = "package a.b\nimport c.{D, E => \nimport f.\nclass G { /* /* \"\"\" '";
    for (const char* language : {"Java", "Kotlin", "Scala", "Groovy"}) {
        // Includes both the empty text and the full prefix. Each cut is tried at the end of input
        // and again with noise behind it. After the loop, four more closing braces than opening
        // ones would push a careless depth count below zero.
        for (std::size_t cut = 0; cut <= prefix.size(); ++cut) {
            (void)scan_jvm_imports(prefix.substr(0, cut), language);
            (void)scan_jvm_imports(prefix.substr(0, cut) + noise, language);
        }
        (void)scan_jvm_imports(std::string(10000, '{') + std::string(10000, '}') + "}}}}", language);
        (void)scan_jvm_imports(std::string(10000, '.'), language);
    }
    // An import cut off after its dot is kept as the plain name d, without the trailing dot and
    // without being taken for a wildcard.
    const JvmFileImports cut = scan_jvm_imports("package a;\nimport b.C;\nimport d.", "Java");
    EXPECT_EQ(cut.imports, (std::vector<JvmImport>{plain("b.C"), plain("d")}));
}

// The caller owns the folder, so the files written there can still be used afterwards; the fixture
// test compiles the same tree with javac.
Links java_links(const TempDir& root, const Files& files) {
    return links_among("Java", root, files, {".java"});
}

TEST(JvmImportsResolve, JavaImportsFindClassFiles) {
    TempDir root;
    // Main reaches Store by two imports, one of them through the nested class Entry, and both must
    // end in the same link. Static imports lead to the class that holds the member. Qualified has
    // no imports at all and is linked through the full names in its code.
    const Links links = java_links(
        root,
        {
            {"src/main/java/app/Main.java",
             "package app;\nimport lib.Store;\nimport lib.Store.Entry;\nimport static lib.Names.greet;\n"
             "import lib.util.*;\nimport static lib.Consts.*;\nimport java.util.List;\nimport org.x.Y;\n"
             "public class Main {}\n"},
            {"src/main/java/lib/Store.java", "package lib;\npublic class Store { public static class Entry {} }\n"},
            {"src/main/java/lib/Names.java", "package lib;\npublic class Names {}\n"},
            {"src/main/java/lib/Consts.java", "package lib;\npublic class Consts {}\n"},
            {"src/main/java/lib/Unused.java", "package lib;\npublic class Unused {}\n"},
            {"src/main/java/lib/util/A.java", "package lib.util;\npublic class A {}\n"},
            {"src/main/java/lib/util/B.java", "package lib.util;\nclass B {}\n"},
            {"src/main/java/lib/util/deeper/C.java", "package lib.util.deeper;\nclass C {}\n"},
            {"src/main/java/app/Qualified.java",
             "package app;\nclass Qualified {\n  lib.Unused u = new lib.util.deeper.C();\n"
             "  String s = \"lib.Names\"; // lib.Consts\n}\n"},
            // The package clause decides, not the folder.
            {"odd/place/Elsewhere.java", "package lib;\nimport app.Main;\nclass Elsewhere {}\n"},
        });
    // The wildcard lib.util.* takes in A and B but not the deeper package. java.util.List and
    // org.x.Y have no file in the tree and give no link, and the names in the string and comment
    // of Qualified give none either.
    EXPECT_EQ(links, (Links{
                         {"src/main/java/app/Main.java", "src/main/java/lib/Store.java"},
                         {"src/main/java/app/Main.java", "src/main/java/lib/Names.java"},
                         {"src/main/java/app/Main.java", "src/main/java/lib/Consts.java"},
                         {"src/main/java/app/Main.java", "src/main/java/lib/util/A.java"},
                         {"src/main/java/app/Main.java", "src/main/java/lib/util/B.java"},
                         {"odd/place/Elsewhere.java", "src/main/java/app/Main.java"},
                         {"src/main/java/app/Qualified.java", "src/main/java/lib/Unused.java"},
                         {"src/main/java/app/Qualified.java", "src/main/java/lib/util/deeper/C.java"},
                     }));
}

TEST(JvmImportsResolve, ALongDottedImportStillLinks) {
    TempDir root;
    std::string members;
    // Adds 240000 name parts, 480000 characters in all. Copying every shorter prefix while looking
    // for the class would move roughly 58 billion bytes, so the search has to do without that.
    for (int i = 0; i < 240000; ++i) {
        members += ".a";
    }
    const Links links = java_links(root, {
                                             {"app/Main.java", "package app;\nimport lib.Store" + members + ";\n"},
                                             {"app/Far.java", "package app;\nimport lib" + members + ".Store;\n"},
                                             {"lib/Store.java", "package lib;\npublic class Store {}\n"},
                                         });
    // Main links because dropping trailing parts leads back to lib.Store. Far does not, because
    // the class name stands at the far end of a package that no file declares.
    EXPECT_EQ(links, (Links{{"app/Main.java", "lib/Store.java"}}));
}

TEST(JvmImportsResolve, SamePackageLinksOnlyWhereTheClassIsNamed) {
    TempDir root;
    // Files of one package see each other without an import, so a link here rests on a class name
    // found in the code. Ghost is named in a comment and Phantom in a string, to show that neither
    // is enough.
    const Links links = java_links(
        root,
        {
            {"main/p/User.java",
             "package p;\nclass User {\n  Helper h; // Ghost\n  String s = \"Phantom\";\n  Object o = Shared.X;\n}\n"},
            {"main/p/Helper.java", "package p;\nclass Helper { Secondary s; }\nclass Secondary {}\n"},
            {"main/p/Ghost.java", "package p;\nclass Ghost {}\n"},
            {"main/p/Phantom.java", "package p;\nclass Phantom {}\n"},
            // Another source root of the same package.
            {"test/p/Shared.java", "package p;\nclass Shared { static Object X; User u; }\n"},
            {"main/q/Helper.java", "package q;\nclass Helper {}\n"},
            {"main/r/Other.java", "package r;\nclass Other { Secondary s; }\n"},
        });
    // Shared is found although it lies under another source root, because the package matches. The
    // use of Secondary in Helper.java is a use of its own class, and Other cannot reach it from
    // package r. The Helper of package q is not confused with the one in p.
    EXPECT_EQ(links, (Links{
                         {"main/p/User.java", "main/p/Helper.java"},
                         {"main/p/User.java", "test/p/Shared.java"},
                         {"test/p/Shared.java", "main/p/User.java"},
                     }));
}

TEST(JvmImportsResolve, DefaultPackageIsOnePerFolder) {
    TempDir root;
    // None of these files has a package clause. Treating them as one shared package would link
    // two/Main.java to one/Util.java, although the two folders are unrelated.
    const Links links = java_links(root, {
                                             {"one/Main.java", "class Main { Util u; }\n"},
                                             {"one/Util.java", "class Util {}\n"},
                                             {"two/Main.java", "class Main { Util u; }\n"},
                                             {"two/Other.java", "class Other {}\n"},
                                         });
    EXPECT_EQ(links, (Links{{"one/Main.java", "one/Util.java"}}));
}

TEST(JvmImportsResolve, KotlinTopLevelDeclarations) {
    TempDir root;
    // The file name is no help for lib.format, which lives in Strings.kt, so the declared names
    // have to decide. The alias S does not matter, and Shape and Registry share one file and so
    // make one link. The build script has no package, yet its import resolves like any other.
    const Links links =
        links_among("Kotlin", root,
                    {
                        {"app/Main.kt", "package app\n\nimport lib.format\nimport lib.Shape as S\nimport lib.Registry\n"
                                        "import lib.ext.*\n\nfun main() { Local(); helper() }\n"},
                        {"app/Locals.kt", "package app\n\nclass Local\nfun helper() = 1\n"},
                        {"lib/Strings.kt", "package lib\n\nfun format(x: Int) = x.toString()\n"},
                        {"lib/Shapes.kt", "package lib\n\nsealed interface Shape\nobject Registry\n"},
                        {"lib/ext/Ext.kt", "package lib.ext\n\nfun String.twice() = this + this\n"},
                        {"build.gradle.kts", "import lib.format\n\nplugins { java }\n"},
                    },
                    {".kt", ".kts"});
    // A Kotlin file's top-level functions are found by name; helper() is not a
    // capitalised name, so the same-package use of it goes unseen.
    EXPECT_EQ(links, (Links{
                         {"app/Main.kt", "lib/Strings.kt"},
                         {"app/Main.kt", "lib/Shapes.kt"},
                         {"app/Main.kt", "lib/ext/Ext.kt"},
                         {"app/Main.kt", "app/Locals.kt"},
                         {"build.gradle.kts", "lib/Strings.kt"},
                     }));
}

TEST(JvmImportsResolve, ScalaRelativeImportsAndSelectors) {
    TempDir root;
    // The import of b.Util is written inside package a and means a.b.Util. Obj._ likewise names an
    // object in the importing file's own package and not a package called Obj.
    const Links links = links_among(
        "Scala", root,
        {
            {"a/Main.scala", "package a\n\nimport b.Util\nimport c.{Keep, Drop => _}\nimport d._\nimport Obj._\n\n"
                             "object Main\n"},
            {"a/b/Util.scala", "package a.b\n\nobject Util\n"},
            {"a/Obj.scala", "package a\n\nobject Obj\n"},
            {"c/Keep.scala", "package c\n\nclass Keep\n"},
            {"c/Drop.scala", "package c\n\nclass Drop\n"},
            {"d/package.scala", "package object d {\n  def f = 1\n}\n"},
            {"d/Models.scala", "package d {\n  class M\n}\n"},
        },
        {".scala", ".sc"});
    // Drop => _ excludes the class, so c/Drop.scala has no link. The wildcard on d reaches both
    // the file with the package object and the one with the package block.
    EXPECT_EQ(links, (Links{
                         {"a/Main.scala", "a/b/Util.scala"},
                         {"a/Main.scala", "c/Keep.scala"},
                         {"a/Main.scala", "d/package.scala"},
                         {"a/Main.scala", "d/Models.scala"},
                         {"a/Main.scala", "a/Obj.scala"},
                     }));
}

TEST(JvmImportsResolve, GroovyImportsAndOddFiles) {
    TempDir root;
    // The length of 18 given for bin.gy keeps its leading NUL from ending the text, and the import
    // between the odd bytes must still be read. In cut.groovy the unclosed string comes after the
    // import and must not cost it. VALUE is a member, so that import leads to the class Consts.
    const Links links =
        links_among("Groovy", root,
                    {
                        {"g/Main.groovy", "package g\nimport h.Tool\nimport static h.Consts.VALUE as V\nnew Peer()\n"},
                        {"g/Peer.groovy", "package g\nclass Peer {}\n"},
                        {"h/Tool.groovy", "package h\nclass Tool {}\n"},
                        {"h/Consts.gvy", "package h\nclass Consts { static VALUE = 1 }\n"},
                        {"h/bin.gy", std::string("\0\xff\x01import h.Tool\n\x80", 18)},
                        {"h/cut.groovy", "package h\nimport g.Peer\nclass X { def s = \"unclosed"},
                    },
                    {".groovy", ".gvy", ".gy"});
    EXPECT_EQ(links, (Links{
                         {"g/Main.groovy", "h/Tool.groovy"},
                         {"g/Main.groovy", "h/Consts.gvy"},
                         {"g/Main.groovy", "g/Peer.groovy"},
                         {"h/bin.gy", "h/Tool.groovy"},
                         {"h/cut.groovy", "g/Peer.groovy"},
                     }));
}

// ---- javac and jdeps as the oracle ----
//
// jdeps reports which compiled class uses which. That is the import graph's
// counterpart where a file imports what it uses; it differs where a file
// imports a class it never uses (or uses only a constant javac copies in),
// imports a whole package by "*", or names a class by its full name with no
// import at all.

// The links jdeps's class dependencies make among `paths`, the files of
// package a.b below `root_prefix` + "a/b/". A class another file declares
// besides its own (not found by its name) is counted in `unmapped`.
Links jdeps_links(const std::string& output, const std::string& root_prefix, const std::vector<std::string>& paths,
                  std::size_t& unmapped) {
    // A set, because the lookup below runs twice for each dependency line.
    const std::set<std::string> files(paths.begin(), paths.end());
    std::set<std::string> folders;
    for (const auto& path : paths) {
        // Remembers which folders take part, so that a class without a file of its own can be told
        // apart from a library class.
        folders.emplace(SourceIndex::folder_of(path));
    }
    std::set<std::string> missing_classes;
    // Turns a class name into the path its file would have. With the prefix src/, lib.Store$Entry
    // loses everything from the dollar sign, its dots become slashes, and the result is
    // src/lib/Store.java.
    auto file_of = [&](const std::string& class_name) -> std::optional<std::string> {
        std::string top = class_name.substr(0, class_name.find('$'));
        std::replace(top.begin(), top.end(), '.', '/');
        std::string path = root_prefix + top + ".java";
        if (files.count(path) == 0) {
            // Covers library classes as well as classes that share a file named after another
            // class.
            return std::nullopt;
        }
        return path;
    };
    Links links;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string from;
        std::string arrow;
        std::string to;
        // Reads the first three words and ignores the rest of the line. Headings and other lines
        // are dropped when there is no arrow in second place or when the first word has no dot, as
        // a class in a package must have one.
        if (!(words >> from >> arrow >> to) || arrow != "->" || from.find('.') == std::string::npos) {
            continue;
        }
        const auto from_file = file_of(from);
        const auto to_file = file_of(to);
        std::string folder = root_prefix + from.substr(0, from.rfind('.'));
        // Replaces dots after the prefix alone. The prefix can hold dots itself, as in java.base/,
        // and changing those would make the folder match nothing.
        std::replace(folder.begin() + static_cast<std::ptrdiff_t>(root_prefix.size()), folder.end(), '.', '/');
        // The using class has no file by its name, but its package folder is among those compared,
        // so another file must declare it. Nested classes are cut back to their outer class and
        // the set counts each of those once.
        if (!from_file && folders.count(folder) != 0) {
            missing_classes.insert(from.substr(0, from.find('$')));
        }
        // Dependencies between classes of one file are left out, in line with the graph, which has
        // no self links. Repeats collapse because Links is keyed by the pair.
        if (from_file && to_file && *from_file != *to_file) {
            links.emplace(*from_file, *to_file);
        }
    }
    unmapped = missing_classes.size();
    return links;
}

// The full paths of both tools. It is handed out when both are found, so holders need no further
// check.
struct JavaOracle {
    std::string javac;
    std::string jdeps;
};

std::optional<JavaOracle> java_oracle() {
    const auto javac = testing::program_path("javac");
    const auto jdeps = testing::program_path("jdeps");
    if (!javac || !jdeps) {
        return std::nullopt;
    }
    return JavaOracle{*javac, *jdeps};
}

// Compiles `paths` below `root` and returns jdeps's class dependencies.
std::string compile_and_list(const JavaOracle& oracle, const std::filesystem::path& root,
                             const std::vector<std::string>& paths) {
    // Class files go to a folder of their own, which keeps the source tree as it was and is
    // removed when the function returns.
    TempDir out;
    std::string list;
    for (const auto& path : paths) {
        list += (root / path).string() + "\n";
    }
    // The paths are passed in a file that javac reads through its @ argument, so a large tree
    // cannot run into the limit on command line length.
    testing::write_file(out / "files.txt", list);
    const auto compiled = testing::run_process({oracle.javac, "-nowarn", "-encoding", "UTF-8", "-d",
                                                (out / "classes").string(), "@" + (out / "files.txt").string()});
    // The fatal ASSERT form needs a function that returns void, so a failed compile is recorded
    // here and the run goes on to jdeps.
    EXPECT_EQ(compiled.status, 0) << compiled.err;
    // By default jdeps leaves out dependencies within a package. The filter is switched off
    // because links between files of the same package are part of what is compared.
    const auto listed =
        testing::run_process({oracle.jdeps, "-verbose:class", "-filter:none", (out / "classes").string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return listed.out;
}

// Prints the figures even when the test passes, since the larger comparisons accept a share of
// misses that would otherwise go unseen.
void report(const std::string& what, const testing::Agreement& agreement, std::size_t unmapped) {
    std::cout << "[ " << what << " ] " << agreement.found << " of " << agreement.expected << " jdeps links found, "
              << agreement.extra.size() << " extra, " << unmapped << " classes not named by their file\n"
              << "missing:\n"
              << testing::describe(agreement.missing, 10) << "extra:\n"
              << testing::describe(agreement.extra, 10);
}

TEST(JvmImportsOracle, FixtureAgreesWithJdeps) {
    const auto oracle = java_oracle();
    if (!oracle) {
        GTEST_SKIP() << "javac or jdeps is not installed";
    }
    TempDir root;
    // Every import here is used, so both sides can agree exactly. The name Unused appears in a doc
    // comment, a text block and a returned string, and Store in a comment, each of which would
    // show up as an extra link if read as code.
    const Files files = {
        {"src/app/Main.java",
         "package app;\n\nimport lib.Store;\nimport lib.util.*;\nimport static lib.Names.greet;\n\n"
         "/** import lib.Unused; */\npublic class Main {\n  public static void main(String[] args) {\n"
         "    new Store();\n    Twice.of(Half.of(4));\n    greet();\n    new Helper();\n"
         "    String s = \"\"\"\n      import lib.Unused;\n      \"\"\";\n    char c = '\"';\n  }\n}\n"},
        {"src/app/Helper.java", "package app;\n\nimport lib.Store.Entry;\n\nclass Helper {\n  Entry entry;\n}\n"},
        {"src/app/Unused.java", "package app;\n\npublic class Unused {}\n"},
        {"src/lib/Store.java", "package lib;\n\npublic class Store {\n  public static class Entry {}\n"
                               "  Names names;\n}\n"},
        {"src/lib/Names.java", "package lib;\n\npublic class Names {\n  // Store\n  public static String greet() {\n"
                               "    return \"Unused\";\n  }\n}\n"},
        {"src/lib/Unused.java", "package lib;\n\npublic class Unused {}\n"},
        {"src/lib/util/Twice.java", "package lib.util;\n\npublic class Twice {\n  public static int of(int x) {"
                                    " return 2 * x; }\n}\n"},
        {"src/lib/util/Half.java", "package lib.util;\n\npublic class Half {\n  public static int of(int x) {"
                                   " return x / 2; }\n}\n"},
    };
    std::vector<std::string> paths;
    for (const auto& [path, text] : files) {
        paths.push_back(path);
    }
    const Links links = java_links(root, files);
    std::size_t unmapped = 0;
    // The class names start below src/, so that prefix has to be put back before they match the
    // paths in the graph.
    const Links expected = jdeps_links(compile_and_list(*oracle, root.path(), paths), "src/", paths, unmapped);
    const auto agreement = testing::compare_links(links, expected);
    // Found equal to expected means nothing is missing, and the next check rules out extras, so
    // together they ask for identical sets.
    EXPECT_EQ(agreement.found, agreement.expected) << testing::describe(agreement.missing);
    EXPECT_TRUE(agreement.extra.empty()) << testing::describe(agreement.extra);
    // Main uses Store, Twice, Half, Names and Helper, Helper uses Store through Entry, and Store
    // uses Names, which makes seven. The fixed number keeps two empty sets from passing as
    // agreement.
    EXPECT_EQ(expected.size(), 7U);
}

TEST(JvmImportsOracle, RealTreeAgreesWithJdeps) {
    const auto oracle = java_oracle();
    const std::filesystem::path tree = "/usr/lib/erlang/lib";
    std::error_code error;
    std::optional<std::filesystem::path> sources;
    // The error code overload makes a missing folder end the loop quietly, which leads to the skip
    // below instead of an exception.
    for (auto it = std::filesystem::directory_iterator(tree, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        // The version is part of the folder name, so the start of the name is compared. If several
        // match, the last one visited is used.
        if (it->path().filename().string().starts_with("jinterface") &&
            std::filesystem::exists(it->path() / "java_src")) {
            sources = it->path() / "java_src";
        }
    }
    if (!oracle || !sources) {
        GTEST_SKIP() << "javac, jdeps or a Java source tree is missing";
    }
    const auto paths = testing::source_paths(*sources, {".java"});
    const Links links = testing::links_of(testing::graph_of("Java", *sources, paths));
    std::size_t unmapped = 0;
    // The paths are relative to java_src and packages begin right there, so the prefix is empty.
    const Links expected = jdeps_links(compile_and_list(*oracle, *sources, paths), "", paths, unmapped);
    const auto agreement = testing::compare_links(links, expected);
    report("jdeps " + sources->string(), agreement, unmapped);
    // Compared in whole numbers to avoid division: with 40 expected links, 38 found is just enough
    // (3800 against 3800). Extra links are reported but do not fail the test, as a real tree may
    // import what it never uses.
    EXPECT_GE(agreement.found * 100, agreement.expected * 95);
}

TEST(JvmImportsOracle, JdkSourcesAgreeWithJdeps) {
    // A JDK whose src.zip and jdeps describe the same classes.
    std::optional<std::filesystem::path> jdk;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/usr/lib/jvm", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        // Both parts must come from the same installation. With several that qualify, the last one
        // visited wins.
        if (std::filesystem::is_regular_file(it->path() / "lib/src.zip", error) &&
            std::filesystem::exists(it->path() / "bin/jdeps", error)) {
            jdk = it->path();
        }
    }
    const auto unzip = testing::program_path("unzip");
    if (!jdk || !unzip) {
        GTEST_SKIP() << "no JDK with its sources and jdeps, or no unzip";
    }
    TempDir root;
    // The star in an unzip pattern also matches slashes, so the packages below java.util are
    // unpacked too.
    const auto unzipped = testing::run_process(
        {*unzip, "-q", (*jdk / "lib/src.zip").string(), "java.base/java/util/*", "-d", root.path().string()});
    ASSERT_EQ(unzipped.status, 0) << unzipped.err;
    const auto paths = testing::source_paths(root.path(), {".java"});
    // Guards against an archive with another layout, where a nearly empty tree would make the
    // comparison meaningless.
    ASSERT_GT(paths.size(), 100U);
    const Links links = testing::links_of(testing::graph_of("Java", root.path(), paths));
    // Nothing is compiled here: jdeps reads the module that ships with its own JDK. The pattern
    // limits the classes examined to java.util and below, matching what was unpacked.
    const auto listed = testing::run_process({(*jdk / "bin/jdeps").string(), "-verbose:class", "-filter:none",
                                              "-include", "java\\.util\\..*", "-m", "java.base"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::size_t unmapped = 0;
    // The archive keeps the module name as its top folder, so java.util.Map$Entry is looked up as
    // java.base/java/util/Map.java.
    const Links expected = jdeps_links(listed.out, "java.base/", paths, unmapped);
    const auto agreement = testing::compare_links(links, expected);
    report("jdeps " + jdk->string() + " java.util", agreement, unmapped);
    // The bar is lower than for the smaller tree: of 1000 expected links, 900 must be found.
    EXPECT_GE(agreement.found * 100, agreement.expected * 90);
}

} // namespace
} // namespace quorvane
