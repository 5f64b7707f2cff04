#!/usr/bin/python3
'''A site of simulated devices on one network, browsed by a management client.

One bridge (in a switch namespace of its own), N device namespaces and one client namespace on it.
Each device is a whole device: its own system bus (dbus-daemon), the plug-in under
netservices-host, its own avahi-daemon as the responder through the Avahi adapter, its own MAC and
so its own default name, one product of a fixed mix. The device peers of all devices are served by
one process (sim/site_peers.py), the adapters of all devices by another (sim/site_adapters.py),
each with one connection per device bus. The client runs avahi-browse and keeps every add and
remove with its time.

Names of namespaces and directories carry this process's ID (mdnssd-site-<pid>-...); a start
removes those of runs whose process is gone, and says so. A watcher in its own session ends
everything if this process dies without cleaning up (kill -9). Needs root.
'''

import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import avahi_adapter  # noqa: E402
import avahi_browse  # noqa: E402
import network  # noqa: E402
import site_control  # noqa: E402
import site_scenarios  # noqa: E402
import watcher  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM = os.path.join(ROOT, 'sim')
PYTHON = '/usr/bin/python3'
PROG = os.environ.get('MDNSSD_SITE_PROG') or os.path.basename(__file__)
PREFIX = 'mdnssd-site'
NS_PATTERN = re.compile(rf'^{PREFIX}-(\d+)-')
DIR_PATTERN = re.compile(rf'^{PREFIX}-(\d+)-')
SKIP = 77

# The mix of products, repeated over the devices: (kind, ProdType, views, streamer).
PRODUCTS = (
    ('camera-1', 'Network Camera', 1, True),
    ('camera-4', 'Network Camera', 4, True),
    ('camera-1', 'Network Camera', 1, True),
    ('recorder', 'Network Video Recorder', 1, True),
    ('camera-1', 'Network Camera', 1, True),
    ('camera-16', 'Network Camera', 16, True),
    ('camera-1', 'Network Camera', 1, True),
    ('camera-no-streamer', 'Network Camera', 1, False),
    ('camera-4', 'Network Camera', 4, True),
    ('recorder', 'Network Video Recorder', 1, True),
)

# The client keeps every service of a site of hundreds of devices.
CLIENT_AVAHI_EXTRA = 'objects-per-client-max=65536\ncache-entries-max=65536\n'


def now():
    return time.monotonic()


def cache_value(build, name):
    try:
        with open(os.path.join(build, 'CMakeCache.txt')) as f:
            for line in f:
                key, _, value = line.rstrip('\n').partition('=')
                if key.split(':')[0] == name:
                    return value
    except OSError:
        pass
    return None


