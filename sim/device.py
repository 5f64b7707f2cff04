'''The simulated device: a private system bus, the device's peers as simulated services
(service control, device information, service manager, polkit, streaming service), the plug-in
under netservices-host, and what it takes to decide ready or degraded and to end it all however
the simulator ends. Run as `device.py --guard TMP PID`, it is the watcher that cleans up after a
simulator killed with kill -9.'''

import datetime
import fcntl
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import device_screen
import network
import watcher
from device_screen import Console, Peers, now

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKES = os.path.join(ROOT, 'tests', 'fakes')
PYTHON = '/usr/bin/python3'
PROG = os.environ.get('MDNSSD_SIM_PROG') or 'device_sim.py'
DEFAULT_BUILD = os.path.join(ROOT, 'build', 'local')
DEFAULT_DEVICE = os.path.join(DEFAULT_BUILD, 'device')
TMP_PREFIX = 'mdns-sd-device-'
RESPONDER_SERVICES = ('mdnsd', 'mdns-responder-posix')
CONTROL_ACTIONS = ('com.vesk.mdnssd.Enable', 'com.vesk.mdnssd.Disable', 'com.vesk.mdnssd.SetFriendlyName')
SETUP_TIMEOUT = 15
# Exit status when another run holds the device directory.
STATUS_BUSY = 3


def cache_value(build, name):
    '''A value of the build's CMake cache: the plug-in's paths are fixed when it is built.'''
    try:
        with open(os.path.join(build, 'CMakeCache.txt')) as f:
            for line in f:
                key, _, value = line.rstrip('\n').partition('=')
                if key.split(':')[0] == name:
                    return value
    except OSError:
        pass
    return None


def active_interface(env):
    '''The interface the platform's interface library picks: the pinned one, else the default route
    with the lowest metric, IPv4 before IPv6.'''
    pinned = env.get('IFX_ACTIVE_INTERFACE')
    if pinned and os.path.exists(f'/sys/class/net/{pinned}'):
        return pinned
    for family in ('-4', '-6'):
        try:
            out = subprocess.run(['ip', '-j', family, 'route', 'show', 'default'], capture_output=True,
                                 text=True, timeout=5).stdout
            routes = [r for r in json.loads(out or '[]') if r.get('dev')]
        except (OSError, ValueError, subprocess.TimeoutExpired):
            routes = []
        if routes:
            return min(routes, key=lambda r: r.get('metric', 0))['dev']
    return None


def write_json(path, data):
    tmp = f'{path}.{os.getpid()}.tmp'
    with open(tmp, 'w') as f:
        json.dump(data, f, indent=1)
    os.replace(tmp, path)


