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
    PascalCase, internal ones too);
  - a private helper in a public header: a header that is not internal.h or
    *_internal.h and that a file outside its module (and the module's tests)
    includes declares, at namespace scope, a camelCase function (internal by
    its name) that no file outside the module and its tests names, and that
    the header's own code does not call. Headers
    still to be split are listed in pending_helpers.txt; a listed header
    without such a helper is reported so that the list only shrinks.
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
PRIVATE_HEADER = re.compile(r'(^|_)internal\.h$')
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


def strip_code(text):
    """|text| without comments and the contents of string and character
    literals; line breaks are kept so offsets still give line numbers."""
    def blank(m):
        return ' ' * len(m.group(0)) if '\n' not in m.group(0) else \
            re.sub(r'[^\n]', ' ', m.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                  blank, text, flags=re.S)


def namespace_statements(code):
    """(offset, text) of each declaration or definition head at namespace
    scope: what precedes a `;` or a `{` that no class or function body holds."""
    out = []
    nesting = []  # True for a namespace or extern "C" block
    start = paren = 0
    at_line_start = True
    i = 0
    while i < len(code):
        c = code[i]
        if c == '#' and at_line_start:  # a preprocessor line, with its continuations
            while i < len(code) and (code[i] != '\n' or code[i - 1] == '\\'):
                i += 1
            start = i
            continue
        if c == '\n':
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        if c == '(':
            paren += 1
        elif c == ')':
            paren -= 1
        elif c == '{':
            head = code[start:i]
            block = bool(re.search(r'\bnamespace\b[\w:\s]*$|\bextern\s*"\s*"\s*$', head))
            if all(nesting) and not block:
                out.append((start, head))
            nesting.append(block)
            start = i + 1
        elif c == '}':
            if nesting:
                nesting.pop()
            start = i + 1
        elif c == ';' and paren == 0:
            if all(nesting):
                out.append((start, code[start:i]))
            start = i + 1
        i += 1
    return out


FUNCTION_HEAD = re.compile(r'[\w:<>,\s\*&\[\]]*?[\w>\*&\]]\s*[\*&]*\s*(?<!\w)([a-z]\w*)\s*\($', re.S)
NOT_A_FUNCTION = re.compile(r'^\s*(?:using|namespace|friend|typedef|static_assert|return|'
                            r'enum|struct|class|union|template\s*(?:class|struct)\b)')


def camel_functions(code):
    """(name, offset) of each camelCase function a header declares or defines
    at namespace scope."""
    for offset, head in namespace_statements(code):
        offset += len(head) - len(head.lstrip())
        head = re.sub(r'^\s*template\s*<[^;{}]*?>\s*(?=\w)', '', head, flags=re.S)
        if NOT_A_FUNCTION.match(head):
            continue
        paren = head.find('(')
        if paren < 0 or '=' in head[:paren] or 'operator' in head[:paren]:
            continue
        m = FUNCTION_HEAD.match(head[:paren + 1])
        if m and m.group(1) not in ('decltype', 'alignas', 'sizeof', 'noexcept'):
            yield m.group(1), offset


def private_helpers(root, modules, public):
    """Findings of camelCase functions that a public header declares and only
    its own module (and its tests) names."""
    src = os.path.join(root, 'src')
    owner = {}  # relative path -> module folder, tests under their module's folder
    for m in modules.values():
        for path in m.files:
            owner[os.path.relpath(path, root)] = m.folder
    for top in ('tests', 'bench'):
        for dirpath, _, filenames in os.walk(os.path.join(root, top)):
            rel_dir = os.path.relpath(dirpath, root).replace(os.sep, '/')
            folder = owner_of_folder(rel_dir[len('tests/'):], modules) if top == 'tests' else None
            for name in filenames:
                if name.endswith(SOURCE_EXT):
                    owner[f'{rel_dir}/{name}'] = folder
    code = {}
    for rel in owner:
        with open(os.path.join(root, rel), errors='replace') as f:
            code[rel] = strip_code(f.read())
    names_outside = {}  # module folder -> words of the files outside it
    words = {rel: set(re.findall(r'\w+', text)) for rel, text in code.items()}

    def outside(folder):
        if folder not in names_outside:
            names_outside[folder] = set().union(
                *(w for rel, w in words.items() if owner[rel] != folder))
        return names_outside[folder]

    exported = set()  # headers a file outside their module includes
    for rel, text in code.items():
        with open(os.path.join(root, rel), errors='replace') as f:
            raw = f.read()
        for inc in INCLUDE.finditer(raw):
            spelling = inc.group(1)
            if spelling in public or not os.path.exists(os.path.join(src, spelling)):
                continue
            if owner.get(f'src/{spelling}') not in (None, owner[rel]):
                exported.add(f'src/{spelling}')
    findings = {}
    for rel in sorted(exported):
        if PRIVATE_HEADER.search(os.path.basename(rel)):
            continue
        folder = owner[rel]
        for name, offset in camel_functions(code[rel]):
            # A name the header's own inline code calls is needed there.
            if len(re.findall(r'\b' + name + r'\b', code[rel])) > 1:
                continue
            if name not in outside(folder):
                line = code[rel].count('\n', 0, offset) + 1
                findings.setdefault(rel, []).append(
                    f'{rel}:{line}: declares {name}, which nothing outside {folder} uses; '
                    'move it to the module\'s internal.h or its .cpp')
    return findings


def read_pending(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [l.split('#', 1)[0].strip() for l in f if l.split('#', 1)[0].strip()]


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


def check(root, layers_path, pending_path=None):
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
                if PRIVATE_HEADER.search(os.path.basename(spelling)):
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
    pending_path = pending_path or os.path.join(root, 'scripts', 'structure', 'pending_helpers.txt')
    pending = read_pending(pending_path)
    helpers = private_helpers(root, modules, public)
    for rel in sorted(helpers):
        if rel not in pending:
            problems.extend(helpers[rel])
    for rel in pending:
        if rel not in helpers:
            problems.append(f'{rel}: no private helper left; take it off {os.path.basename(pending_path)}')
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
