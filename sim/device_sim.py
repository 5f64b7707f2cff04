#!/usr/bin/python3
'''Runs the plug-in under netservices-host as a simulated device on this machine: a private system
bus, the device's peers as simulated services (service control, device information, service
manager, polkit, streaming service), and the plug-in on this machine's active network interface.

Ctrl-C, SIGTERM or closing the terminal stops everything it started. Every process's log is kept
in DEVICE_DIR/log/ (the previous run's in DEVICE_DIR/log/previous/).'''

import argparse
import datetime
import fcntl
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import network

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKES = os.path.join(ROOT, 'tests', 'fakes')
PYTHON = '/usr/bin/python3'
PROG = os.environ.get('MDNSSD_SIM_PROG') or os.path.basename(__file__)
DEFAULT_BUILD = os.path.join(ROOT, 'build', 'local')
DEFAULT_DEVICE = os.path.join(DEFAULT_BUILD, 'device')
TMP_PREFIX = 'mdns-sd-device-'
RESPONDER_SERVICES = ('mdnsd', 'mdns-responder-posix')
CONTROL_ACTIONS = ('com.vesk.mdnssd.Enable', 'com.vesk.mdnssd.Disable', 'com.vesk.mdnssd.SetFriendlyName')
SETUP_TIMEOUT = 15
# Where a client finds this machine's system bus when DBUS_SYSTEM_BUS_ADDRESS is unset.
SYSTEM_BUS_DEFAULT = 'unix:path=/run/dbus/system_bus_socket'
AVAHI = 'org.freedesktop.Avahi'

# Exit statuses of --status.
STATUS_READY, STATUS_DEGRADED, STATUS_NOT_RUNNING = 0, 1, 2
# Exit status when another run holds the device directory.
STATUS_BUSY = 3
# Exit status of --status while the host has not yet answered the plug-in's set-up.
STATUS_STARTING = 4
# Exit status of a start that cannot work (an option or the machine lacks what it needs).
STATUS_UNUSABLE = 1

