/*
 * Checks the Python import reader against hand-written expectations and against Python itself.
 * Scan tests turn text into a list of imports; link tests lay out small trees and compare the
 * edges found between their files. The oracle tests pass the same file list to a Python script,
 * which resolves imports with Python's own compiler and path finder, then parse the edges it
 * prints and compare both sets. The fixture must match exactly, while the standard library and pip
 * leave room for a small share of differences. Oracle tests skip themselves when python3 or the
 * sources they need are absent.
 */
#include "core/imports/python_imports.hpp"

#include "support/import_tree.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace quorvane {
namespace {

using testing::Link;
using testing::Links;
using testing::TempDir;

// Used both for the link helper and for listing the oracle's paths, so the two sides agree on what
// a source file is. A .pyx or .txt file in a tree is neither read nor linked to.
const std::vector<std::string> PYTHON_EXTENSIONS{".py", ".pyw"};

Links python_links(const TempDir& root, const std::vector<std::pair<std::string, std::string>>& files) {
    return testing::links_among("Python", root, files, PYTHON_EXTENSIONS);
}

// The module is all that is expected of a plain import. An alias leaves no trace: import a.b as c
// is plain("a.b"), and a list such as import a, b becomes two entries.
PythonImport plain(std::string module) {
    return {0, std::move(module), {}, false};
}

// level is the number of leading dots: from ..a import b is from(2, "a", {"b"}), and from . import
// x has level 1 and an empty module. A star import keeps "*" as its single name.
PythonImport from(std::size_t level, std::string module, std::vector<std::string> names) {
    return {level, std::move(module), std::move(names), true};
}

// Scan checks compare this text for both sides, so a failure prints readable statements. Names are
// written for plain imports too, which makes a stray name there count as a difference. Level 2
// with module a and name b comes out as "from ..a import b".
std::string show(const std::vector<PythonImport>& imports) {
    std::string text;
    for (const auto& import : imports) {
        text += import.from ? "from " + std::string(import.level, '.') + import.module + " import" : "import";
        text += import.from ? "" : " " + import.module;
        for (const auto& name : import.names) {
            text += " " + name;
        }
        text += "\n";
    }
    return text;
}

// ------------------------------------------------------------------ the scanner

struct ScanCase {
    const char* what;
    // A C string ends at its first NUL, so a case in this table cannot hold one. The noise test
    // further down is where NUL bytes get scanned.
    const char* text;
    std::vector<PythonImport> imports;
};

TEST(PythonImportsScan, FindsEachFormAndNothingElse) {
    // Open brackets hide statements only up to a point. The "in" of a comprehension inside
    // brackets is harmless, but after x = f(1, with no closing bracket, a line starting with
    // import or from counts as a new statement, so one missing bracket does not swallow the rest
    // of the file. Broken statements are dropped one by one: from the six lines of that case only
    // import c is left.
    const std::vector<ScanCase> cases{
        {"plain dotted", "import a.b\n", {plain("a.b")}},
        {"aliases and a list", "import a.b as c, d\n", {plain("a.b"), plain("d")}},
        {"from, names with aliases", "from a.b import c, d as e\n", {from(0, "a.b", {"c", "d"})}},
        {"parenthesised across lines",
         "from a.b import (c,\n    d as e,  # note\n    f,\n)\nx = 1\n",
         {from(0, "a.b", {"c", "d", "f"})}},
        {"relative forms",
         "from . import x\nfrom ..a import b\nfrom .a import *\nfrom ... import y\n",
         {from(1, "", {"x"}), from(2, "a", {"b"}), from(1, "a", {"*"}), from(3, "", {"y"})}},
        {"no space before import", "from .import x\nfrom..a import b\n", {from(1, "", {"x"}), from(2, "a", {"b"})}},
        {"indented in blocks",
         "def f():\n    import a\nif TYPE_CHECKING:\n    from b import C\ntry:\n    import c\nexcept ImportError:\n"
         "    c = None\n",
         {plain("a"), from(0, "b", {"C"}), plain("c")}},
        {"after a colon or a semicolon",
         "try: import a\nexcept ImportError: import b as a\nimport c; import d\n"
         "if x: from e import f\nclass K: import g\n",
         {plain("a"), plain("b"), plain("c"), plain("d"), from(0, "e", {"f"}), plain("g")}},
        {"backslash continuations",
         "from a \\\n  import b\nimport c, \\\r\n  d\n",
         {from(0, "a", {"b"}), plain("c"), plain("d")}},
        {"comments", "# import a\nx = 1  # from b import c\n#import d\n", {}},
        {"strings and docstrings",
         "'''\nimport a\n'''\n\"\"\"from b import c\n\"\"\"\nx = 'import d'\ny = \"from e import f\"\n"
         "z = r'\\' import g'\nw = 'it\\'s\\\nimport h'\n",
         {}},
        {"prefixed strings",
         "a = rb'''\nimport a\n'''\nb = Rb\"import b\"\nc = u'import c'\nd = BR\"\"\"\nimport d\"\"\"\n"
         "e = f'{x}\\\nimport e'\nimport real\n",
         {plain("real")}},
        {"f-strings with nested quotes and fields",
         "s = f\"{d[\"k\"]} import a {x:>{w}} {'}'} {{import b}}\"\nt = f'''{\n'import c'\n}'''\nimport real\n",
         {plain("real")}},
        {"a name that only looks like a prefix", "print\"import a\"\nimport real\n", {plain("real")}},
        {"calls and keywords that are no import",
         "m = __import__('a')\nimportlib.import_module('b')\ny = yield from c\nraise E from d\nx.import_ = 1\n",
         {}},
        {"imports inside brackets are no statements",
         "f(a,\n  b) ; import a\nx = [i for i in\n  y]\nimport b\n",
         {plain("a"), plain("b")}},
        {"an unclosed bracket ends at a statement word",
         "x = f(1,\nimport a\nfrom b import c\n",
         {plain("a"), from(0, "b", {"c"})}},
        {"broken statements are dropped",
         "import\nimport a.\nfrom import b\nfrom a import\nfrom a imp b\nimport c\n",
         {plain("c")}},
        {"windows and old mac line ends", "import a\r\nimport b\rimport c", {plain("a"), plain("b"), plain("c")}},
        {"unicode names", "import caf\xc3\xa9.m\n", {plain("caf\xc3\xa9.m")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(scan_python_imports(c.text).imports), show(c.imports)) << c.what;
    }
}

TEST(PythonImportsScan, ReadsAllLists) {
    // Plain and augmented assignments count, and so does a tuple without brackets. The extend call
    // and the comparison with == add nothing. In the last assignment only 'e' is kept: the
    // f-string has no fixed value and 'not a name' is no identifier.
    const PythonScan scan = scan_python_imports("__all__ = ['a', \"b\"]\n__all__ += ('c',)\n__all__.extend(['d'])\n"
                                                "__all__ = 'e', f'{x}', 'not a name'\nif __all__ == ['g']: pass\n");
    EXPECT_EQ(scan.all, (std::vector<std::string>{"a", "b", "c", "e"}));
}

TEST(PythonImportsScan, SurvivesOddAndCutText) {
    // Each string form here could end in the wrong place: a field with the same quotes inside, a
    // raw string whose backslash still guards the quote, braces within quotes within a field. A
    // wrong end would hide import c.d or turn string text into code.
    const std::string sample =
        "\"\"\"Doc.\"\"\"\nfrom . import (a,\n  b)\ns = f\"{x[\"k\"]:>{w}} {{}}\" + rb'\\''\nt = f'''{\n"
        "'}'}'''\n# c\nimport c.d as e \\\n  , f\nu = '\\N{BULLET} {x}'\n";
    // Runs from the empty text up to the whole sample, so the scanner meets the end of input
    // inside strings, fields, brackets and the backslash continuation.
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
        (void)scan_python_imports(std::string_view(sample).substr(0, cut));
    }
    // The full sample must still give its imports, which shows that the loop above did not just
    // exercise a scanner that gives up early.
    EXPECT_EQ(show(scan_python_imports(sample).imports), show({from(1, "", {"a", "b"}), plain("c.d"), plain("f")}));

    // A small generator with a fixed start gives the same noise on each run. Unsigned arithmetic
    // wraps at 32 bits by definition, so the overflow in the multiplication below is well defined.
    std::uint32_t state = 12345;
    std::string noise;
    for (int i = 0; i < 200000; ++i) {
        state = state * 1103515245U + 12345U;
        // Mixes quotes, brackets, line ends and the letters of import and from, so that strings,
        // fields and statements start far more often than they would in evenly random bytes.
        const char bytes[] = "\"'{}()[]\\\n\r#:;.fr import from x\0\xff";
        // The low bits of such a generator repeat after a short cycle, so the upper half picks the
        // byte. sizeof counts the NUL inside the text as well as the closing one; taking off 1
        // drops only the closing one, while strlen would stop before \xff.
        noise += bytes[(state >> 16) % (sizeof(bytes) - 1)];
    }
    (void)scan_python_imports(noise);
    (void)scan_python_imports(std::string(100000, '('));
    (void)scan_python_imports(std::string(100000, '{').insert(0, "f'"));
    (void)scan_python_imports("f'" + std::string(50000, '{') + std::string(50000, '\''));
}

// ------------------------------------------------------------------ resolving

TEST(PythonImportsLinks, AbsoluteImportsRunEveryPackageOnTheWay) {
    TempDir root;
    // Importing a.b.c runs a/__init__.py and a/b/__init__.py before c.py, so all three are linked.
    // a.nothing.deeper stops after a, whose link is already there, and d.py is named by nobody.
    const Links links = python_links(root, {
                                               {"main.py", "import a.b.c\nimport a.nothing.deeper\n"},
                                               {"a/__init__.py", ""},
                                               {"a/b/__init__.py", ""},
                                               {"a/b/c.py", ""},
                                               {"a/b/d.py", ""},
                                           });
    EXPECT_EQ(links, (Links{{"main.py", "a/__init__.py"}, {"main.py", "a/b/__init__.py"}, {"main.py", "a/b/c.py"}}));
}

TEST(PythonImportsLinks, FromImportsLinkSubmodulesThatExist) {
    TempDir root;
    // "name" is only an attribute of pkg, so it adds no link. The second statement names sub too,
    // but pkg.mod is a plain module and has no submodules; the link to pkg/sub comes from the
    // first one.
    const Links links = python_links(root, {
                                               {"main.py", "from pkg import mod, name, sub\nfrom pkg.mod import sub\n"},
                                               {"pkg/__init__.py", "name = 1\n"},
                                               {"pkg/mod.py", "sub = 2\n"},
                                               {"pkg/sub/__init__.py", ""},
                                           });
    EXPECT_EQ(links,
              (Links{{"main.py", "pkg/__init__.py"}, {"main.py", "pkg/mod.py"}, {"main.py", "pkg/sub/__init__.py"}}));
}

TEST(PythonImportsLinks, FindsModulesInTheInterpretersOrder) {
    TempDir root;
    const Links links = python_links(root, {
                                               // A package beats a module of its name; a module beats a
                                               // namespace folder; namespace folders need no __init__.py.
                                               {"main.py", "import both, shadow, ns.inner.leaf\n"},
                                               {"both.py", ""},
                                               {"both/__init__.py", ""},
                                               {"shadow.py", ""},
                                               {"shadow/inside.py", ""},
                                               {"ns/inner/leaf.py", ""},
                                               {"app.pyw", "import both\n"},
                                           });
    // ns and ns/inner have no __init__.py, so only leaf.py is linked for that import. app.pyw is
    // read like a .py file.
    EXPECT_EQ(links, (Links{{"main.py", "both/__init__.py"},
                            {"main.py", "shadow.py"},
                            {"main.py", "ns/inner/leaf.py"},
                            {"app.pyw", "both/__init__.py"}}));
}

TEST(PythonImportsLinks, RelativeImportsStartFromTheFilesPackage) {
    TempDir root;
    // One dot is the package holding the file, or the package itself for an __init__.py; each
    // further dot goes one up. In p/q/m.py, ..a is therefore p.a, while four dots leave the top
    // package and give nothing. loose.py belongs to no package, so its single dot has nowhere to
    // start.
    const Links links = python_links(
        root, {
                  {"p/__init__.py", "from .q import m\n"},
                  {"p/q/__init__.py", "from . import x\n"},
                  {"p/q/m.py", "from . import x\nfrom ..a import b, c\nfrom .. import top\nfrom .... import far\n"},
                  {"p/q/x.py", "from .m import *\nfrom .stars import *\n"},
                  {"p/q/stars/__init__.py", "__all__ = ['one', 'attr']\n"},
                  {"p/q/stars/one.py", ""},
                  {"p/q/stars/two.py", ""},
                  {"p/a/__init__.py", ""},
                  {"p/a/b.py", ""},
                  {"p/top.py", ""},
                  {"loose.py", "from . import p\n"},
              });
    // Parent packages are linked as well, since importing p.q.x runs p and p.q first, but a file
    // is never linked to itself. The star import from stars follows __all__: one.py is linked,
    // attr has no file, and two.py is not listed.
    EXPECT_EQ(links, (Links{
                         {"p/__init__.py", "p/q/__init__.py"},
                         {"p/__init__.py", "p/q/m.py"},
                         {"p/q/__init__.py", "p/__init__.py"},
                         {"p/q/__init__.py", "p/q/x.py"},
                         {"p/q/m.py", "p/__init__.py"},
                         {"p/q/m.py", "p/q/__init__.py"},
                         {"p/q/m.py", "p/q/x.py"},
                         {"p/q/m.py", "p/a/__init__.py"},
                         {"p/q/m.py", "p/a/b.py"},
                         {"p/q/m.py", "p/top.py"},
                         {"p/q/x.py", "p/q/m.py"},
                         {"p/q/x.py", "p/q/stars/__init__.py"},
                         {"p/q/x.py", "p/q/stars/one.py"},
                     }));
}

TEST(PythonImportsLinks, OnlyTreeFilesAreLinks) {
    TempDir root;
    const Links links = python_links(root, {
                                               // json.py shadows the standard library for a tree first
                                               // on the path; sys is built in and never a file.
                                               {"main.py", "import os, json, sys, requests\nfrom typing import List\n"},
                                               {"json.py", ""},
                                               {"sys.py", ""},
                                               {"notes.txt", "import main\n"},
                                               {"ext.pyx", ""},
                                               {"lib.py", "import ext\n"},
                                           });
    // os, typing and requests have no file in this tree, and import ext finds nothing because
    // ext.pyx is not a source here. notes.txt is not read, so its import of main is not seen.
    EXPECT_EQ(links, (Links{{"main.py", "json.py"}}));
}

TEST(PythonImportsLinks, FoldersHoldingTopLevelPackagesAreRoots) {
    TempDir root;
    // src holds the package mypkg without being a package itself, so it acts as a search root and
    // import mypkg works from tests/ too. The same import helper is written in two files on
    // purpose, as only the script outside a package may find it.
    const Links links = python_links(root, {
                                               {"src/mypkg/__init__.py", "from mypkg.core import run\n"},
                                               {"src/mypkg/core.py", "from mypkg import util\n"},
                                               {"src/mypkg/util.py", "import helper\n"},
                                               {"tests/test_core.py", "from mypkg import core\nimport helper\n"},
                                               {"tests/helper.py", ""},
                                           });
    // helper is found from tests/ itself, run as a script folder, never from a package.
    EXPECT_EQ(links, (Links{{"src/mypkg/__init__.py", "src/mypkg/core.py"},
                            {"src/mypkg/core.py", "src/mypkg/__init__.py"},
                            {"src/mypkg/core.py", "src/mypkg/util.py"},
                            {"tests/test_core.py", "src/mypkg/__init__.py"},
                            {"tests/test_core.py", "src/mypkg/core.py"},
                            {"tests/test_core.py", "tests/helper.py"}}));
}

TEST(PythonImportsLinks, AnInputFolderThatIsAPackageKeepsItsName) {
    TempDir tree;
    // The package chain starts above the folder that is later given as input: lib is no package,
    // pkg and pkg/core are. The full name of the input is therefore pkg.core, which cannot be
    // known from the files inside it alone.
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"lib/pkg/__init__.py", ""},
             {"lib/pkg/x.py", ""},
             {"lib/pkg/core/__init__.py", ""},
             {"lib/pkg/core/log.py", ""},
             {"lib/pkg/core/app.py",
              "from pkg.core import log\nfrom pkg import x, core\nimport log\nfrom .. import x\nfrom . import log\n"},
         }) {
        testing::write_file(tree / path, text);
    }
    const auto input = tree / "lib/pkg/core";
    const Links links =
        testing::links_of(testing::graph_of("Python", input, testing::source_paths(input, PYTHON_EXTENSIONS)));
    EXPECT_EQ(links, (Links{{"app.py", "__init__.py"}, {"app.py", "log.py"}}));
}

