#!/usr/bin/env python3
"""The check that every variable qrn reads is in its table of its own
variables and in docs/configuration.md, on small fixture trees: which
literals count as a name read, and the report of a name one of the two
lacks."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import env_table  # noqa: E402

SOURCE = r'''
constexpr std::string_view kEnvRetries = "QUARN_FIXTURE_RETRIES";
std::string text = "ZUDOZA_ZUZO_FIXTURE";
for (std::string_view name : {"GIT_FIXTURE_DIR", "TWO_WORDS"}) check(name);
std::string home = platform::GetenvOr("FIXTUREHOME", "");
std::string later = platform::TrimSpace(
    platform::Getenv(
        "FIXTURESHELL"));
std::string far = "FIXTURENOT";
int a = 1;
int b = 2;
int c = Getenv(other);
constexpr std::string_view kFixtureEnv = "FIXTUREONE";
std::string proxy = EnvEither("FIXTURE_PROXY", "fixture_proxy");
std::string lower = mapValue(env, "fixture_lower");
bool tuned = fromEnvironment("MALLOC_FIXTURE_THRESHOLD_", "malloc.x");
constexpr std::string_view kPrefixes[] = {"GIT_FIXTURE_AUTHOR_",
                                          "GIT_FIXTURE_HTTP_"};
bool starts = name.starts_with("GIT_FIXTURE_SSL_");
std::string key = Getenv("GIT_FIXTURE_KEY_" + std::to_string(i));
constexpr std::string_view kText = "a text about the HOME directory";
'''

READ = {'QUARN_FIXTURE_RETRIES', 'ZUDOZA_ZUZO_FIXTURE', 'GIT_FIXTURE_DIR', 'TWO_WORDS', 'FIXTUREHOME',
        'FIXTURESHELL', 'FIXTUREONE', 'FIXTURE_PROXY', 'fixture_proxy', 'MALLOC_FIXTURE_THRESHOLD_'}

# A file that names other programs' variables without reading them: only
# qrn's own prefixes count there.
EXCLUDED_SOURCE = r'''
constexpr std::string_view kNamed[] = {"LD_FIXTURE_PRELOAD", "QUARN_FIXTURE_EXCLUDED"};
'''


class EnvTableTest(unittest.TestCase):
    def test_which_literals_count_as_read(self):
        self.assertEqual(env_table.names_in_source(SOURCE), READ)
        self.assertEqual(env_table.names_in_source(EXCLUDED_SOURCE, excluded=True), {'QUARN_FIXTURE_EXCLUDED'})

    def test_the_table_rows_are_read_by_name(self):
        table = '    {"A_NAME", kRefused, kOwnSetting},\n    {"b_name", kHarmless, kWhy},\nkTable = {"NOT_A_ROW"};\n'
        self.assertEqual(env_table.names_in_table(table), {'A_NAME', 'b_name'})

    def test_a_name_missing_from_the_docs_or_the_table_is_reported(self):
        with tempfile.TemporaryDirectory() as root:
            for d in ('src/mod', 'docs', 'src/config/env'):
                os.makedirs(os.path.join(root, d))
            with open(os.path.join(root, 'src', 'mod', 'a.cpp'), 'w') as f:
                f.write('std::string v = platform::GetenvOr("FIXTUREHOME", "");\n'
                        'constexpr std::string_view kEnv = "QUARN_FIXTURE_ONE";\n')
            # The table lacks one, the docs the other (a name in prose or
            # outside the section lists nothing).
            with open(os.path.join(root, 'src', 'config', 'env', 'own_variables.cpp'), 'w') as f:
                f.write('    {"FIXTUREHOME", kRefused, kFinds},\n')
            with open(os.path.join(root, 'docs', 'configuration.md'), 'w') as f:
                f.write('## Flags\n\n| `QUARN_FIXTURE_ONE` | x |\n\n## Environment variables\n\n'
                        'Also `QUARN_FIXTURE_ONE`.\n\n| variable | effect |\n|---|---|\n| `FIXTUREHOME` | the home |\n'
                        '\n## Settings files\n\n| `QUARN_FIXTURE_ONE` | x |\n')
            self.assertEqual(env_table.missing(root), [
                ('QUARN_FIXTURE_ONE', 'in the table of src/config/env/own_variables.cpp'),
                ('QUARN_FIXTURE_ONE', 'under "Environment variables" in docs/configuration.md'),
            ])
            run = subprocess.run([sys.executable, os.path.join(HERE, 'env_table.py'), '--root', root],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stdout.splitlines(), [
                'QUARN_FIXTURE_ONE: read in src/ but not listed in the table of src/config/env/own_variables.cpp',
                'QUARN_FIXTURE_ONE: read in src/ but not listed under "Environment variables" in '
                'docs/configuration.md',
            ])


if __name__ == '__main__':
    unittest.main()
