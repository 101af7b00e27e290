#!/usr/bin/env python3
"""Checks the module structure of the tree under --root.

Reads every quarn_library() call of src/**/CMakeLists.txt (its folder, name,
DEPS, PRIVATE_DEPS and PUBLIC_HEADERS), the layer table, and the #include
lines of each module's files, and reports:
  - a module folder without a row in the layer table;
  - an include of a module that the including target does not declare;
  - an edge (include or link) from a lower layer to a higher one;
  - an include of another module's private header (internal.h, *_internal.h);
  - a cycle among the modules;
  - a call the tree keeps to one place (see BANNED) used elsewhere;
  - a struct or class defined with a name that starts lower case (types are
    PascalCase, internal ones too).
Exits 1 and prints one line per finding when anything is wrong.
"""
import argparse
import os
import re
import sys

LIBRARY = re.compile(r'quarn_library\s*\(([^)]*)\)', re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# A struct or class definition: the name, then `final`, a base list or the body.
# `struct stat st;` and `struct fmt::formatter<...>` are uses, not definitions.
LOWER_TYPE = re.compile(
    r'^[ \t]*(?:template\s*<[^;{}]*>\s*)?(?:struct|class)\s+(?:\[\[[^\]]*\]\]\s*)?'
    r'([a-z]\w*)\s*(?:final\b\s*)?(?::(?!:)[^;{()]*)?\{', re.M)
KEYWORDS = ('SOURCES', 'DEPS', 'PRIVATE_DEPS', 'PUBLIC_HEADERS')
SOURCE_EXT = ('.h', '.hpp', '.cpp', '.cc')

# (pattern, folder prefix where it is allowed or None, what to use instead).
# jsonvalue's own boolean reader follows the rule of wire messages; code that
# reads another kind of input must pick that input's reader by name.
BANNED = [
    (re.compile(r'\bjsonvalue::BoolValue\('), 'protocol/',
     'reads a boolean with jsonvalue::BoolValue; use the reader named after the '
     'input from protocol/lenient/readers.h'),
    (re.compile(r'^\s*#\s*include\s*<regex>', re.M), None,
     'includes <regex>; use the RE2 wrapper of platform/regex'),
    # libcurl is opened at run time by the HTTP engine, never linked.
    (re.compile(r'^\s*#\s*include\s*<curl/', re.M), 'platform/http',
     "includes curl's headers; use the HTTP engine of platform/http"),
]


class Module:
    def __init__(self, folder, name):
        self.folder = folder  # relative to src/, '/'-separated
        self.name = name
        self.deps = []
        self.private_deps = []
        self.public_headers = []  # relative to include/
        self.files = []  # absolute paths

    def declared(self):
        return set(self.deps) | set(self.private_deps)


def read_layers(path):
    layers = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or not parts[0].isdigit():
                raise SystemExit(f'structure: {path}:{n}: expected "<layer> <folder>"')
            layers[parts[1].strip('/')] = int(parts[0])
    return layers


def strip_comments(text):
    return re.sub(r'#[^\n]*', '', text)


def read_modules(root):
    src = os.path.join(root, 'src')
    modules = {}
    for dirpath, _, filenames in os.walk(src):
        if 'CMakeLists.txt' not in filenames:
            continue
        with open(os.path.join(dirpath, 'CMakeLists.txt')) as f:
            text = strip_comments(f.read())
        for call in LIBRARY.finditer(text):
            args = call.group(1).split()
            m = Module(os.path.relpath(dirpath, src).replace(os.sep, '/'), args[0])
            key = None
            for a in args[1:]:
                if a in KEYWORDS:
                    key = a
                elif key == 'DEPS':
                    m.deps.append(a)
                elif key == 'PRIVATE_DEPS':
                    m.private_deps.append(a)
                elif key == 'PUBLIC_HEADERS':
                    m.public_headers.append(a)
            modules[m.folder] = m
    return modules


def owner_of_folder(folder, modules):
    """The module whose folder is the longest prefix of |folder|."""
    best = None
    for f in modules:
        if folder == f or folder.startswith(f + '/'):
            if best is None or len(f) > len(best):
                best = f
    return best


def assign_files(root, modules):
    src = os.path.join(root, 'src')
    for dirpath, _, filenames in os.walk(src):
        folder = os.path.relpath(dirpath, src).replace(os.sep, '/')
        owner = owner_of_folder(folder, modules)
        if owner is None:
            continue
        for name in filenames:
            if name.endswith(SOURCE_EXT):
                modules[owner].files.append(os.path.join(dirpath, name))
    # Public headers: the ones a module names, else include/quarn/<folder>/*.h.
    public = {}
    for m in modules.values():
        for h in m.public_headers:
            public[h] = m.folder
    inc = os.path.join(root, 'include')
    for dirpath, _, filenames in os.walk(inc):
        rel = os.path.relpath(dirpath, inc).replace(os.sep, '/')
        for name in filenames:
            path = f'{rel}/{name}'
            if path in public:
                continue
            folder = rel[len('quarn/'):] if rel.startswith('quarn/') else None
            if folder in modules:
                public[path] = folder
    for path, folder in public.items():
        full = os.path.join(inc, path)
        if os.path.exists(full):
            modules[folder].files.append(full)
    return public


def include_owner(spelling, root, modules, public):
    if spelling in public:
        return public[spelling]
    if os.path.exists(os.path.join(root, 'src', spelling)):
        return owner_of_folder(os.path.dirname(spelling), modules)
    return None  # not a header of the tree


def find_cycle(graph):
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for d in sorted(graph.get(n, ())):
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d]
            if d not in state:
                c = visit(d)
                if c:
                    return c
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            c = visit(n)
            if c:
                return c
    return None


