#!/usr/bin/env python3
"""The console of `qlx ui`, run as a child process on a fresh data folder.

    console_test.py TOOL REPORT_DIR [QLXD] [--security-only] [--emulator WORD]...

The security checks speak raw HTTP to the console; the browser test drives it in headless
Chromium through chromedriver, with a second target served by QLXD, and keeps a screenshot of
each page in REPORT_DIR/ui. With
--security-only (the Windows build under Wine) the console serves an unreachable target, so
that no data folder is touched, and only the HTTP checks run. Exit status 77: skipped.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

try:
    import fcntl  # the lock of the property files on Linux (flock)
except ImportError:
    fcntl = None

TOOL = None
REPORTS = None
EMULATOR = []
SECURITY_ONLY = False
QLXD = None

# Invented capability file: lists for BaudRate and Parity, a range for DeviceID.
CAPABILITIES = (
    '<xmlroot>\r\n'
    '<type value="BaudRate">\r\n'
    '<property id="list" valuetype="string" value="2400/9600/19200"/>\r\n'
    '<property id="default" valuetype="number" value="9600"/>\r\n'
    '</type>\r\n'
    '<type value="Parity">\r\n'
    '<property id="list" valuetype="string" value="0/1/2"/>\r\n'
    '<property id="default" valuetype="number" value="0"/>\r\n'
    '</type>\r\n'
    '<type value="DeviceID">\r\n'
    '<property id="min" valuetype="number" value="0"/>\r\n'
    '<property id="max" valuetype="number" value="255"/>\r\n'
    '<property id="default" valuetype="number" value="0"/>\r\n'
    '</type>\r\n'
    '</xmlroot>\r\n')


class Console:
    """`qlx ui` as a child process, stopped by its process id. With --no-browser (the default
    here) the start address it prints is kept in `start`; `login` spends it for the session
    token, which the page keeps in its origin's storage and sends as X-Qlx-Token."""

    def __init__(self, arguments, environment, browser=False):
        self.process = subprocess.Popen(EMULATOR + [TOOL] + arguments + ['ui'] + ([] if browser else ['--no-browser']),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, env=environment, text=True)
        line = self.process.stdout.readline()
        found = re.search(r'http://127\.0\.0\.1:(\d+)/(\S*)', line)
        if not found:
            if self.process.poll() is None:
                os.kill(self.process.pid, 9)
            why = self.process.stderr.read()
            self.stop()
            raise RuntimeError('the console did not start: ' + line + why)
        self.line = line
        self.port = int(found.group(1))
        self.start = '/' + found.group(2) if found.group(2).startswith('start?') else None
        self.token = None

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, 9)
        self.process.wait(timeout=30)
        self.process.stdout.close()
        self.process.stderr.close()

    def login(self, start=None):
        """Spends a start address; the session token is kept for later requests. Returns the
        reply's header fields."""
        status, headers, page = self.request('GET', start or self.start, token=False)
        if status != 200:
            raise RuntimeError('the start address was refused: %d' % status)
        self.token = re.search(r'data-session="([0-9a-f]+)"', page).group(1)
        return headers

    def request(self, method, path, headers=None, body=None, token=True, timeout=30):
        """Raw HTTP: the Host header as given (the default is the console's own; None leaves it
        out; a list sends the field once per item), the session token unless told otherwise."""
        sent = {'Host': '127.0.0.1:%d' % self.port}
        if token and self.token:
            sent['X-Qlx-Token'] = self.token
        sent.update(headers or {})
        data = body.encode() if body is not None else b''
        if body is not None:
            sent['Content-Length'] = str(len(data))
        head = '%s %s HTTP/1.1\r\n' % (method, path)
        for name, value in sent.items():
            for item in (value if isinstance(value, list) else [value] if value is not None else []):
                head += '%s: %s\r\n' % (name, item)
        with socket.create_connection(('127.0.0.1', self.port), timeout=timeout) as connection:
            connection.sendall(head.encode() + b'\r\n' + data)
            reply = b''
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                reply += chunk
        head, _, content = reply.partition(b'\r\n\r\n')
        lines = head.decode().split('\r\n')
        status = int(lines[0].split(' ')[1])
        fields = dict(line.split(': ', 1) for line in lines[1:])
        return status, fields, content.decode()

    def post(self, path, document):
        """A POST of JSON text as the page sends it; the reply's status and JSON."""
        status, _, text = self.request('POST', path, {'Content-Type': 'application/json'}, document)
        return status, json.loads(text)


def environment_for(data_root):
    environment = dict(os.environ)
    environment.pop('QLX_TARGET', None)
    if data_root is not None:
        environment['QLX_COMMON_APPDATA'] = data_root
    return environment