TEST(PythonImportsLinks, OddFilesNeverBreakTheGraph) {
    TempDir root;
    std::string binary;
    for (int i = 0; i < 4096; ++i) {
        // 7919 is odd, so the low byte takes each of the 256 values once in every 256 steps, and
        // 4096 bytes hold 16 full rounds, NUL and invalid UTF-8 included. The largest product,
        // 4095 * 7919, still fits an int.
        binary += static_cast<char>((i * 7919) & 0xff);
    }
    const Links links = python_links(root, {
                                               {"bin.py", binary},
                                               {"cut.py", "import a\ns = '''import b\n"},
                                               {"a.py", "from . import x\nfrom .. import y\n"},
                                               {"b.py", ""},
                                           });
    // cut.py ends inside an open string, so import b is text while import a before it still
    // counts. The relative imports of a.py have no package to start from.
    EXPECT_EQ(links, (Links{{"cut.py", "a.py"}}));
}

// ------------------------------------------------------------------ the oracle

// The edges between run files that Python's own machinery finds: the
// compiler's import list of each file (dis._find_imports, as modulefinder
// reads it) resolved by the interpreter's path finder, with the same roots.
constexpr const char* ORACLE = R"PY(
import ast, dis, importlib.machinery, modulefinder, os, sys, warnings

