#!/usr/bin/env python3
"""The engine's modules, what each includes from the others, and whether the links and the map agree.

Every folder directly below engine/src is an engine module, every folder directly below common/ with a
CMakeLists.txt a common one; a file that includes "B/..." (B another module, and no file of that name beside
the including one) uses B. A module's `tool/` or `tools/` folder holds developer programs that sit on top of
the whole engine, outside the module's libraries, so their includes do not count.

Prints one line per engine module with the engine modules it includes, then exits non-zero naming each fault:
- an include cycle between engine modules: modules are layered, and a module may use only modules below it;
- a CMakeLists.txt under engine/ that excuses two libraries needing each other, which only a cycle explains;
- a file that includes a module its library does not link directly (target_link_libraries in the module's
  own CMakeLists.txt). A library's files are its sources and the module's headers they include, followed
  within the module; a file no library compiles (a header only other modules include, the engine's main) is
  held to what the module's libraries link together. Without the direct link a program that links the
  library alone fails to link, and the graph below is no longer what the map says;
- an entry of engine/src/README.md whose "Uses" names a module the module's libraries do not link, or leaves
  out one they do (engine modules, then common ones), and a module without an entry or an entry without one.

The CMake files are read, not run: only the commands below are understood, and a file with any other command,
a variable or a generator expression where sources or links are named fails the check instead of being
guessed at. Branches of if() are read as if all were taken, so a library defined once per system gets the
sources and links of every system.
"""

import dataclasses
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCES = {".hpp", ".cpp", ".h", ".cc", ".ipp"}
TOOL_FOLDERS = {"tool", "tools"}
SCOPES = {"PUBLIC", "PRIVATE", "INTERFACE"}
LIBRARY_KINDS = {"STATIC", "SHARED", "OBJECT", "INTERFACE", "MODULE"}
# Commands that name neither a library's files nor what it links.
NEUTRAL_COMMANDS = {
    "configure_file", "find_package", "pkg_check_modules", "set_source_files_properties",
    "set_target_properties", "target_compile_definitions", "target_compile_options",
    "target_include_directories",
}
CONDITIONALS = {"if", "elseif", "else", "endif"}


class CMakeError(Exception):
    """A CMakeLists.txt this reader does not understand; the message names the file and line."""


@dataclasses.dataclass
class Target:
    name: str
    library: bool
    sources: list[pathlib.Path]
    links: list[str]
    branch: tuple[tuple[int, int], ...]


@dataclasses.dataclass
class Module:
    name: str
    folder: pathlib.Path
    targets: dict[str, Target]

    @property
    def libraries(self) -> list[Target]:
        return [t for t in self.targets.values() if t.library]


