#!/usr/bin/env python3
"""Every environment variable qrn reads or sets itself is in qrn's table of
its own variables (src/config/env/own_variables.cpp) and listed under
"Environment variables" in docs/configuration.md (config_test holds the two
equal), so a variable added to the code is refused from a repository's
settings until someone lists it and decides otherwise.

A name counts as read when a string literal in src/ is exactly:
- a name with qrn's prefixes (QUARN_, DIREDIZAR_, OPENAI_, ZUDOZA_ZUZO_),
  anywhere;
- any other upper-case name of two or more words ("GIT_DIR"), except in the
  files that name other programs' variables without reading them (EXCLUDED);
  one that ends in "_" ("MALLOC_TRIM_THRESHOLD_") unless its line uses it as
  a prefix (tests "starts_with", names a prefix, or appends to it);
- a one-word upper-case name ("HOME") on the line of a call of an
  environment reader or writer (READERS), the line after it, or one of the
  two before it (a loop over names), or on a line that names it as a
  constant ("kEnvDebug = ...");
- never a capability's name ("CAP_NET_BIND_SERVICE");
- a lower-case name with "_" ("http_proxy") on a line that reads the
  process environment (PROCESS_READERS).
A name is listed when it is written in backticks in the first cell of a table
row of that section.

    env_table.py [--root DIR]         fails naming each name missing from either
    env_table.py --list [--root DIR]  prints every name read
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from env_names import arguments, literals  # noqa: E402

OWN = re.compile(r'(?:QUARN|DIREDIZAR|OPENAI|ZUDOZA_ZUZO)_[A-Z0-9_]*[A-Z0-9]')
WORDS = re.compile(r'[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+_?')
ONE_WORD = re.compile(r'[A-Z][A-Z0-9]+')
LOWER = re.compile(r'[a-z][a-z0-9]*(?:_[a-z0-9]+)+')
READERS = re.compile(r'\b(?:Getenv|GetenvOr|getenv|EnvEither|LookupTruthy|FirstNonEmpty|EnvironmentValue|'
                     r'environmentValue|EnvironmentMapValue|WithEnvVar|SetEnvironmentEntry|LookupEnv|firstNonEmpty|'
                     r'firstTrimmed|sessionMapValue|mapValue|mapTruthy|truthyEnv|envFirst|processValue)\s*\(')
# A named constant of a variable's name ("kEnvDebug", "kNodeEnv").
ENV_CONSTANT = re.compile(r'\bk\w*Env\w*\s*=\s*"')
# A line that tests or lists prefixes of names.
PREFIX_USE = re.compile(r'starts_with|[Pp]refix')
PROCESS_READERS = re.compile(r'\b(?:Getenv|GetenvOr|getenv|EnvEither)\s*\(')
# Files that name other programs' variables without reading them, with why.
EXCLUDED = {
    'src/tool/builtin/bash/safety/': "the shell-safety judge names what a command line assigns or expands",
    'src/config/env/env.cpp': 'the credentials withheld from every child',
    'src/config/settings/repository_env.cpp': "why a repository's name for another program is withheld",
}
SOURCE_SUFFIXES = ('.h', '.cpp', '.cc', '.hpp')
SECTION = '## Environment variables'
TABLE = 'src/config/env/own_variables.cpp'


def used_as_prefix(name, line):
    """Whether the line (with the one before it) uses |name| (ending in
    "_") as the start of names: it tests a prefix or builds a name from it."""
    return bool(PREFIX_USE.search(line) or re.search('"' + re.escape(name) + r'"\s*\+', line))


# Literals of that shape that are never variables: the kernel's names of
# capabilities, given to bubblewrap.
NOT_VARIABLES = re.compile(r'CAP_[A-Z_]+')


def names_in_source(text, excluded=False):
    names = set()
    for s in literals(text):
        if NOT_VARIABLES.fullmatch(s):
            continue
        if OWN.fullmatch(s) or (not excluded and WORDS.fullmatch(s) and not s.endswith('_')):
            names.add(s)
    lines = text.split('\n')
    for i, line in enumerate(lines):
        if '"' not in line:
            continue
        if not excluded:
            names |= {s for s in literals(line)
                      if WORDS.fullmatch(s) and s.endswith('_')
                      and not used_as_prefix(s, '\n'.join(lines[max(i - 1, 0):i + 1]))}
        if READERS.search('\n'.join(lines[max(i - 1, 0):i + 3])) or ENV_CONSTANT.search(line):
            names |= {s for s in literals(line) if ONE_WORD.fullmatch(s)}
        if PROCESS_READERS.search(line):
            names |= {s for s in literals(line) if LOWER.fullmatch(s)}
    return names


def names_read(root):
    names = set()
    src = os.path.join(root, 'src')
    for base, _, files in os.walk(src):
        for f in files:
            if not f.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(base, f)
            rel = os.path.relpath(path, root).replace(os.sep, '/')
            excluded = any(rel.startswith(prefix) for prefix in EXCLUDED)
            with open(path, encoding='utf-8', errors='replace') as fh:
                names |= names_in_source(fh.read(), excluded)
    return names


def names_listed(doc):
    """The backticked names in the first cells of the section's table rows."""
    start = doc.find(SECTION)
    if start < 0:
        return set()
    end = doc.find('\n## ', start + len(SECTION))
    section = doc[start:end if end >= 0 else len(doc)]
    names = set()
    for line in section.split('\n'):
        if line.startswith('|') and not line.startswith('|---') and line.count('|') >= 2:
            names |= set(re.findall(r'`([^`]+)`', line.split('|')[1]))
    return names


def names_in_table(text):
    """The names of the rows of qrn's table of its own variables."""
    return set(re.findall(r'^\s*\{"([^"]+)",\s*k\w+,', text, re.M))


def missing(root):
    """(name, where it is missing) for each name read but not listed."""
    with open(os.path.join(root, 'docs', 'configuration.md'), encoding='utf-8') as fh:
        listed = names_listed(fh.read())
    with open(os.path.join(root, TABLE), encoding='utf-8') as fh:
        table = names_in_table(fh.read())
    read = names_read(root)
    out = [(name, 'under "Environment variables" in docs/configuration.md') for name in read - listed]
    out += [(name, 'in the table of ' + TABLE) for name in read - table]
    return sorted(out)


def main():
    args = arguments(__doc__)
    if args.list:
        print('\n'.join(sorted(names_read(args.root))))
        return 0
    absent = missing(args.root)
    for name, where in absent:
        print(f'{name}: read in src/ but not listed {where}')
    return 1 if absent else 0


if __name__ == '__main__':
    sys.exit(main())