EPILOG = f'''files of a run (DEVICE_DIR, default {os.path.relpath(DEFAULT_DEVICE, ROOT)}):
  etc/mdnssd/mdnssd.conf     the plug-in's settings (kept between runs; remove the build
                             directory to reset them)
  run/mdnssd/services.txt    the services file the plug-in writes
  etc/keytree/params         the legacy parameters made from the options above
  log/                       one log per process, sim.log holds what this screen shows
  sim.lock, sim.state        the running simulation's PID and state (read by --status)

who may call Enable, Disable and SetFriendlyName (the simulated polkit, as on the device):
  root is allowed, every other user refused; --allow USER (a name or uid) allows that user,
  --allow USER:SetFriendlyName only that action, --allow everyone everybody, as a rule file
  in /etc/polkit-1/rules.d would; --deny refuses everyone, root included.

exit status: 0 after a clean stop; 1 when the run cannot start (the reason is printed);
2 for a bad option (nothing is built); 3 when another run already uses DEVICE_DIR.
--status: 0 ready, 1 degraded, 2 nothing runs, 4 starting (the host has not yet answered the
plug-in's set-up; the banner follows as soon as it has).'''


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog=PROG, description=__doc__, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    # The build directory is chosen by run-local.sh, never by the user.
    p.add_argument('--build', default=DEFAULT_BUILD, help=argparse.SUPPRESS)
    p.add_argument('--device-dir', default=None, metavar='DIR',
                   help='the simulated device\'s files; a second simulation needs a directory of its '
                        f'own (default: {os.path.relpath(DEFAULT_DEVICE, ROOT)})')
    p.add_argument('--status', action='store_true',
                   help='print the state of the simulation running on DIR and exit with 0 ready, '
                        '1 degraded, 2 nothing runs, 4 starting (default: start the device)')
    # run-local.sh checks the options with this before it installs or builds anything.
    p.add_argument('--check-options', action='store_true', help=argparse.SUPPRESS)
    p.add_argument('--verbose', action='store_true',
                   help='print the whole services file on every change and every peer call as '
                        'the peer logged it (default: one line each)')
    g = p.add_argument_group('the simulated device')
    g.add_argument('--product-type', default='Network Camera', metavar='TEXT',
                   help='device information ProdType, names the product category (default: %(default)s)')
    g.add_argument('--short-name', default='VESK C220', metavar='TEXT',
                   help='device information ProdShortName, the start of the default friendly name '
                        '(default: %(default)s)')
    g.add_argument('--serial', default='02F1D7CD1234', metavar='TEXT',
                   help='device information SerialNumber, the end of the default friendly name '
                        '(default: %(default)s)')
    g.add_argument('--no-streamer', action='store_true',
                   help='the device has no streaming service, so no RTSP entry (default: it has one)')
    g.add_argument('--rtsp-disabled', action='store_true',
                   help='the streaming service reports RTSP disabled (default: enabled)')
    g.add_argument('--rtsp-port', type=int, default=554, metavar='PORT',
                   help='the streaming service\'s RTSP port (default: %(default)s)')
    g.add_argument('--views', default='1', metavar='N',
                   help='root.Properties.Image.NbrOfViews, one RTSP entry per view (default: %(default)s)')
    g.add_argument('--http-port', default='80', metavar='PORT',
                   help='root.System.BoaPort, the HTTP port announced (default: %(default)s)')
    g.add_argument('--https-port', default='443', metavar='PORT',
                   help='root.HTTPS.Port, the HTTPS port announced (default: %(default)s)')
    g.add_argument('--policy', default='both', choices=('http', 'https', 'both'),
                   help='root.System.BoaGroupPolicy.admin, which of HTTP and HTTPS are announced '
                        '(default: %(default)s)')
    g.add_argument('--allow', action='append', default=[], metavar='WHO[:ACTION,...]',
                   help='polkit also allows WHO (a user name, a uid, or "everyone") Enable, Disable '
                        'and SetFriendlyName, or only the actions named; may be repeated '
                        '(default: root only, as on the device)')
    g.add_argument('--deny', action='store_true',
                   help='polkit refuses Enable, Disable and SetFriendlyName to every caller, root '
                        'included (default: root allowed, others refused)')
    g.add_argument('--avahi', action='store_true',
                   help='also announce the services file through avahi-daemon on this machine\'s real '
                        'system bus, when it runs (default: off)')
    g.add_argument('--network', action='store_true',
                   help='run the device in its own network namespace pair with a private avahi-daemon '
                        'announcing for it, and print the command that browses it (root; default: off)')
    args = p.parse_args(argv)
    try:
        args.rules = allow_rules(args.allow)
    except ValueError as e:
        p.error(str(e))
    args.build = os.path.abspath(args.build)
    args.device_dir = os.path.abspath(args.device_dir or os.path.join(args.build, 'device'))
    return args


def allow_rules(allow):
    '''The --allow options as {action: [identity, ...]}, identity "everyone" or "unix-user:UID".'''
    rules = {a: [] for a in CONTROL_ACTIONS}
    short = {a.rsplit('.', 1)[-1]: a for a in CONTROL_ACTIONS}
    for item in allow:
        who, _, actions = item.partition(':')
        if who == 'everyone':
            identity = 'everyone'
        else:
            try:
                uid = int(who) if who.isdigit() else pwd.getpwnam(who).pw_uid
            except KeyError:
                raise ValueError(f'--allow {item}: no user "{who}" on this machine') from None
            identity = f'unix-user:{uid}'
        names = [n for n in actions.split(',') if n] if actions else list(short)
        for name in names:
            action = short.get(name, name)
            if action not in rules:
                raise ValueError(f'--allow {item}: "{name}" is none of ' + ', '.join(short))
            rules[action].append(identity)
    return rules