def cmake_commands(text: str, where: str) -> list[tuple[str, list[str], int]]:
    """The commands of a CMake file as (lower-case name, arguments, line). Quotes are removed; parentheses
    inside a command (conditions) are kept as arguments of their own."""
    commands = []
    i, line = 0, 1
    name_at = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)[ \t]*\(")
    while i < len(text):
        c = text[i]
        if c == "\n":
            line += 1
        if c.isspace():
            i += 1
            continue
        if c == "#":
            if re.match(r"#\[=*\[", text[i:]):
                raise CMakeError(f"{where}:{line}: bracket comments are not read")
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
            continue
        m = name_at.match(text, i)
        if not m:
            raise CMakeError(f"{where}:{line}: expected a command")
        name, start, args, token, depth = m.group(1).lower(), line, [], None, 0
        i = m.end()
        while True:
            if i >= len(text):
                raise CMakeError(f"{where}:{start}: {name}( is never closed")
            c = text[i]
            if c == '"':
                end = i + 1
                while end < len(text) and text[end] != '"':
                    end += 2 if text[end] == "\\" else 1
                quoted = text[i + 1:end]
                line += quoted.count("\n")
                token = (token or "") + quoted
                i = end + 1
                continue
            if c == "[" and token is None and re.match(r"\[=*\[", text[i:]):
                raise CMakeError(f"{where}:{line}: bracket arguments are not read")
            if c.isspace() or c in "()#":
                if token is not None:
                    args.append(token)
                    token = None
                if c == "\n":
                    line += 1
                if c == "#":
                    end = text.find("\n", i)
                    i = len(text) if end < 0 else end
                    continue
                if c == "(":
                    depth += 1
                    args.append("(")
                elif c == ")":
                    if depth == 0:
                        i += 1
                        break
                    depth -= 1
                    args.append(")")
                i += 1
                continue
            token = (token or "") + c
            i += 1
        commands.append((name, args, start))
    return commands


def alternatives(a: tuple[tuple[int, int], ...], b: tuple[tuple[int, int], ...]) -> bool:
    """Whether two places in a file are in different branches of one if()."""
    for (if_a, branch_a), (if_b, branch_b) in zip(a, b):
        if if_a != if_b:
            return False
        if branch_a != branch_b:
            return True
    return False


def read_cmake(path: pathlib.Path, root: pathlib.Path) -> dict[str, Target]:
    """The libraries and programs a module's CMakeLists.txt defines, with their files and links."""
    where = str(path.relative_to(root))
    if not path.is_file():
        raise CMakeError(f"{where} does not exist: every module folder builds its libraries there")
    targets: dict[str, Target] = {}
    open_ifs: list[list[int]] = []  # [if number, branch number] of each open if()
    ifs = 0

    def plain(values: list[str], line: int, what: str) -> list[str]:
        for value in values:
            if "$" in value or value in "()":
                raise CMakeError(f"{where}:{line}: cannot read {what} {value!r}")
        return values

    def defined(name: str, line: int, command: str) -> Target:
        if name not in targets:
            raise CMakeError(f"{where}:{line}: {command}({name}) names no target this file defines")
        return targets[name]

    for command, args, line in cmake_commands(path.read_text(encoding="utf-8"), where):
        branch = tuple((n, b) for n, b in open_ifs)
        if command in CONDITIONALS:
            if command == "if":
                ifs += 1
                open_ifs.append([ifs, 0])
            elif not open_ifs:
                raise CMakeError(f"{where}:{line}: {command}() without if()")
            elif command == "endif":
                open_ifs.pop()
            else:
                open_ifs[-1][1] += 1
            continue
        if command in NEUTRAL_COMMANDS:
            continue
        if not args:
            raise CMakeError(f"{where}:{line}: {command}() without arguments")
        name, rest = args[0], args[1:]
        plain([name], line, "target")
        if command in ("add_library", "add_executable"):
            library = command == "add_library"
            if library and rest and rest[0] in LIBRARY_KINDS:
                rest = rest[1:]
            if rest and rest[0] in ("ALIAS", "IMPORTED"):
                raise CMakeError(f"{where}:{line}: {command}({name} {rest[0]}) is not read")
            rest = [r for r in rest if r != "EXCLUDE_FROM_ALL"]
            sources = [path.parent / s for s in plain(rest, line, "source")]
            if name in targets:
                earlier = targets[name]
                if earlier.library != library or not alternatives(earlier.branch, branch):
                    raise CMakeError(f"{where}:{line}: {name} is defined twice")
                earlier.sources += sources
            else:
                targets[name] = Target(name, library, sources, [], branch)
        elif command == "target_sources":
            target = defined(name, line, command)
            target.sources += [path.parent / s for s in plain(rest, line, "source") if s not in SCOPES]
        elif command == "target_link_libraries":
            target = defined(name, line, command)
            target.links += [item for item in plain(rest, line, "link") if item not in SCOPES]
        elif command == "kelvo_engine_module":
            if not defined(name, line, command).library or rest:
                raise CMakeError(f"{where}:{line}: kelvo_engine_module takes one library of this file")
        else:
            raise CMakeError(f"{where}:{line}: {command}() is not a command this check understands")
    if open_ifs:
        raise CMakeError(f"{where}: if() without endif()")
    for target in targets.values():
        for source in target.sources:
            if not source.is_file():
                raise CMakeError(f"{where}: {target.name} names {source.name}, which does not exist")
    return targets


def read_modules(engine: pathlib.Path) -> tuple[dict[str, Module], dict[str, Module]]:
    """The engine's modules and the common ones, by name."""
    root = engine.parent
    src, common = engine / "src", root / "common"
    engine_modules = {
        p.name: Module(p.name, p, read_cmake(p / "CMakeLists.txt", root))
        for p in sorted(src.iterdir()) if p.is_dir()
    }
    common_modules = {
        p.name: Module(p.name, p, read_cmake(p / "CMakeLists.txt", root))
        for p in sorted(common.iterdir()) if (p / "CMakeLists.txt").is_file()
    } if common.is_dir() else {}
    shared = sorted(engine_modules.keys() & common_modules.keys())
    if shared:
        raise CMakeError(f"engine/src/{shared[0]} and common/{shared[0]} share a name, so an include cannot tell "
                         f"them apart")
    return engine_modules, common_modules


def module_files(module: Module) -> list[pathlib.Path]:
    return sorted(
        p for p in module.folder.rglob("*")
        if p.suffix in SOURCES and p.is_file()
        and not TOOL_FOLDERS & set(p.relative_to(module.folder).parts[:-1]))


def uses(path: pathlib.Path, module: Module, names: set[str]) -> tuple[list[pathlib.Path], list[str]]:
    """What a file includes: the files of its own module, and the other modules it names. As the compiler
    does, a quoted include looks beside the including file first."""
    own, others = [], []
    for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
        first = included.split("/")[0]
        for candidate in (path.parent / included, module.folder.parent / included):
            if candidate.is_file() and module.folder.resolve() in candidate.resolve().parents:
                own.append(candidate.resolve())
                break
        else:
            if "/" in included and first in names and first != module.name:
                others.append(first)
    return own, others


def reached(starts: list[pathlib.Path], module: Module, names: set[str]) -> tuple[dict[str, pathlib.Path],
                                                                                   set[pathlib.Path]]:
    """The other modules that the files reached from `starts` within their module include, each with the
    first file (in reading order) that includes it; and the files reached."""
    seen: set[pathlib.Path] = set()
    found: dict[str, pathlib.Path] = {}
    pending = [s.resolve() for s in starts]
    while pending:
        path = pending.pop(0)
        if path in seen:
            continue
        seen.add(path)
        own, others = uses(path, module, names)
        for other in others:
            found.setdefault(other, path)
        pending += own
    return found, seen


def linked_modules(target: Target, owner: dict[str, str], module: Module) -> set[str]:
    """The modules a target links directly, not counting its own module's other libraries."""
    modules = set()
    for item in target.links:
        if item in owner:
            if owner[item] != module.name:
                modules.add(owner[item])
        elif item.startswith("kelvo_"):
            raise CMakeError(f"{module.name}: {target.name} links {item}, which no module's CMakeLists.txt "
                             f"defines")
        elif "::" not in item:
            raise CMakeError(f"{module.name}: {target.name} links {item}, which is neither a module nor a package")
    return modules


def link_problems(modules: dict[str, Module], owner: dict[str, str], names: set[str],
                  root: pathlib.Path) -> list[str]:
    """Files that include a module their library does not link."""
    problems = []
    for module in modules.values():
        union: set[str] = set()
        covered: set[pathlib.Path] = set()
        for library in module.libraries:
            linked = linked_modules(library, owner, module)
            union |= linked
            found, seen = reached(library.sources, module, names)
            covered |= seen
            for used, path in sorted(found.items()):
                if used not in linked:
                    problems.append(f"{module.name}: {path.relative_to(root)} includes {used}/, which "
                                    f"{library.name} does not link")
        rest = [p for p in module_files(module) if p.resolve() not in covered]
        for used, path in sorted(reached(rest, module, names)[0].items()):
            if used not in union:
                problems.append(f"{module.name}: {path.relative_to(root)} includes {used}/, which none of "
                                f"the module's libraries links")
    return problems


ENTRY = re.compile(r"^- \[`([a-z0-9_]+)`\]\(\1/README\.md\): (.*?)(?=^\S|^\s*$|\Z)", re.MULTILINE | re.DOTALL)
USES = re.compile(r"\bUses (no engine module|`[a-z0-9_]+`(?:, `[a-z0-9_]+`)*); common: "
                  r"(none|[a-z0-9_]+(?:, [a-z0-9_]+)*)\.")


def map_entries(readme: pathlib.Path) -> tuple[dict[str, tuple[list[str], list[str]] | None], list[str]]:
    """The "Uses" of each entry of the module map (engine modules, then common ones), and the entries that
    cannot be read."""
    entries, unread = {}, []
    for name, body in ENTRY.findall(readme.read_text(encoding="utf-8")):
        text = " ".join(body.split())
        found = USES.findall(text)
        if name in entries:
            unread.append(f"{name}: engine/src/README.md has two entries for it")
        elif len(found) != 1 or text.count("Uses ") != 1:
            unread.append(f"{name}: its entry in engine/src/README.md needs one \"Uses `a`, `b`; common: c, d.\" "
                          f"(or \"Uses no engine module\", \"common: none\")")
            entries[name] = None
        else:
            engine_part, common_part = found[0]
            entries[name] = (
                [] if engine_part == "no engine module" else re.findall(r"`([a-z0-9_]+)`", engine_part),
                [] if common_part == "none" else common_part.split(", "))
    return entries, unread


def map_problems(engine_modules: dict[str, Module], common_modules: dict[str, Module], owner: dict[str, str],
                 readme: pathlib.Path) -> list[str]:
    entries, problems = map_entries(readme)
    map_name = "engine/src/README.md"
    for name in sorted(engine_modules.keys() - entries.keys()):
        problems.append(f"{name}: {map_name} has no entry for it")
    for name in sorted(entries.keys() - engine_modules.keys()):
        problems.append(f"{name}: {map_name} has an entry for it, but engine/src has no such module")
    for name in sorted(entries.keys() & engine_modules.keys()):
        if entries[name] is None:
            continue
        module = engine_modules[name]
        linked = set().union(*(linked_modules(t, owner, module) for t in module.libraries))
        listed_engine, listed_common = entries[name]
        for kind, listed, known in (("engine", listed_engine, engine_modules),
                                    ("common", listed_common, common_modules)):
            for used in sorted(set(listed) - (linked & known.keys())):
                problems.append(f"{name}: {map_name} lists {used} under Uses ({kind}), which its libraries "
                                f"do not link")
            for used in sorted((linked & known.keys()) - set(listed)):
                problems.append(f"{name}: its libraries link {used}, which {map_name} does not list under "
                                f"Uses ({kind})")
    return problems


def module_graph(src: pathlib.Path) -> dict[str, set[str]]:
    """The engine modules each engine module includes."""
    names = {p.name for p in src.iterdir() if p.is_dir()}
    graph: dict[str, set[str]] = {}
    for name in sorted(names):
        module = Module(name, src / name, {})
        graph[name] = set(reached(module_files(module), module, names)[0])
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


def problems(engine: pathlib.Path) -> list[str]:
    """Every fault of the tree rooted at `engine` (the engine folder beside common/), one sentence each."""
    engine = engine.resolve()
    found = []
    cycle = find_cycle(module_graph(engine / "src"))
    if cycle:
        found.append("include cycle: " + " -> ".join(cycle))
    for cmake in mutual_dependency_notes(engine):
        found.append(f"{cmake} says two of its libraries need each other")
    try:
        engine_modules, common_modules = read_modules(engine)
        owner: dict[str, str] = {}
        for module in [*engine_modules.values(), *common_modules.values()]:
            for library in module.libraries:
                owner[library.name] = module.name
        names = engine_modules.keys() | common_modules.keys()
        found += link_problems(engine_modules, owner, names, engine.parent)
        found += link_problems(common_modules, owner, names, engine.parent)
        found += map_problems(engine_modules, common_modules, owner, engine / "src" / "README.md")
    except CMakeError as error:
        found.append(str(error))
    return found


def main() -> int:
    engine = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1]
    for module, used in module_graph(engine / "src").items():
        print(f"{module}: {' '.join(sorted(used))}")
    found = problems(engine)
    for problem in found:
        print(problem, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
