#!/usr/bin/env python3
"""Each kind of drift the module-graph check exists for, planted in a tiny tree of two engine modules and one
common module, must fail the check with a sentence naming the module; the tree as written passes."""

import pathlib
import sys
import tempfile
import unittest

# The check is imported from the source tree, which the test leaves as it found it.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import module_graph  # noqa: E402

TREE = {
    "common/c/CMakeLists.txt": "add_library(kelvo_c STATIC c.cpp)\n",
    "common/c/c.hpp": "#pragma once\n",
    "common/c/c.cpp": '#include "c/c.hpp"\n',
    "engine/src/b/CMakeLists.txt": ("# the lower module\nadd_library(kelvo_b STATIC b.cpp)\n"
                                    "kelvo_engine_module(kelvo_b)\n"),
    "engine/src/b/b.hpp": "#pragma once\n",
    "engine/src/b/b.cpp": '#include "b/b.hpp"\n',
    "engine/src/b/shared.hpp": "#pragma once\n",
    "engine/src/a/CMakeLists.txt": ("add_library(kelvo_a STATIC a.cpp)\n"
                                    "target_link_libraries(kelvo_a\n"
                                    "  PUBLIC kelvo_b\n  PRIVATE kelvo_c fmt::fmt)\n"
                                    "kelvo_engine_module(kelvo_a)\n"
                                    "add_executable(kelvo-a tool/main.cpp)\n"),
    "engine/src/a/a.hpp": '#pragma once\n#include "b/b.hpp"\n',
    "engine/src/a/a.cpp": '#include "a/a.hpp"\n#include "c/c.hpp"\n',
    "engine/src/a/tool/main.cpp": '#include "a/a.hpp"\n#include "x/x.hpp"\n',
    "engine/src/README.md": ("# engine/src\n\n"
                             "- [`a`](a/README.md): the upper module. Uses `b`; common: c.\n"
                             "- [`b`](b/README.md): the lower module, on two\n"
                             "  lines. Uses no engine module; common: none.\n"),
}

# (what is planted, file, text replaced (none: a new file), replacement, sentence the check must print)
DRIFTS = [
    ("an include the library does not link", "engine/src/a/CMakeLists.txt", "PRIVATE kelvo_c ", "PRIVATE ",
     "a: engine/src/a/a.cpp includes c/, which kelvo_a does not link"),
    ("an include through the module's own header", "engine/src/a/CMakeLists.txt", "PUBLIC kelvo_b", "",
     "a: engine/src/a/a.hpp includes b/, which kelvo_a does not link"),
    ("an include that only another library of the module links", "engine/src/a/CMakeLists.txt",
     "kelvo_engine_module(kelvo_a)\n",
     "kelvo_engine_module(kelvo_a)\nadd_library(kelvo_a_more STATIC more.cpp)\n",
     "a: engine/src/a/more.cpp includes b/, which kelvo_a_more does not link"),
    ("an include in a header no library compiles", "engine/src/b/shared.hpp", "#pragma once\n",
     '#pragma once\n#include "c/c.hpp"\n',
     "b: engine/src/b/shared.hpp includes c/, which none of the module's libraries links"),
    ("an include in a common module", "common/c/c.cpp", '#include "c/c.hpp"\n',
     '#include "c/c.hpp"\n#include "b/b.hpp"\n', "c: common/c/c.cpp includes b/, which kelvo_c does not link"),
    ("a listed engine module that is not linked", "engine/src/README.md", "Uses no engine module;", "Uses `a`;",
     "b: engine/src/README.md lists a under Uses (engine), which its libraries do not link"),
    ("a listed common module that is not linked", "engine/src/README.md", "common: none.", "common: c.",
     "b: engine/src/README.md lists c under Uses (common), which its libraries do not link"),
    ("a linked engine module missing from the map", "engine/src/README.md", "Uses `b`;", "Uses no engine module;",
     "a: its libraries link b, which engine/src/README.md does not list under Uses (engine)"),
    ("a linked common module missing from the map", "engine/src/README.md", "common: c.", "common: none.",
     "a: its libraries link c, which engine/src/README.md does not list under Uses (common)"),
    ("a module without an entry", "engine/src/README.md", "- [`b`](b/README.md): the lower module, on two\n",
     "- the lower module, on two\n", "b: engine/src/README.md has no entry for it"),
    ("an entry without its Uses", "engine/src/README.md", "Uses `b`; common: c.", "It uses b and c.",
     "a: its entry in engine/src/README.md needs one"),
    ("an include cycle", "engine/src/b/b.cpp", '#include "b/b.hpp"\n', '#include "b/b.hpp"\n#include "a/a.hpp"\n',
     "include cycle: a -> b -> a"),
    ("a variable among the links", "engine/src/a/CMakeLists.txt", "fmt::fmt", "${more}",
     "engine/src/a/CMakeLists.txt:2: cannot read link '${more}'"),
    ("a command the check does not know", "engine/src/b/CMakeLists.txt", "kelvo_engine_module(kelvo_b)\n",
     "kelvo_engine_module(kelvo_b)\ninclude(more.cmake)\n",
     "engine/src/b/CMakeLists.txt:4: include() is not a command this check understands"),
    ("a link to a library nobody defines", "engine/src/a/CMakeLists.txt", "fmt::fmt", "kelvo_gone",
     "a: kelvo_a links kelvo_gone, which no module's CMakeLists.txt defines"),
    ("a module folder that builds nothing", "engine/src/d/d.hpp", "", "#pragma once\n",
     "engine/src/d/CMakeLists.txt does not exist"),
    ("a library defined twice", "engine/src/b/CMakeLists.txt", "kelvo_engine_module(kelvo_b)\n",
     "kelvo_engine_module(kelvo_b)\nadd_library(kelvo_b STATIC b.cpp)\n",
     "engine/src/b/CMakeLists.txt:4: kelvo_b is defined twice"),
]