def uid_name(uid):
    try:
        return pwd.getpwuid(int(uid)).pw_name
    except (KeyError, ValueError):
        return None


def announced(name):
    '''A name line of the services file as it is announced: "\\#" at the start stands for "#".'''
    return name[1:] if name.startswith('\\#') else name


def bus_problem(address, name=None):
    '''Why @address serves no bus (or no @name on it, neither running nor activatable); None when
    it does. Answers within about a second, whatever is at the address.'''
    def call(method, *args):
        return subprocess.run(['gdbus', 'call', '--address', address, '--dest', 'org.freedesktop.DBus',
                               '--object-path', '/org/freedesktop/DBus', '--method',
                               f'org.freedesktop.DBus.{method}', *args, '--timeout', '1'],
                              capture_output=True, text=True, timeout=5)
    try:
        r = call('NameHasOwner', name or 'org.freedesktop.DBus')
        if r.returncode != 0:
            return 'no bus answers there: ' + (r.stderr.strip().splitlines() or ['no answer'])[-1]
        if name and 'true' not in r.stdout:
            r = call('ListActivatableNames')
            if f"'{name}'" not in r.stdout:
                return f'{name} is not on it (avahi-daemon does not run)'
    except subprocess.TimeoutExpired:
        return 'the bus does not answer'
    return None


def now():
    return datetime.datetime.now().strftime('%H:%M:%S')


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


def parse_services(text):
    '''Entries of a services file: blocks of name, type, port and TXT lines.'''
    entries = []
    for block in re.split(r'\n\s*\n', text.strip('\n')):
        lines = block.split('\n')
        if len(lines) >= 3:
            entries.append({'name': lines[0], 'type': lines[1], 'port': lines[2], 'txt': lines[3:]})
    return entries


def summarise_services(entries):
    groups = {}
    for e in entries:
        groups.setdefault(announced(e['name']), []).append(f'{e["type"]} {e["port"]}')
    parts = [f'"{name}" ' + ', '.join(services) for name, services in groups.items()]
    return f'{len(entries)} entr{"y" if len(entries) == 1 else "ies"}' + (': ' + '; '.join(parts) if parts else '')


def write_json(path, data):
    tmp = f'{path}.{os.getpid()}.tmp'
    with open(tmp, 'w') as f:
        json.dump(data, f, indent=1)
    os.replace(tmp, path)


class Console:
    '''The screen and its copy in log/sim.log, one line per event, local time first.'''

    def __init__(self, path):
        self.lock = threading.Lock()
        self.log = open(path, 'w', buffering=1)
        self.screen = True
        self.colour = sys.stdout.isatty() and os.environ.get('TERM') != 'dumb' and 'NO_COLOR' not in os.environ

    def line(self, text, source='', level=''):
        if source:
            head = f'{source.upper():<7} {level:<8}'
        else:
            head = ' ' * 16
        plain = f'{now()} {head} {text}'.rstrip()
        shown = plain
        if self.colour and source:
            shown = ('\033[1;31m' if level in ('error', 'critical', 'fatal') else '\033[1m') + plain + '\033[0m'
        self.write(plain, shown)

    def block(self, text):
        self.write(text, text)

    def write(self, plain, shown):
        with self.lock:
            self.log.write(plain + '\n')
            if self.screen:
                try:
                    print(shown, flush=True)
                except OSError:
                    # The terminal is gone (closed window, broken pipe): keep only the log.
                    self.screen = False


