#!/usr/bin/env python3
"""The console of `qlx ui`, run as a child process on a fresh data folder.

    console_test.py TOOL REPORT_DIR [--security-only] [--emulator WORD]...

The security checks speak raw HTTP to the console; the browser test drives it in headless
Chromium through chromedriver and keeps a screenshot of each page in REPORT_DIR/ui. With
--security-only (the Windows build under Wine) the console serves an unreachable target, so
that no data folder is touched, and only the HTTP checks run. Exit status 77: skipped.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

TOOL = None
REPORTS = None
EMULATOR = []
SECURITY_ONLY = False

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
    """`qlx ui --no-browser` as a child process, stopped by its process id."""

    def __init__(self, arguments, environment):
        self.process = subprocess.Popen(EMULATOR + [TOOL] + arguments + ['ui', '--no-browser'],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, env=environment, text=True)
        line = self.process.stdout.readline()
        if 'http://' not in line:
            self.stop()
            raise RuntimeError('the console did not start: ' + line + self.process.stderr.read())
        self.url = line[line.index('http://'):].strip()
        address = self.url[len('http://'):self.url.index('/', len('http://'))]
        self.host, port = address.split(':')
        self.port = int(port)
        self.token = self.url[self.url.index('t=') + 2:]

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, 9)
        self.process.wait(timeout=30)
        self.process.stdout.close()
        self.process.stderr.close()

    def request(self, method, path, headers=None, body=None):
        """Raw HTTP: the Host header as given (the default is the console's own; None leaves it
        out; a list sends the field once per item)."""
        sent = {'Host': '127.0.0.1:%d' % self.port}
        sent.update(headers or {})
        data = body.encode() if body is not None else b''
        if body is not None:
            sent['Content-Length'] = str(len(data))
        head = '%s %s HTTP/1.1\r\n' % (method, path)
        for name, value in sent.items():
            for item in (value if isinstance(value, list) else [value] if value is not None else []):
                head += '%s: %s\r\n' % (name, item)
        with socket.create_connection(('127.0.0.1', self.port), timeout=30) as connection:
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


def environment_for(data_root):
    environment = dict(os.environ)
    environment.pop('QLX_TARGET', None)
    if data_root is not None:
        environment['QLX_COMMON_APPDATA'] = data_root
    return environment


class SecurityTest(unittest.TestCase):
    """Requests that must be refused, and that the one with the token and the right Host is not."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='qlx-ui-security-')
        data = os.path.join(cls.folder, 'zorvel', 'quillane')
        os.makedirs(data)
        # The console serves the local files on Linux; the Windows build an unreachable service.
        arguments = ['--target', '127.0.0.1:1'] if SECURITY_ONLY else []
        cls.console = Console(arguments, environment_for(cls.folder))

    @classmethod
    def tearDownClass(cls):
        cls.console.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_refusals(self):
        c = self.console
        good = '/api/ports?t=' + c.token
        wrong = c.token[:-1] + ('0' if c.token[-1] != '0' else '1')
        json_type = {'Content-Type': 'application/json'}
        same_origin = dict(json_type, Origin='http://127.0.0.1:%d' % c.port)
        cases = [
            # (what, method, path, headers, body, status)
            ('page without the token', 'GET', '/', {}, None, 403),
            ('script without the token', 'GET', '/app.js', {}, None, 403),
            ('data without the token', 'GET', '/api/ports', {}, None, 403),
            ('wrong token', 'GET', '/api/ports?t=' + wrong, {}, None, 403),
            ('token cut short', 'GET', '/api/ports?t=' + c.token[:16], {}, None, 403),
            ('wrong token in the header', 'GET', '/api/ports', {'X-Qlx-Token': wrong}, None, 403),
            ('token given twice', 'GET', good + '&t=' + wrong, {}, None, 400),
            ('foreign Host (a rebound name)', 'GET', good, {'Host': 'rebound.example:%d' % c.port}, None, 403),
            ('loopback Host, other port', 'GET', good, {'Host': '127.0.0.1:%d' % (c.port + 1)}, None, 403),
            ('no Host', 'GET', good, {'Host': None}, None, 403),
            ('two Host fields', 'GET', good, {'Host': ['127.0.0.1:%d' % c.port, 'rebound.example']}, None, 400),
            ('cross-origin POST', 'POST', '/api/add?t=' + c.token,
             dict(json_type, Origin='http://rebound.example'), '{}', 403),
            ('cross-site POST without Origin', 'POST', '/api/add?t=' + c.token,
             dict(json_type, **{'Sec-Fetch-Site': 'cross-site'}), '{}', 403),
            ('POST as a form (no preflight)', 'POST', '/api/add?t=' + c.token,
             {'Content-Type': 'text/plain'}, '{}', 415),
            ('change by GET', 'GET', '/api/add?t=' + c.token, {}, None, 405),
            ('read by POST', 'POST', '/api/ports?t=' + c.token, same_origin, '{}', 405),
            ('other method', 'DELETE', good, {}, None, 405),
            ('chunked body', 'POST', '/api/add?t=' + c.token,
             dict(json_type, **{'Transfer-Encoding': 'chunked'}), None, 501),
            ('body not JSON', 'POST', '/api/add?t=' + c.token, same_origin, 'port=LMVPRT001', 400),
            ('body over 4 MiB', 'POST', '/api/add?t=' + c.token, dict(json_type, **{'Content-Length': '5000000'}),
             None, 413),
            ('head over 16 KiB', 'GET', good, {'X-Padding': 'p' * 20000}, None, 431),
            ('broken escape in the query', 'GET', good + '&port=%zz', {}, None, 400),
            ('unknown page', 'GET', '/etc/passwd?t=' + c.token, {}, None, 404),
        ]
        for what, method, path, headers, body, status in cases:
            with self.subTest(what):
                got, reply_headers, text = c.request(method, path, headers, body)
                self.assertEqual(got, status, text)
                self.assertNotIn('Access-Control-Allow-Origin', reply_headers)
                if status == 403:
                    self.assertNotIn(c.token, text)

    def test_accepted_with_token_and_own_host(self):
        c = self.console
        status, headers, page = c.request('GET', '/?t=' + c.token)
        self.assertEqual(status, 200)
        self.assertIn("default-src 'none'", headers['Content-Security-Policy'])
        self.assertNotIn('Access-Control-Allow-Origin', headers)
        # Everything the page loads comes from the console itself.
        self.assertNotIn('//', page.replace('http://www.w3.org', '').split('<body>')[0].replace('<!doctype html>', ''))
        for path in ('/app.js', '/app.css'):
            status, _, text = c.request('GET', path + '?t=' + c.token, {'Host': 'localhost:%d' % c.port})
            self.assertEqual(status, 200)
            self.assertNotIn('http', text.replace("'http", ''))
        status, _, text = c.request('GET', '/api/ports', {'X-Qlx-Token': c.token})
        self.assertEqual(status, 200)
        reply = json.loads(text)
        if SECURITY_ONLY:
            # An unreachable target: a failure in words, with the code's name as the tool prints it.
            self.assertFalse(reply['ok'])
            self.assertRegex(reply['error'], r'^qlx: .*\(QLX_ERR_[A-Z_]+, 0x[0-9A-F]{8}\)$')
        else:
            self.assertEqual(reply, {'ok': True, 'status': 0, 'data': {'ports': []}})
        status, _, text = c.request('POST', '/api/add?t=' + c.token,
                                    {'Content-Type': 'application/json', 'Origin': 'http://127.0.0.1:%d' % c.port,
                                     'Sec-Fetch-Site': 'same-origin'}, '{}')
        self.assertEqual(status, 200)
        if not SECURITY_ONLY:
            self.assertEqual(json.loads(text)['data'], {'port': 'LMVPRT001'})
            # An apply runs only on the difference that was shown: a stale one changes nothing.
            document = json.dumps({'ports': {'LMVPRT001': {}, 'LMVPRT002': {}}})
            status, _, text = c.request('POST', '/api/apply?t=' + c.token, {'Content-Type': 'application/json'},
                                        json.dumps({'document': document, 'expect': 'no changes\n'}))
            reply = json.loads(text)
            self.assertFalse(reply['ok'])
            self.assertIn('has changed since the difference was shown', reply['error'])
            self.assertEqual(reply['difference'], '+ port LMVPRT002\n')
            status, _, text = c.request('GET', '/api/ports?t=' + c.token)
            self.assertEqual(json.loads(text)['data']['ports'], ['LMVPRT001'])
            status, _, text = c.request('POST', '/api/delete?t=' + c.token,
                                        {'Content-Type': 'application/json'}, '{"port": "LMVPRT001"}')
            self.assertTrue(json.loads(text)['ok'], text)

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
        ]
        for arguments, status, part in cases:
            with self.subTest(' '.join(arguments)):
                done = subprocess.run(EMULATOR + [TOOL] + arguments, capture_output=True, text=True, timeout=60,
                                      env=environment_for(self.folder), stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(part, done.stderr)

    def test_token_is_fresh_and_long(self):
        # 64 hexadecimal digits: 256 bits, a new one for each console.
        self.assertRegex(self.console.token, r'^[0-9a-f]{64}$')
        other = Console(['--target', '127.0.0.1:1'], environment_for(self.folder))
        try:
            self.assertNotEqual(other.token, self.console.token)
            self.assertEqual(other.host, '127.0.0.1')
        finally:
            other.stop()


def find_program(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


class BrowserTest(unittest.TestCase):
    """The main paths, as a person would click through them."""

    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        cls.folder = tempfile.mkdtemp(prefix='qlx-ui-browser-')
        cls.data = os.path.join(cls.folder, 'zorvel', 'quillane')
        os.makedirs(cls.data)
        with open(os.path.join(cls.data, 'qlx.portcapability'), 'w', newline='') as f:
            f.write(CAPABILITIES)
        cls.environment = environment_for(cls.folder)
        cls.targets_file = os.path.join(cls.folder, 'targets.txt')
        with open(cls.targets_file, 'w') as f:
            # This machine's files, and a service that nothing answers for.
            f.write('# the consoles of the bench\nlocal\n127.0.0.1:1\n')
        cls.console = Console(['--targets', cls.targets_file], cls.environment)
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
        return subprocess.run([TOOL, '--json'] + list(arguments), env=self.environment, capture_output=True,
                              text=True, timeout=60)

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
        self.driver.get(self.console.url + '#' + fragment)
        self.wait(lambda: 'Loading' not in self.css('main').text, 'the page')

    def test_main_paths(self):
        # The targets: one row each, with reachability and the port count.
        self.driver.get(self.console.url)
        rows = self.wait(lambda: self.all('#targets tr[data-target]'), 'the targets')
        self.assertEqual([r.get_attribute('data-target') for r in rows], ['local', '127.0.0.1:1'])
        self.wait(lambda: 'yes' in rows[0].text, 'the local row')
        self.assertIn('no', rows[1].text)
        self.assertRegex(rows[1].text, r'QLX_ERR_[A-Z_]+, 0x[0-9A-F]{8}')
        self.shot('1-targets')

        # The ports of the local files: none, then one added.
        rows[0].find_element('css selector', 'a').click()
        self.wait(lambda: self.css('#no-ports'), 'the empty port list')
        self.css('#add-port').click()
        self.message('info', 'Added port LMVPRT001')
        self.css('#add-port').click()
        self.message('info', 'Added port LMVPRT002')
        self.wait(lambda: len(self.all('#ports tr[data-port]')) == 2, 'two ports')
        self.assertEqual(json.loads(self.qlx('ports').stdout)['ports'], ['LMVPRT001', 'LMVPRT002'])
        self.shot('2-ports')

        # One port: every setting with its source; BaudRate through its choice list.
        self.css('#ports tr[data-port="LMVPRT001"] a').click()
        row = self.wait(lambda: self.css('tr[data-setting="BaudRate"]'), 'the settings')
        self.assertIn('default', row.text)
        self.assertEqual(len(self.all('#settings tr[data-setting]')), 26)
        from selenium.webdriver.support.ui import Select
        choice = Select(row.find_element('css selector', 'select'))
        self.assertEqual([o.get_attribute('value') for o in choice.options], ['2400', '9600', '19200'])
        self.assertEqual(choice.first_selected_option.get_attribute('value'), '9600')
        choice.select_by_value('19200')
        row.find_element('css selector', 'button[data-action="save"]').click()
        self.message('info', 'BaudRate set to 19200')
        self.assertEqual(self.stored('LMVPRT001')['BaudRate'], ('property', '19200'))
        row = self.css('tr[data-setting="BaudRate"]')
        self.assertIn('stored', row.text)
        # Enumerated values carry their names.
        parity = Select(self.css('tr[data-setting="Parity"] select'))
        self.assertEqual([o.text for o in parity.options], ['0 (none)', '1 (odd)', '2 (even)'])

        # Out of range: refused with the tool's words, nothing stored.
        device = self.css('tr[data-setting="DeviceID"] input')
        device.clear()
        device.send_keys('300')
        self.css('tr[data-setting="DeviceID"] button[data-action="save"]').click()
        refusal = self.message('error', 'DeviceID')
        self.assertIn('300', refusal)
        self.assertIn('255', refusal)
        self.assertNotIn('DeviceID', self.stored('LMVPRT001'))
        self.shot('3-port-refused')

        # Unset returns BaudRate to the default.
        self.css('tr[data-setting="BaudRate"] button[data-action="unset"]').click()
        self.message('info', 'BaudRate unset')
        self.assertNotIn('BaudRate', self.stored('LMVPRT001'))
        self.wait(lambda: 'default' in self.css('tr[data-setting="BaudRate"]').text, 'the default shown')

        # Custom values of the three types: added, edited, deleted.
        values = [('Location', 'string', 'bench 4 "east"', 'bench 4 "east"'),
                  ('Count', 'number', '42', '42'),
                  ('Blob', 'binary', '01 a0 ff', '01a0ff')]
        for key, kind, typed, shown in values:
            self.css('#custom-key').send_keys(key)
            Select(self.css('#custom-type')).select_by_value(kind)
            self.css('#custom-value').send_keys(typed)
            self.css('#custom-add').click()
            self.message('info', key + ' added')
            row = self.css('#custom tr[data-key="%s"]' % key)
            self.assertIn(kind, row.text)
            self.assertEqual(row.find_element('css selector', 'input').get_attribute('value'), shown)
        listed = {v['key']: (v['type'], v['value']) for v in json.loads(self.qlx('custom', 'list', 'LMVPRT001').stdout)['values']}
        self.assertEqual(listed, {'Location': ('string', 'bench 4 "east"'), 'Count': ('number', 42), 'Blob': ('binary', '01a0ff')})
        self.shot('4-port-custom')
        # A number custom value that is not a number is refused in words.
        edit = self.css('#custom tr[data-key="Count"] input')
        edit.clear()
        edit.send_keys('many')
        self.css('#custom tr[data-key="Count"] button[data-action="save"]').click()
        self.message('error', "'many'")
        edit = self.css('#custom tr[data-key="Count"] input')
        edit.clear()
        edit.send_keys('43')
        self.css('#custom tr[data-key="Count"] button[data-action="save"]').click()
        self.message('info', 'Count saved')
        self.assertEqual(self.stored('LMVPRT001')['Count'], ('custom', '43'))
        for key, _, _, _ in values:
            self.css('#custom tr[data-key="%s"] button[data-action="delete"]' % key).click()
            self.message('info', key + ' deleted')
        self.assertEqual(self.stored('LMVPRT001'), {})

        # Export, then apply a document: the difference first, nothing changed until applied.
        self.go('data/local')
        self.css('#export-button').click()
        exported = self.wait(lambda: self.css('#export').text, 'the export')
        self.assertEqual(json.loads(exported), json.loads(self.qlx('export').stdout))
        document = json.dumps({'ports': {'LMVPRT001': {'settings': {'BaudRate': 2400, 'ModelName': 'Bench reader'}},
                                         'LMVPRT003': {'custom': {'Shelf': {'type': 'number', 'value': 7}}}}})
        self.css('#document').send_keys(document)
        self.css('#diff-button').click()
        difference = self.wait(lambda: self.css('#difference').text, 'the difference')
        self.assertIn('LMVPRT003', difference)
        self.assertIn('BaudRate', difference)
        self.assertIn('2400', difference)
        self.assertTrue(self.css('#apply-button').is_enabled())
        self.assertNotIn('BaudRate', self.stored('LMVPRT001'))
        self.assertIsNone(self.stored('LMVPRT003'))
        self.shot('5-apply-difference')
        self.css('#apply-button').click()
        self.message('info', 'Applied')
        self.assertEqual(self.stored('LMVPRT001')['BaudRate'], ('property', '2400'))
        self.assertEqual(self.stored('LMVPRT003')['Shelf'], ('custom', '7'))
        self.assertEqual(json.loads(self.qlx('ports').stdout)['ports'], ['LMVPRT001', 'LMVPRT002', 'LMVPRT003'])
        # The same document again: no difference, nothing to apply.
        self.css('#diff-button').click()
        self.wait(lambda: self.css('#difference').text == 'no changes', 'no difference')
        self.assertFalse(self.css('#apply-button').is_enabled())
        # A value the capability file rules out: the problem named, nothing changed.
        self.css('#document').clear()
        self.css('#document').send_keys(json.dumps({'ports': {'LMVPRT001': {'settings': {'BaudRate': 12345}}}}))
        self.css('#diff-button').click()
        self.message('error', '12345')
        self.assertFalse(self.css('#apply-button').is_enabled())

        # Delete a port.
        self.go('ports/local')
        self.css('#ports tr[data-port="LMVPRT002"] button[data-action="delete"]').click()
        self.driver.switch_to.alert.accept()
        self.message('info', 'Deleted port LMVPRT002')
        self.assertEqual(json.loads(self.qlx('ports').stdout)['ports'], ['LMVPRT001', 'LMVPRT003'])
        self.assertIsNone(self.stored('LMVPRT002'))

        # A port that does not exist: the failure in words, with the code's name.
        self.go('port/local/LMVPRT777')
        self.assertRegex(self.message('error', 'LMVPRT777'), r'LMVPRT777.*\(QLX_ERR_PORT_NOT_FOUND, 0x[0-9A-F]{8}\)')

        # A small screen.
        self.driver.set_window_size(420, 900)
        self.go('port/local/LMVPRT001')
        self.wait(lambda: self.css('tr[data-setting="BaudRate"]'), 'the settings')
        self.shot('6-port-small-screen')
        self.driver.set_window_size(1280, 1000)


def main():
    global TOOL, REPORTS, EMULATOR, SECURITY_ONLY
    arguments = sys.argv[1:]
    if '--security-only' in arguments:
        arguments.remove('--security-only')
        SECURITY_ONLY = True
    while '--emulator' in arguments:
        at = arguments.index('--emulator')
        EMULATOR.append(arguments[at + 1])
        del arguments[at:at + 2]
    TOOL, REPORTS = arguments
    suite = unittest.TestSuite()
    suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(SecurityTest))
    skip = None
    if not SECURITY_ONLY:
        try:
            import selenium  # noqa: F401
        except ImportError:
            skip = 'python3-selenium is not installed (scripts/setup installs it)'
        if not find_program('chromium', 'chromium-browser') or not find_program('chromedriver'):
            skip = 'chromium and chromium-driver are not installed (scripts/setup installs them)'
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
