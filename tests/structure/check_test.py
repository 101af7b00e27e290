#!/usr/bin/env python3
"""Fixture trees for the structure check: a clean tree passes, and each kind
of fault is reported with its file and line."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                                'scripts', 'structure'))
import check  # noqa: E402

LAYERS = """
1 base
2 mid
2 side
3 top
4 absent/module
"""

# A base module, a middle one over it, a sibling of the middle one, a top one
# with a public header, and a row for a module that does not exist yet.
CLEAN = {
    'src/base/CMakeLists.txt': 'quarn_library(quarn_base SOURCES base.cpp)\n',
    'src/base/base.h': '#pragma once\n',
    'src/base/base_internal.h': '#pragma once\n',
    'src/base/base.cpp': '#include "base/base.h"\n#include "base/base_internal.h"\n',
    'src/mid/CMakeLists.txt':
        'quarn_library(quarn_mid\n  SOURCES mid.cpp\n  DEPS quarn_base fmt::fmt)\n',
    'src/mid/mid.h': '#pragma once\n#include "base/base.h"\n#include <string>\n',
    'src/mid/mid.cpp': '#include "mid/mid.h"\n#include "quarn/mid/api.h"\n',
    'include/quarn/mid/api.h': '#pragma once\n#include "base/base.h"\n',
    'src/side/CMakeLists.txt': 'quarn_library(quarn_side SOURCES side.cpp DEPS quarn_base)\n',
    'src/side/side.cpp': '#include "base/base.h"\n#include "not/in/tree.h"\n',
    'src/top/CMakeLists.txt':
        '# the top module\nquarn_library(quarn_top SOURCES top.cpp DEPS quarn_mid\n'
        '  PRIVATE_DEPS quarn_base)\n',
    'src/top/top.cpp': '#include "mid/mid.h"\n#include "base/base.h"\n',
}


def run(overrides):
    files = dict(CLEAN)
    files.update(overrides)
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            if text is None:
                continue
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        layers = os.path.join(root, 'layers.txt')
        with open(layers, 'w') as f:
            f.write(LAYERS)
        return [p.replace(root + os.sep, '') for p in check.check(root, layers)]


class StructureCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run({}), [])

    def test_each_fault_is_reported(self):
        cases = [
            ('undeclared include',
             {'src/side/side.cpp': '#include "base/base.h"\n#include "mid/mid.h"\n'},
             ['src/side/side.cpp:2: includes "mid/mid.h" of quarn_mid, '
              'which quarn_side does not declare']),
            ('undeclared public header',
             {'src/side/side.cpp': '#include "quarn/mid/api.h"\n'},
             ['src/side/side.cpp:1: includes "quarn/mid/api.h" of quarn_mid, '
              'which quarn_side does not declare']),
            ('upward include',
             {'src/mid/mid.cpp': '#include "mid/mid.h"\n#include "top/top.h"\n',
              'src/top/top.h': '#pragma once\n',
              'src/mid/CMakeLists.txt':
                  'quarn_library(quarn_mid SOURCES mid.cpp DEPS quarn_base quarn_top)\n'},
             ['mid: links top, a higher layer (3 > 2)',
              'src/mid/mid.cpp:2: includes "top/top.h" of top, a higher layer (3 > 2)',
              'cycle: mid -> top -> mid']),
            ('another module\'s internal header',
             {'src/mid/mid.cpp': '#include "base/base_internal.h"\n'},
             ['src/mid/mid.cpp:1: includes "base/base_internal.h", a private header of base']),
            ('cycle within a layer',
             {'src/side/CMakeLists.txt':
                  'quarn_library(quarn_side SOURCES side.cpp DEPS quarn_base quarn_mid)\n',
              'src/side/side.h': '#pragma once\n',
              'src/side/side.cpp': '#include "mid/mid.h"\n',
              'src/mid/mid.cpp': '#include "side/side.h"\n',
              'src/mid/CMakeLists.txt':
                  'quarn_library(quarn_mid SOURCES mid.cpp DEPS quarn_base quarn_side)\n'},
             ['cycle: mid -> side -> mid']),
            ('a call kept to one place',
             {'src/side/side.cpp': '#include "base/base.h"\n'
                                   'bool f() { return jsonvalue::BoolValue(v); }\n'
                                   '#include <regex>\n'
                                   '#include <curl/curl.h>\n'},
             ['src/side/side.cpp:2: reads a boolean with jsonvalue::BoolValue; use the '
              'reader named after the input from protocol/lenient/readers.h',
              'src/side/side.cpp:3: includes <regex>; use the RE2 wrapper of platform/regex',
              "src/side/side.cpp:4: includes curl's headers; use the HTTP engine of "
              'platform/http']),
            ('lower-case type names',
             {'src/side/side.cpp': '#include "base/base.h"\n'
                                   'struct stat st;\n'
                                   'template <> struct fmt::formatter<Row> {};\n'
                                   'struct Row {};\n'
                                   'struct row {};\n'
                                   '  class helper final : public Row {\n'
                                   '};\n',
              'include/quarn/mid/api.h': '#pragma once\nstruct options;\nstruct options {\n};\n'},
             ['include/quarn/mid/api.h:3: type options starts lower case; name types in PascalCase',
              'src/side/side.cpp:5: type row starts lower case; name types in PascalCase',
              'src/side/side.cpp:6: type helper starts lower case; name types in PascalCase']),
            ('private helpers in a header other modules include',
             {'src/mid/mid.h': '#pragma once\n#include "base/base.h"\n#include <string>\n'
                               'namespace q {\n'
                               '// onlyMine() is named in this comment only\n'
                               'std::string usedAbove(int n);\n'
                               'int onlyMine(int x);\n'
                               'template <class T>\ninline bool alsoMine(T) { return true; }\n'
                               'int Exported();\n'
                               'int calledByTheHeader(int x);\n'
                               'template <class T>\nint Templated(T t) { return calledByTheHeader(t); }\n'
                               'struct Row { int methodOfRow(); };\n'
                               '}  // namespace q\n',
              'src/mid/mid_parts.h': '#pragma once\nint partsOnly();\n',
              'src/mid/mid.cpp': '#include "mid/mid.h"\n#include "mid/mid_parts.h"\n'
                                 'int a = q::onlyMine(1) + q::alsoMine(2) + partsOnly();\n',
              'tests/mid/mid_test.cpp': '#include "mid/mid.h"\nint b = q::onlyMine(3);\n',
              'src/top/top.cpp': '#include "mid/mid.h"\n#include "base/base.h"\n'
                                 'auto c = q::usedAbove(1); // alsoMine\n'
                                 'const char* d = "onlyMine";\n'},
             ['src/mid/mid.h:7: declares onlyMine, which nothing outside mid uses; '
              "move it to the module's internal.h or its .cpp",
              'src/mid/mid.h:8: declares alsoMine, which nothing outside mid uses; '
              "move it to the module's internal.h or its .cpp"]),
            ('a header still to be split, and one that is split',
             {'src/mid/mid.h': '#pragma once\n#include "base/base.h"\nint onlyMine(int x);\n',
              'src/mid/mid.cpp': '#include "mid/mid.h"\n',
              'scripts/structure/pending_helpers.txt':
                  '# headers still to be split\nsrc/mid/mid.h\nsrc/base/base.h\n'},
             ['src/base/base.h: no private helper left; take it off pending_helpers.txt']),
            ('module without a layer row',
             {'src/extra/CMakeLists.txt': 'quarn_library(quarn_extra SOURCES x.cpp)\n',
              'src/extra/x.cpp': '#include "extra/x.h"\n'},
             ['extra: no row in the layer table layers.txt']),
        ]
        for name, overrides, want in cases:
            with self.subTest(name):
                self.assertEqual(run(overrides), want)


if __name__ == '__main__':
    unittest.main()
