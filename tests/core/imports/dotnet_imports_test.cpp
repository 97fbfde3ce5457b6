/*
 * Tests the scan that reads using and Imports directives, namespaces and declared types from C#
 * and Visual Basic text, and the resolution that turns them into links between files. Scan cases
 * compare the three lists of a scan with the expected ones, in the order of the text. Resolve
 * cases hand a small tree to links_among and compare pairs of files: a namespace leads to the
 * files that declare it or one inside it, a type to the file that declares it.
 */
#include "core/imports/dotnet_imports.hpp"

#include "support/import_tree.hpp"

#include <gtest/gtest.h>

namespace quorvane {

// GoogleTest finds this function through the namespace of its argument, so it has to stand in
// quorvane itself and not in the unnamed namespace below. It lets a failed comparison show
// readable directives.
void PrintTo(const DotnetUsing& directive, std::ostream* out) {
    *out << (directive.names_type ? "type " : "namespace ") << directive.name << " in '" << directive.scope << "'";
}

namespace {

using testing::Links;
using testing::links_among;
using testing::TempDir;

using Declared = std::vector<std::pair<std::string, std::string>>;

// Like type() below, this leaves the scope at its default, for a directive outside any namespace.
// Cases with a directive inside a namespace spell out all three fields, such as {"Inside", false,
// "N"}.
DotnetUsing ns(std::string name) {
    return {std::move(name), false, {}};
}
DotnetUsing type(std::string name) {
    return {std::move(name), true, {}};
}

struct ScanCase {
    const char* name;
    const char* language;
    std::string text;
    std::vector<std::string> namespaces;
    std::vector<DotnetUsing> usings;
    // Pairs of a full namespace and a type name. A type nested in another type is not listed:
    // class Nested inside C adds no entry.
    Declared declared;
};

// Names are reduced to what can be looked up: A.E<int> becomes A.E, global:: and the Global. of
// Visual Basic are dropped, and an alias for a tuple gives nothing. Nested namespaces are joined,
// so M.O inside N is N.M.O, but Namespace Global.Root starts from the top and is just Root.
TEST(DotnetImportsScan, ReadsEachFormAndNothingElse) {
    // The look-alike cases put braces and directives into strings, character literals and
    // comments. If such a brace counted, class K would seem to end early and the text behind it
    // would be read at the wrong depth. A using that opens a resource, such as using var top =
    // Open(), names no namespace and must not be listed.
    const std::vector<ScanCase> cases = {
        {"c# usings",
         "C#",
         "using System;\nusing A.B;\nusing static A.C;\nusing X = A.D;\nusing Y = A.E<int>;\nglobal using G.H;\n"
         "global using static G.I;\nusing global::J.K;\nusing T = (int, int);\n",
         {},
         {ns("System"), ns("A.B"), type("A.C"), type("A.D"), type("A.E"), ns("G.H"), type("G.I"), ns("J.K")},
         {}},
        {"c# namespace blocks compose",
         "C#",
         "namespace N {\n  using Inside;\n  namespace M.O {\n    public partial class C<T> where T : class, new() {\n"
         "      class Nested {}\n      void F() { using (var s = Open()) {} using var t = Open(); }\n    }\n  }\n"
         "  interface I {}\n}\nnamespace Z { struct S {} }\nclass Global {}\n",
         {"N", "N.M.O", "Z"},
         {{"Inside", false, "N"}},
         {{"N.M.O", "C"}, {"N", "I"}, {"Z", "S"}, {"", "Global"}}},
        {"c# file-scoped namespace and declarations",
         "C#",
         "namespace A.B;\n\nusing C.D;\n\npublic record Point(int X);\npublic record struct P2(int Y);\n"
         "internal interface I {}\nenum E { One }\nreadonly struct S {}\npublic delegate void H<T>(T x);\n"
         "delegate int Plain();\n",
         {"A.B"},
         {{"C.D", false, "A.B"}},
         {{"A.B", "Point"}, {"A.B", "P2"}, {"A.B", "I"}, {"A.B", "E"}, {"A.B", "S"}, {"A.B", "H"}, {"A.B", "Plain"}}},
        {"c# look-alikes",
         "C#",
         "// using No.One;\n/* using No.Two; */\n#if DEBUG // using No.Three;\n#endif\nclass K {\n"
         "  string a = \"using No.Four;\";\n  string b = @\"C:\\dir\\\";\n  string c = @\"multi\nusing No.Five;\n"
         "\"\"quoted\"\" }\";\n  string d = \"\"\"\n    using No.Six; }\n    \"\"\";\n  char e = '}';\n"
         "  string f = $\"{x} }}\";\n}\nusing var top = Open();\nusing (Open()) {}\n",
         {},
         {},
         {{"", "K"}}},
        {"top-level statements after usings",
         "C#",
         "using A;\nusing var x = Open();\nConsole.WriteLine(x);\n",
         {},
         {ns("A")},
         {}},
        {"vb forms",
         "VB.NET",
         "Option Strict On\nImports System\nImports A.B, C.D\nImports X = A.E\n"
         "Imports G = System.Collections.Generic.List(Of Integer)\nImports <xmlns:p=\"urn:x\">\nimports lower.Case\n"
         "Imports Global.R.S\n",
         {},
         {ns("System"), ns("A.B"), ns("C.D"), type("A.E"), type("System.Collections.Generic.List"), ns("lower.Case"),
          ns("R.S")},
         {}},
        {"vb look-alikes",
         "VB.NET",
         "' Imports No.One\nREM Imports No.Two\nrem Imports No.Three\n\xE2\x80\x98 Imports No.Four\n"
         "Module M\n  Dim s = \"Imports No.Five\"\"\"\n  Dim t = \"a\" ' Imports No.Six\n  Sub F() : End Sub\n"
         "End Module\n",
         {},
         {},
         {{"", "M"}}},
        {"vb namespaces and types",
         "VB.NET",
         "Namespace Outer\n  Namespace Inner.Deep\n    <Serializable> Public Partial Class Foo\n      Private Enum E\n"
         "        One\n      End Enum\n      Class Nested : End Class\n    End Class\n    Public Module Mod1\n"
         "    End Module\n  End Namespace\n  Interface I\n  End Interface\n  Public Delegate Sub D(x As Integer)\n"
         "End Namespace\nNamespace Global.Root\n  Structure S\n  End Structure\nEnd Namespace\n"
         "Namespace _\n  Continued\nEnd Namespace\n",
         {"Outer", "Outer.Inner.Deep", "Root", "Continued"},
         {},
         {{"Outer.Inner.Deep", "Foo"}, {"Outer.Inner.Deep", "Mod1"}, {"Outer", "I"}, {"Outer", "D"}, {"Root", "S"}}},
    };
    // All three lists are checked for each case, so an entry that turns up where none is expected
    // fails as surely as one that is missing.
    for (const auto& c : cases) {
        const DotnetFileImports found = scan_dotnet_imports(c.text, c.language);
        EXPECT_EQ(found.namespaces, c.namespaces) << c.name;
        EXPECT_EQ(found.usings, c.usings) << c.name;
        EXPECT_EQ(found.declared, c.declared) << c.name;
    }
}

// Works for ASCII alone, where the second byte of each character is zero: "A" becomes 41 00 in
// little-endian order and 00 41 in big-endian order, behind the mark FF FE or FE FF.
std::string utf16(std::string_view ascii, bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : ascii) {
        // The braces make a string of these two characters. With parentheses, the first argument
        // would be taken as a count and the second as the character to repeat.
        out += little ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
}

TEST(DotnetImportsScan, ReadsPastByteOrderMarksAndUtf16) {
    const std::string code = "using A.B;\nnamespace N { class C {} }\n";
    // In the cut case, 25 bytes are the two of the mark, 22 for the eleven characters of "using
    // A.B;" with its newline, and half of the next character. The odd byte has to be dropped
    // without losing the using in front of it.
    const std::vector<ScanCase> cases = {
        {"utf-8 mark", "C#", "\xEF\xBB\xBF" + code, {"N"}, {ns("A.B")}, {{"N", "C"}}},
        {"utf-16 little-endian", "C#", utf16(code, true), {"N"}, {ns("A.B")}, {{"N", "C"}}},
        {"utf-16 big-endian", "C#", utf16(code, false), {"N"}, {ns("A.B")}, {{"N", "C"}}},
        {"vb utf-8 mark", "VB.NET", "\xEF\xBB\xBFImports A.B\n", {}, {ns("A.B")}, {}},
        {"utf-16 cut in a character", "C#", utf16(code, true).substr(0, 25), {}, {ns("A.B")}, {}},
    };
    for (const auto& c : cases) {
        const DotnetFileImports found = scan_dotnet_imports(c.text, c.language);
        EXPECT_EQ(found.namespaces, c.namespaces) << c.name;
        EXPECT_EQ(found.usings, c.usings) << c.name;
        EXPECT_EQ(found.declared, c.declared) << c.name;
    }
}

TEST(DotnetImportsScan, OddInputNeverBreaksTheScanner) {
    std::string noise;
    for (int i = 0; i < 4096; ++i) {
        // 193 is odd, so each run of 256 steps gives each byte value once, null bytes and quotes
        // included.
        noise.push_back(static_cast<char>((i * 193 + 11) % 256));
    }
    // Holds an alias, an open verbatim string, quotes and a comment start, so that cutting it at
    // each position ends the text in many different states. Each cut is scanned alone and again
    // with the noise behind it, for both languages.
    const std::string prefix = "namespace A {\nusing B.C;\nusing X = @\"\n\"\"\" /* class K { '\" _\n";
    for (const char* language : {"C#", "VB.NET"}) {
        for (std::size_t cut = 0; cut <= prefix.size(); ++cut) {
            (void)scan_dotnet_imports(prefix.substr(0, cut), language);
            (void)scan_dotnet_imports(prefix.substr(0, cut) + noise, language);
        }
        (void)scan_dotnet_imports(std::string(5000, '}') + std::string(5000, '{'), language);
        (void)scan_dotnet_imports("End Namespace\nEnd Class\nImports", language);
    }
    // The name after the second using ends in a dot and never gets its semicolon, so it is dropped
    // while the finished directive before it stays.
    const DotnetFileImports cut = scan_dotnet_imports("using A.B;\nusing C.", "C#");
    EXPECT_EQ(cut.usings, (std::vector<DotnetUsing>{ns("A.B")}));
    // Long runs of string prefixes, deep namespaces: names past 512 bytes add nothing.
    EXPECT_TRUE(scan_dotnet_imports(std::string(100000, '@') + std::string(100000, '$'), "C#").usings.empty());
    std::string nested;
    std::string vb_nested;
    for (int i = 0; i < 8000; ++i) {
        nested += "namespace A {\n";
        vb_nested += "Namespace A\n";
    }
    for (const auto& [text, language] :
         {std::pair{nested + "class K {}\n", "C#"}, std::pair{vb_nested + "Class K\n", "VB.NET"}}) {
        const DotnetFileImports deep = scan_dotnet_imports(text, language);
        // A name nested n deep is A.A.A and so on, with n letters and n - 1 dots, or 2n - 1 bytes.
        // At 256 levels that is 511 bytes; level 257 would need 513 and is past the limit. The
        // scan still goes through all 8000 levels, and class K is booked under the deepest name
        // that was kept.
        ASSERT_EQ(deep.namespaces.size(), 256U) << language;
        EXPECT_EQ(deep.namespaces.back().size(), 511U) << language;
        ASSERT_EQ(deep.declared.size(), 1U) << language;
        EXPECT_EQ(deep.declared[0].first, deep.namespaces.back()) << language;
    }
    std::string scoped;
    for (int i = 0; i < 8000; ++i) {
        scoped += "namespace A;\n";
    }
    // Each further file-scoped namespace is joined to the one before it, so the names grow as in
    // the nested case and stop at the same 256.
    EXPECT_EQ(scan_dotnet_imports(scoped, "C#").namespaces.size(), 256U);
}

Links cs_links(const TempDir& root, const std::vector<std::pair<std::string, std::string>>& files) {
    return links_among("C#", root, files, {".cs"});
}

TEST(DotnetImportsResolve, UsingANamespaceLinksItsFilesAndThoseOfNamespacesInside) {
    TempDir root;
    const Links links = cs_links(root, {
                                           {"App/Program.cs", "using System;\nusing Shop.Core;\n\nnamespace Shop.App;\n"
                                                              "class Program {}\n"},
                                           {"Core/Order.cs", "namespace Shop.Core { public class Order {} }\n"},
                                           {"Core/Data/Repo.cs", "namespace Shop.Core.Data;\npublic class Repo {}\n"},
                                           // Not inside Shop.Core: only a longer name.
                                           {"CoreX/Other.cs", "namespace Shop.CoreX;\nclass Other {}\n"},
                                           // The same namespace sees these without a using: no links.
                                           {"App/Helper.cs", "namespace Shop.App;\nclass Helper { Program p; }\n"},
                                           // Relative to the namespaces around it: Shop.CoreX.
                                           {"App/Nested.cs", "namespace Shop {\n  namespace App {\n"
                                                             "    using CoreX;\n  }\n}\n"},
                                       });
    // App/Nested.cs gets its link because a directive keeps the namespace it stands in. CoreX
    // alone is declared nowhere, but read from within Shop.App it can mean Shop.CoreX, which
    // CoreX/Other.cs declares.
    EXPECT_EQ(links, (Links{
                         {"App/Program.cs", "Core/Order.cs"},
                         {"App/Program.cs", "Core/Data/Repo.cs"},
                         {"App/Nested.cs", "CoreX/Other.cs"},
                     }));
}

TEST(DotnetImportsResolve, StaticUsingsAndAliasesNameTypes) {
    TempDir root;
    // Nested types are not recorded by the scan, so Lib.Outer.Inner is reached through its outer
    // type Lib.Outer. Lib.List leads to Lists.cs because that file declares the type, whatever the
    // file is called. Lib.Sub is a namespace, so its alias brings in the files below it as well,
    // while System.Math and Nowhere.Thing match nothing.
    const Links links =
        cs_links(root, {
                           {"Use.cs", "using static Lib.Math;\nusing static Lib.Outer.Inner;\nusing L = Lib.List;\n"
                                      "using NS = Lib.Sub;\nusing static Lib.Missing;\nusing static System.Math;\n"
                                      "using Gone = Nowhere.Thing;\nclass Use {}\n"},
                           {"Lib/Math.cs", "namespace Lib;\npublic static class Math {}\n"},
                           {"Lib/Outer.cs", "namespace Lib;\npublic class Outer { public class Inner {} }\n"},
                           {"Lib/Lists.cs", "namespace Lib;\npublic class List {}\npublic class Set {}\n"},
                           {"Lib/Sub/S.cs", "namespace Lib.Sub { class S {} }\n"},
                           {"Lib/Sub/Deeper/T.cs", "namespace Lib.Sub.Deeper { class T {} }\n"},
                       });
    // Lib.Missing is no type of the tree: the files of namespace Lib stand for it.
    EXPECT_EQ(links, (Links{
                         {"Use.cs", "Lib/Math.cs"},
                         {"Use.cs", "Lib/Outer.cs"},
                         {"Use.cs", "Lib/Lists.cs"},
                         {"Use.cs", "Lib/Sub/S.cs"},
                         {"Use.cs", "Lib/Sub/Deeper/T.cs"},
                     }));
}

// In C# a global using holds for the whole project. Here just the file that contains it gets the
// link, so Program.cs has none although it could use the types of Lib.
TEST(DotnetImportsResolve, GlobalUsingLinksOnlyItsOwnFile) {
    TempDir root;
    const Links links = cs_links(root, {
                                           {"GlobalUsings.cs", "global using Lib;\n"},
                                           {"Program.cs", "class Program {}\n"},
                                           {"Lib/A.cs", "namespace Lib;\nclass A {}\n"},
                                       });
    EXPECT_EQ(links, (Links{{"GlobalUsings.cs", "Lib/A.cs"}}));
}

TEST(DotnetImportsResolve, VisualBasicIgnoresCase) {
    TempDir root;
    // Bin.vb gives its length of 22 because the text starts with a null byte, at which a plain
    // literal would end. Its import stands behind stray bytes on the line and is not read as a
    // directive. Cut.vb ends inside an open string, yet the import above it still counts.
    const Links links = links_among("VB.NET", root,
                                    {
                                        {"Main.vb", "Imports shop.core\nImports T = SHOP.Tools.Hammer\n"
                                                    "Module Main\nEnd Module\n"},
                                        {"Core.vb", "Namespace Shop.Core\n  Public Class Order\n  End Class\n"
                                                    "End Namespace\n"},
                                        {"Tools.vb", "NAMESPACE Shop.Tools\n  Class Hammer\n  End Class\n"
                                                     "END NAMESPACE\n"},
                                        {"Saw.vb", "Namespace Shop.Tools\n  Class Saw\n  End Class\nEnd Namespace\n"},
                                        {"Bin.vb", std::string("\0\xff Imports Shop.Core\n\x80", 22)},
                                        {"Cut.vb", "Imports Shop.Tools\nNamespace Cut\n  Class X\n    Dim s = \"open"},
                                    },
                                    {".vb"});
    // Main.vb names the type Hammer and so reaches Tools.vb but not Saw.vb, although both declare
    // Shop.Tools. Cut.vb imports the namespace itself and is linked to both.
    EXPECT_EQ(links, (Links{
                         {"Main.vb", "Core.vb"},
                         {"Main.vb", "Tools.vb"},
                         {"Cut.vb", "Tools.vb"},
                         {"Cut.vb", "Saw.vb"},
                     }));
}

} // namespace
} // namespace quorvane
