"""scripts/check_layers on small engine trees: what it lets through and what it names."""

import importlib.machinery
import importlib.util
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers"
loader = importlib.machinery.SourceFileLoader("check_layers", str(SCRIPT))
module_description = importlib.util.spec_from_loader("check_layers", loader)
check_layers = importlib.util.module_from_spec(module_description)
loader.exec_module(check_layers)

# Three folders, low < mid < top, and a side folder beside mid that nothing depends on.
FOLDERS = "set(folders low mid side top)\n"
DECLARATIONS = {
    "low": "quorvane_engine_library(low\n    ROOMS first second)\n",
    "mid": "quorvane_engine_library(mid\n    ROOMS alpha beta\n    DEPENDS low # the bottom\n    PRIVATE_LINKS X::y)\n",
    "side": "quorvane_engine_library(side\n    ROOMS lone\n    DEPENDS low)\n",
    "top": "quorvane_engine_library(top\n    ROOMS conductor\n    DEPENDS mid)\n",
}
ROOMS = ["low/first", "low/second", "mid/alpha", "mid/beta", "side/lone", "top/conductor"]


def make_tree(root, files, declarations=DECLARATIONS, folders=FOLDERS):
    (root / "CMakeLists.txt").write_text(folders)
    for folder, text in declarations.items():
        (root / folder).mkdir(parents=True, exist_ok=True)
        (root / folder / "CMakeLists.txt").write_text(text)
    for room in ROOMS:
        header = root / f"{room}.hpp"
        if header.parent.exists() and not header.exists():
            header.write_text("#pragma once\n")
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckLayersTest(unittest.TestCase):
    def problems(self, files, declarations=DECLARATIONS, folders=FOLDERS):
        with tempfile.TemporaryDirectory() as directory:
            root = pathlib.Path(directory)
            make_tree(root, files, declarations, folders)
            return check_layers.check(root)

    def test_includes_that_run_down_pass(self):
        files = {
            "low/second.hpp": '#include "core/low/first.hpp"\n',
            "low/second.cpp": '#include "core/low/second.hpp"\n#include <vector>\n#include <nlohmann/json.hpp>\n',
            "mid/alpha.hpp": '#include "core/low/second.hpp"\n',
            "mid/beta.cpp": '#include "core/mid/alpha.hpp"\n',
            # Through mid, top may include low as well.
            "top/conductor.cpp": '#include "core/low/first.hpp"\n#include "core/mid/beta.hpp"\n',
            "low/notes.txt": "not a room\n",
        }
        self.assertEqual(self.problems(files), [])

    def test_includes_against_the_order_are_named(self):
        cases = [
            ("a room includes a later room of its folder",
             {"low/first.cpp": '#include "core/low/second.hpp"\n'},
             "low/first.cpp:1: low/first includes low/second, which comes after it in low's order"),
            ("a folder includes the one above it",
             {"mid/alpha.cpp": '// why\n#include "core/top/conductor.hpp"\n'},
             "mid/alpha.cpp:2: mid/alpha includes top/conductor, but mid does not depend on top"),
            ("a folder includes a sibling it does not depend on",
             {"top/conductor.cpp": '#include "core/side/lone.hpp"\n'},
             "top/conductor.cpp:1: top/conductor includes side/lone, but top does not depend on side"),
            ("a folder includes a room no folder lists",
             {"mid/alpha.cpp": '#include "core/low/third.hpp"\n'},
             "mid/alpha.cpp:1: mid/alpha includes low/third, which is not among the ROOMS of low"),
            ("an include outside every folder",
             {"top/conductor.cpp": '#include "core/errors.hpp"\n'},
             "top/conductor.cpp:1: includes core/errors.hpp, which is no room of a folder"),
            ("a relative path finds the file beside it, past the include roots",
             {"low/first.cpp": '#include "../top/conductor.hpp"\n'},
             'low/first.cpp:1: includes "../top/conductor.hpp" by a path of its own; the engine\'s headers are '
             'included as "core/<folder>/<room>.hpp"'),
            ("a bare name of a later room",
             {"low/first.cpp": '#include "second.hpp"\n'},
             'low/first.cpp:1: includes "second.hpp" by a path of its own; the engine\'s headers are included as '
             '"core/<folder>/<room>.hpp"'),
            ("an engine header in angle brackets",
             {"low/first.cpp": "#include <core/low/second.hpp>\n"},
             'low/first.cpp:1: includes <core/low/second.hpp>; the engine\'s headers are included in quotes, as '
             '"core/<folder>/<room>.hpp"'),
            ("a file that belongs to no room",
             {"mid/stray.hpp": "#pragma once\n"},
             "mid/stray.hpp: stray is not among the ROOMS of mid/CMakeLists.txt"),
            ("a source of another suffix would not be built",
             {"mid/helper.cc": "int x;\n"},
             "mid/helper.cc: a room is a .hpp and a .cpp; this file would not be built"),
            ("a folder inside a folder",
             {"mid/detail/x.hpp": "#pragma once\n"},
             "mid/detail: an engine folder holds rooms, not folders"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                problems = self.problems(files)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].endswith(expected), problems[0])

    def test_declarations_against_the_order_are_named(self):
        looping = dict(DECLARATIONS, low="quorvane_engine_library(low\n    ROOMS first second\n    DEPENDS top)\n")
        problems = self.problems({}, looping)
        self.assertIn("low: its dependencies lead back to itself", problems)
        self.assertIn("low: depends on top, which does not come before it in the folders list", problems)
        unknown = dict(DECLARATIONS, top="quorvane_engine_library(top\n    ROOMS conductor\n    DEPENDS nowhere)\n")
        self.assertIn("top: depends on nowhere, which is no engine library", self.problems({}, unknown))
        upward = dict(DECLARATIONS, mid="quorvane_engine_library(mid\n    ROOMS alpha beta\n    DEPENDS side)\n")
        self.assertEqual(self.problems({}, upward),
                         ["mid: depends on side, which does not come before it in the folders list"])
        roomless = dict(DECLARATIONS, side="quorvane_engine_library(side\n    ROOMS lone ghost\n    DEPENDS low)\n")
        self.assertEqual(self.problems({}, roomless), ["side/CMakeLists.txt: the room ghost has no ghost.hpp"])
        unlisted = self.problems({}, folders="set(folders low mid top)\n")
        self.assertTrue(any(problem.startswith("side: not in the folders list") for problem in unlisted), unlisted)

    def test_a_tree_without_declarations_fails(self):
        self.assertEqual(len(self.problems({}, {})), 1)

    def test_the_command_exits_with_1_and_names_the_include(self):
        with tempfile.TemporaryDirectory() as directory:
            root = pathlib.Path(directory)
            make_tree(root, {"low/first.cpp": '#include "core/mid/alpha.hpp"\n'})
            run = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("low/first includes mid/alpha, but low does not depend on mid", run.stderr)
            make_tree(root, {"low/first.cpp": '#include "core/low/first.hpp"\n'})
            self.assertEqual(subprocess.run([sys.executable, str(SCRIPT), str(root)]).returncode, 0)


if __name__ == "__main__":
    unittest.main()