class Device:
    def __init__(self, args):
        self.args = args
        self.procs = []
        self.net = None  # the namespace pair of --network
        self.group = 0
        self.guard = None
        self.tmp = None
        self.ready = False
        self.state = 'starting'
        self.reason = None
        self.errors = []
        self.last_error = None
        self.responder = {}
        self.host = None
        self.lock_file = None
        # Re-entrant: a signal may stop the main thread while it holds the lock.
        self.state_lock = threading.RLock()
        self.set_up = threading.Event()  # the set-up is decided: ready, degraded or given up
        self.answered = threading.Event()  # the host's set-up slots have returned
        self.note = None
        # What changed (network changes, SIGHUP) since the reloads last named it: the plug-in reloads
        # once per burst of changes, so a reload names every change of its burst.
        self.changes = []  # (when, what)
        self.changes_named = False
        self.links = {}  # the active interface's link flags as last reported
        self.log_dir = os.path.join(args.device_dir, 'log')
        self.config_dir = cache_value(args.build, 'MDNSSD_CONFIG_DIR') or os.path.join(args.device_dir, 'etc/mdnssd')
        self.run_dir = cache_value(args.build, 'MDNSSD_RUN_DIR') or os.path.join(args.device_dir, 'run/mdnssd')
        self.config_file = os.path.join(self.config_dir, 'mdnssd.conf')
        self.services_file = os.path.join(self.run_dir, 'services.txt')
        self.params_file = os.path.join(args.device_dir, 'etc/keytree/params')
        self.state_file = os.path.join(args.device_dir, 'sim.state')
        self.peers = Peers(self)
        self.console = None
        self.services_view = None
        self.call_errors = None
        self.env = None
        self.address = None
        self.interface = None
        self.started_ns = time.time_ns()

    # --- the device directory: one run at a time, leftovers of a killed run cleared ---

    def claim(self):
        os.makedirs(self.args.device_dir, exist_ok=True)
        self.lock_file = open(os.path.join(self.args.device_dir, 'sim.lock'), 'a+')
        try:
            fcntl.flock(self.lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.lock_file.seek(0)
            pid = self.lock_file.read().strip() or '?'
            sys.stderr.write(f'{PROG}: a simulated device already runs on {self.args.device_dir} (PID {pid}).\n'
                             f'Stop it (kill {pid}), or start another one with --device-dir DIR.\n')
            sys.exit(STATUS_BUSY)
        self.lock_file.truncate(0)
        self.lock_file.write(f'{os.getpid()}\n')
        self.lock_file.flush()
        earlier = read_state(self.state_file)
        stale = earlier.get('tmp')
        removed = []
        if stale and os.path.basename(stale).startswith(TMP_PREFIX) and os.path.isdir(stale):
            shutil.rmtree(stale, ignore_errors=True)
            removed.append(stale)
        if self.args.network:
            removed += network.remove_stale()
        if removed:
            sys.stderr.write(f'{PROG}: removed what an earlier run (PID {earlier.get("pid", "?")}) left behind: '
                             + ', '.join(removed) + '\n')
        self.rotate_logs()
        self.console = Console(os.path.join(self.log_dir, 'sim.log'))
        self.services_view = device_screen.ServicesFileView(self.console, self.services_file, self.started_ns,
                                                            self.args.verbose)
        self.call_errors = device_screen.CallErrors(self.console)

    def rotate_logs(self):
        previous = os.path.join(self.log_dir, 'previous')
        shutil.rmtree(previous, ignore_errors=True)
        os.makedirs(previous)
        for name in os.listdir(self.log_dir):
            if name.endswith('.log'):
                os.replace(os.path.join(self.log_dir, name), os.path.join(previous, name))

    def start_guard(self):
        '''A watcher in its own session: if this process dies without stopping the device (kill -9,
        a crash of the interpreter), it kills the device's process group and removes the temporary
        directory.'''
        self.tmp = tempfile.mkdtemp(prefix=TMP_PREFIX)
        os.chmod(self.tmp, 0o755)  # other users reach the bus as on the device; its policy decides
        self.address = f'unix:path={self.tmp}/bus'
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address, KEYTREE_PARAMS_FILE=self.params_file)
        self.guard = watcher.Watcher([PYTHON, os.path.abspath(__file__), '--guard', self.tmp, str(os.getpid())],
                                     os.path.join(self.log_dir, 'guard.log'))
        self.save_state()

    def tell_guard(self, line):
        self.guard.tell(line)

    def start_network(self):
        '''The namespace pair of --network; the guard learns its parts before they exist, so that it
        removes them even when this process dies half-way through making them.'''
        self.net = network.NetworkPair(log=open(os.path.join(self.log_dir, 'network.log'), 'w'))
        for role in network.ROLES:
            self.tell_guard(f'netns {self.net.ns[role]}')
        self.tell_guard(f'dir {self.net.dir}')
        self.net.start()

    def spawn(self, name, argv, on_line=None, on_error_line=None, env=None):
        '''Starts a process of the device in the device's process group. It dies with this process
        (parent-death signal) and its output is logged to log/NAME.log and shown through on_line.'''
        log = open(os.path.join(self.log_dir, name + '.log'), 'w', buffering=1)
        proc = subprocess.Popen(['setpriv', '--pdeathsig', 'KILL', '--'] + argv, env=env or self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE if on_error_line else subprocess.STDOUT,
                                process_group=self.group)
        if not self.group:
            self.group = proc.pid
            self.tell_guard(f'group {self.group}')
        show = on_line or (lambda line: self.peers.show(name, line))
        streams = [(proc.stdout, show)] + ([(proc.stderr, on_error_line)] if on_error_line else [])
        for stream, handler in streams:
            threading.Thread(target=self.pump, args=(stream, log, handler), daemon=True).start()
        self.procs.append((name, proc))
        return proc

    @staticmethod
    def pump(stream, log, handler):
        for raw in iter(stream.readline, b''):
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            # One time per line: the mocks' own (seconds since 1970) gives way to the log's.
            log.write(f'{datetime.datetime.now().isoformat(sep=" ", timespec="milliseconds")} '
                      f'{Peers.STAMP.sub("", line)}\n')
            try:
                handler(line)
            except Exception as e:  # a line the rewriting does not expect must not end the output
                log.write(f'(could not show that line: {e!r})\n')

    # --- start-up ---

    def prepare_files(self):
        os.makedirs(self.config_dir, exist_ok=True)
        os.chmod(self.config_dir, 0o755)
        os.makedirs(os.path.dirname(self.run_dir), exist_ok=True)
        os.makedirs(os.path.dirname(self.params_file), exist_ok=True)
        a = self.args
        with open(self.params_file, 'w') as f:
            f.write('# Legacy parameters of the simulated device\n'
                    f'root.System.BoaPort={a.http_port}\n'
                    f'root.System.BoaGroupPolicy.admin={a.policy}\n'
                    'root.HTTPS.Enabled=yes\n'
                    f'root.HTTPS.Port={a.https_port}\n'
                    f'root.Properties.Image.NbrOfViews={a.views}\n')

    def start_bus(self):
        services = os.path.join(self.tmp, 'services')
        os.makedirs(services)
        policy = os.path.join(self.args.build, 'data', 'com.vesk.MDNSSD.conf')
        include = f'  <include ignore_missing="yes">{policy}</include>\n'
        with open(os.path.join(self.tmp, 'bus.conf'), 'w') as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig>\n'
                    '  <type>system</type>\n'
                    f'  <listen>{self.address}</listen>\n  <auth>EXTERNAL</auth>\n'
                    f'  <servicedir>{services}</servicedir>\n'
                    '  <policy context="default">\n    <allow user="*"/>\n    <allow own="*"/>\n'
                    '    <allow send_destination="*" eavesdrop="true"/>\n    <allow eavesdrop="true"/>\n'
                    '  </policy>\n' + include + '</busconfig>\n')
        if not self.args.no_streamer:
            params = json.dumps({'Enabled': not self.args.rtsp_disabled, 'Port': self.args.rtsp_port})
            with open(os.path.join(services, 'com.vesk.Streamer.service'), 'w') as f:
                f.write('[D-BUS Service]\nName=com.vesk.Streamer\n'
                        f'Exec={PYTHON} -m dbusmock --system --template {FAKES}/streamer.py '
                        f'--parameters {shlex.quote(params)}\n')
        self.spawn('dbus-daemon', ['dbus-daemon', f'--config-file={self.tmp}/bus.conf', '--nofork',
                                   '--nopidfile', '--nosyslog'])
        self.wait_for_name('org.freedesktop.DBus')
        # The plug-in logs no refused call: its error replies are read off the bus.
        self.spawn('bus-monitor', ['dbus-monitor', '--address', self.address, *device_screen.CallErrors.rules()],
                   on_line=self.call_errors.feed)

    def wait_for_name(self, name, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = subprocess.run(['gdbus', 'call', '--address', self.address, '--dest', 'org.freedesktop.DBus',
                                '--object-path', '/org/freedesktop/DBus', '--method',
                                'org.freedesktop.DBus.NameHasOwner', name],
                               capture_output=True, text=True, env=self.env)
            if r.returncode == 0 and 'true' in r.stdout:
                return
            time.sleep(0.1)
        raise SystemExit(f'{PROG}: {name} did not appear on the bus (logs in {self.log_dir})')

    def start_peer(self, name, template, params):
        self.spawn(name, [PYTHON, '-m', 'dbusmock', '--system', '--template', os.path.join(FAKES, template),
                          '--parameters', json.dumps(params)])

    def start_peers(self):
        a = self.args
        # The Avahi adapter stands in for the responder: service control starts, reloads and stops it.
        forward = {'forward': {'service': 'mdns-responder-posix'}} if a.avahi or a.network else {}
        self.start_peer('service-control', 'pks_system.py', forward)
        self.start_peer('device-info', 'basic_device_info.py',
                        {'info': {'ProdType': a.product_type, 'ProdShortName': a.short_name,
                                  'SerialNumber': a.serial}})
        self.start_peer('service-manager', 'systemd_manager.py',
                        {'units': {f'{s}.service': 'active' for s in RESPONDER_SERVICES}})
        # The plug-in runs as the invoking user, the owner user of this build and so the owner of
        # the actions: without that, polkit answers it nothing about other users' callers.
        owner = f'unix-user:{os.getuid()}'
        # As polkitd with the actions' defaults and no agent: root allowed, others refused, and
        # --allow does what a rule file would.
        if a.deny:
            everyone, users = [], {}
        else:
            everyone = [act for act, who in a.rules.items() if 'everyone' in who]
            users = {act: ['unix-user:0'] + [w for w in who if w != 'everyone'] for act, who in a.rules.items()}
        self.start_peer('polkit', 'polkitd_subject.py',
                        {'allowed': everyone, 'users': users, 'owners': {act: [owner] for act in CONTROL_ACTIONS}})
        for n in ('com.vesk.PolicyKitSystem', 'com.vesk.BasicDeviceInfo1', 'org.freedesktop.systemd1',
                  'org.freedesktop.PolicyKit1'):
            self.wait_for_name(n)

    def start_plugin(self):
        self.interface = self.net.link['device'] if self.net else active_interface(self.env)
        self.start_netlink_watch()
        host = os.path.join(self.args.build, 'bin', 'netservices-host')
        plugin = os.path.join(self.args.build, 'lib', 'libnetservices_mdns_sd.so')
        inside = ['ip', 'netns', 'exec', self.net.ns['device']] if self.net else []
        self.host = self.spawn('netservices-host', inside + [host, plugin], on_line=self.host_said,
                               on_error_line=self.host_logged)
        self.save_state()
        return self.host

    # --- what the host and its plug-in report ---

    # --- what the kernel reports about the device's interface: the causes of reloads ---

    ADDRESS = re.compile(r'^(Deleted )?\d+: (\S+)\s+(inet6?) (\S+)')
    LINK = re.compile(r'^(Deleted )?\d+: ([^:@\s]+)(?:@\S+)?: <([^>]*)>.*?(?: state (\S+))?(?: |$)')

    def start_netlink_watch(self):
        '''Follows the netlink events of the device's network, as the interface library does, to say
        on the screen what changed before the plug-in reloads its responder.'''
        where = ['-n', self.net.ns['device']] if self.net else []
        self.spawn('netlink', ['ip', *where, '-o', 'monitor', 'link', 'address'], on_line=self.netlink_said)

    def netlink_said(self, line):
        text = None
        m = self.ADDRESS.match(line)
        if m:
            deleted, dev, _family, address = m.groups()
            if dev == self.interface:
                text = f'{dev}: address {address} {"removed" if deleted else "added"}'
        m = None if text else self.LINK.match(line)
        if m:
            deleted, dev, flags, state = m.groups()
            up = 'UP' in flags.split(',')
            carrier = 'LOWER_UP' in flags.split(',')
            now_state = 'gone' if deleted else ('up' if up and carrier else 'up, no carrier' if up else 'down')
            if (dev == self.interface or dev in self.links) and self.links.get(dev) != now_state:
                if dev in self.links or now_state != 'up':
                    text = f'{dev}: link {now_state}'
                self.links[dev] = now_state
        if text:
            self.note_change(text)
            self.console.line(f'network: {text}')

    def note_change(self, text):
        with self.state_lock:
            if self.changes_named:
                self.changes, self.changes_named = [], False
            self.changes.append((time.monotonic(), text))

    def reload_cause(self):
        '''" (after ...)" naming what came shortly before a reload of the responder: every change
        since the reloads before it (both responder services are reloaded for one burst).'''
        with self.state_lock:
            recent = [what for when, what in self.changes if time.monotonic() - when < 10]
            self.changes_named = True
        return f' (after {"; ".join(recent)})' if recent else ''

    def host_said(self, line):
        if line == 'set up':
            self.answered.set()
            return  # the banner follows
        if line == 'ready':
            self.set_ready(True)
        elif line == 'not ready':
            self.set_ready(False)
        elif line == 'reloading':
            line = 'SIGHUP: reloading the plug-in'
            self.note_change('SIGHUP')
        self.console.line(line, 'host')

    def host_logged(self, line):
        level, _, message = line.partition(': ')
        if not message or ' ' in level:
            level, message = '', line
        source = 'host'
        if message.startswith('[MDNS-SD]'):
            source, message = 'plug-in', message[len('[MDNS-SD]'):].strip()
        if level in ('error', 'critical', 'fatal'):
            with self.state_lock:
                self.last_error = line
                if not self.set_up.is_set():
                    self.errors.append(line)
            self.save_state()
        elif not message:
            return
        self.console.line(message, source, level)

    def set_ready(self, ready):
        with self.state_lock:
            self.ready = ready
            if self.set_up.is_set():
                if ready:
                    self.state, self.reason = 'ready', None
                else:
                    self.state = 'degraded'
                    self.reason = 'the plug-in reported "not ready"' + (
                        f'; last error: {self.last_error}' if self.last_error else '')
        self.save_state()

    def own_connections(self):
        '''How many connections the host's process holds on the device's bus (the bus reports
        each one's process); None when that cannot be had.'''
        r = subprocess.run(['busctl', f'--address={self.address}', 'list', '--unique', '--no-legend',
                            '--no-pager'], capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            return None
        pid = str(self.host.pid)
        return sum(1 for line in r.stdout.splitlines() if line.split()[1:2] == [pid])

    def settle(self):
        '''Decides ready or degraded from what the host reports, as soon as it can: "ready" once
        both interfaces own their names; degraded at once when the host has answered set-up and its
        process holds no connection beyond the host's own (the plug-in did not set up its
        interfaces), or when the host exits; else after SETUP_TIMEOUT. The plug-in logs every line
        at the error level, so its log level decides nothing; its first error line is quoted.'''
        deadline = time.monotonic() + SETUP_TIMEOUT
        reason = None
        while not self.ready:
            if self.host.poll() is not None:
                reason = f'netservices-host exited during set-up with status {self.host.returncode}'
                break
            if self.answered.is_set():
                count = self.own_connections()
                if count is not None and count <= 1 and not self.ready:
                    reason = 'the plug-in\'s set-up failed: its interfaces are not on the bus'
                    break
                # Connections are there: the names follow within moments.
            if time.monotonic() > deadline:
                reason = (f'the plug-in did not report "ready" within {SETUP_TIMEOUT} s' if self.answered.is_set()
                          else f'the host did not finish the plug-in\'s set-up within {SETUP_TIMEOUT} s')
                break
            self.answered.wait(0.05) if not self.answered.is_set() else time.sleep(0.05)
        time.sleep(0.1)  # error lines the host printed together with its answer
        with self.state_lock:
            self.set_up.set()
            if self.errors:
                more = len(self.errors) - 1
                self.note = f'"{self.errors[0]}"' + (f' (+{more} more error line{"s" if more > 1 else ""})'
                                                    if more else '')
            if self.ready:
                self.state, self.reason = 'ready', None
            else:
                self.state, self.reason = 'degraded', reason + (f'; first error: {self.note}' if self.note else '')
        self.save_state()

    def service_called(self, method, target, outcome):
        done = Peers.DONE.get(method, method)
        targets = [target] if target else list(RESPONDER_SERVICES)
        with self.state_lock:
            for t in targets:
                self.responder[t] = (f'{done} at {now()}' if outcome == 'ok'
                                     else f'{Peers.VERBS.get(method, method)} refused ({outcome}) at {now()}')
        self.save_state()

    def save_state(self):
        with self.state_lock:
            state = {'pid': os.getpid(), 'tmp': self.tmp, 'address': self.address, 'group': self.group,
                     'host_pid': self.host.pid if self.host else None, 'state': self.state,
                     'reason': self.reason, 'note': self.note, 'last_error': self.last_error,
                     'interface': self.interface,
                     'responder': dict(self.responder), 'config_file': self.config_file,
                     'services_file': self.services_file, 'log_dir': self.log_dir}
            write_json(self.state_file, state)

    # --- the screen ---

    def banner(self):
        status_cmd = 'scripts/run-local.sh --status'
        if self.args.device_dir != DEFAULT_DEVICE:
            status_cmd += f' --device-dir {shlex.quote(self.args.device_dir)}'
        device_screen.banner(self, status_cmd)

    def watch(self):
        while self.host.poll() is None:
            self.services_view.check()
            time.sleep(0.3)
        return self.host.returncode

    # --- the end ---

    def stop(self):
        '''The host first (its plug-in tears down while its peers still answer), then the peers,
        then the bus.'''
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.group:
            try:
                os.killpg(self.group, signal.SIGKILL)  # what the bus started (the streamer)
            except ProcessLookupError:
                pass
        if self.net:
            self.net.stop()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
        if self.guard:
            self.guard.done()
        self.tmp = None
        self.state, self.host = 'stopped', None
        if self.lock_file:
            self.save_state()


def read_state(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def guard(tmp, owner):
    '''Runs in its own session and outlives the simulator: if the simulator ends without saying
    "done", kills the device's process group, removes the temporary directory and, with --network,
    the namespaces (their links go with them), what runs in them and their directory.'''
    told = watcher.wait_for_owner(('netns', 'dir'))
    if told is None:
        return 0
    groups, namespaces, dirs = told['group'], told['netns'], told['dir']
    removed = []
    for ns in namespaces:
        pids = subprocess.run(['ip', 'netns', 'pids', ns], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        if subprocess.run(['ip', 'netns', 'del', ns], capture_output=True).returncode == 0:
            removed.append(ns)
    for d in [tmp, *dirs]:
        shutil.rmtree(d, ignore_errors=True)
    print(f'{datetime.datetime.now().isoformat(sep=" ", timespec="seconds")} simulator PID {owner} ended '
          f'without stopping its device: killed process group {groups}, removed {", ".join([tmp, *dirs, *removed])}',
          flush=True)
    return 0



if __name__ == '__main__' and len(sys.argv) == 4 and sys.argv[1] == '--guard':
    sys.exit(guard(sys.argv[2], sys.argv[3]))
