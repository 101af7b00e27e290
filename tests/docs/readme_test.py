#!/usr/bin/env python3
"""The README against the built qrn: its set-up commands stand in the first
screen, every doc is linked from it and every relative link in it and in
docs/ leads to a file, and its first session runs as written.

The first session is every ```sh block of the README after the two set-up
blocks (the first run's and the tests'), run in order in one shell:
"scripts/run.sh" stands for the built qrn, the other scripts are the
checkout's, and the loopback model server the first block starts in the
background is started by this test instead, on a free port, so that it
listens before the first line is sent.

    readme_test.py --root SRC --qrn QRN
"""
import argparse
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

ARGS = None
FIRST_SCREEN_LINES = 30
FENCE = re.compile(r'^```(\w*)\n(.*?)^```$', re.M | re.S)
LINK = re.compile(r'\[[^\]]*\]\(([^)\s]+)\)')
SERVER = 'scripts/fake_model_server.py'
README_PORT = '8765'


def readme():
    with open(os.path.join(ARGS.root, 'README.md'), encoding='utf-8') as f:
        return f.read()


def sh_blocks(text):
    return [(m.start(), m.group(2)) for m in FENCE.finditer(text) if m.group(1) == 'sh']


def heading_anchors(path):
    """The anchors a Markdown renderer gives the headings of a file: lower
    case, punctuation dropped, blanks made hyphens."""
    with open(path, encoding='utf-8') as f:
        text = FENCE.sub('', f.read())
    anchors = set()
    for m in re.finditer(r'^#+ +(.*)$', text, re.M):
        anchors.add(re.sub(r'[^\w\- ]', '', m.group(1).strip().lower()).replace(' ', '-'))
    return anchors


class ReadmeTest(unittest.TestCase):
    def test_setup_commands_are_in_the_first_screen(self):
        text = readme()
        blocks = sh_blocks(text)
        self.assertTrue(blocks, 'the README has no sh block')
        # The first run's block and, apart from it, the tests' block.
        for script, (start, block) in zip(('scripts/run.sh', 'scripts/test.sh'), blocks):
            self.assertLessEqual(text[:start].count('\n'), FIRST_SCREEN_LINES,
                                 f'the block of {script} starts below the first screen')
            self.assertIn(script, block)
            self.assertTrue(os.access(os.path.join(ARGS.root, script), os.X_OK), script)
        self.assertNotIn('scripts/test.sh', blocks[0][1], 'the tests are apart from the first run')

    def test_every_doc_is_linked_and_every_link_resolves(self):
        text = readme()
        linked = {os.path.normpath(t.split('#')[0]) for t in LINK.findall(text)}
        for doc in sorted(glob.glob(os.path.join(ARGS.root, 'docs', '*.md'))):
            rel = os.path.relpath(doc, ARGS.root)
            self.assertIn(rel, linked, f'README.md does not link {rel}')
        for path in [os.path.join(ARGS.root, 'README.md')] + glob.glob(os.path.join(ARGS.root, 'docs', '*.md')):
            with open(path, encoding='utf-8') as f:
                for target in LINK.findall(f.read()):
                    if re.match(r'^[a-z]+:', target) or target.startswith('#'):
                        continue
                    file_part, _, anchor = target.partition('#')
                    resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part))
                    self.assertTrue(os.path.exists(resolved),
                                    f'{os.path.relpath(path, ARGS.root)} links {target}, which does not exist')
                    if anchor and resolved.endswith('.md'):
                        self.assertIn(anchor, heading_anchors(resolved),
                                      f'{os.path.relpath(path, ARGS.root)} links {target}: no such heading')

    def test_first_session_runs_as_written(self):
        text = readme()
        blocks = [b for _, b in sh_blocks(text)[2:]]
        self.assertTrue(blocks, 'the README has no first session')
        lines = '\n'.join(blocks).replace('\\\n', ' ').split('\n')
        server_lines = [l for l in lines if l.strip().startswith(SERVER)]
        self.assertEqual(len(server_lines), 1, 'the first session starts one loopback server')
        server_args = shlex.split(server_lines[0].split('&')[0], comments=True)[1:]
        self.assertEqual(server_args[:2], ['--port', README_PORT])
        script = '\n'.join(l for l in lines if l not in server_lines)
        self.assertEqual(script.count('scripts/run.sh'), 3, 'one turn for each of the three protocols')

        with tempfile.TemporaryDirectory() as work:
            home, project, tmp = (os.path.join(work, d) for d in ('home', 'project', 'tmp'))
            for d in (home, project, tmp):
                os.mkdir(d)
            server = subprocess.Popen([os.path.join(ARGS.root, SERVER), '--port', '0'] + server_args[2:],
                                      stdout=subprocess.PIPE, text=True, start_new_session=True)
            try:
                port = server.stdout.readline().strip()
                self.assertTrue(port.isdigit(), f'the server printed {port!r}')
                script = (script.replace('scripts/run.sh', shlex.quote(ARGS.qrn))
                          .replace('scripts/', shlex.quote(os.path.join(ARGS.root, 'scripts')) + '/')
                          .replace('127.0.0.1:' + README_PORT, '127.0.0.1:' + port))
                env = {'PATH': os.environ['PATH'], 'HOME': home, 'TMPDIR': tmp, 'LANG': 'C.UTF-8'}
                for k in ('ASAN_OPTIONS', 'UBSAN_OPTIONS'):
                    if k in os.environ:
                        env[k] = os.environ[k]
                run = subprocess.run(['bash', '-euo', 'pipefail', '-c', script], cwd=project, env=env,
                                     capture_output=True, text=True, timeout=300)
            finally:
                server.kill()
                server.wait()
                server.stdout.close()
            self.assertEqual(run.returncode, 0, run.stderr)
            out = [json.loads(l) for l in run.stdout.splitlines() if l.startswith('{')]
            types = [m.get('type') for m in out]
            turn = ['system', 'assistant', 'result']
            # The answer to initialize and the first turn's lines run side by side.
            self.assertEqual([t for t in types if t != 'control_response'], turn * 3, run.stdout)
            self.assertEqual(types.count('control_response'), 1, run.stdout)
            self.assertLess(types.index('control_response'), types.index('result'), run.stdout)
            inits = [m for m in out if m.get('type') == 'system']
            self.assertEqual([m.get('subtype') for m in inits], ['init'] * 3)
            self.assertEqual([m.get('model') for m in inits], ['zadivo-mezzo-4-6', 'gpt-4o', 'gpt-4o'])
            for result in (m for m in out if m.get('type') == 'result'):
                self.assertEqual((result.get('subtype'), result.get('is_error'), result.get('result')),
                                 ('success', False, 'ok'), result)
            # Where the README says the first turn writes.
            self.assertTrue(os.path.isfile(os.path.join(project, 'MEMORY.md')))
            self.assertTrue(os.path.isdir(os.path.join(project, 'memory')))
            for init in inits:
                found = glob.glob(os.path.join(home, '.quarn', 'projects', '*', init['session_id'] + '.jsonl'))
                self.assertEqual(len(found), 1, f'no transcript of session {init["session_id"]}')


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    parser.add_argument('--qrn', required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