class Peers:
    '''Turns what the processes print into one readable line per action; the logs keep it raw.'''

    CALL = re.compile(r'^\d+\.\d{3} (\w+)\s*(.*)$')
    STAMP = re.compile(r'^\d{9,}\.\d{3} ')
    VERDICT = re.compile(r'^polkit: ([\w.-]+) asked by (\S+) uid (\S+) -> (\w+)$')
    SERVICE = re.compile(r'^PolicyKitSystem: (\w+)\s*(\S*) -> (\S+)$')
    VERBS = {'StartService': 'start', 'StopService': 'stop', 'ReloadService': 'reload',
             'RestartService': 'restart', 'ReloadServiceConfig': 'reload configuration'}
    DONE = {'StartService': 'started', 'StopService': 'stopped', 'ReloadService': 'reloaded',
            'RestartService': 'restarted', 'ReloadServiceConfig': 'configuration reloaded'}
    TITLES = {'service-control': 'service control', 'device-info': 'device info',
              'service-manager': 'service manager', 'polkit': 'polkit', 'dbus-daemon': 'bus',
              'avahi-adapter': 'avahi'}
    # What a process prints before each line of its own; the title says it already.
    PREFIXES = {'avahi-adapter': 'avahi-adapter: ', 'service-control': 'PolicyKitSystem: '}

    def __init__(self, device):
        self.device = device
        self.last_call = {}

    def show(self, name, line):
        con = self.device.console
        text = self.rewrite(name, line)
        if self.device.args.verbose:
            # Every line as the peer logged it, under the name of who said it, and the reading of
            # it where there is one; the authorisation's own call is the verdict line's.
            raw = self.STAMP.sub('', line)
            if name == 'polkit' and raw.startswith('CheckAuthorization '):
                return
            if 'Failed to set fd limit' in raw:
                # Only root may raise it; a private bus with a handful of clients needs no more.
                con.line('bus: could not raise its open-file limit (harmless for a private bus)')
                return
            title = self.title_of(name, line)
            if name in self.PREFIXES and raw.startswith(self.PREFIXES[name]):
                raw = raw[len(self.PREFIXES[name]):]
            if raw.lower().startswith(title + ': '):
                raw = raw[len(title) + 2:]
            shown = f'{title}: {raw}'
            con.line(shown)
            if text and text != shown:
                con.line(f'  = {text}')
            return
        if text:
            con.line(text)

    def title_of(self, name, line):
        # The bus passes on the output of the services it started: the streamer.
        if name == 'dbus-daemon' and (self.CALL.match(line) or line.startswith('Streamer:')):
            return 'streamer'
        return self.TITLES.get(name, name)

    def note_service(self, line):
        m = self.SERVICE.match(line)
        if m:
            method, target, outcome = m.groups()
            self.device.service_called(method, target, outcome)
        return m

    def rewrite(self, name, line):
        title = self.TITLES.get(name, name)
        m = self.note_service(line)
        if m:
            method, target, outcome = m.groups()
            text = f'service control: {self.VERBS.get(method, method)} {target}'.rstrip()
            if method in ('ReloadService', 'RestartService', 'ReloadServiceConfig'):
                text += self.device.reload_cause()
            return text if outcome == 'ok' else f'{text} -> refused ({outcome})'
        verdict = self.VERDICT.match(line)
        if verdict:
            action, caller, uid, result = verdict.groups()
            user = uid_name(uid)
            who = f'uid {uid}' + (f' {user}' if user else '')
            return f'{title}: {action} asked by {caller} ({who}) -> {result}'
        call = self.CALL.match(line)
        if call:
            return self.rewrite_call(name, self.title_of(name, line), *call.groups())
        if line.startswith('Streamer: started'):
            return 'streamer: started,' + line[len('Streamer: started,'):]
        if name == 'dbus-daemon':
            return self.rewrite_bus(line)
        if name in self.PREFIXES and line.startswith(self.PREFIXES[name]):
            line = line[len(self.PREFIXES[name]):]
        return f'{title}: {line}'

    def rewrite_call(self, name, title, method, rest):
        previous, self.last_call[name] = self.last_call.get(name), (method, rest)
        if name == 'service-control':
            return None  # its own line, just above or below, says the same
        if method == 'GetAll' and previous and previous[0] == 'Get':
            return None  # the mock's Get reads through GetAll
        if method == 'Get' and rest.startswith('/'):
            path, _, prop = rest.partition(' ')
            return f'{title}: read {prop.rsplit(".", 1)[-1]} of {self.object_name(path)}'
        if name == 'device-info' and method == 'Get':
            try:
                return f'{title}: read ' + ', '.join(json.loads(rest))
            except ValueError:
                pass
        if name == 'service-manager' and method == 'GetUnit':
            return f'{title}: look up {rest.strip(chr(34))}'
        if name == 'polkit' and method == 'CheckAuthorization':
            return None  # the authority's verdict line says who asked and the answer
        return f'{title}: {method} {rest}'.rstrip()

    @staticmethod
    def object_name(path):
        tail = path.rsplit('/', 1)[-1]
        return re.sub(r'_([0-9a-f]{2})', lambda m: chr(int(m.group(1), 16)), tail)

    @staticmethod
    def rewrite_bus(line):
        m = re.search(r"Activating service name='([^']+)'", line)
        if m:
            return f'bus: starting {m.group(1)} (bus activation)'
        m = re.search(r"Activated service '([^']+)' failed: (.*)", line)
        if m:
            return f'bus: {m.group(1)} failed to start: {m.group(2)}'
        if 'Successfully activated' in line or 'Failed to set fd limit' in line:
            return None
        m = re.search(r'Rejected send message.*?sender="([^"]*)" \(uid=(\d+).*?interface="([^"]*)" '
                      r'member="([^"]*)".*?destination="([^"]*)"', line)
        if m:
            sender, uid, interface, member, destination = m.groups()
            user = uid_name(uid)
            return (f'bus: policy refused {interface}.{member} to {destination} from {sender} '
                    f'(uid {uid}{" " + user if user else ""}): the caller gets AccessDenied "Rejected send message"')
        return 'bus: ' + re.sub(r'^dbus-daemon\[\d+\]: (\[system\] )?', '', line)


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
        log = open(os.path.join(self.log_dir, 'guard.log'), 'w')
        self.guard = subprocess.Popen([PYTHON, os.path.abspath(__file__), '--guard', self.tmp, str(os.getpid())],
                                      stdin=subprocess.PIPE, stdout=log, stderr=log, start_new_session=True)
        log.close()
        self.save_state()

    def tell_guard(self, line):
        self.guard.stdin.write(f'{line}\n'.encode())
        self.guard.stdin.flush()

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
        ctl = 'com.vesk.MDNSSD /com/vesk/MDNSSD com.vesk.MDNSSD'
        leg = '--dest com.vesk.MDNSSD.Legacy --object-path /com/vesk/MDNSSD/Legacy'
        pid = self.host.pid
        if self.state == 'ready':
            head = '=== Simulated device ready ==='
            why = f'  note              the plug-in logged {self.note}\n' if self.note else ''
        else:
            head = '=== Simulated device DEGRADED: the plug-in does not work as it should ==='
            # A reload does not repeat the set-up: only a new start does.
            why = f'  why               {self.reason}\n  fix it, then      stop (Ctrl-C) and start again\n'
        calls = f'''  busctl --system get-property {ctl} Enabled FriendlyName
  busctl --system call {ctl} SetFriendlyName s "Lobby camera"
  busctl --system call {ctl} Disable
  busctl --system call {ctl} Enable
  gdbus call --system {leg} --method org.freedesktop.DBus.Properties.Set com.vesk.Configuration.Legacy FriendlyName "<b'Hall camera'>"
  gdbus call --system {leg} --method org.freedesktop.DBus.Properties.Get com.vesk.Configuration.Legacy FriendlyName
  gdbus call --system {leg} --method com.vesk.Configuration.Legacy.Sync
  dbus-monitor --system "type='signal',sender='com.vesk.MDNSSD'" "type='signal',sender='com.vesk.MDNSSD.Legacy'"
''' if self.state == 'ready' else ''
        self.console.block(f'''
{head}
{why}  host PID          {pid}   (netservices-host; kill -HUP {pid} reloads the plug-in)
  interface         {self.interface or "none (no default route)"}
  system bus        {self.address}
  configuration     {self.config_file}
  services file     {self.services_file}
  legacy params     {self.params_file}
  logs              {self.log_dir}/   (one per process; sim.log = this screen)
In another shell:
  export DBUS_SYSTEM_BUS_ADDRESS={self.address}
  {status_cmd}
{calls}Ctrl-C here (or kill {os.getpid()}) stops everything.
''')
        if self.net:
            self.console.block(f'The device announces on a network of its own; browse it with:\n'
                               f'  {self.net.browse_command()}\n')

    def watch(self):
        last = None
        while self.host.poll() is None:
            try:
                st = os.stat(self.services_file)
                key = (st.st_mtime_ns, st.st_size, st.st_ino)
            except FileNotFoundError:
                key = None
            if key != last:
                self.show_services(key)
            last = key
            time.sleep(0.3)
        return self.host.returncode

    def show_services(self, key):
        if key is None:
            self.console.line('services file: none')
            return
        try:
            with open(self.services_file) as f:
                text = f.read()
        except OSError as e:
            self.console.line(f'services file: unreadable ({e.strerror})')
            return
        age = ''
        if key[0] < self.started_ns:
            written = datetime.datetime.fromtimestamp(key[0] / 1e9).strftime('%Y-%m-%d %H:%M:%S')
            age = f' (not written by this run: left from {written})'
        self.console.line('services file: ' + summarise_services(parse_services(text)) + age)
        if self.args.verbose:
            self.console.block(f'--- {self.services_file} ---\n{text}--- end ---')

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
            try:
                self.guard.stdin.write(b'done\n')
                self.guard.stdin.close()
            except OSError:
                pass
            self.guard.wait()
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
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)
    groups, namespaces, dirs, done = [], [], [], False
    for line in sys.stdin:
        word, _, arg = line.strip().partition(' ')
        if word == 'group':
            groups.append(int(arg))
        elif word == 'netns':
            namespaces.append(arg)
        elif word == 'dir':
            dirs.append(arg)
        elif word == 'done':
            done = True
    if done:
        return 0
    for g in groups:
        try:
            os.killpg(g, signal.SIGKILL)
        except ProcessLookupError:
            pass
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