def check(root, layers_path):
    layers = read_layers(layers_path)
    modules = read_modules(root)
    public = assign_files(root, modules)
    by_name = {m.name: m for m in modules.values()}
    problems = []
    graph = {f: set() for f in modules}

    for m in sorted(modules.values(), key=lambda m: m.folder):
        if m.folder not in layers:
            problems.append(f'{m.folder}: no row in the layer table {layers_path}')
    for m in sorted(modules.values(), key=lambda m: m.folder):
        for dep in m.declared():
            d = by_name.get(dep)
            if d is None:
                continue  # a library from outside the tree
            graph[m.folder].add(d.folder)
            if layers.get(d.folder, 0) > layers.get(m.folder, 99):
                problems.append(f'{m.folder}: links {d.folder}, a higher layer '
                                f'({layers[d.folder]} > {layers[m.folder]})')
        for path in sorted(m.files):
            rel = os.path.relpath(path, root)
            with open(path, errors='replace') as f:
                text = f.read()
            for pattern, allowed, advice in BANNED:
                if allowed is not None and m.folder.startswith(allowed):
                    continue
                for hit in pattern.finditer(text):
                    line = text.count('\n', 0, hit.start()) + 1
                    problems.append(f'{rel}:{line}: {advice}')
            for hit in LOWER_TYPE.finditer(text):
                line = text.count('\n', 0, hit.start()) + 1
                problems.append(f'{rel}:{line}: type {hit.group(1)} starts lower case; '
                                'name types in PascalCase')
            for inc in INCLUDE.finditer(text):
                spelling = inc.group(1)
                line = text.count('\n', 0, inc.start()) + 1
                where = f'{rel}:{line}'
                owner = include_owner(spelling, root, modules, public)
                if owner is None or owner == m.folder:
                    continue
                o = modules[owner]
                graph[m.folder].add(owner)
                if re.search(r"(^|_)internal\.h$", os.path.basename(spelling)):
                    problems.append(f'{where}: includes "{spelling}", a private header of {owner}')
                if o.name not in m.declared():
                    problems.append(f'{where}: includes "{spelling}" of {o.name}, '
                                    f'which {m.name} does not declare')
                if layers.get(owner, 0) > layers.get(m.folder, 99):
                    problems.append(f'{where}: includes "{spelling}" of {owner}, a higher layer '
                                    f'({layers[owner]} > {layers[m.folder]})')
    cycle = find_cycle(graph)
    if cycle:
        problems.append('cycle: ' + ' -> '.join(cycle))
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--root', default=os.path.dirname(os.path.dirname(here)))
    p.add_argument('--layers', default=None)
    a = p.parse_args()
    layers = a.layers or os.path.join(a.root, 'scripts', 'structure', 'layers.txt')
    problems = check(a.root, layers)
    for line in problems:
        print('structure: ' + line)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
