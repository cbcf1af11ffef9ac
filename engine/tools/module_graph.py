#!/usr/bin/env python3
"""The engine's modules and what each includes from the others.

Every folder directly below engine/src is a module; a file of module A that includes "B/..." (B another
module) makes A use B. A module's `tool/` or `tools/` folder holds developer programs that sit on top of the
whole engine, outside the module's library, so their includes do not count. Prints one line per module with the modules it uses, then exits non-zero naming a
cycle when there is one: modules are layered, and a module may use only modules below it. Also fails when a
CMakeLists.txt under engine/ excuses two libraries that need each other, which only a cycle would explain.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/', re.MULTILINE)
SOURCES = {".hpp", ".cpp", ".h", ".cc", ".ipp"}


def module_graph(src: pathlib.Path) -> dict[str, set[str]]:
    modules = sorted(p.name for p in src.iterdir() if p.is_dir())
    graph: dict[str, set[str]] = {m: set() for m in modules}
    for module in modules:
        for path in (src / module).rglob("*"):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            if {"tool", "tools"} & set(path.relative_to(src / module).parts[:-1]):
                continue
            for used in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if used in graph and used != module:
                    graph[module].add(used)
    return graph


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """One cycle as a list of modules (first repeated at the end), or None."""
    state: dict[str, int] = {}  # 1 on the current path, 2 done
    path: list[str] = []

    def visit(module: str) -> list[str] | None:
        state[module] = 1
        path.append(module)
        for used in sorted(graph[module]):
            if state.get(used) == 1:
                return path[path.index(used):] + [used]
            if used not in state:
                cycle = visit(used)
                if cycle:
                    return cycle
        path.pop()
        state[module] = 2
        return None

    for module in sorted(graph):
        if module not in state:
            cycle = visit(module)
            if cycle:
                return cycle
    return None


def mutual_dependency_notes(engine: pathlib.Path) -> list[str]:
    notes = []
    for cmake in sorted(engine.rglob("CMakeLists.txt")):
        text = " ".join(cmake.read_text(encoding="utf-8").split())
        if re.search(r"depend\s+on\s+each\s+other", text):
            notes.append(str(cmake.relative_to(engine.parent)))
    return notes


def main() -> int:
    engine = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1]
    graph = module_graph(engine / "src")
    for module, used in graph.items():
        print(f"{module}: {' '.join(sorted(used))}")
    failed = False
    cycle = find_cycle(graph)
    if cycle:
        print("include cycle: " + " -> ".join(cycle), file=sys.stderr)
        failed = True
    for cmake in mutual_dependency_notes(engine):
        print(f"{cmake} says two of its libraries need each other", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