def status(args):
    '''Prints the state of the simulation running on the device directory.'''
    lock_path = os.path.join(args.device_dir, 'sim.lock')
    try:
        with open(lock_path) as f:
            fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
        running = False
    except FileNotFoundError:
        running = False
    except BlockingIOError:
        running = True
    if not running:
        print(f'no simulated device runs on {args.device_dir}')
        return STATUS_NOT_RUNNING
    st = read_state(os.path.join(args.device_dir, 'sim.state'))
    state = st.get('state', 'starting')
    print(f'simulated device: {state}   (simulator PID {st.get("pid")}, host PID {st.get("host_pid")})')
    if state == 'starting':
        print('  why            the host has not yet answered the plug-in\'s set-up')
    if st.get('reason'):
        print(f'  why            {st["reason"]}')
    if st.get('note'):
        print(f'  note           the plug-in logged {st["note"]}')
    if st.get('last_error') and st['last_error'] not in (st.get('reason') or '') + (st.get('note') or ''):
        print(f'  last error     {st["last_error"]}')
    for prop in ('Enabled', 'FriendlyName'):
        print(f'  {prop:<14} {read_property(st.get("address"), prop)}')
    interface = st.get('interface') or active_interface(os.environ)
    print(f'  interface      {interface or "none (no default route)"}')
    print(f'  system bus     {st.get("address")}')
    responder = st.get('responder', {})
    for service in RESPONDER_SERVICES:
        print(f'  {service:<22} {responder.get(service, "not started or stopped by the plug-in yet")}')
    services = st.get('services_file', '')
    try:
        with open(services) as f:
            entries = parse_services(f.read())
        print(f'  services file  {services}: {len(entries)} entries (names as announced)')
        for e in entries:
            txt = ('  ' + ' '.join(e['txt'])) if e['txt'] else ''
            print(f'    {announced(e["name"])}  {e["type"]}  {e["port"]}{txt}')
            if args.verbose and announced(e['name']) != e['name']:
                print(f'      (in the file: {e["name"]})')
    except OSError as e:
        print(f'  services file  {services}: {e.strerror}')
    config = st.get('config_file', '')
    try:
        with open(config) as f:
            text = f.read()
        print(f'  config file    {config}:')
        for line in text.splitlines():
            print(f'    {line}')
    except OSError as e:
        print(f'  config file    {config}: {e.strerror}')
    print(f'  logs           {st.get("log_dir")}/')
    return {'ready': STATUS_READY, 'starting': STATUS_STARTING}.get(state, STATUS_DEGRADED)


