#!/usr/bin/env python3
"""The flags of docs/configuration.md are the flags `qrn --help` lists:
the usage is made from the parser's own tables, so a flag the parser
gains or loses shows here until the docs follow.

    flags_test.py --root SRC --qrn QRN
"""
import argparse
import os
import re
import subprocess
import sys
import unittest

ARGS = None
FLAG = re.compile(r'(?<![\w-])(--?[A-Za-z][\w-]*|--)(?![\w-])')


def documented_flags():
    """The flags named in the first column of the table under "## Flags"."""
    with open(os.path.join(ARGS.root, 'docs', 'configuration.md'), encoding='utf-8') as f:
        text = f.read()
    section = text.split('\n## Flags\n', 1)[1].split('\n## ', 1)[0]
    flags = set()
    for line in section.splitlines():
        if not line.startswith('| `'):
            continue
        first = line.split('|')[1]
        for span in re.findall(r'`([^`]+)`', first):
            flags.update(FLAG.findall(span))
    return flags


def usage_flags():
    """The flags of the usage's flag lines and its list of flags without effect."""
    usage = subprocess.run([ARGS.qrn, '--help'], capture_output=True, text=True, timeout=60, check=True).stdout
    flags = set()
    groups = usage.split('\nUsage: ', 1)[1]
    for line in groups.splitlines():
        if line.startswith('  -'):
            # The flag column ends where two blanks start the help.
            flags.update(FLAG.findall(re.split(r'\s{2,}', line.strip())[0]))
    ignored = usage.split('Accepted without effect:', 1)[1].split('\n\n', 1)[0]
    flags.update(FLAG.findall(ignored))
    return flags


class FlagsTest(unittest.TestCase):
    def test_the_docs_list_the_flags_of_the_usage(self):
        usage, docs = usage_flags(), documented_flags()
        self.assertIn('--permission-mode', usage)
        self.assertIn('--help', usage)
        self.assertEqual(sorted(usage - docs), [], 'flags qrn --help lists that docs/configuration.md lacks')
        self.assertEqual(sorted(docs - usage), [], 'flags docs/configuration.md lists that qrn --help lacks')


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    parser.add_argument('--qrn', required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
