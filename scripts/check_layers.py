#!/usr/bin/env python3
"""Checks the include graph of the source tree against its layers.

Every source file belongs to a layer, chosen by its folder (the table
LAYER_OF_FOLDER; the longest matching folder wins). A file may include files
of its own layer and of the layers its layer stands on (STANDS_ON), nothing
above and nothing beside. A module's internal header (NAME_internal.h) is
included only from its own folder, that folder's tests and the fuzz targets.
Programs and plug-ins share the same layer but never include one another: a
program's own file includes nothing from another program's folder (what two
programs share goes under mac/common/); only test code (tests/ folders,
benchmarks, fuzz targets), which drives several programs at once, may. The
build also refuses an included .c/.cpp file and a cycle between folders. Exit
status 1 and one line per fault when the tree breaks a rule; silent otherwise.

    python3 scripts/check_layers.py [SOURCE_DIR]

A new folder joins LAYER_OF_FOLDER (a folder left out is reported); a new
shared record goes to records/ and joins the halcyx_records target in the
top CMakeLists.txt.
"""
import os
import re
import sys

# What each layer may include besides itself: each library links only what
# sits below it.
STANDS_ON = {
    # Header-only records every layer shares: device records and command
    # words, capability and kind bits, model names, the standard-mode table.
    "records": [],
    # The utility library and the platform layers know nothing of grabbers.
    "utility": [],
    "platform": ["utility"],
    # Image code (user and kernel builds).
    "image": ["records", "utility"],
    # Client library, then the preference code with its saved-settings glue.
    "client": ["records", "utility", "platform", "image"],
    "prefs": ["records", "utility", "platform", "image", "client"],
    # The driver core, its glue on top of it, and the simulators beside them:
    # never the client library.
    "driver": ["records", "utility", "platform", "image"],
    "driver_glue": ["records", "utility", "platform", "image", "driver"],
    "sim": ["records", "utility", "platform", "image"],
    # The layers the programs share (device layer, connect UI, editors,
    # wizard, pictures): never a program's own folder.
    "program_common": ["records", "utility", "platform", "image", "client", "prefs"],
    # The test support every test program shares: polling, the allocation
    # hook, the look programs' wait loop.
    "testsupport": ["utility", "platform"],
    # Programs, plug-ins, tests, benchmarks and fuzz targets.
    "program": ["records", "utility", "platform", "image", "client", "prefs", "driver", "driver_glue", "sim",
                "program_common", "testsupport"],
}

# Folder (relative to the source root, with a trailing slash) -> layer.
LAYER_OF_FOLDER = {
    "records/": "records",
    "tobra/": "utility",
    "platform/": "platform",
    "common/shared/": "image",
    "common/user/": "client",
    "grabber/": "client",
    "mac/common/": "program_common",
    "mac/common/Config/src/": "prefs",
    "common/driver/": "driver",
    "mac/driver/": "driver_glue",
    "mac/driver/host/": "program",  # the driver host program: driver and board models
    "sim/": "sim",
    "mac/": "program",
    "bench/": "program",
    "fuzz/": "program",
    "testsupport/": "testsupport",
}

# Folders of the layer "program" that hold one program each in every
# subfolder ("mac/gui/", "mac/vdig/"); any other folder of that layer is one
# program itself ("mac/driver/host/").
FOLDERS_OF_PROGRAMS = ("mac/",)

# Folders of the layer "program" that hold test code, besides every tests/
# folder: it may include any program's files.
TEST_FOLDERS = ("bench/", "fuzz/")

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc")
COMPILED_SUFFIXES = (".c", ".cc", ".cpp", ".cxx")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def folder_of(path):
    """The longest folder of LAYER_OF_FOLDER that holds path, or None."""
    best = None
    for folder in LAYER_OF_FOLDER:
        if path.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def layer_of(path):
    if "/tests/" in "/" + path:
        return "program"
    best = folder_of(path)
    return LAYER_OF_FOLDER[best] if best else None


def program_of(path):
    """The folder of the program that path is a file of ("mac/gui"), or None
    for a file of a library layer and for test code."""
    if "/tests/" in "/" + path or path.startswith(TEST_FOLDERS):
        return None
    best = folder_of(path)
    if best is None or LAYER_OF_FOLDER[best] != "program":
        return None
    if best in FOLDERS_OF_PROGRAMS:
        rest = path[len(best):].split("/")
        return best + rest[0] if len(rest) > 1 else best.rstrip("/")
    return best.rstrip("/")


def may_see_internal(path, header):
    """Whether path may include the internal header: its folder's own files,
    the files of that folder's tests and the fuzz targets."""
    folder = os.path.dirname(header)
    own = os.path.dirname(path)
    tests = folder + "/tests"
    return own in (folder, tests) or own.startswith(tests + "/") or path.startswith("fuzz/")


def source_files(root):
    for top, dirs, files in os.walk(root):
        # Skip hidden folders and build trees.
        dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                         and not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        if top == root:
            dirs[:] = [d for d in dirs if not d.startswith("build")]
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(top, name), root).replace(os.sep, "/")


def resolve(root, path, quote, target):
    candidates = [os.path.join(os.path.dirname(path), target)] if quote == '"' else []
    candidates.append(target)
    for c in candidates:
        full = os.path.normpath(os.path.join(root, c))
        if os.path.isfile(full) and full.startswith(root + os.sep):
            return os.path.relpath(full, root).replace(os.sep, "/")
    return None  # a system or third-party header


def find_cycle(edges):
    """One cycle of the node graph as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(edges.get(n, ())):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(edges):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def check(root):
    root = os.path.abspath(root)
    faults = []
    edges = {}
    for path in source_files(root):
        layer = layer_of(path)
        if layer is None:
            if path.count("/"):
                faults.append(f"{path}: its folder has no layer (add it to LAYER_OF_FOLDER in {sys.argv[0]})")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, path, m.group(1), m.group(2))
                if target is None:
                    continue
                where = f"{path}:{number}"
                if target.endswith(COMPILED_SUFFIXES):
                    faults.append(f"{where}: includes the source file {target}; link its library instead")
                    continue
                to = layer_of(target)
                if to is None:
                    continue  # reported as a file of its own
                program, other = program_of(path), program_of(target)
                if to != layer and to not in STANDS_ON[layer]:
                    faults.append(f"{where}: {layer} includes {to} ({target})")
                elif program and other and program != other:
                    faults.append(f"{where}: program {program} includes program {other} ({target}); "
                                  "move what both use under mac/common/")
                elif target.endswith("_internal.h") and not may_see_internal(path, target):
                    faults.append(f"{where}: includes another folder's internal header {target}")
                a, b = os.path.dirname(path), os.path.dirname(target)
                if a != b:
                    edges.setdefault(a, set()).add(b)
    cycle = find_cycle(edges)
    if cycle:
        faults.append("folders include each other: " + " -> ".join(cycle))
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} layer fault(s); the layers are described in {os.path.abspath(__file__)}",
              file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