warnings.simplefilter("ignore")
root = os.path.realpath(sys.argv[1])
paths = [p for p in open(sys.argv[2], encoding="utf-8").read().split("\n") if p]
run = set(paths)
NAMESPACE = 100


def parent(folder):
    return folder.rpartition("/")[0]


inits = {parent(p) for p in paths if p.rpartition("/")[2] == "__init__.py"}
input_name, outside = [], None
if "" in inits or os.path.isfile(os.path.join(root, "__init__.py")):
    at = root
    while os.path.isfile(os.path.join(at, "__init__.py")):
        input_name.insert(0, os.path.basename(at))
        at = os.path.dirname(at)
    outside = at
roots = [] if input_name else [""]
roots += sorted({parent(f) for f in inits if f and parent(f) not in inits and parent(f)})
root_set = set(roots)
search = ([outside] if outside else []) + [os.path.join(root, r) if r else root for r in roots]


def package_of(folder):
    at = folder
    while True:
        if at in root_set:
            return [p for p in folder[len(at):].split("/") if p]
        if not at:
            return input_name + [p for p in folder.split("/") if p]
        at = parent(at)


class Finder(modulefinder.ModuleFinder):
    def __init__(self, path):
        super().__init__(path=path)
        self.recording = False
        self.found = []
        self.all_cache = {}

    def find_module(self, name, path, parent=None):
        if path is None:
            if name in sys.builtin_module_names:
                return (None, None, ("", "", modulefinder._C_BUILTIN))
            path = self.path
        found = importlib.machinery.PathFinder.find_spec(name, path)
        if found is None:
            raise ImportError(name)
        if found.loader is None:
            return (None, list(found.submodule_search_locations), ("", "", NAMESPACE))
        if found.submodule_search_locations is not None:
            return (None, os.path.dirname(found.origin), ("", "", modulefinder._PKG_DIRECTORY))
        return (None, found.origin, ("", "", modulefinder._PY_SOURCE))

    def load_module(self, fqname, fp, pathname, file_info):
        kind = file_info[2]
        if kind == modulefinder._PKG_DIRECTORY:
            return self.load_package(fqname, pathname)
        m = self.add_module(fqname)
        if kind == NAMESPACE:
            m.__path__ = pathname
        else:
            m.__file__ = pathname
        return m

    def import_module(self, partname, fqname, parent):
        m = super().import_module(partname, fqname, parent)
        if m is not None and self.recording:
            self.found.append(m)
        return m

    def determine_parent(self, caller, level=-1):
        if not caller or level == 0:
            return None
        bits = caller.package
        if level > len(bits):
            raise ImportError("beyond top-level package")
        pname = ".".join(bits[: len(bits) - level + 1])
        was, self.recording = self.recording, False
        try:
            self.import_hook(pname)
        finally:
            self.recording = was
        return self.modules[pname]

    def find_head_package(self, parent, name):
        head, _, tail = name.partition(".")
        q = self.import_module(head, parent.__name__ + "." + head if parent else head, parent)
        if q is None:
            raise ImportError(name)
        return q, tail

    def all_names(self, m):
        f = m.__file__
        if not f or not f.endswith("__init__.py"):
            return []
        if f not in self.all_cache:
            names = []
            try:
                tree = ast.parse(open(f, "rb").read())
            except (SyntaxError, ValueError):
                tree = None
            for node in ast.walk(tree) if tree else []:
                targets = (node.targets if isinstance(node, ast.Assign)
                           else [node.target] if isinstance(node, ast.AugAssign) else [])
                if (any(isinstance(t, ast.Name) and t.id == "__all__" for t in targets)
                        and isinstance(node.value, (ast.List, ast.Tuple))):
                    names += [e.value for e in node.value.elts
                              if isinstance(e, ast.Constant) and isinstance(e.value, str)]
            self.all_cache[f] = names
        return self.all_cache[f]

    def ensure_fromlist(self, m, fromlist, recursive=0):
        for sub in fromlist:
            for name in self.all_names(m) if sub == "*" else [sub]:
                self.import_module(name, m.__name__ + "." + name, m)

    def safe(self, name, caller, fromlist, level):
        try:
            self.import_hook(name, caller, level=level)
        except ImportError:
            return
        for sub in fromlist:
            try:
                self.import_hook(name, caller, [sub], level=level)
            except ImportError:
                pass

    def scan_code(self, co, m):
        for name, level, fromlist in dis._find_imports(co):
            fromlist = list(fromlist) if fromlist else []
            try:
                if level == 0 or name:
                    self.safe(name, m, fromlist, level)
                else:
                    self.safe(self.determine_parent(m, level).__name__, None, fromlist, 0)
            except ImportError:
                pass
        for c in co.co_consts:
            if isinstance(c, type(co)):
                self.scan_code(c, m)