def remove_stale(say=print):
    '''Removes what runs whose process is gone left behind: their namespaces (the links go with
    them) and directories. Those of live runs stay.'''
    gone = {}
    r = subprocess.run(['ip', 'netns', 'list'], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ''
        m = NS_PATTERN.match(name)
        if m and not os.path.exists(f'/proc/{m.group(1)}'):
            subprocess.run(['ip', 'netns', 'del', name], capture_output=True)
            gone.setdefault(m.group(1), [0, 0])[0] += 1
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = DIR_PATTERN.match(name)
        if m and not os.path.exists(f'/proc/{m.group(1)}'):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
            gone.setdefault(m.group(1), [0, 0])[1] += 1
    for pid, (ns, dirs) in sorted(gone.items()):
        say(f'removed the leftovers of a killed run (PID {pid}): {ns} namespaces, {dirs} directories')
    return gone


TXT_ITEM = re.compile(r'"((?:[^"\\]|\\.)*)"')


class Browser:
    '''The client's view: avahi-browse -a -p -r -k in the client namespace, every line with the time
    it was read. A service counts as seen once resolved (instance, type, port, TXT, address).'''

    def __init__(self, site):
        self.site = site
        self.lock = threading.Lock()
        self.present = {}   # (iface, proto, name, type, domain) -> None or resolved tuple
        self.events = []    # (time, '+'|'-'|'=', name, type, port, txt, address)
        self.counts = []    # (time, resolved services seen) after each line
        self.last_t = 0.0
        self.proc = None
        self.log = None

    def start(self):
        self.log = open(os.path.join(self.site.log_dir, 'client-browse.log'), 'w', buffering=1)
        self.proc = self.site.spawn('client', ['stdbuf', '-oL', 'avahi-browse', '-a', '-p', '-r', '-k'],
                                    self.site.client['bus'], stdout=subprocess.PIPE,
                                    stderr=open(os.path.join(self.site.log_dir, 'client-browse.err'), 'w'))
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in iter(self.proc.stdout.readline, b''):
            t = now()
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            self.log.write(f'{t:.3f} {line}\n')
            f = line.split(';')
            if len(f) < 6 or f[0] not in '+-=':
                continue
            name, stype = avahi_browse.unescape(f[3]).decode('utf-8', 'replace'), f[4]
            key = (f[1], f[2], name, stype, f[5])
            with self.lock:
                if f[0] == '+':
                    self.present.setdefault(key, None)
                    self.events.append((t, '+', name, stype, None, None, None))
                elif f[0] == '-':
                    self.present.pop(key, None)
                    self.events.append((t, '-', name, stype, None, None, None))
                elif len(f) >= 10:
                    txt = tuple(sorted(avahi_browse.unescape(m) for m in TXT_ITEM.findall(';'.join(f[9:]))))
                    port = int(f[8]) if f[8].isdigit() else 0
                    self.present[key] = (name, stype, port, txt, f[7])
                    self.events.append((t, '=', name, stype, port, txt, f[7]))
                self.last_t = t
                self.counts.append((t, sum(1 for v in self.present.values() if v is not None)))

    def view(self):
        '''The resolved entries the client sees now: {(name, type, port, txt): address}.'''
        with self.lock:
            return {v[:4]: v[4] for v in self.present.values() if v is not None}

    def names(self):
        with self.lock:
            return {k[2] for k in self.present}

    def wait_exact(self, intended, timeout, since, tolerate=frozenset()):
        '''Waits until the view is exactly intended() (a set of (name, type, port, txt)), apart from
        entries of @tolerate (stale ones an earlier scenario left); returns the time of the line
        that made it so (no earlier than @since), or None.'''
        deadline = now() + timeout
        while True:
            with self.lock:
                v = {x[:4] for x in self.present.values() if x is not None}
                last = self.last_t
            want = intended()
            if want is not None and want <= v and not (v - want - tolerate):
                return max(since, last)
            if now() > deadline:
                return None
            time.sleep(0.05)


class Adapters:
    '''The adapters' process and what it reports: Start, Reload, Stop per device with their time,
    and the time each device's entries were handed to its avahi-daemon.'''

    name = 'adapters'

    def __init__(self, site):
        self.site = site
        self.lock = threading.Lock()
        self.events = []     # (time, dev, Start|Reload|Stop)
        self.announced = []  # (time, dev, text)
        self.running = {}
        self.renamed = {}    # dev -> {(file name, type, port): name announced} after conflicts
        self.replies = []
        self.reply_cond = threading.Condition(self.lock)
        self.proc = None

    def start(self):
        self.proc = self.site.spawn(None, [PYTHON, os.path.join(SIM, 'site_adapters.py')], None,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=open(os.path.join(self.site.log_dir, 'adapters.err'), 'w'))
        self.log = open(os.path.join(self.site.log_dir, 'adapters.log'), 'w', buffering=1)
        threading.Thread(target=self.read, daemon=True).start()
        self.wait_reply('ready')

    def read(self):
        for raw in iter(self.proc.stdout.readline, b''):
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            self.log.write(line + '\n')
            word, _, rest = line.partition(' ')
            with self.lock:
                if word == 'event':
                    t, dev, what = rest.split(' ', 2)
                    self.events.append((float(t), dev, what))
                    self.running[dev] = what != 'Stop'
                elif word == 'names':
                    _t, dev, names = rest.split(' ', 2)
                    self.renamed[dev] = {(n, t, p): shown for n, t, p, shown in json.loads(names)}
                elif word == 'log':
                    t, dev, text = rest.split(' ', 2)
                    if text.startswith('announced') or text.startswith('stopped'):
                        self.announced.append((float(t), dev, text))
                else:
                    self.replies.append(line)
                    self.reply_cond.notify_all()

    def send(self, cmd):
        self.proc.stdin.write((json.dumps(cmd) + '\n').encode())
        self.proc.stdin.flush()

    def wait_reply(self, want, timeout=30):
        deadline = now() + timeout
        with self.lock:
            while True:
                failed = f'failed {want.split(" ", 1)[-1]}:'
                for r in self.replies:
                    if r == want or r.startswith(failed):
                        self.replies.remove(r)
                        if r.startswith('failed'):
                            raise RuntimeError(f'{self.name}: {r}')
                        return
                left = deadline - now()
                if left <= 0:
                    raise RuntimeError(f'{self.name}: no "{want}" within {timeout} s')
                self.reply_cond.wait(left)


class Peers(Adapters):
    '''The peers' process: it only answers commands.'''

    name = 'peers'

    def start(self):
        self.proc = self.site.spawn(None, [PYTHON, os.path.join(SIM, 'site_peers.py'), '--log-dir',
                                              os.path.join(self.site.log_dir, 'peers')], None,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=open(os.path.join(self.site.log_dir, 'peers.err'), 'w'))
        self.log = open(os.path.join(self.site.log_dir, 'peers.log'), 'w', buffering=1)
        threading.Thread(target=self.read, daemon=True).start()
        self.wait_reply('ready')


class Device:
    def __init__(self, site, index):
        self.site = site
        self.index = index
        self.id = f'd{index:03d}'
        kind, prod, views, streamer = PRODUCTS[(index - 1) % len(PRODUCTS)]
        self.kind, self.prod_type, self.views, self.streamer = kind, prod, views, streamer
        self.mac = f'02:5e:{(site.pid >> 8) & 0xff:02x}:{site.pid & 0xff:02x}:{index >> 8:02x}:{index & 0xff:02x}'
        self.serial = self.mac.replace(':', '').upper()
        self.ns = f'{site.prefix}-{self.id}'
        self.port = f'sd{index}'
        self.addr = f'10.214.{index // 200 + 1}.{index % 200 + 10}'
        self.dir = os.path.join(site.dir, self.id)
        self.root = os.path.join(self.dir, 'root')
        self.bus = f'unix:path={self.dir}/bus'
        self.log_dir = os.path.join(site.log_dir, self.id)
        rel_run = os.path.relpath(site.run_dir, site.paths_root)
        self.services_file = os.path.join(self.root, rel_run, 'services.txt')
        self.host = None
        self.avahi = None
        self.host_out = os.path.join(self.log_dir, 'host.out')
        self.ready = False
        self.ready_at = None
        self.started_at = None
        self.out_pos = 0

    def entries(self, announced=True):
        '''What this device's responder announces from its services file (empty if none): the
        file's entries, under the name its adapter took after a conflict where it did (unless not
        @announced: as the file holds them).'''
        with self.site.adapters.lock:
            renamed = dict(self.site.adapters.renamed.get(self.id, {})) if announced else {}
        try:
            with open(self.services_file, 'rb') as f:
                data = f.read()
            return {(renamed.get((n, t, p), n), t, p, tuple(sorted(txt)))
                    for n, t, p, txt in avahi_adapter.read_services(data)}
        except (OSError, avahi_adapter.Rejected):
            return set()

    def errors(self):
        '''The error lines the plug-in and its host logged.'''
        try:
            with open(os.path.join(self.log_dir, 'netservices-host.log'), errors='replace') as f:
                return [line.rstrip('\n') for line in f if line.startswith(('error:', 'critical:'))]
        except OSError:
            return []

    def poll_ready(self):
        '''Follows "ready" and "not ready" in what the host printed.'''
        try:
            with open(self.host_out, 'rb') as f:
                f.seek(self.out_pos)
                data = f.read()
        except OSError:
            return self.ready
        end = data.rfind(b'\n') + 1
        self.out_pos += end
        for line in data[:end].decode('utf-8', 'replace').splitlines():
            if line == 'ready':
                self.ready = True
                if self.ready_at is None:
                    self.ready_at = now()
            elif line == 'not ready':
                self.ready = False
        return self.ready


class Site:
    def __init__(self, args):
        self.args = args
        self.n = args.devices
        self.pid = os.getpid()
        self.prefix = f'{PREFIX}-{self.pid}'
        self.build = os.path.abspath(args.build)
        self.host_bin = os.path.join(self.build, 'bin', 'netservices-host')
        self.plugin = os.path.join(self.build, 'lib', 'libnetservices_mdns_sd.so')
        self.policy = os.path.join(self.build, 'data', 'com.vesk.MDNSSD.conf')
        self.config_dir = cache_value(self.build, 'MDNSSD_CONFIG_DIR')
        self.run_dir = cache_value(self.build, 'MDNSSD_RUN_DIR')
        self.owner = cache_value(self.build, 'MDNSSD_OWNER_USER') or 'root'
        self.paths_root = None
        self.dir = None
        self.log_dir = os.path.abspath(args.log_dir)
        self.state_file = os.path.abspath(args.state_file)
        self.switch_ns = f'{self.prefix}-sw'
        self.bridge = 'br0'
        self.client = {'ns': f'{self.prefix}-cli', 'port': 'sc0', 'addr': '10.214.0.2',
                       'mac': f'02:5e:{(self.pid >> 8) & 0xff:02x}:{self.pid & 0xff:02x}:ff:fe'}
        self.devices = []
        self.procs = []
        self.group = 0
        self.watcher = None
        self.made_ns = []
        self.browser = Browser(self)
        self.adapters = Adapters(self)
        self.peers = Peers(self)
        self.started_at = now()
        self.phases = {}
        self.lock_file = None
        self.stopping = False

    def say(self, text):
        print(f'{time.strftime("%H:%M:%S")} {text}', flush=True)

    # --- checks before anything is made ---

    def check(self):
        missing = network.missing_tools() + [t for t in ('stdbuf', 'nft') if shutil.which(t) is None]
        if missing:
            raise SystemExit(f'{PROG}: missing programs: {", ".join(missing)}')
        for f in (self.host_bin, self.plugin, self.policy):
            if not os.path.exists(f):
                raise SystemExit(f'{PROG}: {f} is missing: build first')
        if not self.config_dir or not self.run_dir:
            raise SystemExit(f'{PROG}: {self.build} has no plug-in paths in its CMake cache')
        # Every device sees its own files at the plug-in's fixed paths: a bind mount over the
        # directory that holds both, in the device's own mount namespace.
        self.paths_root = os.path.commonpath([self.config_dir, self.run_dir])
        if not self.paths_root.startswith(self.build + os.sep):
            raise SystemExit(f'{PROG}: the plug-in\'s paths ({self.config_dir}, {self.run_dir}) must lie in the build '
                             f'directory {self.build} (a build of scripts/run-site.sh or scripts/test.sh)')

    # --- processes ---

    def spawn(self, ns_key, argv, bus, env=None, **popen_args):
        '''Starts @argv in namespace @ns_key ('client', a device ID, or None for none) in the site's
        process group; it dies with this process (parent-death signal) and with the group.'''
        full_env = dict(env or os.environ)
        if bus:
            full_env['DBUS_SYSTEM_BUS_ADDRESS'] = bus
        inside = []
        if ns_key == 'client':
            inside = ['ip', 'netns', 'exec', self.client['ns']]
        elif ns_key:
            inside = ['ip', 'netns', 'exec', ns_key]
        popen_args.setdefault('stdin', subprocess.DEVNULL)
        proc = subprocess.Popen(['setpriv', '--pdeathsig', 'KILL', '--', *inside, *argv], env=full_env,
                                process_group=self.group, **popen_args)
        if not self.group:
            self.group = proc.pid
            self.tell_watcher(f'group {self.group}')
        self.procs.append(proc)
        return proc

    def start_watcher(self):
        self.watcher = watcher.Watcher([PYTHON, os.path.abspath(__file__), '--watch', str(self.pid), self.dir],
                                       os.path.join(self.log_dir, 'watcher.log'))

    def tell_watcher(self, text):
        self.watcher.tell(text)

    def ip(self, *args, check=True):
        r = subprocess.run(['ip', *args], capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f'ip {" ".join(args)} failed: {r.stderr.strip()}')
        return r

    def ip_batch(self, commands, ns=None):
        '''Runs many ip commands in one process (ip -batch).'''
        r = subprocess.run(['ip', *(['-n', ns] if ns else []), '-batch', '-'], input='\n'.join(commands) + '\n',
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f'ip -batch failed: {r.stderr.strip()}')

    # --- start-up ---

    def claim(self):
        os.makedirs(os.path.dirname(self.state_file), exist_ok=True)
        self.lock_file = open(self.state_file + '.lock', 'a+')
        try:
            fcntl.flock(self.lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.lock_file.seek(0)
            raise SystemExit(f'{PROG}: a site already runs (PID {self.lock_file.read().strip() or "?"}); '
                             'stop it first, or give another --state-file')
        self.lock_file.truncate(0)
        self.lock_file.write(f'{self.pid}\n')
        self.lock_file.flush()
        try:
            with open(self.state_file) as f:
                old = json.load(f).get('pid')
            # A clean stop removes the state file: this one is a killed run's.
            self.say(f'an earlier run (PID {old}) ended without stopping; its leftovers go now')
            os.unlink(self.state_file)
        except (OSError, ValueError):
            pass

    def start(self):
        t0 = now()
        self.check()
        remove_stale(self.say)
        if os.path.isdir(self.log_dir):
            shutil.rmtree(self.log_dir)
        os.makedirs(self.log_dir)
        self.dir = tempfile.mkdtemp(prefix=f'{self.prefix}-')
        os.chmod(self.dir, 0o755)
        self.start_watcher()
        self.devices = [Device(self, i) for i in range(1, self.n + 1)]
        self.make_network()
        self.phases['network'] = now() - t0
        self.prepare_devices()
        self.start_client()
        self.peers.start()
        self.adapters.start()
        t = now()
        self.start_buses()
        self.phases['buses'] = now() - t
        self.save_state()

    def make_network(self):
        pid_ns = [self.switch_ns, self.client['ns']] + [d.ns for d in self.devices]
        for ns in pid_ns:
            self.ip('netns', 'add', ns)
            self.made_ns.append(ns)
            self.tell_watcher(f'ns {ns}')
        sw = self.switch_ns
        cmds = ['link set lo up', f'link add {self.bridge} type bridge', f'link set {self.bridge} up']
        # Every port of the bridge is one end of a veth pair; the other end is eth0 of its namespace.
        peers = [(self.client['ns'], self.client['port'], self.client['mac'])] + [(d.ns, d.port, d.mac)
                                                                                 for d in self.devices]
        for ns, port, mac in peers:
            cmds += [f'link add {port} type veth peer name eth0 netns {ns}',
                     f'link set {port} master {self.bridge}', f'link set {port} up']
        self.ip_batch(cmds, sw)
        self.ip_batch(['link set lo up', f'link set eth0 address {self.client["mac"]}',
                       f'addr add {self.client["addr"]}/16 dev eth0', 'link set eth0 multicast on up'],
                      self.client['ns'])
        for d in self.devices:
            # The device follows the interface of its default route; nothing answers at the gateway,
            # and nothing leaves the bridge.
            self.ip_batch(['link set lo up', f'link set eth0 address {d.mac}', f'addr add {d.addr}/16 dev eth0',
                           'link set eth0 multicast on up', 'route add default via 10.214.0.1 dev eth0'], d.ns)

    def prepare_devices(self):
        uid = int(subprocess.run(['id', '-u', self.owner], capture_output=True, text=True).stdout.strip() or 0)
        rel_conf = os.path.relpath(self.config_dir, self.paths_root)
        rel_run = os.path.relpath(self.run_dir, self.paths_root)
        os.makedirs(self.paths_root, exist_ok=True)
        for d in self.devices:
            conf = os.path.join(d.root, rel_conf)
            os.makedirs(conf)
            os.makedirs(os.path.dirname(os.path.join(d.root, rel_run)), exist_ok=True)
            os.makedirs(os.path.join(d.root, 'etc', 'keytree'), exist_ok=True)
            os.makedirs(d.log_dir)
            with open(os.path.join(d.root, 'etc', 'keytree', 'params'), 'w') as f:
                f.write(f'root.System.BoaPort=80\nroot.System.BoaGroupPolicy.admin=both\nroot.HTTPS.Enabled=yes\n'
                        f'root.HTTPS.Port=443\nroot.Properties.Image.NbrOfViews={d.views}\n')
            for dirpath, _dirs, _files in os.walk(d.root):
                os.chown(dirpath, uid, -1)
                os.chmod(dirpath, 0o755)
            services = os.path.join(d.dir, 'services')
            os.makedirs(services)
            if d.streamer:
                with open(os.path.join(services, 'com.vesk.Streamer.service'), 'w') as f:
                    f.write('[D-BUS Service]\nName=com.vesk.Streamer\n'
                            f'Exec=/usr/bin/gdbus call --address {d.bus} --dest com.vesk.Sim.SitePeers '
                            '--object-path /com/vesk/Sim/SitePeers --method com.vesk.Sim.SitePeers.Activate '
                            'com.vesk.Streamer\n')
            with open(os.path.join(d.dir, 'bus.conf'), 'w') as f:
                f.write(network.BUS_CONFIG.format(
                    address=d.bus, servicedir=f'  <servicedir>{services}</servicedir>\n',
                    include=f'  <include ignore_missing="yes">{self.policy}</include>\n'))
            with open(os.path.join(d.dir, 'avahi.conf'), 'w') as f:
                f.write(network.AVAHI_CONFIG.format(host_name=f'site-{d.serial.lower()}', interface='eth0'))

    def start_buses(self):
        for d in self.devices:
            self.spawn(None, ['dbus-daemon', f'--config-file={d.dir}/bus.conf', '--nofork', '--nopidfile',
                              '--nosyslog'], None, stdout=open(os.path.join(d.log_dir, 'dbus-daemon.log'), 'w'),
                       stderr=subprocess.STDOUT)
        for d in self.devices:
            self.wait_socket(d.bus)
        owner_uid = int(subprocess.run(['id', '-u', self.owner], capture_output=True, text=True).stdout.strip() or 0)
        owners = {a: [f'unix-user:{owner_uid}'] for a in site_control.ACTIONS}
        for d in self.devices:
            self.peers.send({'add': d.id, 'bus': d.bus, 'allowed': list(site_control.ACTIONS), 'owners': owners,
                             'info': {'ProdType': d.prod_type, 'ProdShortName': 'VESK C220' if 'Camera' in d.prod_type
                                      else 'VESK R100', 'SerialNumber': d.serial},
                             'streamer': {'Enabled': True, 'Port': 554} if d.streamer else None})
            self.adapters.send({'add': d.id, 'bus': d.bus, 'services_file': d.services_file})
        for d in self.devices:
            self.peers.wait_reply(f'added {d.id}')
            self.adapters.wait_reply(f'added {d.id}')

    @staticmethod
    def wait_socket(address, timeout=20):
        path = address.split('=', 1)[1]
        deadline = now() + timeout
        while not os.path.exists(path):
            if now() > deadline:
                raise RuntimeError(f'no bus at {address} within {timeout} s')
            time.sleep(0.02)

    def start_client(self):
        c = self.client
        c['dir'] = os.path.join(self.dir, 'client')
        os.makedirs(c['dir'])
        c['bus'] = f'unix:path={c["dir"]}/bus'
        with open(os.path.join(c['dir'], 'bus.conf'), 'w') as f:
            f.write(network.BUS_CONFIG.format(address=c['bus'], servicedir='', include=''))
        with open(os.path.join(c['dir'], 'avahi.conf'), 'w') as f:
            f.write(network.AVAHI_CONFIG.format(host_name=f'site-client-{self.pid}', interface='eth0')
                    .replace('[wide-area]', CLIENT_AVAHI_EXTRA + '\n[wide-area]'))
        self.spawn(None, ['dbus-daemon', f'--config-file={c["dir"]}/bus.conf', '--nofork', '--nopidfile',
                          '--nosyslog'], None, stdout=open(os.path.join(self.log_dir, 'client-bus.log'), 'w'),
                   stderr=subprocess.STDOUT)
        self.wait_socket(c['bus'])
        self.start_avahi('client', os.path.join(c['dir'], 'avahi.conf'), c['bus'],
                         os.path.join(self.log_dir, 'client-avahi.log'))
        self.wait_avahi(c['bus'])
        self.browser.start()

    def start_avahi(self, ns_key, config, bus, log):
        return self.spawn(ns_key, ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                                   network.AVAHI_LAUNCH, 'avahi', 'avahi-daemon', '-f', config, '--no-drop-root',
                                   '--no-chroot', '--no-rlimits', '--no-proc-title'], bus,
                          stdout=open(log, 'w'), stderr=subprocess.STDOUT)

    @staticmethod
    def wait_avahi(bus, timeout=30):
        deadline = now() + timeout
        while now() < deadline:
            r = subprocess.run(['gdbus', 'call', '--address', bus, '--dest', network.AVAHI, '--object-path', '/',
                                '--method', 'org.freedesktop.Avahi.Server.GetState'], capture_output=True, text=True)
            if r.returncode == 0 and r.stdout.strip() == f'({network.AVAHI_RUNNING},)':
                return
            time.sleep(0.1)
        raise RuntimeError(f'avahi-daemon on {bus} did not reach the running state within {timeout} s')

    # The devices themselves: their responder and their plug-in, all together.
    HOST_LAUNCH = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'

    def start_devices(self, devices=None):
        t = now()
        for d in devices or self.devices:
            d.avahi = self.start_avahi(d.ns, os.path.join(d.dir, 'avahi.conf'), d.bus,
                                       os.path.join(d.log_dir, 'avahi-daemon.log'))
            env = dict(os.environ, KEYTREE_PARAMS_FILE=os.path.join(self.paths_root, 'etc', 'keytree', 'params'))
            d.started_at = now()
            d.ready, d.ready_at, d.out_pos = False, None, 0
            d.host = self.spawn(d.ns, ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                                       self.HOST_LAUNCH, 'host', d.root, self.paths_root, self.host_bin, self.plugin],
                                d.bus, env=env, stdout=open(d.host_out, 'w'),
                                stderr=open(os.path.join(d.log_dir, 'netservices-host.log'), 'w'))
        self.phases['launch'] = now() - t
        return t

    def stop_devices(self):
        '''Ends every device's plug-in (it stops its responder) and then its avahi-daemon.'''
        hosts = [d.host for d in self.devices if d.host and d.host.poll() is None]
        for p in hosts:
            p.terminate()
        self.reap(hosts, 10)
        daemons = [d.avahi for d in self.devices if d.avahi and d.avahi.poll() is None]
        for p in daemons:
            p.terminate()
        self.reap(daemons, 10)

    def wait_ready(self, timeout=60):
        deadline = now() + timeout
        while now() < deadline:
            waiting = [d for d in self.devices if not d.poll_ready()]
            if not waiting:
                return True
            if any(d.host.poll() is not None for d in waiting):
                dead = [d.id for d in waiting if d.host.poll() is not None]
                raise RuntimeError(f'netservices-host of {", ".join(dead)} exited (logs in {self.log_dir})')
            time.sleep(0.1)
        return False

    # --- what the client should see ---

    def intended(self, devices=None):
        '''Every entry the devices' files hold, of the devices whose responder runs.'''
        out = set()
        with self.adapters.lock:
            running = dict(self.adapters.running)
        for d in devices if devices is not None else self.devices:
            if running.get(d.id):
                out |= d.entries()
        return out

    def save_state(self):
        if not self.state_file:
            return
        state = {'pid': self.pid, 'dir': self.dir, 'log_dir': self.log_dir, 'client': self.client,
                 'devices': [{'id': d.id, 'bus': d.bus, 'ns': d.ns, 'kind': d.kind, 'mac': d.mac, 'addr': d.addr,
                              'ready': d.ready, 'errors': d.errors()[:3], 'services_file': d.services_file,
                              'running': self.adapters.running.get(d.id, False),
                              'renamed': [[*k, v] for k, v in self.adapters.renamed.get(d.id, {}).items()]}
                             for d in self.devices],
                 'view': sorted([n, t, p, [x.decode('utf-8', 'replace') for x in txt], a]
                                for (n, t, p, txt), a in self.browser.view().items())}
        tmp = f'{self.state_file}.{self.pid}.tmp'
        with open(tmp, 'w') as f:
            json.dump(state, f)
        os.replace(tmp, self.state_file)

    # --- the end ---

    def stop(self):
        if self.stopping:
            return
        self.stopping = True
        # The hosts first, so that each plug-in tears down while its peers still answer.
        hosts = [d.host for d in self.devices if d.host and d.host.poll() is None]
        for p in hosts:
            p.terminate()
        self.reap(hosts, 5)
        rest = [p for p in self.procs if p.poll() is None]
        for p in rest:
            p.terminate()
        self.reap(rest, 5)
        if self.group:
            try:
                os.killpg(self.group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for ns in reversed(self.made_ns):
            subprocess.run(['ip', 'netns', 'del', ns], capture_output=True)
        self.made_ns = []
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        if self.state_file and os.path.exists(self.state_file):
            os.unlink(self.state_file)
        if self.watcher:
            self.watcher.done()

    @staticmethod
    def reap(procs, timeout):
        deadline = now() + timeout
        for p in procs:
            try:
                p.wait(timeout=max(0.1, deadline - now()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def watch(owner, directory):
    '''The watcher: in its own session, it outlives the site's process. If that ends without saying
    "done", it kills the site's process group and removes its namespaces and directory.'''
    told = watcher.wait_for_owner(('ns',))
    if told is None:
        return 0
    groups, namespaces = told['group'], told['ns']
    for ns in namespaces:
        if ns.startswith(f'{PREFIX}-{owner}-'):
            subprocess.run(['ip', 'netns', 'del', ns], capture_output=True)
    if os.path.basename(directory).startswith(f'{PREFIX}-{owner}-'):
        shutil.rmtree(directory, ignore_errors=True)
    print(f'{time.strftime("%Y-%m-%d %H:%M:%S")} site PID {owner} ended without stopping: killed process '
          f'group {groups}, removed {len(namespaces)} namespaces and {directory}', flush=True)
    return 0


# --- commands for a running site ---

def running_state(state_file):
    try:
        with open(state_file + '.lock') as f:
            fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return None
    except FileNotFoundError:
        return None
    except BlockingIOError:
        pass
    try:
        with open(state_file) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def read_entries(path, renamed=()):
    '''The entries of a device's services file as its responder announces them: @renamed holds
    [file name, type, port, name announced] of those renamed after a conflict.'''
    shown = {(n, t, p): v for n, t, p, v in renamed}
    try:
        with open(path, 'rb') as f:
            return {(shown.get((n, t, p), n), t, p, tuple(sorted(x.decode('utf-8', 'replace') for x in txt)))
                    for n, t, p, txt in avahi_adapter.read_services(f.read())}
    except (OSError, avahi_adapter.Rejected):
        return set()


def status(args):
    st = running_state(args.state_file)
    if st is None:
        print('no site runs')
        return 2
    devs = st['devices']
    ready = [d for d in devs if d['ready']]
    print(f'site PID {st["pid"]}: {len(devs)} devices, {len(ready)} ready'
          + (f', not ready: {" ".join(d["id"] for d in devs if not d["ready"])}' if len(ready) < len(devs) else ''))
    for d in devs:
        if d.get('errors'):
            print(f'  {d["id"]} degraded: {d["errors"][0]}')
    print('friendly names in the devices\' files:')
    for d in devs[:args.limit]:
        file_names = sorted({e[0] for e in read_entries(d['services_file']) if e[1] == '_http._tcp'})
        shown = sorted({v for _n, t, _p, v in d.get('renamed', ()) if t == '_http._tcp'})
        print(f'  {d["id"]} ' + (', '.join(f'"{n}"' for n in file_names) or '(no services file)')
              + (f' (announced as {", ".join(chr(34) + v + chr(34) for v in shown)} after a conflict)' if shown else '')
              + ('' if d['running'] else ' (responder stopped)'))
    if len(devs) > args.limit:
        print(f'  ... and {len(devs) - args.limit} more devices')
    intended = {}
    for d in devs:
        if d['running']:
            for e in read_entries(d['services_file'], d.get('renamed', ())):
                intended[e] = d['id']
    seen = {(n, t, p, tuple(sorted(txt))) for n, t, p, txt, _a in st['view']}
    missing = sorted(set(intended) - seen)
    extra = sorted(seen - set(intended))
    stopped = [d['id'] for d in devs if not d['running']]
    print(f'client sees {len(seen)} services; the files of the {len(devs) - len(stopped)} devices whose responder '
          f'runs hold {len(intended)}' + (f' (responder stopped: {" ".join(stopped)})' if stopped else ''))
    for label, items in (('missing at the client', missing), ('seen but in no file', extra)):
        for n, t, p, txt in items[:args.limit]:
            who = intended.get((n, t, p, txt), '')
            print(f'  {label}: {who + " " if who else ""}"{n}" {t} {p} {" ".join(txt)}'.rstrip())
        if len(items) > args.limit:
            print(f'  ... and {len(items) - args.limit} more {label}')
    if not missing and not extra:
        print('  no differences')
    print(f'logs in {st["log_dir"]}/')
    return 0 if not missing and not extra and len(ready) == len(devs) else 1


def control(args):
    st = running_state(args.state_file)
    if st is None:
        print('no site runs')
        return 2
    action = args.control[0]
    if action not in ('rename', 'disable', 'enable'):
        raise SystemExit(f'{PROG}: --control takes rename NAME, disable or enable')
    if action == 'rename' and len(args.control) < 2:
        raise SystemExit(f'{PROG}: --control rename needs the new name')
    name = ' '.join(args.control[1:])
    devs = st['devices'] if args.device in (None, 'all') else [d for d in st['devices'] if d['id'] == args.device]
    if not devs:
        raise SystemExit(f'{PROG}: no device {args.device} (IDs are d001 ...)')
    failed = site_control.run(site_control.calls(devs, action, name))
    for dev, msg in failed:
        print(f'{dev}: {msg}')
    print(f'{action}: {len(devs) - len(failed)} of {len(devs)} devices done')
    return 1 if failed else 0


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog=PROG, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--devices', type=int, default=100, metavar='N', help='devices on the site (default: %(default)s)')
    p.add_argument('--build', default=os.path.join(ROOT, 'build', 'site'), help=argparse.SUPPRESS)
    p.add_argument('--log-dir', default=None, metavar='DIR',
                   help='where every process logs (default: build/site/site-log)')
    p.add_argument('--state-file', default=os.path.join(ROOT, 'build', 'site', 'site.json'), help=argparse.SUPPRESS)
    p.add_argument('--status', action='store_true',
                   help='show the running site: devices ready, what the client sees against what the devices\' '
                        'files hold, the differences')
    p.add_argument('--limit', type=int, default=20, help=argparse.SUPPRESS)
    p.add_argument('--control', nargs='+', metavar='ACTION',
                   help='rename NAME, disable or enable the --device given, or all devices (a rename of all gives '
                        'each "NAME dNNN"), through the control interface')
    p.add_argument('--device', default=None, metavar='ID', help='the device of --control (d001 ...; default: all)')
    p.add_argument('--scenarios', nargs='?', const='1,2,3,4,5,6,7,8', default=None, metavar='LIST',
                   help='run the scenarios (default all: 1,2,3,4,5,6,7,8), print a table and write the report '
                        'with a plot per scenario to --out')
    p.add_argument('--out', default=None, metavar='DIR', help='report directory of --scenarios '
                   '(default: build/site/site-report)')
    p.add_argument('--docs', nargs='?', const=os.path.join(ROOT, 'docs', 'site.md'), default=None, metavar='FILE',
                   help='with --scenarios: also write the results table and the plots into FILE (default: '
                        'docs/site.md, its plots into docs/site/)')
    p.add_argument('--check', action='store_true', help=argparse.SUPPRESS)
    p.add_argument('--plots', action=argparse.BooleanOptionalAction, default=True, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    args.build = os.path.abspath(args.build)
    args.log_dir = args.log_dir or os.path.join(args.build, 'site-log')
    args.out = args.out or os.path.join(args.build, 'site-report')
    if not 1 <= args.devices <= 240:
        p.error('--devices takes 1 to 240')
    if args.docs and not args.scenarios:
        p.error('--docs goes with --scenarios')
    args.docs = args.docs and os.path.abspath(args.docs)
    return args


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise Stop(signum)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == '--watch':
        return watch(sys.argv[2], sys.argv[3])
    args = parse_args()
    if args.status:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        return status(args)
    if args.control:
        return control(args)
    if os.geteuid() != 0:
        print(f'{PROG}: needs root (network and mount namespaces)', file=sys.stderr)
        return SKIP if args.check else 1
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    site = Site(args)
    site.claim()
    code = 0
    try:
        if args.scenarios:
            code = site_scenarios.run(site, args)
        else:
            site.start()
            t = site.start_devices()
            ok = site.wait_ready()
            ready = [d for d in site.devices if d.ready]
            site.say(f'{len(ready)} of {site.n} devices ready, {now() - site.started_at:.1f} s after the start'
                     + ('' if ok else ' (not all within 60 s)'))
            running = lambda: all(site.adapters.running.get(d.id) for d in site.devices)  # noqa: E731
            seen = site.browser.wait_exact(lambda: site.intended() if running() else None, 60, t)
            site.say(f'the client sees {len(site.browser.view())} services'
                     + (f', all the devices\' files hold, {seen - t:.1f} s after the devices started' if seen else
                        ', not yet all the devices\' files hold: see --status'))
            site.say(f'while it runs:  {PROG} --status  |  {PROG} --control rename NAME [--device d001]  |  '
                     f'{PROG} --control disable|enable [--device d001]')
            site.say(f'logs in {site.log_dir}/; Ctrl-C stops the site')
            while True:
                for d in site.devices:
                    d.poll_ready()
                site.save_state()
                time.sleep(1)
    except Stop as stop:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        site.say(f'{signal.Signals(stop.args[0]).name}: stopping the site')
        code = 0 if not args.scenarios else 1
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        site.stop()
        site.say('stopped: every process, namespace and directory of the site is gone')
    return code


if __name__ == '__main__':
    sys.exit(main())
