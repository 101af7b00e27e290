#!/usr/bin/env python3
"""The environment variables the code reads, and the check that docs/ names
each of them.

A name counts as read when a string literal in src/ is exactly that name
(QUARN_*, DIREDIZAR_*, OPENAI_*): that is how every lookup is written, as a
named constant ("kEnvX = ...") or as a name handed straight to a lookup or
to a list of names. Not counted: names in comments, literals that carry more
than the name (an "X=value" entry written into a child's environment, a
"${X}" placeholder), prefixes ending in "_", and identifiers outside string
literals (macros, CMake definitions).

    env_names.py [--root DIR]        fails naming each name missing from docs/
    env_names.py --list [--root DIR] prints every name read
"""
import argparse
import os
import re
import sys

NAME = re.compile(r'(?:QUARN|DIREDIZAR|OPENAI)_[A-Z0-9_]*[A-Z0-9]')
SOURCE_SUFFIXES = ('.h', '.cpp', '.cc', '.hpp')


def literals(text):
    """The string literals of a C++ text, comments skipped; raw strings are
    returned whole."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = n if j < 0 else j + 2
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            open_paren = text.find('(', i + 2)
            delim = text[i + 2:open_paren]
            end = text.find(')' + delim + '"', open_paren)
            if open_paren < 0 or end < 0:
                break
            out.append(text[open_paren + 1:end])
            i = end + len(delim) + 2
        elif c == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == '\\' else 1
            i = j + 1
        elif c == '"':
            j = i + 1
            buf = []
            while j < n and text[j] != '"' and text[j] != '\n':
                if text[j] == '\\' and j + 1 < n:
                    buf.append(text[j:j + 2])
                    j += 2
                else:
                    buf.append(text[j])
                    j += 1
            out.append(''.join(buf))
            i = j + 1
        else:
            i += 1
    return out


def names_in_source(text):
    return {s for s in literals(text) if NAME.fullmatch(s)}


def names_read(src_dir):
    names = set()
    for root, _, files in os.walk(src_dir):
        for f in files:
            if f.endswith(SOURCE_SUFFIXES):
                with open(os.path.join(root, f), encoding='utf-8', errors='replace') as fh:
                    names |= names_in_source(fh.read())
    return names


def names_documented(docs_dir):
    found = set()
    for root, _, files in os.walk(docs_dir):
        for f in files:
            if f.endswith('.md'):
                with open(os.path.join(root, f), encoding='utf-8') as fh:
                    found |= set(NAME.findall(fh.read()))
    return found


def missing(root):
    return sorted(names_read(os.path.join(root, 'src')) - names_documented(os.path.join(root, 'docs')))


def arguments(doc):
    """The checks' command line: --root DIR (the tree, by default this
    one), --list (print the names read instead of checking)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    parser.add_argument('--list', action='store_true')
    return parser.parse_args()


def main():
    args = arguments(__doc__)
    if args.list:
        print('\n'.join(sorted(names_read(os.path.join(args.root, 'src')))))
        return 0
    absent = missing(args.root)
    for name in absent:
        print(f'{name}: read in src/ but named in no file of docs/')
    return 1 if absent else 0


if __name__ == '__main__':
    sys.exit(main())
