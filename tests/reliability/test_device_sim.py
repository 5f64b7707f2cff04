#!/usr/bin/python3
'''The simulated device (sim/device_sim.py) as a user meets it: it ends everything it started
however it is ended, reports ready or degraded honestly, answers --status, refuses a second run on
its device directory; scripts/run-local.sh --help answers without building; the development host
names the bus it cannot reach.

Usage: test_device_sim.py BUILD_DIR WORK_DIR (the build's plug-in paths must be local).'''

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
            if text in line:
                return line
        raise AssertionError(f'no line with {text!r}; output so far:\n' + '\n'.join(self.lines))

    def output(self):
        return '\n'.join(self.lines)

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
        cases = [('ready', None, 0, '=== Simulated device ready ==='),
                 ('config file mode 0600', 0o600, 1, wrong_mode)]
        for name, mode, code, banner in cases:
            with self.subTest(name):
                self.remove_config()
                if mode is not None:
                    with open(CONFIG_FILE, 'w') as f:
                        f.write('Enabled=yes\n')
                    os.chmod(CONFIG_FILE, mode)
                run, _ = self.start()
                self.assertIn(banner, run.output())
                got, text = self.status()
                self.assertEqual(got, code, text)
                first = text.splitlines()[0]
                if mode is None:
                    self.assertIn('simulated device: ready', first)
                    self.assertNotIn('DEGRADED', run.output())
                    self.assertIn('Enabled        true', text)
                else:
                    self.assertIn('simulated device: degraded', first)
                    self.assertIn('=== Simulated device DEGRADED', run.output())
                    # The plug-in's own error line, quoted in the banner and in the status.
                    error = next(line for line in run.lines if wrong_mode in line and 'PLUG-IN' in line)
                    self.assertIn('error', error)
                    self.assertIn(f'Config file {CONFIG_FILE} {wrong_mode}', text)
                    self.assertIn(f'"error: [MDNS-SD] Config file {CONFIG_FILE} {wrong_mode}!"', run.output())
                run.end()
                self.assertEqual(self.status()[0], 2)

    def test_a_second_run_on_the_same_device_directory_is_refused(self):
        # A temporary directory a killed run left behind goes at the next start.
        stale = tempfile.mkdtemp(prefix='mdns-sd-device-')
        with open(os.path.join(self.device, 'sim.state'), 'w') as f:
            json.dump({'tmp': stale}, f)
        first, state = self.start()
        self.assertFalse(os.path.exists(stale))
        before = os.stat(state['services_file']).st_mtime_ns if os.path.exists(state['services_file']) else None
        second = Run(self.device)
        self.runs.append(second)
        self.assertEqual(second.proc.wait(timeout=30), 3)
        message = '\n'.join(iter(second.queue.get, None))
        self.assertIn(f'already runs on {self.device} (PID {first.proc.pid})', message)
        self.assertIn('--device-dir', message)
        self.assertEqual(self.status()[0], 0)
        after = os.stat(state['services_file']).st_mtime_ns if os.path.exists(state['services_file']) else None
        self.assertEqual(before, after)


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        os.makedirs(WORK, exist_ok=True)

    def test_run_local_help_answers_without_building(self):
        # A cmake that fails on any use: --help must not need it.
        fake_bin = tempfile.mkdtemp(prefix=f'fake-bin-{os.getpid()}-', dir=WORK)
        self.addCleanup(shutil.rmtree, fake_bin, True)
        with open(os.path.join(fake_bin, 'cmake'), 'w') as f:
            f.write('#!/bin/sh\necho "cmake must not run" >&2\nexit 99\n')
        os.chmod(os.path.join(fake_bin, 'cmake'), 0o755)
        env = dict(os.environ, PATH=fake_bin + ':' + os.environ.get('PATH', '/usr/bin:/bin'))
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
