#!/usr/bin/env python3
"""Every example command of README.md and docs/ runs against the built qrn.

An example command is a shell block (```sh or an indented block that is no
JSON) or an inline code span that calls qrn, scripts/ or examples/ with
arguments and names no placeholder (an upper-case word such as MODE). Each
runs with a home and a project of its own, against the loopback model
server of scripts/, which the test starts on a free port:

- "qrn", "scripts/run.sh" and "build/release/qrn" stand for the built qrn;
  the other scripts and examples are the checkout's;
- a model server's URL (any http or https URL not on 127.0.0.1) is the
  loopback server's, its path kept, and so is the README's local port;
- the blocks of the README run in order in one shell, as a reader types
  them; a block of docs/ runs alone, and one that only sets variables is
  followed by a turn, so that the settings it shows are used;
- the README sets up the provider itself; the other commands run with the
  loopback server as the provider, as the README's first session leaves it;
- standard input holds an initialize request and a user turn, for a
  command that reads it.

Each must exit with 0, and every turn it runs must succeed. The commands
that cannot run inside the suite are named in SKIPPED with the reason. A
control request the docs show with its answer gets that answer: the same
subtype, error text and response keys.

    commands_test.py --root SRC --qrn QRN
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
SERVER = 'scripts/fake_model_server.py'
FENCE = re.compile(r'^```(\w*)\n(.*?)^```$', re.M | re.S)
INLINE = re.compile(r'`([^`\n]+)`')
PROGRAMS = ('qrn ', 'scripts/', 'examples/', 'cmake ', 'c++ ')
PLACEHOLDER = re.compile(r'^[A-Z][A-Z-]+(\.\.\.)?$')
URL = re.compile(r'https?://(?!127\.0\.0\.1[:/])[A-Za-z0-9.-]+(:\d+)?')
QRN_WORD = re.compile(r'(^|[|;&]\s*|\s)(qrn|scripts/run\.sh|build/release/qrn)(?=\s|$)', re.M)

# Commands a line may start with that the suite does not run, and why.
# The flags with which qrn prints and exits, running no turn.
PRINT_AND_EXIT = {'-h', '--help', '-v', '-V', '--version'}
SKIPPED = {
    'scripts/test.sh': 'the suite this test belongs to',
    'scripts/bench.sh': 'the benchmarks: a Release build and minutes of load',
    'scripts/end_of_input.sh': 'a benchmark of the end of input',
    'scripts/deps.sh': 'installs packages',
    'cmake --install': 'the install test installs the tree and builds against it',
    'c++ ': 'the install test builds examples/consumer.cpp this way',
}

INIT = '{"type":"control_request","request_id":"init","request":{"subtype":"initialize"}}'
HELLO = '{"type":"user","message":{"role":"user","content":"hello"}}'


def documents():
    paths = [os.path.join(ARGS.root, 'README.md')] + sorted(glob.glob(os.path.join(ARGS.root, 'docs', '*.md')))
    out = []
    for p in paths:
        with open(p, encoding='utf-8') as f:
            out.append((os.path.relpath(p, ARGS.root), f.read()))
    return out


def indented_blocks(text):
    """The indented code blocks of |text| outside fences: runs of lines
    indented by four blanks after a blank line."""
    text = FENCE.sub(lambda m: '\n' * m.group(0).count('\n'), text)
    blocks, current, previous_blank = [], None, True
    for line in text.split('\n'):
        if current is not None:
            if line.startswith('    ') or not line.strip():
                current.append(line[4:])
                continue
            blocks.append('\n'.join(current).strip('\n'))
            current = None
        if line.startswith('    ') and previous_blank:
            current = [line[4:]]
        previous_blank = not line.strip()
    if current is not None:
        blocks.append('\n'.join(current).strip('\n'))
    return blocks


def shell_blocks(text):
    fenced = [m.group(2) for m in FENCE.finditer(text) if m.group(1) in ('sh', 'bash', 'shell')]
    indented = [b for b in indented_blocks(text) if b and not b.lstrip().startswith('{')]
    return fenced + indented


def inline_commands(text):
    out = []
    for span in INLINE.findall(FENCE.sub('', text)):
        if not span.startswith(PROGRAMS) or ' ' not in span:
            continue
        if any(PLACEHOLDER.match(word) for word in span.split()):
            continue
        out.append(span)
    return out


# What qrn asks a host: their answers in the docs are the host's, not qrn's.
REQUESTS_TO_THE_HOST = {'can_use_tool', 'hook_callback', 'elicitation', 'mcp_message'}


def control_examples(text):
    """The control requests a host sends in the JSON blocks of |text|, each
    with the answer shown after it in the same block."""
    pairs = []
    for block in indented_blocks(text):
        lines = []
        for line in block.split('\n'):
            try:
                lines.append(json.loads(line))
            except ValueError:
                pass
        for i, request in enumerate(lines):
            if request.get('type') != 'control_request':
                continue
            if request.get('request', {}).get('subtype') in REQUESTS_TO_THE_HOST:
                continue
            answer = next((m for m in lines[i + 1:] if m.get('type') == 'control_response' and
                           m.get('response', {}).get('request_id') == request.get('request_id')), None)
            if answer is not None:
                pairs.append((request, answer['response']))
    return pairs


def skipped(line):
    stripped = line.strip()
    return next((why for prefix, why in SKIPPED.items() if stripped.startswith(prefix)), None)


class Runner:
    """Runs shell text the way the docs mean it, against the loopback server."""

    def __init__(self, port):
        self.port = port

    def prepare(self, script):
        script = script.replace('\\\n', ' ')
        lines = []
        for line in script.split('\n'):
            if line.strip().startswith(SERVER) or skipped(line):
                continue
            lines.append(line)
        script = '\n'.join(lines)
        script = URL.sub('http://127.0.0.1:' + self.port, script)
        script = script.replace('127.0.0.1:8765', '127.0.0.1:' + self.port)
        script = QRN_WORD.sub(lambda m: m.group(1) + shlex.quote(ARGS.qrn), script)
        root = shlex.quote(ARGS.root)
        script = re.sub(r'(^|[\s|;&])(scripts|examples)/', lambda m: m.group(1) + root + '/' + m.group(2) + '/',
                        script)
        return script

    def run(self, script, provider):
        """|provider|: the loopback server is already set up as the
        provider, as the README's first session leaves it for the docs."""
        with tempfile.TemporaryDirectory() as work:
            home, project, tmp = (os.path.join(work, d) for d in ('home', 'project', 'tmp'))
            for d in (home, project, tmp):
                os.mkdir(d)
            env = {'PATH': os.environ['PATH'], 'HOME': home, 'TMPDIR': tmp, 'LANG': 'C.UTF-8',
                   'QUARN_MAX_RETRIES': '0', 'QUARN_MANAGED_SETTINGS_PATH': os.path.join(home, 'managed')}
            if provider:
                env.update({'DIREDIZAR_BASE_URL': 'http://127.0.0.1:' + self.port, 'DIREDIZAR_API_KEY': 'any',
                            'DIREDIZAR_MODEL': 'zadivo-mezzo-4-6'})
            for k in ('ASAN_OPTIONS', 'UBSAN_OPTIONS'):
                if k in os.environ:
                    env[k] = os.environ[k]
            return subprocess.run(['bash', '-euo', 'pipefail', '-c', script], cwd=project, env=env,
                                  input=INIT + '\n' + HELLO + '\n', capture_output=True, text=True, timeout=300)


