#!/usr/bin/env python3
"""The environment-name check on small fixture trees: which literals count
as a name the code reads, and the report of a name docs/ lacks."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import env_names  # noqa: E402

SOURCE = r'''
// "QUARN_ONLY_IN_A_LINE_COMMENT" is named here only.
/* "QUARN_ONLY_IN_A_BLOCK_COMMENT"
   spans lines */
inline constexpr std::string_view kEnvRetries = "QUARN_FIXTURE_RETRIES";
bool on() { return env::LookupTruthy(env, "DIREDIZAR_FIXTURE_SWITCH"); }
std::string key() { return env::FirstNonEmpty(env, {"OPENAI_FIXTURE_KEY", "OPENAI_FIXTURE_KEY_OLD"}); }
const char quote = '"';  // a quote character must not open a literal: "QUARN_AFTER_CHAR_COMMENT"
void child() { entries.push_back("QUARN_WRITTEN_FOR_CHILD=" + value); }
constexpr std::string_view kPlaceholder = "${QUARN_SKILL_PLACEHOLDER}";
constexpr std::string_view kPrefix = "QUARN_VISION_";
#define QUARN_NOT_A_LITERAL(x) x
constexpr std::string_view kText = "set QUARN_IN_PROSE to switch it";
constexpr std::string_view kRaw = R"x(QUARN_FIXTURE_RAW)x";
constexpr std::string_view kEscaped = "a \"quoted\" word";
constexpr std::string_view kAfterEscape = "QUARN_AFTER_ESCAPED_QUOTE";
'''

READ = {'QUARN_FIXTURE_RETRIES', 'DIREDIZAR_FIXTURE_SWITCH', 'OPENAI_FIXTURE_KEY', 'OPENAI_FIXTURE_KEY_OLD',
        'QUARN_FIXTURE_RAW', 'QUARN_AFTER_ESCAPED_QUOTE'}


class EnvNamesTest(unittest.TestCase):
    def test_only_whole_literals_outside_comments_count(self):
        self.assertEqual(env_names.names_in_source(SOURCE), READ)

    def test_a_name_missing_from_docs_is_reported_by_name(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'src', 'mod'))
            os.makedirs(os.path.join(root, 'docs'))
            with open(os.path.join(root, 'src', 'mod', 'a.cpp'), 'w') as f:
                f.write(SOURCE)
            # Documented: all but one; a longer name does not document its prefix.
            with open(os.path.join(root, 'docs', 'configuration.md'), 'w') as f:
                f.write('| `QUARN_FIXTURE_RETRIES` | ... |\nDIREDIZAR_FIXTURE_SWITCH=1\n'
                        'OPENAI_FIXTURE_KEY_OLD, QUARN_FIXTURE_RAW, QUARN_AFTER_ESCAPED_QUOTE\n')
            self.assertEqual(env_names.missing(root), ['OPENAI_FIXTURE_KEY'])
            run = subprocess.run([sys.executable, os.path.join(HERE, 'env_names.py'), '--root', root],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stdout, 'OPENAI_FIXTURE_KEY: read in src/ but named in no file of docs/\n')
            with open(os.path.join(root, 'docs', 'providers.md'), 'w') as f:
                f.write('`OPENAI_FIXTURE_KEY`\n')
            self.assertEqual(env_names.missing(root), [])


if __name__ == '__main__':
    unittest.main()