class SecurityTest(unittest.TestCase):
    """Requests that must be refused, and that the one with the session token and the right Host
    is not."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='qlx-ui-security-')
        data = os.path.join(cls.folder, 'zorvel', 'quillane')
        os.makedirs(data)
        # The console serves the local files on Linux; the Windows build an unreachable service.
        arguments = ['--target', '127.0.0.1:1'] if SECURITY_ONLY else []
        cls.console = Console(arguments, environment_for(cls.folder))
        cls.console.login()

    @classmethod
    def tearDownClass(cls):
        cls.console.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_refusals(self):
        c = self.console
        session = c.token
        wrong = session[:-1] + ('0' if session[-1] != '0' else '1')
        json_type = {'Content-Type': 'application/json'}
        same_origin = dict(json_type, Origin='http://127.0.0.1:%d' % c.port)
        no_token = {'X-Qlx-Token': None}
        cases = [
            # (what, method, path, headers, body, status)
            ('data without the token', 'GET', '/api/ports', no_token, None, 403),
            ('change without the token', 'POST', '/api/add', dict(same_origin, **no_token), '{}', 403),
            ('wrong token', 'GET', '/api/ports', {'X-Qlx-Token': wrong}, None, 403),
            ('token cut short', 'GET', '/api/ports', {'X-Qlx-Token': session[:16]}, None, 403),
            ('token in the query', 'GET', '/api/ports?t=' + session, no_token, None, 403),
            ('token as a cookie', 'GET', '/api/ports', dict(no_token, Cookie='qlx=' + session), None, 403),
            ('token given twice', 'GET', '/api/ports', {'X-Qlx-Token': [session, wrong]}, None, 400),
            ('start address spent', 'GET', c.start, no_token, None, 403),
            ('start without a code', 'GET', '/start', no_token, None, 403),
            ('foreign Host (a rebound name)', 'GET', '/api/ports', {'Host': 'rebound.example:%d' % c.port}, None, 403),
            ('loopback Host, other port', 'GET', '/api/ports', {'Host': '127.0.0.1:%d' % (c.port + 1)}, None, 403),
            ('no Host', 'GET', '/api/ports', {'Host': None}, None, 403),
            ('two Host fields', 'GET', '/api/ports', {'Host': ['127.0.0.1:%d' % c.port, 'rebound.example']}, None, 400),
            ('cross-origin POST', 'POST', '/api/add', dict(json_type, Origin='http://rebound.example'), '{}', 403),
            ('cross-site POST without Origin', 'POST', '/api/add',
             dict(json_type, **{'Sec-Fetch-Site': 'cross-site'}), '{}', 403),
            ('POST as a form (no preflight)', 'POST', '/api/add', {'Content-Type': 'text/plain'}, '{}', 415),
            ('change by GET', 'GET', '/api/add', {}, None, 405),
            ('read by POST', 'POST', '/api/ports', same_origin, '{}', 405),
            ('other method', 'DELETE', '/api/ports', {}, None, 405),
            ('chunked body', 'POST', '/api/add', dict(json_type, **{'Transfer-Encoding': 'chunked'}), None, 501),
            ('Transfer-Encoding empty', 'POST', '/api/add', dict(same_origin, **{'Transfer-Encoding': ''}), '{}', 501),
            ('body not JSON', 'POST', '/api/add', same_origin, 'port=LMVPRT001', 400),
            ('body over 4 MiB', 'POST', '/api/add', dict(json_type, **{'Content-Length': '5000000'}), None, 413),
            ('head over 16 KiB', 'GET', '/api/ports', {'X-Padding': 'p' * 20000}, None, 431),
            ('bare LF inside a field', 'GET', '/api/ports', {'X-Note': 'a\nContent-Length: 5'}, None, 400),
            ('bare CR inside a field', 'GET', '/api/ports', {'X-Note': 'a\rb'}, None, 400),
            ('NUL inside a field', 'GET', '/api/ports', {'X-Note': 'a\x00b'}, None, 400),
            ('broken escape in the query', 'GET', '/api/ports?port=%zz', {}, None, 400),
            ('unknown page', 'GET', '/etc/passwd', {}, None, 404),
        ]
        for what, method, path, headers, body, status in cases:
            with self.subTest(what):
                got, reply_headers, text = c.request(method, path, headers, body)
                self.assertEqual(got, status, text)
                self.assertNotIn('Access-Control-Allow-Origin', reply_headers)
                self.assertNotIn('Set-Cookie', reply_headers)
                if status == 403:
                    self.assertNotIn(session, text)

    def test_request_bodies_are_whole_or_refused(self):
        # Each is refused with a 400 in words, before any target is asked: nothing changes.
        c = self.console
        cases = [
            # (what, path, body, part of the message)
            ('NUL in the port', '/api/set',
             '{"port": "LMVPRT001\\u0000zz", "setting": "BaudRate", "value": "2400"}', 'NUL'),
            ('NUL in a custom key', '/api/custom/set',
             '{"port": "LMVPRT001", "key": "fw\\u0000y", "type": "string", "value": "a"}', 'NUL'),
            ('NUL in a value', '/api/set', '{"port": "LMVPRT001", "setting": "ModelName", "value": "a\\u0000b"}', 'NUL'),
            ('NUL in a member name', '/api/add', '{"x\\u0000": 1}', 'NUL'),
            ('NUL inside the document', '/api/apply',
             json.dumps({'document': '{"ports": {"LMVPRT001": {"settings": {"ModelName": "a\u0000b"}}}}'}), 'NUL'),
            ('key given twice', '/api/set',
             '{"port": "LMVPRT001", "port": "LMVPRT002", "setting": "BaudRate", "value": "2400"}', "'port' twice"),
            ('key given twice, deeper', '/api/add', '{"a": {"b": 1, "b": 2}}', "'b' twice"),
            ('NUL 100,000 levels deep', '/api/add', '{"a": ' + '[' * 100000 + '"\\u0000"' + ']' * 100000 + '}', 'NUL'),
            ('prune not a flag', '/api/diff', '{"document": "{}", "prune": "yes"}', "'prune' must be true or false"),
            ('force not a flag', '/api/set', '{"port": "LMVPRT001", "setting": "BaudRate", "value": "1", "force": 1}',
             "'force' must be true or false"),
            ('port not a text', '/api/delete', '{"port": ["LMVPRT001"]}', "'port' must be a text"),
            ('lone surrogate', '/api/add', '{"a": "\\ud800"}', 'not well-formed JSON'),
            ('not an object', '/api/add', '[]', 'not a JSON object'),
        ]
        before = c.request('GET', '/api/ports')[2]
        for what, path, body, part in cases:
            with self.subTest(what):
                status, reply = c.post(path, body)
                self.assertEqual(status, 400, reply)
                self.assertFalse(reply['ok'])
                self.assertIn(part, reply['error'])
                self.assertNotIn('qlx:', reply['error'])
        for what, query, part in [('NUL in a query', 'port=LMVPRT001%00zz', 'NUL'),
                                  ('a query not UTF-8', 'target=%ff', 'not UTF-8'),
                                  ('a surrogate encoded in a query', 'port=%ed%a0%80', 'not UTF-8')]:
            with self.subTest(what):
                status, _, text = c.request('GET', '/api/port?' + query)
                self.assertEqual(status, 400, text)
                self.assertIn(part, json.loads(text)['error'])
        self.assertEqual(c.request('GET', '/api/ports')[2], before)

    def test_no_file_is_read_for_a_request(self):
        # A binary value is hexadecimal text; a path, a FIFO or a device is never opened.
        c = self.console
        fifo = os.path.join(self.folder, 'fifo')
        if hasattr(os, 'mkfifo'):
            os.mkfifo(fifo)
        for value in ('@/etc/passwd', '@' + fifo, '@/dev/zero', '@-', 'zz'):
            with self.subTest(value):
                started = time.time()
                status, reply = c.post('/api/custom/set', json.dumps(
                    {'port': 'LMVPRT001', 'key': 'Blob', 'type': 'binary', 'value': value}))
                self.assertLess(time.time() - started, 5)
                self.assertFalse(reply['ok'])
                self.assertIn('pairs of hexadecimal digits', reply['error'])
                self.assertNotIn('@FILE', reply['error'])
        if SECURITY_ONLY:
            return
        # A text that begins with '@' is a text: stored as it is, never as a file's bytes.
        _, reply = c.post('/api/add', '{}')
        port = reply['data']['port']
        try:
            _, reply = c.post('/api/custom/set', json.dumps(
                {'port': port, 'key': 'Note', 'type': 'string', 'value': '@/etc/passwd'}))
            self.assertTrue(reply['ok'], reply)
            self.assertEqual(run_tool(self.folder, 'custom', 'get', port, 'Note').stdout, '@/etc/passwd\n')
        finally:
            c.post('/api/delete', json.dumps({'port': port}))

    def test_slow_clients_do_not_starve_it(self):
        # 500 connections that sent half a request and 16 that trickle a byte every few seconds:
        # an honest request is still answered within a second.
        c = self.console
        idle = []
        trickling = []
        try:
            for _ in range(500):
                connection = socket.create_connection(('127.0.0.1', c.port), timeout=10)
                connection.sendall(b'GET /api/ports HTTP/1.1\r\nHost: 127.0.0.1')
                idle.append(connection)
            for _ in range(16):
                trickling.append(socket.create_connection(('127.0.0.1', c.port), timeout=10))
            # Once the console has taken them all in (under Wine that takes most of a second).
            self.assertEqual(c.request('GET', '/api/info', timeout=10)[0], 200)
            for round_ in range(3):
                for connection in trickling:
                    connection.sendall(b'G' if round_ == 0 else b'E')
                started = time.time()
                status, _, _ = c.request('GET', '/api/info', timeout=5)
                self.assertEqual(status, 200)
                self.assertLess(time.time() - started, 1.0)
                time.sleep(1)
        finally:
            for connection in idle + trickling:
                connection.close()

    def test_refusals_in_the_tools_words(self):
        # The console and the tool refuse through the same code: the same sentence (the tool's
        # first line, without its program name) and the same status.
        if SECURITY_ONLY:
            self.skipTest('the console serves an unreachable target here')
        c = self.console
        _, reply = c.post('/api/add', '{}')
        port = reply['data']['port']
        data = os.path.join(self.folder, 'zorvel', 'quillane')
        try:
            self.assertTrue(c.post('/api/custom/set', json.dumps(
                {'port': port, 'key': 'Label', 'type': 'string', 'value': 'east'}))[1]['ok'])
            cases = [
                # (console request, its body or query, the tool's arguments)
                ('/api/delete', {'port': 'LMVPRT777'}, ['del', 'LMVPRT777']),
                ('/api/unset', {'port': 'LMVPRT777', 'setting': 'BaudRate'}, ['unset', 'LMVPRT777', 'BaudRate']),
                ('/api/set', {'port': port, 'setting': 'Nothing', 'value': '1'}, ['set', port, 'Nothing', '1']),
                ('/api/set', {'port': port, 'setting': 'BaudRate', 'value': 'fast', 'force': True},
                 ['set', '--force', port, 'BaudRate', 'fast']),
                ('/api/custom/set', {'port': port, 'key': 'Label', 'type': 'number', 'value': '3'},
                 ['custom', 'set', '--number', port, 'Label', '3']),
                ('/api/custom/set', {'port': port, 'key': 'Count', 'type': 'number', 'value': 'many'},
                 ['custom', 'set', '--number', port, 'Count', 'many']),
                ('/api/port', 'port=LMVPRT777', ['show', 'LMVPRT777']),
                ('/api/rollback/diff', {'number': '0'}, ['rollback', '0', '--dry-run']),
                ('/api/rollback/diff', {'number': '99'}, ['rollback', '99', '--dry-run']),
            ]
            for path, sent, arguments in cases + [('damaged', None, None)]:
                if path == 'damaged':
                    # A property file cut short: the same sentence names the file and the line.
                    shutil.copy(os.path.join(data, 'qlx.properties'), os.path.join(self.folder, 'kept'))
                    with open(os.path.join(data, 'qlx.properties'), 'r+b') as f:
                        f.truncate(40)
                    path, sent, arguments = '/api/ports', '', ['ports']
                with self.subTest(' '.join(arguments)):
                    if isinstance(sent, dict):
                        status, reply = c.post(path, json.dumps(sent))
                    else:
                        status, _, text = c.request('GET', path + '?' + sent)
                        reply = json.loads(text)
                    tool = run_tool(self.folder, *arguments)
                    self.assertEqual(status, 200)
                    self.assertNotEqual(tool.returncode, 0)
                    self.assertEqual((reply['ok'], reply['status']), (False, tool.returncode), reply)
                    self.assertEqual('qlx: ' + reply['error'], tool.stderr.splitlines()[0])
        finally:
            if os.path.exists(os.path.join(self.folder, 'kept')):
                shutil.move(os.path.join(self.folder, 'kept'), os.path.join(data, 'qlx.properties'))
            c.post('/api/delete', json.dumps({'port': port}))

    def test_answers_while_a_large_document_is_applied(self):
        # A document of about 1.8 MB (with the difference it must match, nearly all that one
        # request may carry) is applied while another process holds the property file's lock, so
        # the apply waits for it. Meanwhile the page, the list of targets and the ports of another
        # target are answered, each before the apply ends.
        if SECURITY_ONLY or fcntl is None:
            self.skipTest('the console serves an unreachable target here')
        folder = tempfile.mkdtemp(prefix='qlx-ui-busy-')
        os.makedirs(os.path.join(folder, 'zorvel', 'quillane'))
        console = Console(['--target', 'local', '--target', '127.0.0.1:1'], environment_for(folder))
        try:
            console.login()
            document = json.dumps({'ports': {'LMVPRT%03d' % n: {'custom': {
                'Note%02d' % k: {'type': 'string', 'value': ('%02d-%02d ' % (n, k)) * 500} for k in range(30)}}
                for n in range(1, 21)}})
            self.assertGreater(len(document), 1800000)
            status, shown = console.post('/api/diff', json.dumps({'document': document}))
            self.assertEqual((status, shown['ok'], shown['status']), (200, True, 8), shown)
            body = json.dumps({'document': document, 'expect': shown['difference']}).encode()
            lock = open(os.path.join(folder, 'zorvel', 'quillane', 'qlx.properties.lock'), 'a')
            fcntl.flock(lock, fcntl.LOCK_EX)
            # Given back after 3.5 s whatever happens: the library waits 5 s for a lock.
            released = []

            def give_back():
                released.append(time.monotonic())
                fcntl.flock(lock, fcntl.LOCK_UN)
            release = threading.Timer(3.5, give_back)
            release.start()
            applied = {}
            sent = threading.Event()

            def apply():
                with socket.create_connection(('127.0.0.1', console.port), timeout=60) as connection:
                    connection.sendall(('POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Qlx-Token: %s\r\n'
                                        'Content-Type: application/json\r\nContent-Length: %d\r\n\r\n'
                                        % (console.port, console.token, len(body))).encode() + body)
                    sent.set()
                    reply = b''
                    while True:
                        chunk = connection.recv(65536)
                        if not chunk:
                            break
                        reply += chunk
                applied.update(json.loads(reply.partition(b'\r\n\r\n')[2]), at=time.monotonic())

            applying = threading.Thread(target=apply)
            applying.start()
            try:
                self.assertTrue(sent.wait(30))
                time.sleep(0.5)  # the console takes the request in and waits for the lock
                answered = {}  # the times each request was answered
                while release.is_alive():
                    for path in ('/', '/api/info', '/api/ports?target=127.0.0.1:1'):
                        status, _, text = console.request('GET', path, timeout=20)
                        self.assertEqual(status, 200, path)
                        answered.setdefault(path, []).append(time.monotonic())
                    time.sleep(0.1)
                release.join()
                # Each was answered a few times while the apply waited, not only once it had ended.
                for path, times in answered.items():
                    self.assertGreaterEqual(len([t for t in times if t < released[0]]), 3, path)
            finally:
                release.join()
                applying.join(60)
                lock.close()
            self.assertEqual((applied.get('ok'), applied.get('changed')), (True, True), applied)
            # The apply did wait for the lock: the requests above came while it was under way.
            self.assertGreater(applied['at'], released[0])
            ports = json.loads(console.request('GET', '/api/ports')[2])['data']['ports']
            self.assertEqual(len(ports), 20)
        finally:
            console.stop()
            shutil.rmtree(folder, ignore_errors=True)

    def test_watch_answers_a_change_made_meanwhile(self):
        if SECURITY_ONLY:
            self.skipTest('the console serves an unreachable target here')
        c = self.console
        for request, status in (('/api/watch?since=x', 400), ('/api/watch?target=elsewhere', 200)):
            code, _, text = c.request('GET', request)
            self.assertEqual(code, status, text)
            self.assertFalse(json.loads(text)['ok'], text)
        status, _, text = c.request('POST', '/api/watch', {'Content-Type': 'application/json'}, '{}')
        self.assertEqual(status, 405)
        self.assertEqual(c.request('GET', '/api/watch', {'X-Qlx-Token': None})[0], 403)
        self.assertEqual(run_tool(self.folder, 'add').returncode, 0)
        port = run_tool(self.folder, 'ports').stdout.split()[-1]
        deadline = time.monotonic() + 20
        version = 0
        while version == 0 and time.monotonic() < deadline:
            version = json.loads(c.request('GET', '/api/watch?since=0')[2])['version']
        self.assertGreater(version, 0)
        reply = {}
        waiting = threading.Thread(target=lambda: reply.update(
            json.loads(c.request('GET', '/api/watch?since=%d' % version)[2])))
        waiting.start()
        time.sleep(1)
        self.assertTrue(waiting.is_alive(), 'the poll answered before any change: %r' % reply)
        changed = time.monotonic()
        self.assertEqual(run_tool(self.folder, 'custom', 'set', port, 'Label', 'lobby').returncode, 0)
        waiting.join(20)
        self.assertFalse(waiting.is_alive())
        self.assertLess(time.monotonic() - changed, 5)
        self.assertTrue(reply['ok'])
        self.assertGreater(reply['version'], version)
        self.assertEqual(reply['changes'], [{'action': 'set-custom', 'port': port, 'key': 'Label', 'before': None,
                                             'after': {'type': 'string', 'value': 'lobby'}}])

    def test_accepted_with_token_and_own_host(self):
        c = self.console
        # The page holds no data and no secret: it is served without the token.
        status, headers, page = c.request('GET', '/', token=False)
        self.assertEqual(status, 200)
        self.assertIn("default-src 'none'", headers['Content-Security-Policy'])
        self.assertNotIn('Access-Control-Allow-Origin', headers)
        # Everything the page loads comes from the console itself, and it carries no secret.
        self.assertNotIn('//', page.replace('http://www.w3.org', '').split('<body>')[0].replace('<!doctype html>', ''))
        self.assertNotIn(c.token, page)
        for path in ('/app.js', '/app.css', '/start.js'):
            status, _, text = c.request('GET', path, {'Host': 'localhost:%d' % c.port}, token=False)
            self.assertEqual(status, 200)
            self.assertNotIn('http', text.replace("'http", ''))
            self.assertNotIn(c.token, text)
        status, _, text = c.request('GET', '/api/ports')
        self.assertEqual(status, 200)
        reply = json.loads(text)
        if SECURITY_ONLY:
            # An unreachable target: a failure in words, with the code's name.
            self.assertFalse(reply['ok'])
            self.assertRegex(reply['error'], r'^[^q].*\(QLX_ERR_[A-Z_]+, 0x[0-9A-F]{8}\)$')
        else:
            self.assertEqual(reply, {'ok': True, 'status': 0, 'data': {'ports': [], 'rows': []}})
        status, _, text = c.request('POST', '/api/add',
                                    {'Content-Type': 'application/json', 'Origin': 'http://127.0.0.1:%d' % c.port,
                                     'Sec-Fetch-Site': 'same-origin'}, '{}')
        self.assertEqual(status, 200)
        if not SECURITY_ONLY:
            self.assertEqual(json.loads(text)['data'], {'port': 'LMVPRT001'})
            # An apply runs only on the difference that was shown: a stale one changes nothing.
            document = json.dumps({'ports': {'LMVPRT001': {}, 'LMVPRT002': {}}})
            _, reply = c.post('/api/apply', json.dumps({'document': document, 'expect': 'no changes\n'}))
            self.assertFalse(reply['ok'])
            self.assertIn('has changed since the difference was shown', reply['error'])
            self.assertEqual(reply['difference'], '+ port LMVPRT002\n')
            self.assertEqual(json.loads(c.request('GET', '/api/ports')[2])['data']['ports'], ['LMVPRT001'])
            # The export is the bytes of `qlx export`.
            reply = json.loads(c.request('GET', '/api/export')[2])
            self.assertEqual(reply['text'], run_tool(self.folder, 'export').stdout)
            # A value the capability file cannot vouch for (there is none here) is refused unless
            # stored anyway.
            _, reply = c.post('/api/set', '{"port": "LMVPRT001", "setting": "BaudRate", "value": "2400"}')
            self.assertEqual((reply['ok'], reply.get('refused'), reply['status']), (False, True, 7))
            self.assertIn('capability file is missing', reply['error'])
            _, reply = c.post('/api/set', '{"port": "LMVPRT001", "setting": "BaudRate", "value": "2400", "force": true}')
            self.assertTrue(reply['ok'], reply)
            self.assertEqual(run_tool(self.folder, 'get', 'LMVPRT001', 'BaudRate').stdout, '2400\n')
            _, reply = c.post('/api/delete', '{"port": "LMVPRT001"}')
            self.assertTrue(reply['ok'], reply)

    def test_command_line_refusals(self):
        bad_targets = os.path.join(self.folder, 'bad-targets.txt')
        with open(bad_targets, 'w') as f:
            f.write('local\n# a comment\nbench 4\n')
        cases = [
            # (arguments, exit status, part of the message)
            (['ui', '--port', '70000'], 2, "--port takes a number from 0 to 65535, not '70000'"),
            (['ui', '--port', str(self.console.port), '--no-browser'], 1, 'cannot listen on 127.0.0.1:%d' % self.console.port),
            (['ui', '--targets', bad_targets, '--no-browser'], 2, "bad-targets.txt:3: bad target 'bench 4'"),
            (['ui', '--targets', os.path.join(self.folder, 'none.txt'), '--no-browser'], 2, 'none.txt'),
            (['ui', 'extra', '--no-browser'], 2, "too many operands for 'ui'"),
            (['ports', '--no-browser'], 2, "--no-browser does not apply to 'ports'"),
            (['--target', '127.0.0.1:1', '--target', '127.0.0.1:2', 'ports'], 2, "several targets are for 'ui' only"),
        ]
        for arguments, status, part in cases:
            with self.subTest(' '.join(arguments)):
                done = subprocess.run(EMULATOR + [TOOL] + arguments, capture_output=True, text=True, timeout=180,
                                      env=environment_for(self.folder), stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(part, done.stderr)

    def test_secrets_die_with_the_console(self):
        # Fresh and long, and nothing from before a restart on the same port lets anyone in.
        first = Console(['--target', '127.0.0.1:1'], environment_for(self.folder))
        try:
            old_start = first.start
            self.assertRegex(old_start, r'^/start\?code=[0-9a-f]{64}$')
            headers = first.login()
            self.assertRegex(first.token, r'^[0-9a-f]{64}$')
            self.assertNotIn('Set-Cookie', headers)
            old_token = first.token
        finally:
            first.stop()
        second = self.restart_on(first.port)
        try:
            self.assertNotEqual(second.start, old_start)
            self.assertEqual(second.request('GET', old_start)[0], 403)
            second.token = old_token
            self.assertEqual(second.request('GET', '/api/info')[0], 403)
            second.login()
            self.assertNotEqual(second.token, old_token)
            self.assertEqual(second.request('GET', '/api/info')[0], 200)
        finally:
            second.stop()

    def restart_on(self, port):
        # The system may keep the port a moment after the first console ended.
        deadline = time.time() + 20
        while True:
            try:
                return Console(['--target', '127.0.0.1:1', '--port', str(port)], environment_for(self.folder))
            except RuntimeError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)


def wait_for_line(path, timeout=20):
    """The first line that the stand-in browser writes to `path`, once it is whole."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path):
            text = open(path).read()
            if text.endswith('\n'):
                return text.splitlines()[0]
        time.sleep(0.05)
    raise RuntimeError('the browser was not started')