groups = {}
for p in paths:
    folder = parent(p)
    groups.setdefault(folder if folder not in inits else None, []).append(p)
out = []
for script_dir, files in sorted(groups.items(), key=lambda kv: (kv[0] is not None, kv[0] or "")):
    first = [] if script_dir is None else [os.path.join(root, script_dir) if script_dir else root]
    finder = Finder(first + search)
    for p in files:
        full = os.path.join(root, p)
        folder, _, name = p.rpartition("/")
        try:
            code = compile(open(full, "rb").read(), full, "exec", dont_inherit=True)
        except (SyntaxError, ValueError):
            out.append("skip\t" + p)
            continue
        package = package_of(folder)
        stem = name.rpartition(".")[0]
        m = modulefinder.Module(".".join(package + ([] if stem == "__init__" else [stem])) or stem, full)
        m.package = package
        if stem == "__init__":
            m.__path__ = [os.path.dirname(full)]
        finder.found, finder.recording = [], True
        finder.scan_code(code, m)
        finder.recording = False
        for target in finder.found:
            f = target.__file__
            if f:
                rel = os.path.relpath(f, root).replace(os.sep, "/")
                if rel in run and rel != p:
                    out.append(p + "\t" + rel)
print("\n".join(sorted(set(out))))
)PY";

