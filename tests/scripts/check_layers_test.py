"""scripts/check_layers on small engine trees: what it lets through and what it names."""

import importlib.machinery
import importlib.util
import pathlib
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers"
loader = importlib.machinery.SourceFileLoader("check_layers", str(SCRIPT))
spec = importlib.util.spec_from_loader("check_layers", loader)
check_layers = importlib.util.module_from_spec(spec)
loader.exec_module(check_layers)

# Three folders: low < mid < top, and a side folder nothing depends on.
DECLARATIONS = {
    "low": "quorvane_engine_library(low\n    ROOMS first second)\n",
    "mid": "quorvane_engine_library(mid\n    ROOMS alpha beta\n    DEPENDS low # the bottom\n    PRIVATE_LINKS X::y)\n",
    "top": "quorvane_engine_library(top\n    ROOMS conductor\n    DEPENDS mid)\n",
    "side": "quorvane_engine_library(side\n    ROOMS lone\n    DEPENDS low)\n",
}


def make_tree(root, files, declarations=DECLARATIONS):
    for folder, text in declarations.items():
        (root / folder).mkdir(parents=True, exist_ok=True)
        (root / folder / "CMakeLists.txt").write_text(text)
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckLayersTest(unittest.TestCase):
    def problems(self, files, declarations=DECLARATIONS):
        with tempfile.TemporaryDirectory() as directory:
            root = pathlib.Path(directory)
            make_tree(root, files, declarations)
            return check_layers.check(root)

    def test_includes_that_run_down_pass(self):
        files = {
            "low/first.hpp": "#pragma once\n",
            "low/second.hpp": '#include "core/low/first.hpp"\n',
            "low/second.cpp": '#include "core/low/second.hpp"\n#include <vector>\n',
            "mid/alpha.hpp": '#include "core/low/second.hpp"\n',
            "mid/beta.cpp": '#include "core/mid/alpha.hpp"\n',
            # Through mid, top may include low as well.
            "top/conductor.cpp": '#include "core/low/first.hpp"\n#include "core/mid/beta.hpp"\n',
            "mid/beta.hpp": "#pragma once\n",
            "low/notes.txt": "not a room\n",
        }
        self.assertEqual(self.problems(files), [])

    def test_includes_against_the_order_are_named(self):
        cases = [
            ("a room includes a later room of its folder",
             {"low/first.cpp": '#include "core/low/second.hpp"\n', "low/second.hpp": ""},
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
            ("a file that belongs to no room",
             {"mid/stray.hpp": "#pragma once\n"},
             "mid/stray.hpp: stray is not among the ROOMS of mid/CMakeLists.txt"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                problems = self.problems(files)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].endswith(expected), problems[0])

    def test_dependencies_that_loop_or_name_nothing_are_named(self):
        looping = dict(DECLARATIONS, low="quorvane_engine_library(low\n    ROOMS first\n    DEPENDS top)\n")
        problems = self.problems({}, looping)
        self.assertIn("low: its dependencies lead back to itself", problems)
        unknown = dict(DECLARATIONS, top="quorvane_engine_library(top\n    ROOMS conductor\n    DEPENDS nowhere)\n")
        self.assertIn("top: depends on nowhere, which is no engine library", self.problems({}, unknown))

    def test_a_tree_without_declarations_fails(self):
        self.assertEqual(len(self.problems({}, {})), 1)

    def test_the_command_exits_with_1_and_names_the_include(self):
        import subprocess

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
