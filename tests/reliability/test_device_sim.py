#!/usr/bin/python3
'''The simulated device (sim/device_sim.py) as a user meets it: it ends everything it started
however it is ended (with --network its namespaces too), reports ready or degraded honestly and at
once, answers --status, refuses a second run on its device directory, refuses callers other than
root as the device does unless told otherwise, shows a refused call's error reply and a services
file change before the reloads that follow it, fails at once where it cannot work;
scripts/run-local.sh --help and a bad option answer without building; the development host names
the bus it cannot reach.

Usage: test_device_sim.py BUILD_DIR WORK_DIR (the build's plug-in paths must be local).'''

import glob
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PYTHON = '/usr/bin/python3'
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(SOURCE, 'sim', 'device_sim.py')
BUILD = os.path.abspath(sys.argv[1])
WORK = os.path.abspath(sys.argv[2])
START_TIMEOUT = 40
sys.path.insert(0, os.path.join(SOURCE, 'sim'))
import network  # noqa: E402  (the simulator's own network module names what --network makes)


def cache_value(name):
    with open(os.path.join(BUILD, 'CMakeCache.txt')) as f:
        for line in f:
            key, _, value = line.rstrip('\n').partition('=')
            if key.split(':')[0] == name:
                return value
    raise KeyError(name)


CONFIG_FILE = os.path.join(cache_value('MDNSSD_CONFIG_DIR'), 'mdnssd.conf')


def processes_of(tmp):
    '''Every process that belongs to the run with that temporary directory: its bus address is in
    their environment (the bus, the peers, the host, what the bus activated) or the directory is
    on their command line (the bus, the guard).'''
    found = {}
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                cmdline = f.read()
            with open(f'/proc/{pid}/environ', 'rb') as f:
                environ = f.read()
            with open(f'/proc/{pid}/stat') as f:
                zombie = f.read().rsplit(')', 1)[1].split()[0] == 'Z'
        except OSError:
            continue
        if not zombie and (tmp.encode() in cmdline or tmp.encode() in environ):
            found[int(pid)] = cmdline.replace(b'\0', b' ').decode(errors='replace').strip()
    return found