def read_property(address, prop):
    if not address:
        return 'unknown (no bus)'
    r = subprocess.run(['gdbus', 'call', '--address', address, '--dest', 'com.vesk.MDNSSD', '--object-path',
                        '/com/vesk/MDNSSD', '--method', 'org.freedesktop.DBus.Properties.Get',
                        'com.vesk.MDNSSD', prop, '--timeout', '5'], capture_output=True, text=True)
    if r.returncode != 0:
        return 'unavailable: ' + (r.stderr.strip().splitlines() or ['no answer'])[-1]
    m = re.match(r'^\(<(.*)>,\)$', r.stdout.strip())
    return m.group(1) if m else r.stdout.strip()


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise Stop(signum)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == '--guard':
        return guard(sys.argv[2], sys.argv[3])
    args = parse_args()
    if args.check_options:
        return 0
    if args.status:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # `... --status | head` ends quietly
        return status(args)
    if args.network and os.geteuid() != 0:
        sys.stderr.write(f'{PROG}: --network needs root (it makes network namespaces): run it with sudo\n')
        return STATUS_UNUSABLE
    avahi_bus = None
    if args.avahi and not args.network:
        # The adapter announces on this machine's own system bus: without it nothing can be seen.
        avahi_bus = os.environ.get('DBUS_SYSTEM_BUS_ADDRESS') or SYSTEM_BUS_DEFAULT
        problem = bus_problem(avahi_bus, AVAHI)
        if problem:
            sys.stderr.write(f'{PROG}: --avahi announces through avahi-daemon on this machine\'s system bus '
                             f'({avahi_bus}), but {problem}.\n'
                             'Start the system bus and avahi-daemon (systemctl start dbus avahi-daemon), '
                             'or use --network (root): the device then gets a network and an avahi-daemon '
                             'of its own.\n')
            return STATUS_UNUSABLE
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    device = Device(args)
    device.claim()
    code = 0
    try:
        device.start_guard()
        device.prepare_files()
        device.start_bus()
        device.start_peers()
        if args.network:
            device.start_network()
            avahi_bus = device.net.bus['device']
        if avahi_bus:
            device.spawn('avahi-adapter', [PYTHON, os.path.join(ROOT, 'sim', 'avahi_adapter.py'), device.services_file,
                                           '--bus', avahi_bus, '--control-bus', device.address])
            device.wait_for_name('com.vesk.Sim.AvahiAdapter')
        device.start_plugin()
        device.settle()
        device.banner()
        code = device.watch()
        device.console.line(f'netservices-host exited with status {code}')
        if code < 0:
            code = 128 - code  # killed by a signal, as a shell reports it
    except Stop as stop:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        if stop.args[0] == signal.SIGHUP:
            device.console.screen = False  # the terminal is gone
        device.console.line(f'{signal.Signals(stop.args[0]).name}: stopping the simulated device')
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        device.stop()
        device.console.line(f'stopped; logs in {device.log_dir}/')
    return code


if __name__ == '__main__':
    sys.exit(main())