def run_tool(folder, *arguments):
    return subprocess.run(EMULATOR + [TOOL] + list(arguments), capture_output=True, text=True, timeout=180,
                          env=environment_for(folder), stdin=subprocess.DEVNULL)


class BrowserStartTest(unittest.TestCase):
    """The browser is handed a private start page: no other account finds a usable secret in
    any process's arguments or environment, or in a file it can read, while the console and its
    browser run (Linux: the other account is played by `nobody` when the test runs as root)."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='qlx-ui-start-')
        os.makedirs(os.path.join(self.folder, 'zorvel', 'quillane'))
        self.bin = os.path.join(self.folder, 'bin')
        os.makedirs(self.bin)
        self.log = os.path.join(self.folder, 'browser.log')
        # A stand-in browser: notes its process id and arguments, then stays as a browser would.
        with open(os.path.join(self.bin, 'xdg-open'), 'w') as f:
            f.write('#!/bin/sh\necho "$$ $*" >> "$QLX_TEST_BROWSER_LOG"\nexec sleep 120\n')
        os.chmod(os.path.join(self.bin, 'xdg-open'), 0o755)
        self.browser_pid = None

    def tearDown(self):
        if self.browser_pid:
            try:
                os.kill(self.browser_pid, 9)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_no_secret_for_other_accounts(self):
        environment = environment_for(self.folder)
        environment['PATH'] = self.bin + os.pathsep + environment.get('PATH', '')
        environment['QLX_TEST_BROWSER_LOG'] = self.log
        environment.pop('XDG_RUNTIME_DIR', None)
        console = Console(['--target', '127.0.0.1:1'], environment, browser=True)
        try:
            self.assertIsNone(console.start)
            pid, page = wait_for_line(self.log).split()
            self.browser_pid = int(pid)
            # The browser got a path; the page is this account's alone, in a folder of its own.
            self.assertEqual(os.stat(page).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(os.path.dirname(page)).st_mode & 0o077, 0)
            start = re.search(r'/start\?code=[0-9a-f]{64}', open(page).read()).group(0)
            code = start.split('=')[1]
            self.assertNotIn(code, console.line)
            self.assert_no_one_else_finds(code, page)
            console.login(start)
            session = console.token
            # The spent code's page is gone; the session is in no argument, environment or file.
            self.assertFalse(os.path.exists(page))
            self.assert_no_one_else_finds(session, None)
            self.assertEqual(console.request('GET', '/api/info')[0], 200)
        finally:
            console.stop()

    def assert_no_one_else_finds(self, secret, page):
        scan = (
            'import os, sys\n'
            'secret, page = sys.stdin.buffer.read(), sys.argv[1]\n'
            'found = []\n'
            'for pid in filter(str.isdigit, os.listdir("/proc")):\n'
            '    for part in ("cmdline", "environ"):\n'
            '        try:\n'
            '            if secret in open("/proc/%s/%s" % (pid, part), "rb").read(): found.append(pid + " " + part)\n'
            '        except OSError:\n'
            '            pass\n'
            'if page:\n'
            '    try:\n'
            '        if secret in open(page, "rb").read(): found.append(page)\n'
            '    except OSError:\n'
            '        pass\n'
            'print(" ".join(found))\n')
        other = {}
        if os.geteuid() == 0:
            other = {'user': 'nobody', 'group': 'nogroup' if _group_exists('nogroup') else 'nobody'}
        else:
            page = None  # this account may read its own page; only another one must not
        # The system's Python: the one running this test may live where the other account cannot go.
        python = shutil.which('python3', path='/usr/bin:/bin') or sys.executable
        done = subprocess.run([python, '-c', scan, page or ''], input=secret.encode(), capture_output=True,
                              timeout=60, **other)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), b'', b'the secret is visible in: ' + done.stdout)


def _group_exists(name):
    import grp
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def find_program(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


class Qlxd:
    """`qlxd run` on a loopback port with a data folder of its own, stopped by its process id."""

    def __init__(self, folder):
        self.folder = folder
        port_file = os.path.join(folder, 'port')
        # Its pipe in a folder of the test's own, which goes with the test's files.
        pipes = os.path.join(folder, 'pipes')
        os.makedirs(pipes, mode=0o700)
        self.process = subprocess.Popen([QLXD, 'run', '--listen', '127.0.0.1:0', '--pipe', 'qlx-ui-test-%d' % os.getpid(),
                                         '--port-file', port_file, '--data-folder', folder, '--quiet'],
                                        env=dict(os.environ, QLX_PIPE_DIR=pipes),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(port_file):
                text = open(port_file).read()
                if text.endswith('\n'):
                    self.target = '127.0.0.1:' + text.strip()
                    return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError('qlxd did not start listening')

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, 9)
        self.process.wait(timeout=30)


class BrowserTest(unittest.TestCase):
    """The main paths, as a person would click through them: this machine's files and a second
    target served by qlxd, side by side."""

    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        cls.folder = tempfile.mkdtemp(prefix='qlx-ui-browser-')
        cls.data = os.path.join(cls.folder, 'zorvel', 'quillane')
        cls.other = os.path.join(cls.folder, 'other')
        for folder in (cls.data, os.path.join(cls.other, 'zorvel', 'quillane')):
            os.makedirs(folder)
            with open(os.path.join(folder, 'qlx.portcapability'), 'w', newline='') as f:
                f.write(CAPABILITIES)
        cls.qlxd = Qlxd(cls.other)
        cls.environment = environment_for(cls.folder)
        cls.targets_file = os.path.join(cls.folder, 'targets.txt')
        with open(cls.targets_file, 'w') as f:
            # A service that nothing answers for.
            f.write('# the consoles of the bench\n127.0.0.1:1\n')
        # The browser is started by the console: a stand-in notes the start page it was given,
        # which the real browser below then opens.
        bin_folder = os.path.join(cls.folder, 'bin')
        os.makedirs(bin_folder)
        log = os.path.join(cls.folder, 'browser.log')
        with open(os.path.join(bin_folder, 'xdg-open'), 'w') as f:
            f.write('#!/bin/sh\necho "$*" >> "$QLX_TEST_BROWSER_LOG"\n')
        os.chmod(os.path.join(bin_folder, 'xdg-open'), 0o755)
        environment = dict(cls.environment, PATH=bin_folder + os.pathsep + cls.environment.get('PATH', ''),
                           QLX_TEST_BROWSER_LOG=log)
        cls.console = Console(['--target', 'local', '--target', cls.qlxd.target, '--targets', cls.targets_file],
                              environment, browser=True)
        cls.start_page = wait_for_line(log).strip()
        cls.base = 'http://127.0.0.1:%d/' % cls.console.port
        cls.shots = os.path.join(REPORTS, 'ui')
        os.makedirs(cls.shots, exist_ok=True)
        options = webdriver.ChromeOptions()
        options.binary_location = find_program('chromium', 'chromium-browser')
        for flag in ('--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                     '--disable-background-networking', '--disable-component-update', '--disable-sync',
                     '--window-size=1280,1000'):
            options.add_argument(flag)
        cls.profile = tempfile.mkdtemp(prefix='qlx-ui-chromium-')
        options.add_argument('--user-data-dir=' + cls.profile)
        if os.geteuid() == 0:
            options.add_argument('--no-sandbox')
        cls.driver = webdriver.Chrome(service=Service(find_program('chromedriver')), options=options)
        cls.driver.set_page_load_timeout(30)
        # Elements appear once the console has answered: a lookup waits for them.
        cls.driver.implicitly_wait(10)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        finally:
            cls.console.stop()
            cls.qlxd.stop()
            shutil.rmtree(cls.folder, ignore_errors=True)
            shutil.rmtree(cls.profile, ignore_errors=True)

    # Helpers.
    def wait(self, condition, what, timeout=15):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                value = condition()
                if value:
                    return value
            except Exception as error:  # the page is still being rebuilt
                last = error
            time.sleep(0.05)
        self.fail('timed out waiting for ' + what + (': %r' % last if last else ''))

    def css(self, selector):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def all(self, selector):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def message(self, kind, part):
        """The text of the message box once it shows a message of the kind that holds `part` (an
        earlier message may still be shown while the next request runs)."""
        def shown():
            box = self.css('#message')
            text = box.text if box.is_displayed() and kind in box.get_attribute('class') else ''
            return text if part in text else None
        return self.wait(shown, '%s message with %r' % (kind, part))

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(self.shots, name + '.png'))

    def qlx(self, *arguments):
        return subprocess.run([TOOL] + list(arguments), env=self.environment, capture_output=True, text=True, timeout=60)

    def stored(self, port):
        """The settings and custom values of a port as the property file holds them."""
        path = os.path.join(self.data, 'qlx.properties')
        if not os.path.exists(path):
            return None
        root = ElementTree.parse(path).getroot()
        node = root.find("type[@value='%s']" % port)
        if node is None:
            return None
        return {item.get('id'): (item.tag, item.get('value').strip()) for item in node}

    def go(self, fragment):
        self.driver.get(self.base + '#' + fragment)
        self.wait(lambda: 'Loading' not in self.css('main').text, 'the page')

    def save(self, setting, value):
        field = self.css('tr[data-setting="%s"] input' % setting)
        field.clear()
        field.send_keys(value)
        self.css('tr[data-setting="%s"] button[data-action="save"]' % setting).click()

    def test_main_paths(self):
        from selenium.webdriver.support.ui import Select
        # In through the start page the console handed to the browser: the targets, each with
        # its reachability and port count.
        self.driver.get('file://' + self.start_page)
        self.wait(lambda: self.driver.current_url.startswith(self.base), 'the console after the start page')
        rows = self.wait(lambda: self.all('#targets tr[data-target]'), 'the targets')
        self.assertEqual([r.get_attribute('data-target') for r in rows], ['local', self.qlxd.target, '127.0.0.1:1'])
        self.wait(lambda: 'yes' in rows[0].text and 'yes' in rows[1].text, 'the reachable rows')
        self.assertIn('no', rows[2].text)
        self.assertRegex(rows[2].text, r'QLX_ERR_[A-Z_]+, 0x[0-9A-F]{8}')
        self.assertFalse(os.path.exists(self.start_page))
        self.shot('1-targets')

        # The ports of the local files: none, then two added, each listed with its main settings.
        rows[0].find_element('css selector', 'a').click()
        self.wait(lambda: self.css('#no-ports'), 'the empty port list')
        self.css('#add-port').click()
        self.message('info', 'Added port LMVPRT001')
        self.css('#add-port').click()
        self.message('info', 'Added port LMVPRT002')
        self.wait(lambda: len(self.all('#ports tr[data-port]')) == 2, 'two ports')
        self.assertEqual(self.css('#ports tr[data-port="LMVPRT001"] td[data-setting="BaudRate"]').text, '9600 bit/s')
        self.assertEqual(self.qlx('ports').stdout, 'LMVPRT001\nLMVPRT002\n')
        self.shot('2-ports')

        # One port: every setting with its source; BaudRate through its choice list.
        self.css('#ports tr[data-port="LMVPRT001"] a').click()
        row = self.wait(lambda: self.css('tr[data-setting="BaudRate"]'), 'the settings')
        self.assertIn('default', row.text)
        self.assertIn('bit/s', row.text)
        self.assertEqual(len(self.all('#settings tr[data-setting]')), 26)
        choice = Select(row.find_element('css selector', 'select'))
        self.assertEqual([o.get_attribute('value') for o in choice.options], ['2400', '9600', '19200'])
        self.assertEqual(choice.first_selected_option.get_attribute('value'), '9600')
        choice.select_by_value('19200')
        row.find_element('css selector', 'button[data-action="save"]').click()
        self.message('info', 'BaudRate set to 19200')
        self.assertEqual(self.stored('LMVPRT001')['BaudRate'], ('property', '19200'))
        self.assertIn('stored', self.css('tr[data-setting="BaudRate"]').text)
        # Enumerated values carry their names, in the choice and beside the stored value.
        parity = Select(self.css('tr[data-setting="Parity"] select'))
        self.assertEqual([o.text for o in parity.options], ['0 (none)', '1 (odd)', '2 (even)'])
        parity.select_by_value('2')
        self.css('tr[data-setting="Parity"] button[data-action="save"]').click()
        self.message('info', 'Parity set to 2')
        self.assertIn('2 (even)', self.css('tr[data-setting="Parity"] td.value').text)

        # Changed from the command line while the page is open, right after a change of the page
        # itself: shown afresh without a reload, the row marked, within a second of the tool's
        # exit; the page's own change is neither marked nor announced. The page notes the moment
        # it shows the change and every announcement; a reload would lose the notes.
        self.driver.execute_script(
            "window.qlxExpect = null; window.qlxShownAt = null; window.qlxSaid = [];"
            "const box = document.getElementById('message');"
            "new MutationObserver(() => {"
            "  if (box.textContent.startsWith('Changed elsewhere')) window.qlxSaid.push(box.textContent);"
            "  if (window.qlxExpect && box.textContent.includes(window.qlxExpect)) {"
            "    window.qlxShownAt = Date.now(); window.qlxExpect = null; }"
            "}).observe(box, {childList: true, characterData: true, subtree: true});")
        delays = []
        for (value, shown), baud in zip([('odd', '1 (odd)'), ('even', '2 (even)')] * 3, ['9600', '19200'] * 3):
            Select(self.css('tr[data-setting="BaudRate"] select')).select_by_value(baud)
            self.css('tr[data-setting="BaudRate"] button[data-action="save"]').click()
            self.message('info', 'BaudRate set to ' + baud)
            words = 'Changed elsewhere: LMVPRT001 Parity: set ' + shown.split()[0]
            self.driver.execute_script('window.qlxShownAt = null; window.qlxExpect = arguments[0];', words)
            self.assertEqual(self.qlx('set', 'LMVPRT001', 'Parity', value).returncode, 0)
            exited = time.time()
            self.message('info', words)
            at = self.driver.execute_script('return window.qlxShownAt')
            self.assertIsNotNone(at, 'the page was loaded again')
            delays.append(at / 1000.0 - exited)
            self.wait(lambda: 'changed' in self.css('tr[data-setting="Parity"]').get_attribute('class'), 'the marked row')
            self.assertIn(shown, self.css('tr[data-setting="Parity"] td.value').text)
            self.assertNotIn('changed', self.css('tr[data-setting="BaudRate"]').get_attribute('class'))
            if len(delays) == 1:
                self.shot('2b-changed-elsewhere')
        said = self.driver.execute_script('return window.qlxSaid')
        self.assertEqual([text for text in said if 'BaudRate' in text], [], said)

        # A second page of the same console: what either changes the other shows as changed
        # elsewhere, and neither announces its own.
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window('tab')
        self.driver.get(self.base + '#' + 'port/local/LMVPRT001')
        second = self.driver.current_window_handle
        for page, other, value in [(second, first, '1'), (first, second, '2')]:
            self.driver.switch_to.window(page)
            Select(self.css('tr[data-setting="Parity"] select')).select_by_value(value)
            self.css('tr[data-setting="Parity"] button[data-action="save"]').click()
            self.message('info', 'Parity set to ' + value)
            self.driver.switch_to.window(other)
            self.message('info', 'Changed elsewhere: LMVPRT001 Parity: set ' + value)
            self.wait(lambda: 'changed' in self.css('tr[data-setting="Parity"]').get_attribute('class'), 'the marked row')
            self.driver.switch_to.window(page)
            self.assertNotIn('Changed elsewhere', self.css('#message').text)
        self.driver.switch_to.window(second)
        self.driver.close()
        self.driver.switch_to.window(first)
        print('\nchanges shown after the tool exited, in seconds: ' + ' '.join('%.3f' % d for d in delays),
              file=sys.stderr)
        self.assertLess(max(delays), 1.0, delays)

        # Out of range: refused in the console's words, the row marked, the stored value kept in
        # view, and "Store anyway" offered.
        self.save('DeviceID', '300')
        self.message('error', 'DeviceID: 300 was not stored')
        row = self.css('tr[data-setting="DeviceID"]')
        self.assertIn('refused', row.get_attribute('class'))
        note = row.find_element('css selector', '.refusal').text
        self.assertIn('300', note)
        self.assertIn('255', note)
        self.assertNotIn('--force', note)
        self.assertNotIn('qlx:', note)
        self.assertIn('0', row.find_element('css selector', 'td.value').text)
        self.assertNotIn('DeviceID', self.stored('LMVPRT001'))
        self.shot('3-port-refused')
        row.find_element('css selector', 'button[data-action="force"]').click()
        self.message('info', 'DeviceID set to 300 (stored anyway)')
        self.assertEqual(self.stored('LMVPRT001')['DeviceID'], ('property', '300'))
        self.assertNotIn('refused', self.css('tr[data-setting="DeviceID"]').get_attribute('class'))

        # Unset returns BaudRate to the default.
        self.css('tr[data-setting="BaudRate"] button[data-action="unset"]').click()
        self.message('info', 'BaudRate unset')
        self.assertNotIn('BaudRate', self.stored('LMVPRT001'))
        self.wait(lambda: 'default' in self.css('tr[data-setting="BaudRate"]').text, 'the default shown')

        # Custom values of the three types: added (the binary one read from a file in the page),
        # edited, deleted.
        blob = os.path.join(self.folder, 'blob.bin')
        with open(blob, 'wb') as f:
            f.write(b'\x01\xa0\xff')
        values = [('Location', 'string', 'bench 4 "east"', 'bench 4 "east"'),
                  ('Count', 'number', '42', '42'),
                  ('Blob', 'binary', None, '01a0ff')]
        for key, kind, typed, shown in values:
            self.css('#custom-key').send_keys(key)
            Select(self.css('#custom-type')).select_by_value(kind)
            if typed is None:
                self.css('#custom-new input[type="file"]').send_keys(blob)
                self.wait(lambda: self.css('#custom-value').get_attribute('value') == '01 a0 ff', 'the file read')
            else:
                self.css('#custom-value').send_keys(typed)
            self.css('#custom-add').click()
            self.message('info', key + ' added')
            row = self.css('#custom tr[data-key="%s"]' % key)
            self.assertIn(kind, row.text)
            self.assertEqual(row.find_element('css selector', 'input').get_attribute('value'), shown)
        listed = {v['key']: (v['type'], v['value'])
                  for v in json.loads(self.qlx('--json', 'custom', 'list', 'LMVPRT001').stdout)['values']}
        self.assertEqual(listed, {'Location': ('string', 'bench 4 "east"'), 'Count': ('number', 42), 'Blob': ('binary', '01a0ff')})
        self.shot('4-port-custom')
        # A path where bytes belong is refused in the console's words; nothing is read.
        edit = self.css('#custom tr[data-key="Blob"] input')
        edit.clear()
        edit.send_keys('@' + blob)
        self.css('#custom tr[data-key="Blob"] button[data-action="save"]').click()
        self.assertNotIn('@FILE', self.message('error', 'pairs of hexadecimal digits'))
        # A number custom value that is not a number is refused in words.
        edit = self.css('#custom tr[data-key="Count"] input')
        edit.clear()
        edit.send_keys('many')
        self.css('#custom tr[data-key="Count"] button[data-action="save"]').click()
        self.message('error', "'many'")
        for key, _, _, _ in values:
            self.css('#custom tr[data-key="%s"] button[data-action="delete"]' % key).click()
            self.message('info', key + ' deleted')
        self.assertEqual(set(self.stored('LMVPRT001')), {'Parity', 'DeviceID'})

        # Export and apply: the export is shown at once, byte for byte `qlx export`; the
        # difference comes first, and the export is shown afresh after the apply.
        self.go('data/local')
        self.wait(lambda: self.css('#export').get_attribute('textContent') == self.qlx('export').stdout, 'the export')
        document = json.dumps({'ports': {'LMVPRT001': {'settings': {'BaudRate': 2400, 'ModelName': 'Bench reader'}},
                                         'LMVPRT003': {'custom': {'Shelf': {'type': 'number', 'value': 7}}}}})
        self.css('#document').send_keys(document)
        self.css('#diff-button').click()
        difference = self.wait(lambda: self.css('#difference').text, 'the difference')
        self.assertIn('LMVPRT003', difference)
        self.assertIn('2400', difference)
        self.assertTrue(self.css('#apply-button').is_enabled())
        self.assertIsNone(self.stored('LMVPRT003'))
        self.shot('5-apply-difference')
        self.css('#apply-button').click()
        self.message('info', 'Applied')
        self.assertEqual(self.stored('LMVPRT001')['BaudRate'], ('property', '2400'))
        self.assertEqual(self.stored('LMVPRT003')['Shelf'], ('custom', '7'))
        self.wait(lambda: 'LMVPRT003' in self.css('#export').text, 'the export after the apply')
        self.assertEqual(self.css('#export').get_attribute('textContent'), self.qlx('export').stdout)
        # A value the capability file rules out: the problem named in the console's words.
        self.css('#document').clear()
        self.css('#document').send_keys(json.dumps({'ports': {'LMVPRT001': {'settings': {'BaudRate': 12345}}}}))
        self.css('#diff-button').click()
        self.assertNotIn('qlx:', self.message('error', '12345'))
        self.assertFalse(self.css('#apply-button').is_enabled())
        # ... and stored when the person says so.
        self.css('#diff-anyway').click()
        self.wait(lambda: '12345' in self.css('#difference').text, 'the difference stored anyway')
        self.css('#apply-button').click()
        self.message('info', 'Applied')
        self.assertEqual(self.stored('LMVPRT001')['BaudRate'], ('property', '12345'))
        self.css('#document').clear()
        self.css('#document').send_keys(json.dumps({'ports': {'LMVPRT001': {'settings': {'BaudRate': 2400}}}}))
        self.css('#diff-button').click()
        self.wait(lambda: self.css('#apply-button').is_enabled(), 'the way back')
        self.css('#apply-button').click()
        self.message('info', 'Applied')
        self.assertEqual(self.stored('LMVPRT001')['BaudRate'], ('property', '2400'))

        # The changes kept, as `qlx history` lists them; the last one rolled back after its
        # difference is shown, and that rollback rolled back in turn.
        listed = json.loads(self.qlx('--json', 'history').stdout)['changes']
        self.go('history/local')
        rows = self.wait(lambda: self.all('#history tr[data-number]'), 'the history')
        self.assertEqual(len(rows), len(listed))
        first = rows[0].find_elements('css selector', 'td')
        self.assertEqual([cell.text for cell in first[:5]],
                         ['1', listed[0]['time'], listed[0]['account'], str(listed[0]['changes']),
                          ' '.join(listed[0]['ports'])])
        self.shot('5b-history')
        rows[0].find_element('css selector', 'button[data-action="rollback-diff"]').click()
        shown = self.wait(lambda: self.css('#rollback-difference').text, 'the rollback difference')
        self.assertEqual(shown + '\n', self.qlx('rollback', '1', '--dry-run').stdout)
        self.assertIn('12345', shown)
        self.css('#rollback-button').click()
        self.message('info', 'Rolled back')
        self.assertEqual(self.stored('LMVPRT001')['BaudRate'], ('property', '12345'))
        self.wait(lambda: len(self.all('#history tr[data-number]')) == len(listed) + 1, 'the rollback kept')
        # A change gone from the list meanwhile: the words and status of `qlx rollback`.
        c = self.console
        c.token = self.driver.execute_script("return localStorage.getItem('qlx-console-session')")
        status, reply = c.post('/api/rollback/diff', json.dumps({'target': 'local', 'number': '99'}))
        tool = self.qlx('rollback', '99', '--dry-run')
        self.assertEqual((status, reply['ok'], reply['status']), (200, False, tool.returncode))
        self.assertIn('there is no change 99 to roll back', reply['error'])
        self.assertIn('there is no change 99 to roll back', tool.stderr)
        # A difference that is no longer the one shown rolls nothing back.
        status, reply = c.post('/api/rollback', json.dumps({'target': 'local', 'number': '1', 'expect': shown}))
        self.assertEqual((reply['ok'], reply['status']), (False, 1))
        self.assertIn('has changed since the difference was shown', reply['error'])
        self.assertEqual(self.stored('LMVPRT001')['BaudRate'], ('property', '12345'))
        self.all('#history tr[data-number]')[0].find_element('css selector', 'button[data-action="rollback-diff"]').click()
        self.wait(lambda: '2400' in self.css('#rollback-difference').text, 'the way back from the rollback')
        self.css('#rollback-button').click()
        self.message('info', 'Rolled back')
        self.assertEqual(self.stored('LMVPRT001')['BaudRate'], ('property', '2400'))

        # Side by side: the local files and the service differ; the service is made to match
        # the local files, after the difference it would see is shown.
        self.assertEqual(self.qlx('--target', self.qlxd.target, 'add').returncode, 0)
        self.assertEqual(self.qlx('--target', self.qlxd.target, 'set', 'LMVPRT001', 'BaudRate', '19200').returncode, 0)
        self.go('compare')
        self.wait(lambda: 'differ' in self.css('#compare-summary').text, 'the comparison')
        cell = self.css('#compare tr[data-port="LMVPRT001"][data-name="setting:BaudRate"] td[data-target="local"]')
        self.assertEqual(cell.text, '2400 bit/s')
        self.assertIn('differs', cell.get_attribute('class'))
        other = self.css('#compare tr[data-port="LMVPRT001"][data-name="setting:BaudRate"] td[data-target="%s"]'
                         % self.qlxd.target)
        self.assertEqual(other.text, '19200 bit/s')
        self.assertEqual(self.css('#compare tr[data-port="LMVPRT001"][data-name="setting:Parity"] td[data-target="local"]')
                         .text, '2 (even)')
        self.assertEqual(self.css('#compare tr[data-port="LMVPRT003"]:not([data-name=""]) td[data-target="%s"]'
                                  % self.qlxd.target).text, 'no port')
        self.assertIn('QLX_ERR_', self.css('main').text)  # the unreachable target, in words
        self.css('#compare th[data-target="local"] button[data-action="match"]').click()
        # DeviceID 300 was stored anyway here: the service's capability file refuses it too.
        refusal = self.wait(lambda: self.css('#match-plan pre[data-target="%s"]' % self.qlxd.target).text, 'the refusal')
        self.assertIn('300 is outside the range of DeviceID', refusal)
        self.assertEqual(self.all('#match-apply'), [])
        self.css('#match-plan button[data-action="force"]').click()
        plan = self.wait(lambda: self.css('#match-plan pre[data-target="%s"]' % self.qlxd.target).text, 'the plan')
        self.assertIn('LMVPRT003', plan)
        self.assertIn('19200', plan)
        self.assertNotEqual(self.qlx('--target', self.qlxd.target, 'export').stdout, self.qlx('export').stdout)
        self.shot('6-compare-plan')
        self.css('#match-apply').click()
        self.message('info', 'now matches')
        self.wait(lambda: 'same configuration' in self.css('#compare-summary').text, 'no difference left')
        self.assertEqual(self.qlx('--target', self.qlxd.target, 'export').stdout, self.qlx('export').stdout)
        self.shot('7-compare-matched')

        # Delete a port.
        self.go('ports/local')
        self.css('#ports tr[data-port="LMVPRT002"] button[data-action="delete"]').click()
        self.driver.switch_to.alert.accept()
        self.message('info', 'Deleted port LMVPRT002')
        self.assertEqual(self.qlx('ports').stdout, 'LMVPRT001\nLMVPRT003\n')

        # A port that does not exist: the failure in words, with the code's name.
        self.go('port/local/LMVPRT777')
        self.assertRegex(self.message('error', 'LMVPRT777'), r'LMVPRT777.*\(QLX_ERR_PORT_NOT_FOUND, 0x[0-9A-F]{8}\)')
        # A malformed address lands on the port list, with a message.
        self.go('port/local/%E0%A4%A')
        self.message('error', 'names no page of this console')
        self.wait(lambda: self.css('#ports tr[data-port="LMVPRT001"]'), 'the port list')

        # A wide screen uses its width, with no button broken over two lines; a small one too.
        self.driver.set_window_size(2560, 1200)
        self.go('port/local/LMVPRT001')
        table = self.wait(lambda: self.css('#settings'), 'the settings')
        self.assertGreater(table.size['width'], 2000)
        save = self.css('tr[data-setting="DeviceID"] button[data-action="save"]')
        # One line of text with its padding is about 2 em high; two lines would be 3.4 em.
        self.assertLess(save.size['height'], 2.7 * float(save.value_of_css_property('font-size').replace('px', '')))
        self.shot('8-port-wide-screen')
        self.driver.set_window_size(420, 900)
        self.go('port/local/LMVPRT001')
        self.wait(lambda: self.css('tr[data-setting="BaudRate"]'), 'the settings')
        self.shot('9-port-small-screen')
        self.driver.set_window_size(1280, 1000)


def main():
    global TOOL, REPORTS, EMULATOR, SECURITY_ONLY, QLXD
    arguments = sys.argv[1:]
    if '--security-only' in arguments:
        arguments.remove('--security-only')
        SECURITY_ONLY = True
    while '--emulator' in arguments:
        at = arguments.index('--emulator')
        EMULATOR.append(arguments[at + 1])
        del arguments[at:at + 2]
    TOOL, REPORTS = arguments[:2]
    QLXD = arguments[2] if len(arguments) > 2 else None
    suite = unittest.TestSuite()
    suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(SecurityTest))
    skip = None
    if not SECURITY_ONLY:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(BrowserStartTest))
        try:
            import selenium  # noqa: F401
        except ImportError:
            skip = 'python3-selenium is not installed (scripts/setup installs it)'
        if not find_program('chromium', 'chromium-browser') or not find_program('chromedriver'):
            skip = 'chromium and chromium-driver are not installed (scripts/setup installs them)'
        if QLXD is None:
            skip = 'qlxd is not built'
        if skip is None:
            suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(BrowserTest))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if skip is not None:
        print('browser test skipped: ' + skip)
        return 77
    return 0


if __name__ == '__main__':
    sys.exit(main())