def results(stdout):
    out = []
    for line in stdout.splitlines():
        if line.startswith('{'):
            message = json.loads(line)
            if message.get('type') == 'result':
                out.append(message)
    return out


class CommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen([os.path.join(ARGS.root, SERVER), '--port', '0'], stdout=subprocess.PIPE,
                                      text=True, start_new_session=True)
        port = cls.server.stdout.readline().strip()
        if not port.isdigit():
            cls.tearDownClass()
            raise RuntimeError(f'the loopback server printed {port!r}')
        cls.runner = Runner(port)

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        cls.server.stdout.close()

    def check(self, where, script, turn_expected, provider=True):
        run = self.runner.run(script, provider)
        self.assertEqual(run.returncode, 0, f'{where}: {script}\n{run.stderr}')
        turns = results(run.stdout)
        for result in turns:
            self.assertFalse(result.get('is_error'), f'{where}: {script}\n{result}')
        if turn_expected:
            self.assertTrue(turns, f'{where}: no turn ran: {script}\n{run.stdout}\n{run.stderr}')

    def test_the_rules_read_the_docs_as_meant(self):
        self.assertEqual(indented_blocks('text\n\n    a \\\n      b\n    c\n\nmore\n'), ['a \\\n  b\nc'])
        self.assertEqual(inline_commands('`qrn --x y`, `qrn`, `scripts/run.sh ARGS...`, `examples/host.py`'),
                         ['qrn --x y'])
        self.assertEqual(self.runner.prepare('export A=https://api.example.com/v1 B=http://127.0.0.1:9/x'),
                         f'export A=http://127.0.0.1:{self.runner.port}/v1 B=http://127.0.0.1:9/x')
        prepared = self.runner.prepare('printf x | scripts/run.sh\nqrn --help\nscripts/test.sh')
        self.assertEqual(prepared.count(shlex.quote(ARGS.qrn)), 2, prepared)
        self.assertNotIn('test.sh', prepared)

    def test_the_readme_runs_in_order(self):
        for path, text in documents():
            if path != 'README.md':
                continue
            blocks = [b for b in shell_blocks(text) if '\n'.join(l for l in b.split('\n') if not skipped(l)).strip()]
            self.assertTrue(blocks, 'the README has no command')
            self.check(path, self.runner.prepare('\n'.join(blocks)), True, provider=False)

    def test_every_block_of_the_docs_runs(self):
        ran = 0
        for path, text in documents():
            if path == 'README.md':
                continue
            for block in shell_blocks(text):
                with self.subTest(path=path, block=block):
                    script = self.runner.prepare(block)
                    runs_qrn = shlex.quote(ARGS.qrn) in script or 'examples/' in script
                    if not runs_qrn:
                        # Settings alone: a turn shows they work.
                        script += f"\necho {shlex.quote(HELLO)} | {shlex.quote(ARGS.qrn)}"
                    self.check(path, script, True)
                    ran += 1
        self.assertGreater(ran, 0, 'docs/ hold no command')

    def test_the_control_examples_answer_as_shown(self):
        """A request of the docs gets the answer shown: its subtype, its
        error text and the keys of its response (their values vary). The
        requests go to one session, after an initialize of its own."""
        pairs = [(path, request, shown) for path, text in documents() for request, shown in control_examples(text)]
        self.assertTrue(pairs, 'docs/ show no control request with its answer')
        sent = [json.loads(INIT)] + [r for _, r, _ in pairs if r['request']['subtype'] != 'initialize']
        for i, (_, request, _) in enumerate(pairs):
            request['request_id'] = f"{request['request_id']}-{i}"
        stdin = ''.join(json.dumps(m) + '\n' for m in sent)
        run = self.runner.run(f"{shlex.quote(ARGS.qrn)} <<'EOF'\n{stdin}EOF", True)
        self.assertEqual(run.returncode, 0, run.stderr)
        answers = {}
        for line in run.stdout.splitlines():
            message = json.loads(line) if line.startswith('{') else {}
            if message.get('type') == 'control_response':
                answers[message['response'].get('request_id')] = message['response']
        for path, request, shown in pairs:
            with self.subTest(path=path, request=request):
                got = answers.get(request['request_id'] if request['request']['subtype'] != 'initialize' else 'init')
                self.assertIsNotNone(got, run.stdout)
                self.assertEqual(got.get('subtype'), shown.get('subtype'), got)
                self.assertEqual(got.get('error'), shown.get('error'), got)
                if isinstance(shown.get('response'), dict):
                    self.assertEqual(sorted(got.get('response', {})), sorted(shown['response']), got)

    def test_every_inline_command_runs(self):
        for path, text in documents():
            for command in inline_commands(text):
                with self.subTest(path=path, command=command):
                    if skipped(command):
                        continue
                    # A call of qrn runs a turn, unless it only prints its usage or version.
                    turn = (command.startswith(('qrn ', 'scripts/run.sh ')) and
                            not PRINT_AND_EXIT.intersection(shlex.split(command)))
                    self.check(path, self.runner.prepare(command), turn)


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    parser.add_argument('--qrn', required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.root, ARGS.qrn = os.path.abspath(ARGS.root), os.path.abspath(ARGS.qrn)
    unittest.main(argv=[sys.argv[0]] + rest)