class Run:
    '''One simulator process with its output collected line by line.'''

    def __init__(self, device_dir, *extra):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f'unix:path={WORK}/never-the-real-bus',
                   MDNSSD_SIM_PROG='device_sim.py')
        self.proc = subprocess.Popen([PYTHON, SIM, '--build', BUILD, '--device-dir', device_dir, *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     start_new_session=True)
        self.lines = []
        self.times = []  # when each line arrived
        self.queue = queue.Queue()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for raw in iter(self.proc.stdout.readline, b''):
            self.queue.put(raw.decode(errors='replace').rstrip('\n'))
        self.queue.put(None)

    def wait_for(self, text, timeout=START_TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.queue.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
            self.times.append(time.monotonic())
            if text in line:
                return line
        raise AssertionError(f'no line with {text!r}; output so far:\n' + '\n'.join(self.lines))

    def shown(self, text, timeout=START_TIMEOUT):
        '''The first line with @text, shown already or still to come.'''
        return next((line for line in self.lines if text in line), None) or self.wait_for(text, timeout)

    def output(self):
        return '\n'.join(self.lines)

    def arrived(self, text):
        '''When the first line with @text arrived.'''
        return next(t for line, t in zip(self.lines, self.times) if text in line)

    def end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.reader.join(timeout=10)
        self.proc.stdout.close()


class DeviceSimTest(unittest.TestCase):
    def setUp(self):
        os.makedirs(WORK, exist_ok=True)
        self.device = tempfile.mkdtemp(prefix=f'device-{os.getpid()}-', dir=WORK)
        self.runs = []
        self.remove_config()
        self.addCleanup(self.remove_config)
        self.addCleanup(shutil.rmtree, self.device, True)

    def tearDown(self):
        for run in self.runs:
            run.end()
        # Whatever a failed case left running goes too.
        for tmp in getattr(self, 'tmps', []):
            for pid in processes_of(tmp):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            shutil.rmtree(tmp, ignore_errors=True)

    @staticmethod
    def remove_config():
        try:
            os.unlink(CONFIG_FILE)
        except FileNotFoundError:
            pass

    def start(self, *extra):
        run = Run(self.device, *extra)
        self.runs.append(run)
        run.wait_for('stops everything')
        state = self.state()
        self.tmps = getattr(self, 'tmps', []) + [state['tmp']]
        return run, state

    def state(self):
        with open(os.path.join(self.device, 'sim.state')) as f:
            return json.load(f)

    def status(self):
        r = subprocess.run([PYTHON, SIM, '--status', '--device-dir', self.device], capture_output=True,
                           text=True, timeout=30)
        return r.returncode, r.stdout

    def test_every_way_of_ending_it_ends_all_it_started(self):
        # How a terminal ends it (the foreground group gets SIGINT on Ctrl-C, SIGHUP when it
        # closes), how kill ends it, and kill -9, after which nothing of it can run.
        cases = [('Ctrl-C', signal.SIGINT, True, 0), ('closed terminal', signal.SIGHUP, True, 0),
                 ('kill', signal.SIGTERM, False, 0), ('kill -9', signal.SIGKILL, False, -signal.SIGKILL)]
        for name, sig, to_group, code in cases:
            with self.subTest(name):
                run, state = self.start()
                started = processes_of(state['tmp'])
                names = ' '.join(started.values())
                # The bus, four peers, the host, the bus-activated streamer and the guard.
                self.assertGreaterEqual(len(started), 8, names)
                self.assertIn(state['host_pid'], started)
                for part in ('dbus-daemon', 'pks_system.py', 'polkitd_subject.py', 'streamer.py',
                             'netservices-host'):
                    self.assertIn(part, names)
                if to_group:
                    os.killpg(run.proc.pid, sig)
                else:
                    os.kill(run.proc.pid, sig)
                self.assertEqual(run.proc.wait(timeout=30), code)
                deadline = time.time() + 15
                while time.time() < deadline and (processes_of(state['tmp']) or os.path.exists(state['tmp'])):
                    time.sleep(0.1)
                self.assertEqual(processes_of(state['tmp']), {})
                self.assertFalse(os.path.exists(state['tmp']))
                self.assertEqual(self.status()[0], 2)

    def test_ready_or_degraded_is_reported_with_the_plugins_reason(self):
        wrong_mode = 'has wrong mode (600)'
        too_long = 'Failed to generate default friendly name: Friendly name is longer than 63 characters'
        # An invalid stored name is logged at the error level, as every line of the plug-in, but
        # the set-up succeeds: both names are owned, the fallback name is announced.
        cases = [('ready', None, None, 0, '=== Simulated device ready ==='),
                 ('invalid stored name', 'Enabled=yes\nFriendlyName=' + 'x' * 70 + '\n', 0o644, 0,
                  '=== Simulated device ready ==='),
                 ('config file mode 0600', 'Enabled=yes\n', 0o600, 1, wrong_mode)]
        for name, content, mode, code, banner in cases:
            with self.subTest(name):
                self.remove_config()
                if content is not None:
                    with open(CONFIG_FILE, 'w') as f:
                        f.write(content)
                    os.chmod(CONFIG_FILE, mode)
                run, _ = self.start()
                self.assertIn(banner, run.output())
                got, text = self.status()
                self.assertEqual(got, code, text)
                first = text.splitlines()[0]
                if code == 0:
                    self.assertIn('simulated device: ready', first)
                    self.assertNotIn('DEGRADED', run.output())
                    self.assertIn('Enabled        true', text)
                    self.assertIn('busctl --system call', run.output())
                    if content is not None:
                        note = f'note              the plug-in logged "error: [MDNS-SD] {too_long}"'
                        self.assertIn(note, run.output())
                        # The quotation stays the plug-in's own; what its rule counts follows it.
                        self.assertIn(f'{note} (the limit is 63 bytes of UTF-8)', run.output())
                        self.assertIn(f'the plug-in logged "error: [MDNS-SD] {too_long}"', text)
                else:
                    self.assertIn('simulated device: degraded', first)
                    self.assertIn('=== Simulated device DEGRADED', run.output())
                    # The plug-in's own error line, quoted in the banner and in the status.
                    error = next(line for line in run.lines if wrong_mode in line and 'PLUG-IN' in line)
                    self.assertIn('error', error)
                    self.assertIn(f'Config file {CONFIG_FILE} {wrong_mode}', text)
                    self.assertIn(f'"error: [MDNS-SD] Config file {CONFIG_FILE} {wrong_mode}!"', run.output())
                    # At once: the host has answered the set-up and the interfaces are not on the
                    # bus, so there is nothing to wait for (the banner used to wait 15 s).
                    failed = run.arrived('Not setting up D-Bus interfaces: the plug-in set-up failed')
                    self.assertLess(run.arrived('=== Simulated device DEGRADED') - failed, 1.0, run.output())
                    # Calls that can only fail are not offered.
                    self.assertNotIn('busctl --system call', run.output())
                run.end()
                self.assertEqual(self.status()[0], 2)

    def test_a_second_run_on_the_same_device_directory_is_refused(self):
        # A temporary directory a killed run left behind goes at the next start.
        stale = tempfile.mkdtemp(prefix='mdns-sd-device-')
        with open(os.path.join(self.device, 'sim.state'), 'w') as f:
            json.dump({'tmp': stale}, f)
        first, state = self.start()
        self.assertFalse(os.path.exists(stale))
        self.assertIn(f'removed what an earlier run (PID ?) left behind: {stale}', first.output())
        # The file is written once the streaming service has answered, which may come after the
        # banner on a busy machine.
        first.shown('services file: 4 entries')
        before = os.stat(state['services_file']).st_mtime_ns
        second = Run(self.device)
        self.runs.append(second)
        self.assertEqual(second.proc.wait(timeout=30), 3)
        message = '\n'.join(iter(second.queue.get, None))
        self.assertIn(f'already runs on {self.device} (PID {first.proc.pid})', message)
        self.assertIn('--device-dir', message)
        self.assertEqual(self.status()[0], 0)
        after = os.stat(state['services_file']).st_mtime_ns
        self.assertEqual(before, after)


    def call_as(self, address, uid, method, *args):
        '''A control method called by a process running as @uid.'''
        argv = ['gdbus', 'call', '--address', address, '--dest', 'com.vesk.MDNSSD', '--object-path',
                '/com/vesk/MDNSSD', '--method', f'com.vesk.MDNSSD.{method}', *args]
        if uid != os.geteuid():
            argv = ['setpriv', f'--reuid={uid}', f'--regid={uid}', '--clear-groups', '--'] + argv
        return subprocess.run(argv, capture_output=True, text=True, timeout=30)

    def test_only_root_may_change_settings_unless_allowed(self):
        # As polkitd with the actions' defaults: root allowed, everyone else refused; --allow
        # grants a user as a rule file would. The screen names each caller's uid.
        other = 65534 if os.geteuid() == 0 else os.geteuid()
        cases = [('default', [], other, False), ('--allow the user', ['--allow', str(other)], other, True),
                 ('--allow only another action', ['--allow', f'{other}:SetFriendlyName'], other, False),
                 ('--allow everyone', ['--allow', 'everyone'], other, True)]
        if os.geteuid() == 0:
            cases.append(('root, default', [], 0, True))
        for name, extra, uid, allowed in cases:
            with self.subTest(name):
                run, state = self.start(*extra)
                r = self.call_as(state['address'], uid, 'Disable')
                line = run.wait_for('com.vesk.mdnssd.Disable asked by')
                self.assertIn(f'(uid {uid}', line)
                if allowed:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(line.endswith('-> allowed'), line)
                    self.assertEqual(self.call_as(state['address'], uid, 'Enable').returncode, 0)
                else:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn('Not authorized to perform action com.vesk.mdnssd.Disable', r.stderr)
                    self.assertTrue(line.endswith('-> refused'), line)
                run.end()

    def test_avahi_without_a_system_bus_fails_at_once_with_the_way_out(self):
        # The run's system bus is a socket nobody listens on (never the machine's real one).
        started = time.monotonic()
        run = Run(self.device, '--avahi')
        self.runs.append(run)
        self.assertEqual(run.proc.wait(timeout=30), 1)
        self.assertLess(time.monotonic() - started, 2.0)
        message = '\n'.join(iter(run.queue.get, None))
        self.assertIn(f'system bus (unix:path={WORK}/never-the-real-bus), but no bus answers there', message)
        self.assertIn('--network', message)
        self.assertIn('avahi-daemon', message)
        self.assertFalse(os.path.exists(os.path.join(self.device, 'sim.state')))

    @unittest.skipUnless(os.geteuid() == 0, 'network namespaces need root')
    def test_kill_9_of_a_network_run_leaves_no_namespace_link_or_folder(self):
        missing = network.missing_tools()
        if missing:
            self.skipTest('not installed: ' + ', '.join(missing))
        run, state = self.start('--network')
        pid = run.proc.pid
        names = [f'mdnssd-dev-{pid}', f'mdnssd-cli-{pid}']
        links = [f'mdv{pid}'[:15], f'mdc{pid}'[:15]]

        def left():
            netns = subprocess.run(['ip', 'netns', 'list'], capture_output=True, text=True).stdout.split()
            found = [n for n in names if n in netns]
            for ns in [None] + found:
                where = ['-n', ns] if ns else []
                out = subprocess.run(['ip', *where, '-o', 'link'], capture_output=True, text=True).stdout
                found += [f'{ns or "root"}:{link}' for link in links if f' {link}@' in out or f' {link}:' in out]
            return found + glob.glob(os.path.join(tempfile.gettempdir(), f'mdnssd-net-{pid}-*'))

        before = left()
        self.assertEqual(len(before), 2 + 2 + 1, before)  # both namespaces, a link in each, the folder
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(run.proc.wait(timeout=30), -signal.SIGKILL)
        deadline = time.time() + 15
        while time.time() < deadline and (left() or processes_of(state['tmp'])):
            time.sleep(0.1)
        self.assertEqual(left(), [])
        self.assertEqual(processes_of(state['tmp']), {})
        self.assertFalse(os.path.exists(state['tmp']))

    @unittest.skipUnless(os.geteuid() == 0, 'network namespaces need root')
    def test_a_reload_names_the_change_it_follows(self):
        missing = network.missing_tools()
        if missing:
            self.skipTest('not installed: ' + ', '.join(missing))
        run, state = self.start('--network')
        ns, link = f'mdnssd-dev-{run.proc.pid}', state['interface']
        subprocess.run(['ip', '-n', ns, 'addr', 'add', '10.213.7.9/24', 'dev', link], check=True)
        change = f'{link}: address 10.213.7.9/24 added'
        self.assertIn(f'network: {change}', run.wait_for(f'network: {change}'))
        # A reload names every change of its burst: the link's own IPv6 address may join it.
        reload = run.wait_for('service control: reload mdnsd (after ')
        causes = reload.split('service control: reload mdnsd (after ', 1)[1].rstrip(')').split('; ')
        self.assertIn(change, causes, reload)


    def legacy_set_as(self, address, uid, value):
        argv = ['gdbus', 'call', '--address', address, '--dest', 'com.vesk.MDNSSD.Legacy', '--object-path',
                '/com/vesk/MDNSSD/Legacy', '--method', 'org.freedesktop.DBus.Properties.Set',
                'com.vesk.Configuration.Legacy', 'FriendlyName', value]
        if uid != os.geteuid():
            argv = ['setpriv', f'--reuid={uid}', f'--regid={uid}', '--clear-groups', '--'] + argv
        return subprocess.run(argv, capture_output=True, text=True, timeout=30)

    def test_a_refused_rename_shows_its_error_reply(self):
        # The plug-in logs nothing for a name its rules refuse: the screen shows the reply the
        # caller got, and says what the length rule counts.
        run, state = self.start('--allow', 'everyone')
        me = os.geteuid()
        empty = "Invalid friendly name '': Friendly name is empty"
        too_long = 'Friendly name is longer than 63 characters (the limit is 63 bytes of UTF-8)'
        cases = [('empty', 'control: SetFriendlyName', lambda: self.call_as(state['address'], me, 'SetFriendlyName', ''), empty),
                 ('64 bytes', 'control: SetFriendlyName', lambda: self.call_as(state['address'], me, 'SetFriendlyName', 'x' * 64),
                  f"Invalid friendly name '{'x' * 64}': {too_long}"),
                 ('32 x e-acute', 'control: SetFriendlyName', lambda: self.call_as(state['address'], me, 'SetFriendlyName', 'é' * 32),
                  f"Invalid friendly name '{'é' * 32}': {too_long}"),
                 ('legacy, no zero byte', 'legacy: Set FriendlyName', lambda: self.legacy_set_as(state['address'], me, '<[byte 0x48]>'),
                  empty),
                 ('legacy, line feed', 'legacy: Set FriendlyName', lambda: self.legacy_set_as(state['address'], me, "<b'a\\nb'>"),
                  "Invalid friendly name 'a\\nb': Friendly name contains control character")]
        for name, where, call, text in cases:
            with self.subTest(name):
                r = call()
                self.assertNotEqual(r.returncode, 0, r.stdout)
                line = run.wait_for(f'{where} from :', timeout=15)
                self.assertRegex(line, rf'{where} from :1\.\d+ -> error ')
                self.assertTrue(line.endswith(f'org.freedesktop.DBus.Error.InvalidArgs: {text}'), line)

    def test_a_rename_shows_the_file_written_before_the_reloads(self):
        # The plug-in writes the services file, then asks for the reloads: the screen keeps that order.
        run, state = self.start('--allow', 'everyone')
        run.shown('services file: 4 entries')
        for name in ('Lobby camera', 'Hall camera', 'Lobby camera'):
            with self.subTest(name):
                mark = len(run.lines)
                r = self.call_as(state['address'], os.geteuid(), 'SetFriendlyName', name)
                self.assertEqual(r.returncode, 0, r.stderr)
                run.wait_for('service control: reload mdns-responder-posix')
                after = run.lines[mark:]
                written = [i for i, line in enumerate(after) if f'services file: 4 entries: "{name}"' in line]
                reload = [i for i, line in enumerate(after) if 'service control: reload mdnsd' in line]
                self.assertEqual(len(reload), 1, '\n'.join(after))
                self.assertEqual(len(written), 1, '\n'.join(after))
                self.assertLess(written[0], reload[0], '\n'.join(after))


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        os.makedirs(WORK, exist_ok=True)

    def env_without_cmake(self):
        '''The environment with a cmake first on PATH that fails on any use.'''
        fake_bin = tempfile.mkdtemp(prefix=f'fake-bin-{os.getpid()}-', dir=WORK)
        self.addCleanup(shutil.rmtree, fake_bin, True)
        with open(os.path.join(fake_bin, 'cmake'), 'w') as f:
            f.write('#!/bin/sh\necho "cmake must not run" >&2\nexit 99\n')
        os.chmod(os.path.join(fake_bin, 'cmake'), 0o755)
        return dict(os.environ, PATH=fake_bin + ':' + os.environ.get('PATH', '/usr/bin:/bin'))

    def test_run_local_help_answers_without_building(self):
        # --help must not need cmake.
        env = self.env_without_cmake()
        r = subprocess.run([os.path.join(SOURCE, 'scripts', 'run-local.sh'), '--help'], capture_output=True,
                           text=True, env=env, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(f'usage: {SOURCE}/scripts/run-local.sh '), r.stdout[:200])
        self.assertNotIn('device_sim.py', r.stdout)
        self.assertNotIn('--build', r.stdout)
        options = ['--device-dir', '--status', '--verbose', '--product-type', '--short-name', '--serial',
                   '--no-streamer', '--rtsp-disabled', '--rtsp-port', '--views', '--http-port', '--https-port',
                   '--policy', '--deny', '--avahi']
        described = r.stdout.split('options:', 1)[1]
        for option in options:
            with self.subTest(option):
                entry = described.split(f'  {option}', 1)[1].split('\n  --', 1)[0]
                self.assertIn('default', entry)

    def test_a_bad_option_exits_2_before_anything_is_built(self):
        env = self.env_without_cmake()
        device = os.path.join(WORK, f'never-made-{os.getpid()}')
        cases = [(['--no-such-option'], 'unrecognized arguments: --no-such-option'),
                 (['--rtsp-port', 'eighty'], "--rtsp-port: invalid int value: 'eighty'"),
                 (['--allow', 'no-such-user-here'], 'no user "no-such-user-here"'),
                 (['--allow', 'everyone:Reboot'], '"Reboot" is none of Enable, Disable, SetFriendlyName')]
        for argv, message in cases:
            with self.subTest(argv[0]):
                started = time.monotonic()
                r = subprocess.run([os.path.join(SOURCE, 'scripts', 'run-local.sh'), '--device-dir', device, *argv],
                                   capture_output=True, text=True, env=env, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn('cmake must not run', r.stderr)
                self.assertFalse(os.path.exists(device))
                self.assertLess(time.monotonic() - started, 2.0)

    def test_host_names_the_bus_it_cannot_reach_and_exits(self):
        address = f'unix:path={WORK}/no-bus-{os.getpid()}/bus'
        r = subprocess.run([os.path.join(BUILD, 'bin', 'netservices-host'),
                            os.path.join(BUILD, 'lib', 'libnetservices_mdns_sd.so')], capture_output=True,
                           text=True, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address), timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f'netservices-host: cannot reach the system bus at {address} (DBUS_SYSTEM_BUS_ADDRESS)',
                      r.stderr)


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]], verbosity=2)
