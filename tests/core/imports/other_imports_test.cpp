/*
 * Checks how import statements in many languages turn into links between the files of a source
 * tree. A table of small trees drives one parameterised test: each row is written to a temporary
 * folder, its links are computed, and the result must equal the expected set exactly. Two Erlang
 * tests compare the graph with what the real compiler reports, and skip when the tools or sources
 * are not installed. The remaining tests call the scanner and the language lookup directly, or
 * feed them broken and oversized text. The extension map is shared: it supplies the file types of
 * a row's language and also lists the languages that the lookup and odd-text tests loop over.
 */
#include "core/imports/other_imports.hpp"

#include "core/imports/source_index.hpp"
#include "support/import_tree.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

namespace quorvane {
namespace {

using testing::Links;
using testing::TempDir;

using Files = std::vector<std::pair<std::string, std::string>>;

// The catalogue's extensions of each language with a family here.
const std::map<std::string, std::vector<std::string>> EXTENSIONS = {
    {"ABAP", {".abap", ".abs"}},
    {"Ada", {".adb", ".ads", ".ada"}},
    {"Assembly (x86)", {".asm", ".s"}},
    {"AutoHotkey", {".ahk"}},
    {"Bash / Shell", {".sh", ".bash"}},
    {"CSS", {".css"}},
    {"Clojure", {".clj", ".cljs", ".cljc", ".edn"}},
    {"CoffeeScript", {".coffee"}},
    {"Crystal", {".cr"}},
    {"D", {".d"}},
    {"Dart", {".dart"}},
    {"Delphi / Pascal", {".pas", ".dpr", ".dpk"}},
    {"Elixir", {".ex", ".exs"}},
    {"Elm", {".elm"}},
    {"Erlang", {".erl", ".hrl"}},
    {"F#", {".fs", ".fsi", ".fsx"}},
    {"Hack", {".hack", ".hh"}},
    {"Haskell", {".hs", ".lhs"}},
    {"Julia", {".jl"}},
    {"Lisp (Common)", {".lisp", ".lsp", ".cl"}},
    {"Nim", {".nim"}},
    {"PowerShell", {".ps1", ".psm1", ".psd1"}},
    {"Prolog", {".pl", ".pro", ".P"}},
    {"R", {".r", ".R"}},
    {"Racket", {".rkt"}},
    {"SAS", {".sas"}},
    {"SCSS / Sass", {".scss", ".sass"}},
    {"Scheme", {".scm", ".ss"}},
    {"Solidity", {".sol"}},
    {"Tcl", {".tcl"}},
    {"VHDL", {".vhd", ".vhdl"}},
    {"Verilog", {".v", ".sv"}},
    {"Zig", {".zig"}},
};

// One row of the table: a tree given as path and text pairs, and the links it must yield. Most
// targets have empty text because they only need to exist to be found. A file that is named in a
// comment or a string is put in the tree on purpose: without it, a wrongly accepted look-alike
// would resolve to nothing and the row would still pass.
struct FormCase {
    // Doubles as the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest demands of parameter names.
    const char* name;
    // Must be spelled exactly like a key of EXTENSIONS, since the test looks it up with at(),
    // which throws std::out_of_range for an unknown key.
    const char* language;
    Files files;
    Links expected; // exactly the tree's links: look-alikes in comments and strings add none
};

// CTest lists a case by its name, not by its bytes.
void PrintTo(const FormCase& row, std::ostream* out) {
    *out << row.name;
}

// Holds no state of its own; it only carries the row, and each row runs on a fresh fixture object.
class OtherImportsForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(OtherImportsForms, LinksExactlyTheImportedFiles) {
    const FormCase& row = GetParam();
    TempDir root;
    // The extension list decides which files of the row can take part. A row may also hold files
    // of other types, such as pubspec.yaml, elm.json or remappings.txt, which steer how names are
    // resolved but appear in no expected link.
    const Links links = testing::links_among(row.language, root, row.files, EXTENSIONS.at(row.language));
    // Compares whole sets, so a missing link and a surplus link both fail. The found links are
    // printed as well, because the row itself is printed only by name.
    EXPECT_EQ(links, row.expected) << row.name << "\nfound:\n" << testing::describe(links);
}

// Expected links also pin down resolution rules. Haskell's "import Lib" in src/App/Main.hs goes to
// src/Lib.lhs and not to src/App/Lib.hs, as module names count from the source root. AutoHotkey's
// "#Include sub" names a folder, so the later inner.ahk is found as sub/inner.ahk. "X=1 source
// g.sh" still links, since an assignment may precede the command. In Prolog, consult inside the
// body of foo is no directive and adds nothing, and library(lists) does not reach the local
// lists.pl. Pascal's "uses Helper" finds helper.pas regardless of case.
const FormCase FORM_CASES[] = {
    {"abap_include",
     "ABAP",
     {{"zmain.prog.abap", "REPORT zmain.\nINCLUDE zmain_top.\nINCLUDE: zmain_f01, zmain_f02.\n* INCLUDE zcommented.\n"
                          "WRITE 'INCLUDE zquoted.'.\n\" INCLUDE zeol.\nTYPES BEGIN OF t.\nINCLUDE TYPE zstruct.\n"
                          "TYPES END OF t.\n"},
      {"zmain_top.prog.abap", ""},
      {"src/zmain_f01.abap", ""},
      {"ZMAIN_F02.prog.abap", ""},
      {"zcommented.abap", ""},
      {"zquoted.abap", ""},
      {"zeol.abap", ""},
      {"zstruct.abap", ""}},
     {{"zmain.prog.abap", "zmain_top.prog.abap"},
      {"zmain.prog.abap", "src/zmain_f01.abap"},
      {"zmain.prog.abap", "ZMAIN_F02.prog.abap"}}},
    {"ada_with_gnat_names",
     "Ada",
     {{"src/main.adb", "with Ada.Text_IO;\nwith Util.Strings, Config;\nlimited with Shapes;\nprivate with Hidden;\n"
                       "-- with Commented;\nprocedure Main is\n   S : String := \"with Quoted;\";\nbegin\n   null;\n"
                       "end Main;\n"},
      {"src/util-strings.ads", ""},
      {"src/util-strings.adb", ""},
      {"src/config.adb", ""},
      {"lib/shapes.ads", ""},
      {"src/hidden.ads", ""},
      {"src/commented.ads", ""},
      {"src/quoted.ads", ""},
      {"src/g.ads", "generic\n   with function F return Integer;\npackage G is\nend G;\n"},
      {"src/f.ads", ""}},
     {{"src/main.adb", "src/util-strings.ads"},
      {"src/main.adb", "src/config.adb"},
      {"src/main.adb", "lib/shapes.ads"},
      {"src/main.adb", "src/hidden.ads"}}},
    {"assembly_include",
     "Assembly (x86)",
     {{"main.asm", "%include \"macros.asm\"\n; %include \"commented.asm\"\n  .include \"lib/io.s\"\n"
                   "/* .include \"blocked.s\"\n*/\nmov eax, 1\n"},
      {"macros.asm", ""},
      {"commented.asm", ""},
      {"lib/io.s", ""},
      {"blocked.s", ""}},
     {{"main.asm", "macros.asm"}, {"main.asm", "lib/io.s"}}},
    {"autohotkey_include",
     "AutoHotkey",
     {{"main.ahk", "#Include lib\\util.ahk\n#Include %A_ScriptDir%\\other.ahk\n; #Include commented.ahk\n"
                   "#Include <Stdlib>\n#Include sub\n#Include inner.ahk\n"},
      {"lib/util.ahk", ""},
      {"other.ahk", ""},
      {"commented.ahk", ""},
      {"sub/inner.ahk", ""}},
     {{"main.ahk", "lib/util.ahk"}, {"main.ahk", "other.ahk"}, {"main.ahk", "sub/inner.ahk"}}},
    {"shell_source",
     "Bash / Shell",
     {{"scripts/main.sh", "#!/bin/bash\nsource ./lib.sh\n. helpers/h.sh\nsource \"$(dirname \"$0\")/near.sh\"\n"
                          "DIR=\"$(cd \"$(dirname \"${BASH_SOURCE[0]}\")\" && pwd)\"\n. \"$DIR/dir.sh\"\n"
                          "source common.sh\nif true; then . ./in_if.sh; fi\n"},
      {"scripts/lib.sh", ""},
      {"scripts/helpers/h.sh", ""},
      {"scripts/near.sh", ""},
      {"scripts/dir.sh", ""},
      {"scripts/in_if.sh", ""},
      {"common.sh", ""}},
     {{"scripts/main.sh", "scripts/lib.sh"},
      {"scripts/main.sh", "scripts/helpers/h.sh"},
      {"scripts/main.sh", "scripts/near.sh"},
      {"scripts/main.sh", "scripts/dir.sh"},
      {"scripts/main.sh", "scripts/in_if.sh"},
      {"scripts/main.sh", "common.sh"}}},
    {"shell_not_imports",
     "Bash / Shell",
     {{"main.sh", "# source a.sh\necho source b.sh\necho \". c.sh\"\ncat <<EOF\nsource d.sh\nEOF\n"
                  "source \"$HOME/e.sh\"\nsource /etc/f.sh\nX=1 source g.sh\n"},
      {"a.sh", ""},
      {"b.sh", ""},
      {"c.sh", ""},
      {"d.sh", ""},
      {"e.sh", ""},
      {"g.sh", ""}},
     {{"main.sh", "g.sh"}}},
    {"css_import",
     "CSS",
     {{"css/main.css", "@import url(\"base.css\");\n@import 'theme/dark.css' screen;\n@import url(reset.css);\n"
                       "/* @import 'commented.css'; */\n@import url(\"https://cdn.example.com/x.css\");\n"
                       "@import '/abs.css';\n.a { content: \"@import 'quoted.css'\"; }\n"},
      {"css/base.css", ""},
      {"css/theme/dark.css", ""},
      {"css/reset.css", ""},
      {"css/commented.css", ""},
      {"css/quoted.css", ""},
      {"abs.css", ""}},
     {{"css/main.css", "css/base.css"},
      {"css/main.css", "css/theme/dark.css"},
      {"css/main.css", "css/reset.css"},
      {"css/main.css", "abs.css"}}},
    {"scss_use_import_forward",
     "SCSS / Sass",
     {{"styles/main.scss", "@use 'sass:math';\n@use 'config';\n@import 'partials/buttons', 'mixins';\n"
                           "@forward 'src/list';\n// @import 'commented';\n@import 'plain.css';\n@use 'components';\n"},
      {"styles/_config.scss", ""},
      {"styles/partials/_buttons.scss", ""},
      {"styles/mixins.scss", ""},
      {"styles/src/_list.scss", ""},
      {"styles/_commented.scss", ""},
      {"styles/components/_index.scss", ""}},
     {{"styles/main.scss", "styles/_config.scss"},
      {"styles/main.scss", "styles/partials/_buttons.scss"},
      {"styles/main.scss", "styles/mixins.scss"},
      {"styles/main.scss", "styles/src/_list.scss"},
      {"styles/main.scss", "styles/components/_index.scss"}}},
    {"sass_indented",
     "SCSS / Sass",
     {{"styles/app.sass", "@import base, extra\n"}, {"styles/_base.sass", ""}, {"styles/extra.scss", ""}},
     {{"styles/app.sass", "styles/_base.sass"}, {"styles/app.sass", "styles/extra.scss"}}},
    {"clojure_ns_require",
     "Clojure",
     {{"src/app/core.clj", "(ns app.core\n  (:require [app.util :as u]\n            [app.db-conn :refer [q]]\n"
                           "            app.plain\n            (app.nested [a :as a] b)\n"
                           "            [clojure.string :as str]))\n;; (require 'app.commented)\n"
                           "(comment (require 'app.scratch))\n(def s \"(require 'app.quoted)\")\n"},
      {"src/app/util.clj", ""},
      {"src/app/db_conn.clj", ""},
      {"src/app/plain.cljc", ""},
      {"src/app/nested/a.clj", ""},
      {"src/app/nested/b.clj", ""},
      {"src/app/commented.clj", ""},
      {"src/app/scratch.clj", ""},
      {"src/app/quoted.clj", ""}},
     {{"src/app/core.clj", "src/app/util.clj"},
      {"src/app/core.clj", "src/app/db_conn.clj"},
      {"src/app/core.clj", "src/app/plain.cljc"},
      {"src/app/core.clj", "src/app/nested/a.clj"},
      {"src/app/core.clj", "src/app/nested/b.clj"}}},
    {"clojure_require_call_from_test_root",
     "Clojure",
     {{"test/app/core_test.clj", "(ns app.core-test (:require [clojure.test :refer :all]))\n"
                                 "(require '[app.util :as u])\n"},
      {"src/app/util.clj", ""}},
     {{"test/app/core_test.clj", "src/app/util.clj"}}},
    {"coffeescript_require_import",
     "CoffeeScript",
     {{"app/main.coffee", "util = require './util'\n{a} = require('../lib/a')\nimport b from './b'\nimport './side'\n"
                          "export * from './exp'\n# require './commented'\n###\nrequire './block'\n###\n"
                          "s = \"require './quoted'\"\nfs = require 'fs'\n"},
      {"app/util.coffee", ""},
      {"lib/a.coffee", ""},
      {"app/b/index.coffee", ""},
      {"app/side.coffee", ""},
      {"app/exp.coffee", ""},
      {"app/commented.coffee", ""},
      {"app/block.coffee", ""},
      {"app/quoted.coffee", ""}},
     {{"app/main.coffee", "app/util.coffee"},
      {"app/main.coffee", "lib/a.coffee"},
      {"app/main.coffee", "app/b/index.coffee"},
      {"app/main.coffee", "app/side.coffee"},
      {"app/main.coffee", "app/exp.coffee"}}},
    {"crystal_require",
     "Crystal",
     {{"src/app.cr", "require \"./app/models\"\nrequire \"./helpers/*\"\nrequire \"kemal\"\nrequire \"json\"\n"
                     "# require \"./commented\"\n"},
      {"src/app/models.cr", ""},
      {"src/helpers/a.cr", ""},
      {"src/helpers/b.cr", ""},
      {"src/helpers/deep/c.cr", ""},
      {"lib/kemal/src/kemal.cr", ""},
      {"src/commented.cr", ""}},
     {{"src/app.cr", "src/app/models.cr"},
      {"src/app.cr", "src/helpers/a.cr"},
      {"src/app.cr", "src/helpers/b.cr"},
      {"src/app.cr", "lib/kemal/src/kemal.cr"}}},
    {"d_import",
     "D",
     {{"source/app.d", "module app;\nimport std.stdio;\nimport util.strings, config;\nimport io = util.io;\n"
                       "import util.math : sqrt;\n// import commented;\nstring s = \"import quoted;\";\n"
                       "/+ import nested; /+ +/ +/\nvoid f() { import local; }\n"},
      {"source/util/strings.d", ""},
      {"source/config.d", ""},
      {"source/util/io.d", ""},
      {"source/util/math/package.d", ""},
      {"source/commented.d", ""},
      {"source/quoted.d", ""},
      {"source/nested.d", ""},
      {"source/local.d", ""}},
     {{"source/app.d", "source/util/strings.d"},
      {"source/app.d", "source/config.d"},
      {"source/app.d", "source/util/io.d"},
      {"source/app.d", "source/util/math/package.d"},
      {"source/app.d", "source/local.d"}}},
    {"dart_import_export_part",
     "Dart",
     {{"pubspec.yaml", "name: my_app\nversion: 1.0.0\n"},
      {"lib/main.dart", "import 'package:my_app/src/a.dart';\nimport 'src/b.dart';\nexport 'src/c.dart';\n"
                        "part 'main_part.dart';\nimport 'dart:io';\nimport 'package:flutter/material.dart';\n"
                        "import 'src/stub.dart' if (dart.library.io) 'src/io.dart';\n"
                        "// import 'src/commented.dart';\n"},
      {"lib/main_part.dart", "part of 'main.dart';\n"},
      {"lib/src/a.dart", ""},
      {"lib/src/b.dart", ""},
      {"lib/src/c.dart", ""},
      {"lib/src/stub.dart", ""},
      {"lib/src/io.dart", ""},
      {"lib/src/commented.dart", ""}},
     {{"lib/main.dart", "lib/src/a.dart"},
      {"lib/main.dart", "lib/src/b.dart"},
      {"lib/main.dart", "lib/src/c.dart"},
      {"lib/main.dart", "lib/main_part.dart"},
      {"lib/main.dart", "lib/src/stub.dart"},
      {"lib/main.dart", "lib/src/io.dart"}}},
    {"pascal_uses",
     "Delphi / Pascal",
     {{"Project.dpr", "program Project;\nuses\n  SysUtils,\n  Unit1 in 'src\\Unit1.pas',\n  Utils.Strings;\n"
                      "{ uses Commented; }\nbegin\nend.\n"},
      {"src/Unit1.pas", "unit Unit1;\ninterface\nuses Helper;\nimplementation\nuses\n  Other; // uses Commented;\n"
                        "end.\n"},
      {"lib/helper.pas", ""},
      {"lib/Other.pas", ""},
      {"Utils.Strings.pas", ""},
      {"Commented.pas", ""}},
     {{"Project.dpr", "src/Unit1.pas"},
      {"Project.dpr", "Utils.Strings.pas"},
      {"src/Unit1.pas", "lib/helper.pas"},
      {"src/Unit1.pas", "lib/Other.pas"}}},
    {"elixir_alias_import_require_use",
     "Elixir",
     {{"lib/app.ex", "defmodule App do\n  alias App.Repo\n  import App.Helpers\n  require Logger\n"
                     "  use App.Web, :controller\n  alias App.{Accounts, Billing}\n  # alias App.Commented\n"
                     "  @doc \"alias App.Quoted\"\n  def f, do: :ok\nend\n"},
      {"lib/app/repo.ex", "defmodule App.Repo do\nend\n"},
      {"lib/app/helpers.ex", "defmodule App.Helpers do\n  defmodule Inner do\n  end\nend\n"},
      {"lib/web.ex", "defmodule App.Web do\nend\n"},
      {"lib/accounts.ex", "defmodule App.Accounts do end\n"},
      {"lib/billing.ex", "defmodule App.Billing do end\n"},
      {"lib/commented.ex", "defmodule App.Commented do end\n"},
      {"lib/quoted.ex", "defmodule App.Quoted do end\n"},
      {"lib/user.ex", "defmodule App.User do\n  alias App.Helpers.Inner\nend\n"}},
     {{"lib/app.ex", "lib/app/repo.ex"},
      {"lib/app.ex", "lib/app/helpers.ex"},
      {"lib/app.ex", "lib/web.ex"},
      {"lib/app.ex", "lib/accounts.ex"},
      {"lib/app.ex", "lib/billing.ex"},
      {"lib/user.ex", "lib/app/helpers.ex"}}},
    {"elm_import_source_directories",
     "Elm",
     {{"elm.json", "{\"type\": \"application\", \"source-directories\": [\"src\", \"vendor\"]}"},
      {"src/Main.elm", "module Main exposing (main)\nimport Html\nimport Page.Home as Home\n"
                       "import Shared exposing (..)\n-- import Commented\n{- import Blocked -}\n"},
      {"src/Page/Home.elm", "module Page.Home exposing (..)\n"},
      {"vendor/Shared.elm", ""},
      {"src/Commented.elm", ""},
      {"src/Blocked.elm", ""}},
     {{"src/Main.elm", "src/Page/Home.elm"}, {"src/Main.elm", "vendor/Shared.elm"}}},
    {"erlang_include_import_behaviour",
     "Erlang",
     {{"src/app.erl", "-module(app).\n-include(\"app.hrl\").\n-include(\"records.hrl\").\n"
                      "-include_lib(\"kernel/include/file.hrl\").\n-import(util, [f/1]).\n-behaviour(app_server).\n"
                      "% -include(\"commented.hrl\").\nf() -> \"-include(\\\"quoted.hrl\\\").\".\n"},
      {"src/app.hrl", ""},
      {"include/records.hrl", ""},
      {"src/util.erl", ""},
      {"src/app_server.erl", ""},
      {"src/commented.hrl", ""},
      {"src/quoted.hrl", ""}},
     {{"src/app.erl", "src/app.hrl"},
      {"src/app.erl", "include/records.hrl"},
      {"src/app.erl", "src/util.erl"},
      {"src/app.erl", "src/app_server.erl"}}},
    {"fsharp_load",
     "F#",
     {{"scripts/main.fsx", "#load \"util.fsx\" \"../src/types.fs\"\n// #load \"commented.fsx\"\n"
                           "#r \"nuget: FSharp.Data\"\nlet s = \"#load \\\"quoted.fsx\\\"\"\n"},
      {"scripts/util.fsx", ""},
      {"src/types.fs", ""},
      {"scripts/commented.fsx", ""},
      {"scripts/quoted.fsx", ""}},
     {{"scripts/main.fsx", "scripts/util.fsx"}, {"scripts/main.fsx", "src/types.fs"}}},
    {"hack_require",
     "Hack",
     {{"src/main.hack", "require_once __DIR__.'/util.hack';\nrequire_once(__DIR__ . '/../lib/a.hack');\n"
                        "include 'vendor/autoload.hack';\n// require 'commented.hack';\n"
                        "$s = 'require \"quoted.hack\"';\n"},
      {"src/util.hack", ""},
      {"lib/a.hack", ""},
      {"vendor/autoload.hack", ""},
      {"src/commented.hack", ""},
      {"src/quoted.hack", ""}},
     {{"src/main.hack", "src/util.hack"}, {"src/main.hack", "lib/a.hack"}, {"src/main.hack", "vendor/autoload.hack"}}},
    {"haskell_import",
     "Haskell",
     {{"src/App/Main.hs", "{-# LANGUAGE OverloadedStrings #-}\nmodule App.Main where\nimport qualified Data.Map as M\n"
                          "import App.Util\nimport {-# SOURCE #-} App.Types (T)\nimport \"base\" Prelude\nimport Lib\n"
                          "-- import App.Commented\n{- import App.Blocked -}\ns = \"import App.Quoted\"\n"},
      {"src/App/Util.hs", ""},
      {"src/App/Types.hs", ""},
      {"src/Lib.lhs", ""},
      {"src/App/Lib.hs", ""},
      {"src/App/Commented.hs", ""},
      {"src/App/Blocked.hs", ""},
      {"src/App/Quoted.hs", ""}},
     {{"src/App/Main.hs", "src/App/Util.hs"},
      {"src/App/Main.hs", "src/App/Types.hs"},
      {"src/App/Main.hs", "src/Lib.lhs"}}},
    {"haskell_literate",
     "Haskell",
     {{"src/Lit.lhs", "Prose about the module.\n\n> module Lit where\n> import App.Util\n\nimport App.Prose\n"},
      {"src/Tex.lhs", "\\begin{code}\nmodule Tex where\nimport App.Util\n\\end{code}\nimport App.Prose\n"},
      {"src/App/Util.hs", ""},
      {"src/App/Prose.hs", ""}},
     {{"src/Lit.lhs", "src/App/Util.hs"}, {"src/Tex.lhs", "src/App/Util.hs"}}},
    {"haskell_app_main_without_module_line",
     "Haskell",
     {{"app/Main.hs", "import Lib\nmain = pure ()\n"}, {"src/Lib.hs", "module Lib where\n"}},
     {{"app/Main.hs", "src/Lib.hs"}}},
    {"julia_include",
     "Julia",
     {{"src/Pkg.jl", "module Pkg\ninclude(\"util.jl\")\ninclude(joinpath(@__DIR__, \"sub\", \"a.jl\"))\n"
                     "# include(\"commented.jl\")\n#= include(\"blocked.jl\") =#\n"
                     "s = \"include(\\\"quoted.jl\\\")\"\nend\n"},
      {"src/util.jl", ""},
      {"src/sub/a.jl", ""},
      {"src/commented.jl", ""},
      {"src/blocked.jl", ""},
      {"src/quoted.jl", ""}},
     {{"src/Pkg.jl", "src/util.jl"}, {"src/Pkg.jl", "src/sub/a.jl"}}},
    {"lisp_load",
     "Lisp (Common)",
     {{"src/main.lisp", "(load \"util.lisp\")\n(load \"macros\")\n; (load \"commented.lisp\")\n"
                        "#| (load \"blocked.lisp\") |#\n(defvar *s* \"(load \\\"quoted.lisp\\\")\")\n"
                        "(eval-when (:compile-toplevel)\n  (load (merge-pathnames \"inner.lisp\" *load-truename*)))\n"},
      {"src/util.lisp", ""},
      {"src/macros.lisp", ""},
      {"src/commented.lisp", ""},
      {"src/blocked.lisp", ""},
      {"src/quoted.lisp", ""},
      {"src/inner.lisp", ""}},
     {{"src/main.lisp", "src/util.lisp"}, {"src/main.lisp", "src/macros.lisp"}, {"src/main.lisp", "src/inner.lisp"}}},
    {"scheme_import_load_include",
     "Scheme",
     {{"main.scm", "(import (scheme base) (only (mylib util) f) (prefix (mylib math) m:))\n(load \"helpers.scm\")\n"
                   "(include \"defs\")\n; (load \"commented.scm\")\n(use-modules (mylib guile))\n"},
      {"mylib/util.scm", ""},
      {"mylib/math.ss", ""},
      {"helpers.scm", ""},
      {"defs.scm", ""},
      {"commented.scm", ""},
      {"mylib/guile.scm", ""}},
     {{"main.scm", "mylib/util.scm"},
      {"main.scm", "mylib/math.ss"},
      {"main.scm", "helpers.scm"},
      {"main.scm", "defs.scm"},
      {"main.scm", "mylib/guile.scm"}}},
    {"racket_require",
     "Racket",
     {{"main.rkt", "#lang racket\n(require \"util.rkt\" (only-in \"lib/a.rkt\" f) (file \"b.rkt\") racket/list\n"
                   "         (prefix-in x: \"c\"))\n; (require \"commented.rkt\")\n"
                   "(define s \"(require \\\"quoted.rkt\\\")\")\n"},
      {"util.rkt", ""},
      {"lib/a.rkt", ""},
      {"b.rkt", ""},
      {"c.rkt", ""},
      {"commented.rkt", ""},
      {"quoted.rkt", ""}},
     {{"main.rkt", "util.rkt"}, {"main.rkt", "lib/a.rkt"}, {"main.rkt", "b.rkt"}, {"main.rkt", "c.rkt"}}},
    {"nim_import_include_from",
     "Nim",
     {{"src/main.nim", "import os, strutils\nimport utils/text, ./config\nimport lib/[a, b]\nfrom helpers import foo\n"
                       "include inc\nimport std/json\n# import commented\nlet s = \"import quoted\"\n"},
      {"src/utils/text.nim", ""},
      {"src/config.nim", ""},
      {"src/lib/a.nim", ""},
      {"src/lib/b.nim", ""},
      {"src/helpers.nim", ""},
      {"src/inc.nim", ""},
      {"src/commented.nim", ""},
      {"src/quoted.nim", ""}},
     {{"src/main.nim", "src/utils/text.nim"},
      {"src/main.nim", "src/config.nim"},
      {"src/main.nim", "src/lib/a.nim"},
      {"src/main.nim", "src/lib/b.nim"},
      {"src/main.nim", "src/helpers.nim"},
      {"src/main.nim", "src/inc.nim"}}},
    {"powershell_dot_source_and_modules",
     "PowerShell",
     {{"scripts/main.ps1", ". .\\lib\\util.ps1\n. \"$PSScriptRoot\\common.ps1\"\n"
                           "Import-Module \"$PSScriptRoot\\Mod\\Mod.psm1\" -Force\nImport-Module Pester\n"
                           "using module .\\Classes.psm1\n# . .\\commented.ps1\n<#\n. .\\blocked.ps1\n#>\n"
                           "& (Join-Path $PSScriptRoot 'run.ps1')\n$s = '. .\\quoted.ps1'\n"},
      {"scripts/lib/util.ps1", ""},
      {"scripts/common.ps1", ""},
      {"scripts/Mod/Mod.psm1", ""},
      {"scripts/Mod/Helpers.psm1", ""},
      {"scripts/Mod/Mod.psd1", "@{\n  RootModule = 'Mod.psm1'\n  NestedModules = @('Helpers.psm1')\n}\n"},
      {"scripts/Classes.psm1", ""},
      {"scripts/commented.ps1", ""},
      {"scripts/blocked.ps1", ""},
      {"scripts/run.ps1", ""},
      {"scripts/quoted.ps1", ""}},
     {{"scripts/main.ps1", "scripts/lib/util.ps1"},
      {"scripts/main.ps1", "scripts/common.ps1"},
      {"scripts/main.ps1", "scripts/Mod/Mod.psm1"},
      {"scripts/main.ps1", "scripts/Classes.psm1"},
      {"scripts/main.ps1", "scripts/run.ps1"},
      {"scripts/Mod/Mod.psd1", "scripts/Mod/Mod.psm1"},
      {"scripts/Mod/Mod.psd1", "scripts/Mod/Helpers.psm1"}}},
    {"prolog_consult_use_module",
     "Prolog",
     {{"main.pl", ":- [utils].\n:- consult('lib/io').\n:- use_module(library(lists)).\n:- use_module(mods/math).\n"
                  ":- ensure_loaded([a, 'b.pl']).\n% :- [commented].\nfoo :- consult(runtime).\n"},
      {"utils.pl", ""},
      {"lib/io.pl", ""},
      {"mods/math.pl", ""},
      {"a.pro", ""},
      {"b.pl", ""},
      {"commented.pl", ""},
      {"runtime.pl", ""},
      {"lists.pl", ""}},
     {{"main.pl", "utils.pl"},
      {"main.pl", "lib/io.pl"},
      {"main.pl", "mods/math.pl"},
      {"main.pl", "a.pro"},
      {"main.pl", "b.pl"}}},
    {"r_source",
     "R",
     {{"analysis/main.R", "source(\"helpers.R\")\nsource(file = \"R/load.R\")\nsource(file.path(\"R\", \"clean.R\"))\n"
                          "source(here::here(\"R\", \"model.R\"))\n# source(\"commented.R\")\n"
                          "s <- \"source('quoted.R')\"\n"},
      {"analysis/helpers.R", ""},
      {"R/load.R", ""},
      {"R/clean.R", ""},
      {"R/model.R", ""},
      {"analysis/commented.R", ""},
      {"analysis/quoted.R", ""}},
     {{"analysis/main.R", "analysis/helpers.R"},
      {"analysis/main.R", "R/load.R"},
      {"analysis/main.R", "R/clean.R"},
      {"analysis/main.R", "R/model.R"}}},
    {"sas_include",
     "SAS",
     {{"programs/main.sas", "%include 'macros.sas';\n%inc \"programs/setup.sas\";\n/* %include 'commented.sas'; */\n"
                            "* %include 'stmt_comment.sas';\n%include \"&root/dyn.sas\";\n"},
      {"programs/macros.sas", ""},
      {"programs/setup.sas", ""},
      {"programs/commented.sas", ""},
      {"programs/stmt_comment.sas", ""},
      {"dyn.sas", ""}},
     {{"programs/main.sas", "programs/macros.sas"}, {"programs/main.sas", "programs/setup.sas"}}},
    {"solidity_import",
     "Solidity",
     {{"remappings.txt", "@oz/=lib/openzeppelin/contracts/\n"},
      {"contracts/Token.sol", "import \"./IToken.sol\";\nimport {Ownable} from \"@oz/access/Ownable.sol\";\n"
                              "import * as M from \"../libs/Math.sol\";\nimport \"contracts/Base.sol\";\n"
                              "// import \"./Commented.sol\";\n"
                              "contract T { string s = \"import './Quoted.sol';\"; }\n"},
      {"contracts/IToken.sol", ""},
      {"lib/openzeppelin/contracts/access/Ownable.sol", ""},
      {"libs/Math.sol", ""},
      {"contracts/Base.sol", ""},
      {"contracts/Commented.sol", ""},
      {"contracts/Quoted.sol", ""}},
     {{"contracts/Token.sol", "contracts/IToken.sol"},
      {"contracts/Token.sol", "lib/openzeppelin/contracts/access/Ownable.sol"},
      {"contracts/Token.sol", "libs/Math.sol"},
      {"contracts/Token.sol", "contracts/Base.sol"}}},
    {"tcl_source",
     "Tcl",
     {{"app/main.tcl", "source util.tcl\nsource [file join [file dirname [info script]] lib helpers.tcl]\n"
                       "# source commented.tcl\nproc p {} {\n  source inproc.tcl\n}\nset s \"source quoted.tcl\"\n"},
      {"app/pkgIndex.tcl", "package ifneeded app 1.0 [list source [file join $dir main.tcl]]\n"},
      {"app/util.tcl", ""},
      {"app/lib/helpers.tcl", ""},
      {"app/commented.tcl", ""},
      {"app/inproc.tcl", ""},
      {"app/quoted.tcl", ""}},
     {{"app/main.tcl", "app/util.tcl"},
      {"app/main.tcl", "app/lib/helpers.tcl"},
      {"app/main.tcl", "app/inproc.tcl"},
      {"app/pkgIndex.tcl", "app/main.tcl"}}},
    {"verilog_include_and_package",
     "Verilog",
     {{"rtl/top.sv", "`include \"defs.svh\"\n`include \"common.v\"\nimport bus_pkg::*;\n"
                     "// `include \"commented.v\"\nmodule top; endmodule\n"},
      {"rtl/bus_pkg.sv", "package bus_pkg;\nendpackage\n"},
      {"include/common.v", ""},
      {"rtl/commented.v", ""}},
     {{"rtl/top.sv", "include/common.v"}, {"rtl/top.sv", "rtl/bus_pkg.sv"}}},
    {"vhdl_use_entity_component",
     "VHDL",
     {{"top.vhd", "library ieee;\nuse ieee.std_logic_1164.all;\nuse work.types_pkg.all;\nentity top is end entity;\n"
                  "architecture rtl of top is\n  component counter is port (clk : in std_logic); end component;\n"
                  "begin\n  u1 : entity work.alu port map (a => b);\n  -- use work.commented_pkg.all;\n"
                  "end architecture;\n"},
      {"types_pkg.vhd", "package types_pkg is end package;\n"},
      {"types_pkg_body.vhd", "package body types_pkg is end package body;\n"},
      {"counter.vhd", "entity counter is end;\n"},
      {"alu.vhdl", "entity ALU is end;\n"},
      {"commented.vhd", "package commented_pkg is end;\n"}},
     {{"top.vhd", "types_pkg.vhd"},
      {"top.vhd", "counter.vhd"},
      {"top.vhd", "alu.vhdl"},
      {"types_pkg_body.vhd", "types_pkg.vhd"}}},
    {"zig_import",
     "Zig",
     {{"src/main.zig", "const std = @import(\"std\");\nconst util = @import(\"util.zig\");\n"
                       "const m = @import(\"../lib/m.zig\");\n// const c = @import(\"commented.zig\");\n"
                       "const s = \\\\@import(\"multiline.zig\")\n;\n"},
      {"src/util.zig", ""},
      {"lib/m.zig", ""},
      {"src/commented.zig", ""},
      {"src/multiline.zig", ""}},
     {{"src/main.zig", "src/util.zig"}, {"src/main.zig", "lib/m.zig"}}},
};

// The lambda replaces GoogleTest's default numeric suffixes with the row's name, giving for
// example OtherImports/OtherImportsForms.LinksExactlyTheImportedFiles/css_import. A row can then
// be picked by filter, and inserting a row does not rename those after it.
INSTANTIATE_TEST_SUITE_P(OtherImports, OtherImportsForms, ::testing::ValuesIn(FORM_CASES),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// Imports of files outside the tree or of other extensions are no links.
TEST(OtherImportsResolution, OnlyRunFilesBecomeLinks) {
    TempDir root;
    // Each of the three sourced names takes a different way out: env.conf exists but its extension
    // is not in the shell list, ../outside.sh points above the root, and lib.bash is in the tree
    // with a listed extension.
    const Links links =
        testing::links_among("Bash / Shell", root,
                             {{"main.sh", "source ./env.conf\nsource ../outside.sh\nsource ./lib.bash\n"},
                              {"env.conf", ""},
                              {"lib.bash", ""}},
                             EXTENSIONS.at("Bash / Shell"));
    // The link to lib.bash also shows that a .sh file may import a .bash file: the extensions of
    // one language form a single pool.
    EXPECT_EQ(links, (Links{{"main.sh", "lib.bash"}}));
}

// Where a name is found in several places, the file nearest the importer wins.
TEST(OtherImportsResolution, NearestOfSeveralCandidates) {
    TempDir root;
    // Three files fit the name Shared: one beside the importer, one in a sibling folder and one at
    // the root. The expected link is the one in app/one, so neither the shortest path nor the
    // number of candidates decides, and a name with several matches is not dropped as ambiguous.
    const Links links = testing::links_among("Delphi / Pascal", root,
                                             {{"app/one/Main.pas", "unit Main;\ninterface\nuses Shared;\nend.\n"},
                                              {"app/one/Shared.pas", ""},
                                              {"app/two/Shared.pas", ""},
                                              {"Shared.pas", ""}},
                                             EXTENSIONS.at("Delphi / Pascal"));
    EXPECT_EQ(links, (Links{{"app/one/Main.pas", "app/one/Shared.pas"}}));
}

// ---------------------------------------------------------------------------
// Oracle: erlc -M lists the header files each module includes, found as the
// compiler finds them (beside the file, the -I folders, include_lib through
// the code path). It lists a module's headers transitively and says nothing of
// -import and -behaviour, so the graph is compared on that: each .erl file's
// .hrl files reached through include links.

std::string shell_quoted(const std::string& text) {
    // Single quotes switch off all shell expansion, so a path with spaces, dollars or backslashes
    // reaches the command unchanged. Empty text becomes a pair of quotes, which the shell still
    // takes as one empty word.
    std::string quoted = "'";
    for (const char c : text) {
        // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
        // escaped quote and opens the string again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// erlc -M run in `app` over its src/*.erl: "src/x.erl -> include/y.hrl" links.
Links erlc_oracle(const std::filesystem::path& app, const std::filesystem::path& code_path) {
    const std::string command = "cd " + shell_quoted(app.string()) +
                                " && ERL_LIBS=" + shell_quoted(code_path.string()) +
                                " timeout 120 erlc -M -I include src/*.erl";
    // The result of program_path is dereferenced unchecked, so a caller must first make sure that
    // sh exists; both oracle tests skip otherwise. The exit status is not examined here, so a
    // failed run shows up as missing links in the comparison.
    const std::string out = testing::run_process({*testing::program_path("sh"), "-c", command}).out;
    Links links;
    std::string from;
    std::istringstream words(out);
    std::string word;
    const std::string prefix = app.string() + "/";
    // The output is in makefile form, a target with a colon followed by its prerequisites. For
    // "a.beam: src/a.erl src/a.hrl" the first word clears from, the second becomes from, and the
    // third gives the link from src/a.erl to src/a.hrl. Splitting at white space means that a path
    // containing a space would fall apart into several words.
    while (words >> word) {
        // A lone backslash continues a makefile rule on the next line. It has to be dropped before
        // the other checks, or it could be taken for a prerequisite.
        if (word == "\\") {
            continue;
        }
        // A new target starts, so the source of the previous rule must be forgotten; otherwise the
        // next module's headers would be credited to the module before it.
        if (word.ends_with(":")) {
            from.clear();
            continue;
        }
        // Headers found through the code path can be listed with an absolute path. With the
        // application at /t/myapp, /t/myapp/include/lib.hrl becomes include/lib.hrl, the form that
        // the graph uses. The prefix ends in a slash so that a neighbour such as /t/myapp2 is not
        // cut. This is a plain text comparison, so app must be spelled as erlc spells it.
        if (word.starts_with(prefix)) {
            word = word.substr(prefix.size());
        }
        // Brings the word into the path form used for links. When there is no such form, a
        // module's own source falls back to the raw word, so that the rule still has a source,
        // while a header is left out.
        const std::optional<std::string> plain = SourceIndex::plain_path(word);
        if (from.empty()) {
            from = plain.value_or(word); // the module's own source comes first
        } else if (plain && !word.starts_with("/") && word.ends_with(".hrl")) {
            // A word that still starts with a slash after the prefix was removed lies outside this
            // application, such as a header of another library. The graph covers this
            // application's files alone, so counting it would report a link that the graph cannot
            // have.
            links.emplace(from, *plain);
        }
    }
    return links;
}

// Each .erl file's .hrl files through include links, as erlc -M lists them.
Links headers_reached(const Links& links) {
    // Adjacency lists that keep just the edges ending in a header. Edges made by -import or
    // -behaviour lead to .erl files and are left out here, so the walk below cannot cross from one
    // module into the headers of another.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [from, to] : links) {
        if (to.ends_with(".hrl")) {
            out[from].push_back(to);
        }
    }
    Links reached;
    for (const auto& [from, targets] : out) {
        // Headers that include other headers are keys too, but erlc prints rules for modules, so a
        // walk starts at .erl files and merely passes through headers.
        if (!from.ends_with(".erl")) {
            continue;
        }
        // A copy, because the walk consumes it while the lists in out are needed again for other
        // modules that share a header.
        std::vector<std::string> stack = targets;
        std::set<std::string> seen;
        while (!stack.empty()) {
            const std::string at = stack.back();
            stack.pop_back();
            // Skips a header already visited. This ends the walk when headers include each other
            // in a circle, and keeps a header reached by two routes from being expanded twice.
            if (!seen.insert(at).second) {
                continue;
            }
            reached.emplace(from, at);
            // For a header without includes, operator[] adds an empty entry to out while the outer
            // loop is iterating over it. That is allowed for std::map, whose iterators and
            // references survive insertion; an unordered_map could rehash here and break the loop.
            // The added keys end in .hrl, so the outer loop passes over them if it meets them
            // later.
            for (const std::string& next : out[at]) {
                stack.push_back(next);
            }
        }
    }
    return reached;
}

TEST(OtherImportsOracle, ErlangFixtureAgreesWithErlc) {
    // This check has to come before erlc_oracle is called, since that function dereferences the
    // path of sh and its command line relies on timeout and erlc.
    if (!testing::program_path("erlc") || !testing::program_path("sh") || !testing::program_path("timeout")) {
        GTEST_SKIP() << "no erlc";
    }
    // The application sits one level below the temporary root so that the root can serve as the
    // library folder. The name myapp must match the first part of "myapp/include/lib.hrl", because
    // include_lib reads that part as an application name.
    TempDir root;
    const std::filesystem::path app = root.path() / "myapp";
    // Covers each way to reach a header: beside the module, in the include folder, through
    // include_lib, by a relative path with "..", and nested inside another header. The commented
    // and quoted headers exist, so a scanner that fell for them would produce extra links.
    const Files files = {
        {"src/a.erl", "-module(a).\n-include(\"a.hrl\").\n-include(\"common.hrl\").\n"
                      "-include_lib(\"myapp/include/lib.hrl\").\n% -include(\"commented.hrl\").\n"
                      "-import(b, [f/0]).\ng() -> \"-include(\\\"quoted.hrl\\\").\".\n"},
        {"src/b.erl", "-module(b).\n-export([f/0]).\n-include(\"../include/common.hrl\").\nf() -> ok.\n"},
        {"src/a.hrl", "-include(\"nested.hrl\").\n"},
        {"src/nested.hrl", ""},
        {"include/common.hrl", ""},
        {"include/lib.hrl", ""},
        {"include/commented.hrl", ""},
        {"include/quoted.hrl", ""},
    };
    for (const auto& [path, text] : files) {
        testing::write_file(app / path, text);
    }
    std::filesystem::create_directories(app / "ebin"); // an application on the code path has one
    // The graph is rooted at app and not at the temporary root, so its paths read src/a.erl, just
    // like the oracle's after the prefix is removed.
    const Links links =
        testing::links_of(testing::graph_of("Erlang", app, testing::source_paths(app, EXTENSIONS.at("Erlang"))));
    const Links oracle = erlc_oracle(app, root.path());
    // The graph stores direct includes whereas erlc lists nested ones under the module, so the
    // graph is expanded first: src/a.erl to src/a.hrl to src/nested.hrl gives a link from
    // src/a.erl to src/nested.hrl.
    EXPECT_EQ(headers_reached(links), oracle) << testing::describe(oracle);
    // Guards against an empty oracle, which would agree with an empty graph. Module a reaches
    // a.hrl, nested.hrl, common.hrl and lib.hrl, and module b reaches common.hrl: 4 + 1 = 5.
    EXPECT_EQ(oracle.size(), 5U) << testing::describe(oracle);
    // The -import link has to be checked on the raw graph, because erlc -M does not report it and
    // headers_reached drops it.
    EXPECT_EQ(links.count({"src/a.erl", "src/b.erl"}), 1U);
}

TEST(OtherImportsOracle, ErlangLibrariesAgreeWithErlc) {
    if (!testing::program_path("erlc") || !testing::program_path("sh") || !testing::program_path("timeout")) {
        GTEST_SKIP() << "no erlc";
    }
    std::error_code error;
    std::vector<std::filesystem::path> apps;
    // The trailing dash belongs to the folder name, where a version follows the application name.
    // It makes the prefix match a whole name, so that an application whose name merely begins with
    // ssl is not picked up. If several versions are installed, each is added.
    for (const char* name : {"stdlib-", "kernel-", "ssl-", "mnesia-", "compiler-", "tools-"}) {
        // The error_code overloads turn a missing library folder into an empty loop instead of an
        // exception, which leads to the skip below. The same variable is written by the checks in
        // the body, but increment sets it anew before the loop condition reads it.
        for (auto it = std::filesystem::directory_iterator("/usr/lib/erlang/lib", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            // Installations can lack the source files; an application without a src folder has
            // nothing to compare.
            if (it->path().filename().string().starts_with(name) &&
                std::filesystem::is_directory(it->path() / "src", error)) {
                // Symbolic links are resolved because erlc_oracle removes the application path as
                // a text prefix, and because the parent of the real folder is handed over as the
                // code path.
                apps.push_back(std::filesystem::canonical(it->path(), error));
            }
        }
    }
    if (apps.empty()) {
        GTEST_SKIP() << "no Erlang/OTP sources";
    }
    for (const std::filesystem::path& app : apps) {
        // Same expansion as in the fixture test: direct include links become the full list of
        // headers per module before they are compared.
        const Links links = headers_reached(
            testing::links_of(testing::graph_of("Erlang", app, testing::source_paths(app, EXTENSIONS.at("Erlang")))));
        const testing::Agreement agreement = testing::compare_links(links, erlc_oracle(app, app.parent_path()));
        // Printed for passing runs too, so the log shows how many links were really compared and a
        // run over few or no links can be noticed.
        std::cout << app.filename().string() << ": " << agreement.found << " of " << agreement.expected
                  << " erlc links found, " << agreement.extra.size() << " extra\nmissing:\n"
                  << testing::describe(agreement.missing) << "extra:\n"
                  << testing::describe(agreement.extra);
        // The two checks together demand equality: this one fails when a link reported by erlc is
        // missing, the next when the graph has a link that erlc does not list.
        EXPECT_EQ(agreement.found, agreement.expected) << app;
        EXPECT_TRUE(agreement.extra.empty()) << app;
    }
}

TEST(OtherImportsScan, NamesWhatEachImportSays) {
    // References are compared in order, here the declared module, its import and a last entry
    // whose name starts with the byte 1. That byte cannot occur in a Haskell module name, so the
    // entry cannot collide with a real module. The hex escape ends at the letter l; a following
    // letter from a to f would have been read as part of the number.
    EXPECT_EQ(scan_other_imports("Haskell", "module A.B where\nimport qualified C.D as E\n"),
              (std::vector<OtherRef>{{OtherRefKind::declares, "A.B"},
                                     {OtherRefKind::module, "C.D"},
                                     {OtherRefKind::declares, "\x01literate"}}));
    // The part that computes the script's own folder is not kept as text. It is expressed by the
    // kind here, and just the remaining path x.sh is the name.
    EXPECT_EQ(scan_other_imports("Bash / Shell", "source \"$(dirname \"$0\")/x.sh\"\n"),
              (std::vector<OtherRef>{{OtherRefKind::here, "x.sh"}}));
    // The separate arguments of here::here are joined with a slash, 'R' and 'x.R' giving R/x.R,
    // and the kind rooted records that the path does not start at the importing file.
    EXPECT_EQ(scan_other_imports("R", "source(here::here('R', 'x.R'))"),
              (std::vector<OtherRef>{{OtherRefKind::rooted, "R/x.R"}}));
    // A language without an import family yields an empty list, even for text that looks like an
    // include.
    EXPECT_TRUE(scan_other_imports("SQL", "@include.sql").empty());
}

TEST(OtherImportsFamily, NullForLanguagesWithoutFileImports) {
    for (const char* language : {"SQL", "T-SQL", "PL/SQL", "Batch", "Scratch", "LabVIEW (G)", "VBA", "Smalltalk",
                                 "MATLAB", "Swift", "OCaml", "HTML", "AppleScript", "Klingon"}) {
        // Null is the lookup's answer for a known language without file imports as well as for a
        // name it does not know, so callers need no separate check for unknown languages.
        EXPECT_EQ(other_import_family(language), nullptr) << language;
    }
    // Ties the map to the lookup: a language added to EXTENSIONS without a family fails here and
    // not just in its own row.
    for (const auto& [language, extensions] : EXTENSIONS) {
        EXPECT_NE(other_import_family(language), nullptr) << language;
    }
}

// Binary bytes and text cut anywhere, in a string or a comment, never crash
// or hang any scanner.
TEST(OtherImportsScan, OddTextNeverCrashes) {
    std::string binary;
    for (int i = 0; i < 8192; ++i) {
        // Reproducible noise without a random generator. Since 167 is odd, i * 167 + 13 runs
        // through all 256 byte values before it repeats, starting with 13, 180 and 91, so 8192
        // bytes contain each value 32 times, zero bytes included.
        binary += static_cast<char>((i * 167 + 13) % 256);
    }
    // 300 round and then 200 square brackets, none of them closed, for scanners that follow nested
    // forms.
    std::string nested(300, '(');
    nested += std::string(200, '[');
    // Most of these texts stop inside a construct of one language, such as an open string, block
    // comment, here-document or bracket. All of them are given to all the scanners, so each
    // scanner also meets the openings of foreign languages.
    const std::vector<std::string> texts = {
        binary,
        nested,
        "import \"",
        "(ns a (:require [b",
        "{- import A",
        "source \"$(dirname \"$0",
        "cat <<EOF\nsource x.sh",
        "@import url(",
        "#Include ",
        "uses A in '",
        "defmodule A do alias B.{",
        "[file join [file dirname [info script]",
        "source {",
        ":- [a, 'b",
        "`include \"",
        "use work.",
        "~r/",
        "#= ",
        "<#",
        "%include '",
        "'",
        "\\",
    };
    for (const std::string& text : texts) {
        for (const auto& [language, extensions] : EXTENSIONS) {
            // Cuts at up to about fifty places per text. Texts shorter than 96 bytes advance one
            // byte at a time and so are tried at each length from empty to whole. The 8192-byte
            // text advances by 8192 / 48 = 170 and ends at 8160. The maximum with 1 keeps the step
            // from being zero, which would loop forever on a short text.
            for (std::size_t cut = 0; cut <= text.size(); cut += std::max<std::size_t>(1, text.size() / 48)) {
                (void)scan_other_imports(language, std::string_view(text.data(), cut));
            }
        }
    }
    TempDir root;
    // The noise is an importable file here, so it passes through the whole path from disk to
    // links. Whether B.hs gets its link to A.hs is left open; what is ruled out is that the noise
    // brings in further links.
    EXPECT_TRUE(testing::links_among("Haskell", root, {{"A.hs", binary}, {"B.hs", "import A"}}, {".hs"}).size() <= 1);
}

// Hostile text: deep nesting and unclosed brackets finish, with the links of the lines that are whole.
TEST(OtherImportsScan, HostileTextFinishesWithItsLinks) {
    // The valid line stands in front of the flood, so the test also shows that a scanner does not
    // throw away what it found before the text went bad.
    std::string shell = "source ./b.sh\n";
    for (int i = 0; i < 200000; ++i) {
        // Each round opens a string and a command substitution inside it, 200000 levels deep and
        // never closed. A scanner that recursed once per level would risk exhausting the stack.
        shell += "\"$(";
    }
    {
        // The block gives each language its own tree, so files of the previous part cannot take
        // part in the next.
        TempDir root;
        EXPECT_EQ(testing::links_among("Bash / Shell", root, {{"a.sh", shell}, {"b.sh", ""}}, {".sh", ".bash"}),
                  (Links{{"a.sh", "b.sh"}}));
    }
    std::string powershell = ". ./b.ps1\n";
    for (int i = 0; i < 20000; ++i) {
        // Unclosed brackets that each start a new dot-source command. If each of the 20000
        // searched to the end of the text for its closing bracket, that would be about 20000 *
        // 80000 / 2 = 800 million steps, so quadratic work shows up as a very slow test.
        powershell += ". (\n";
    }
    {
        TempDir root;
        EXPECT_EQ(testing::links_among("PowerShell", root, {{"a.ps1", powershell}, {"b.ps1", ""}}, {".ps1"}),
                  (Links{{"a.ps1", "b.ps1"}}));
    }
    std::string css = "@import url(b.css);\n";
    for (int i = 0; i < 20000; ++i) {
        css += "@import url(\n";
    }
    // One closing bracket at the very end, 260000 bytes after the first opening one. A search for
    // the end of a url( argument therefore succeeds, but far away, which is a different path from
    // the unclosed brackets of the PowerShell text. The expected set shows that such a stretched
    // argument gives no link.
    css += ")";
    {
        TempDir root;
        EXPECT_EQ(testing::links_among("CSS", root, {{"a.css", css}, {"b.css", ""}}, {".css"}),
                  (Links{{"a.css", "b.css"}}));
    }
    std::string fsharp = "#load \"b.fsx\"";
    for (int i = 0; i < 20000; ++i) {
        // The same directive takes any number of names on one line, here one for b.fsx and 20000
        // for c.fsx without a line break. The repeated name must come out as a single link.
        fsharp += " #load \"c.fsx\"";
    }
    {
        TempDir root;
        EXPECT_EQ(testing::links_among("F#", root, {{"a.fsx", fsharp}, {"b.fsx", ""}, {"c.fsx", ""}}, {".fsx"}),
                  (Links{{"a.fsx", "b.fsx"}, {"a.fsx", "c.fsx"}}));
    }
}

// include_lib finds its application's folder among many, the first in order.
TEST(OtherImportsScan, ErlangIncludeLibAmongManyFolders) {
    // Three folders could stand for the application app, each its name followed by a dash and a
    // suffix. In text order app-1.0 comes before app-2 and app-x, although it is listed second
    // here, so the order of the list does not decide.
    Files files = {{"src/a.erl", "-include_lib(\"app/include/x.hrl\").\n"},
                   {"deps/app-2/include/x.hrl", ""},
                   {"deps/app-1.0/include/x.hrl", ""},
                   {"deps/app-x/include/x.hrl", ""}};
    // A copy and not a reference into files, because push_back below may move the elements to new
    // storage.
    std::string a = files[0].second;
    for (int i = 0; i < 300; ++i) {
        files.push_back({"deps/d" + std::to_string(i) + "/src/d.erl", ""});
        // 300 folders times 300 names that match none of them. Each lookup has to fail and must
        // add no link, which makes a search through all folders for each include noticeable.
        a += "-include_lib(\"none" + std::to_string(i) + "/include/y.hrl\").\n";
    }
    files[0].second = a;
    TempDir root;
    const Links links = testing::links_among("Erlang", root, files, {".erl", ".hrl"});
    // Exactly one link remains: the resolved header, with nothing for the 300 unknown applications
    // and nothing for the two other versions of app.
    EXPECT_EQ(links, (Links{{"src/a.erl", "deps/app-1.0/include/x.hrl"}})) << testing::describe(links);
}

} // namespace
} // namespace quorvane