// python3 found on PATH (the spawn helper takes a full path), empty when absent.
std::string python3() {
    // PATH is searched again on each call. The oracle tests check for the empty result first and
    // skip, so the helpers below can rely on a usable program.
    return testing::program_path("python3").value_or("");
}

struct OracleRun {
    // Importing file first, imported file second, both relative to the root. The script leaves out
    // links of a file to itself and targets that were not in the list it was given.
    Links links;
    std::set<std::string> skipped; // files Python cannot compile
    bool ran = false;
};

// Files inside packages share one search path, while files of any other folder get their own
// folder put in front, as Python does for a script it runs. The script therefore uses one finder
// for each such folder; its module cache would otherwise carry a result from one search path to
// another.
OracleRun oracle_links(const std::filesystem::path& root, const std::vector<std::string>& paths) {
    // Kept apart from root, so that the script and the list never become part of the tree being
    // compared. It must live until the process has ended.
    TempDir work;
    std::string listed;
    for (const auto& path : paths) {
        // The script splits this list at line feeds and skips empty entries, so the one after the
        // last path does no harm.
        listed += path + "\n";
    }
    testing::write_file(work / "paths.txt", listed);
    testing::write_file(work / "oracle.py", ORACLE);
    // The order matters: the script reads the root as its first argument and the list file as its
    // second.
    const auto result =
        testing::run_process({python3(), (work / "oracle.py").string(), root.string(), (work / "paths.txt").string()});
    OracleRun oracle;
    if (result.status != 0) {
        // ADD_FAILURE marks the test as failed and goes on. The ASSERT macros return without a
        // value, so they do not compile in a function that has a result.
        ADD_FAILURE() << "oracle failed: " << result.err;
        return oracle;
    }
    oracle.ran = true;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        // With nothing to report the script still prints one empty line, which has no tab and is
        // passed over here.
        if (tab == std::string::npos) {
            continue;
        }
        // A line is either "skip", a tab and a path, or two paths with a tab between them. The
        // compare covers the whole first field, and a source path ends in .py or .pyw, so it
        // cannot be taken for the marker.
        if (line.compare(0, tab, "skip") == 0) {
            oracle.skipped.insert(line.substr(tab + 1));
        } else {
            oracle.links.emplace(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    return oracle;
}

// A failed run and a run that printed nothing both give an empty string. That is how a missing
// module, such as pip, turns into a skipped test and not a failed one.
std::string python_output(const std::string& code) {
    const auto result = testing::run_process({python3(), "-c", code});
    std::string out = result.status == 0 ? result.out : std::string();
    // print ends its text with a line break, which would otherwise become part of the file path
    // that callers build from this.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// Our links and the oracle's over a tree, with the files Python cannot
// compile left out on both sides.
testing::Agreement agreement_on(const std::filesystem::path& root, std::vector<std::string> paths,
                                const std::string& label) {
    // The graph is built from the full list, with the files Python rejects still in it, because
    // they can be the target of other files' imports.
    const Links ours_all = testing::links_of(testing::graph_of("Python", root, paths));
    const OracleRun oracle = oracle_links(root, paths);
    Links ours;
    for (const auto& link : ours_all) {
        // Only the importing side is checked. The script cannot read the imports of a file that
        // does not compile, but it still reports links that lead to one, so those have to stay in
        // ours as well.
        if (oracle.skipped.count(link.first) == 0) {
            ours.insert(link);
        }
    }
    const testing::Agreement agreement = testing::compare_links(ours, oracle.links);
    // Printed on success too, because the tests on real code accept some differences and would
    // otherwise pass without showing which ones.
    std::cout << "[" << label << "] " << paths.size() << " files (" << oracle.skipped.size()
              << " not compilable): " << agreement.found << " / " << agreement.expected << " oracle edges found, "
              << agreement.extra.size() << " extra\n"
              << "missing:\n"
              << testing::describe(agreement.missing, 40) << "extra:\n"
              << testing::describe(agreement.extra, 40);
    return agreement;
}

TEST(PythonImportsOracle, AgreesOnAFixtureOfEveryRule) {
    if (python3().empty()) {
        GTEST_SKIP() << "python3 not found";
    }
    TempDir root;
    // Expected links are not written down here, as the script works them out. Some entries are
    // meant to fail on both sides: from ...a in a/b/c.py climbs above its top package, and import
    // sibling in pkg/mod.py finds nothing, since a package's own folder is not searched.
    // pkg/sub/__init__.py star-imports itself before its __all__ line, which is read wherever it
    // stands in the file.
    const std::vector<std::pair<std::string, std::string>> files{
        {"main.py", "import a.b.c, both, shadow, ns.inner.leaf, json, sys\nfrom pkg import mod, name, sub\n"
                    "def later():\n    from p.q import m\n"},
        {"a/__init__.py", ""},
        {"a/b/__init__.py", "from . import c\nfrom .c import *\n"},
        {"a/b/c.py", "from .. import b\nfrom ...a import nothing\n"},
        {"both.py", ""},
        {"both/__init__.py", ""},
        {"shadow.py", ""},
        {"shadow/inside.py", ""},
        {"ns/inner/leaf.py", "from . import other\nfrom .. import inner\n"},
        {"ns/inner/other.py", ""},
        {"json.py", ""},
        {"sys.py", ""},
        {"pkg/__init__.py", "name = 1\n"},
        {"pkg/mod.py", "import sibling\n"},
        {"pkg/sibling.py", ""},
        {"pkg/sub/__init__.py", "from pkg.sub import *\n__all__ = ['deep']\n"},
        {"pkg/sub/deep.py", ""},
        {"p/__init__.py", "from .q import m\n"},
        {"p/q/__init__.py", "from . import x\n"},
        {"p/q/m.py", "from . import x\nfrom ..a import b, c\nfrom .. import top\n"},
        {"p/q/x.py", "from .m import *\nfrom .stars import *\n"},
        {"p/q/stars/__init__.py", "__all__ = ['one', 'attr']\n"},
        {"p/q/stars/one.py", ""},
        {"p/a/__init__.py", ""},
        {"p/a/b.py", ""},
        {"p/top.py", ""},
        {"src/mypkg/__init__.py", "from mypkg.core import run\n"},
        {"src/mypkg/core.py", "from mypkg import util\ntry:\n    import helper\nexcept ImportError:\n    pass\n"},
        {"src/mypkg/util.py", ""},
        {"tests/test_core.py", "from mypkg import core\nimport helper\nimport p.q.m as m\n"},
        {"tests/helper.py", "if TYPE_CHECKING:\n    from ns.inner import leaf\n"},
    };
    for (const auto& [path, text] : files) {
        testing::write_file(root / path, text);
    }
    const auto agreement = agreement_on(root.path(), testing::source_paths(root.path(), PYTHON_EXTENSIONS), "fixture");
    // Keeps the exact match below from meaning little: two sides that both found next to nothing
    // would agree as well.
    EXPECT_GT(agreement.expected, 30U);
    EXPECT_TRUE(agreement.missing.empty()) << testing::describe(agreement.missing);
    EXPECT_TRUE(agreement.extra.empty()) << testing::describe(agreement.extra);
}

TEST(PythonImportsOracle, AgreesOnTheStandardLibrary) {
    if (python3().empty()) {
        GTEST_SKIP() << "python3 not found";
    }
    // The interpreter is asked for the folder, since its place differs between systems and
    // versions.
    const std::filesystem::path stdlib = python_output("import sysconfig; print(sysconfig.get_paths()['stdlib'])");
    std::error_code error;
    // os.py serves as the probe, because an installation may come without the library's source
    // files. The overload with an error code reports an unreadable path as false and does not
    // throw.
    if (stdlib.empty() || !std::filesystem::is_regular_file(stdlib / "os.py", error)) {
        GTEST_SKIP() << "no standard library sources";
    }
    std::vector<std::string> paths;
    for (auto& path : testing::source_paths(stdlib, PYTHON_EXTENSIONS)) {
        // Installed packages can lie inside the library folder. They differ from machine to
        // machine, and would make the counts and shares below depend on what happens to be
        // installed.
        if (!path.starts_with("site-packages/") && !path.starts_with("dist-packages/")) {
            paths.push_back(std::move(path));
        }
    }
    const auto agreement = agreement_on(stdlib, paths, "stdlib");
    // Has to stop the test: with no expected edges the two share checks below would hold as 0 >= 0
    // and 0 <= 0.
    ASSERT_GT(agreement.expected, 1000U);
    // Whole-number form of "at least 99.5 percent found". With 1200 expected edges, 1194 found
    // give 1194000 on both sides and pass, while 1193 fail.
    EXPECT_GE(agreement.found * 1000, agreement.expected * 995);
    // Extra links may reach one percent of the expected number: for 1200 expected edges 12 pass
    // and 13 fail.
    EXPECT_LE(agreement.extra.size() * 100, agreement.expected);
}

TEST(PythonImportsOracle, AgreesOnAnInstalledPackageThatIsTheInputFolder) {
    if (python3().empty()) {
        GTEST_SKIP() << "python3 not found";
    }
    // If pip cannot be imported the command fails and the path stays empty, so the check below
    // skips the test.
    const std::filesystem::path pip = python_output("import os, pip; print(os.path.dirname(pip.__file__))");
    std::error_code error;
    if (pip.empty() || !std::filesystem::is_regular_file(pip / "__init__.py", error)) {
        GTEST_SKIP() << "pip not installed";
    }
    // The input folder has its own __init__.py, so the script climbs to the first folder without
    // one and puts that on the search path. Imports that spell out the full name starting with pip
    // can then lead back into the input.
    const auto agreement = agreement_on(pip, testing::source_paths(pip, PYTHON_EXTENSIONS), "pip");
    // A lower floor than for the standard library, as this is one package, but it serves the same
    // end: the shares below need a real number of edges to mean anything.
    ASSERT_GT(agreement.expected, 500U);
    // The same shares as for the standard library: out of 600 expected edges, 597 must be found
    // and at most 6 may be extra.
    EXPECT_GE(agreement.found * 1000, agreement.expected * 995);
    EXPECT_LE(agreement.extra.size() * 100, agreement.expected);
}

} // namespace
} // namespace quorvane