# Changes that are not drift: the check must still pass.
FINE = [
    ("one library per system, in the branches of if()", "engine/src/b/CMakeLists.txt",
     "add_library(kelvo_b STATIC b.cpp)\n",
     "if(WIN32)\n  add_library(kelvo_b STATIC b.cpp)\nelse()\n  add_library(kelvo_b STATIC b.cpp)\nendif()\n"),
    ("a file beside the includer that shares a module's name", "engine/src/a/a.cpp", '#include "c/c.hpp"\n',
     '#include "c/c.hpp"\n#include "b/local.hpp"\n'),
]


class ModuleGraphDrift(unittest.TestCase):
    def plant(self, root: pathlib.Path, file: str, old: str, new: str) -> None:
        for name, text in TREE.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        (root / "engine/src/a/b").mkdir()
        (root / "engine/src/a/b/local.hpp").write_text("#pragma once\n", encoding="utf-8")
        (root / "engine/src/a/more.cpp").write_text('#include "b/b.hpp"\n', encoding="utf-8")
        if file and not old:
            (root / file).parent.mkdir(parents=True, exist_ok=True)
            (root / file).write_text(new, encoding="utf-8")
        elif file:
            text = (root / file).read_text(encoding="utf-8")
            self.assertEqual(text.count(old), 1, f"{file} must hold {old!r} once")
            (root / file).write_text(text.replace(old, new), encoding="utf-8")

    def problems(self, file: str = "", old: str = "", new: str = "") -> list[str]:
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            self.plant(root, file, old, new)
            return module_graph.problems(root / "engine")

    def test_the_tree_as_written_passes(self):
        self.assertEqual(self.problems(), [])

    def test_each_planted_drift_fails_naming_it(self):
        for what, file, old, new, sentence in DRIFTS:
            with self.subTest(what):
                found = self.problems(file, old, new)
                self.assertTrue(any(p.startswith(sentence) for p in found), found)

    def test_what_is_not_drift_passes(self):
        for what, file, old, new in FINE:
            with self.subTest(what):
                self.assertEqual(self.problems(file, old, new), [])


if __name__ == "__main__":
    unittest.main()
