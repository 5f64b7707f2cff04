'''The real device the walk drives: two network namespaces joined by veth pairs
(sim/network.py), a private system bus on the device side with the device's peers of tests/fakes,
and the built plug-in under netservices-host. With wire=True the client side gets an
avahi-daemon and sim/avahi_adapter.py stands in for the responder; otherwise no avahi-daemon runs.
Needs root.
'''

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'sim'))
import network  # noqa: E402

import dbus  # noqa: E402
import dbus.mainloop.glib  # noqa: E402
from gi.repository import GLib  # noqa: E402

import model as M  # noqa: E402

PYTHON = '/usr/bin/python3'
FAKES = os.path.join(ROOT, 'tests', 'fakes')
ADAPTER = os.path.join(ROOT, 'sim', 'avahi_adapter.py')
ACTIONS = ['com.vesk.mdnssd.Enable', 'com.vesk.mdnssd.Disable', 'com.vesk.mdnssd.SetFriendlyName']
FIRST_MAC, NEW_MAC = '02:00:5e:10:00:01', '02:00:5e:10:00:09'
NOBODY = 65534
STREAMER_LATE_S = 1.5

PEERS = {
    'control': ('com.vesk.PolicyKitSystem', 'pks_system.py'),
    'systemd': ('org.freedesktop.systemd1', 'systemd_manager.py'),
    'polkit': ('org.freedesktop.PolicyKit1', 'polkitd_subject.py'),
    'info': ('com.vesk.BasicDeviceInfo1', 'basic_device_info.py'),
}


# Lines that no life of the host may log.
BAD_LINES = ('critical:', 'fatal:', 'ERROR: AddressSanitizer', 'runtime error:', 'LeakSanitizer')


class Failure(AssertionError):
    pass


class QuietPair(network.NetworkPair):
    '''A namespace pair whose avahi-daemons start only when asked for.'''

    def __init__(self, wire, **kwargs):
        super().__init__(**kwargs)
        self.wire = wire

    def start_avahi(self, role):
        if self.wire:
            super().start_avahi(role)

    def wait_avahi(self, role, timeout=20):
        if self.wire:
            super().wait_avahi(role, timeout)

    def start_bus(self, role, services_dir=None, include=None):
        super().start_bus(role, services_dir, include)
        # The daemon is the process just started: kept, so that the bus can be restarted.
        self.bus_daemon = getattr(self, 'bus_daemon', {})
        self.bus_daemon[role] = (self.procs[-1], services_dir, include)

    def restart_bus(self, role, between=None):
        '''Stops @role's dbus-daemon and starts it again at the same address with the same
        configuration, calling @between while no bus runs.'''
        proc, services_dir, include = self.bus_daemon[role]
        proc.terminate()
        proc.wait(timeout=10)
        self.procs.remove(proc)
        if between:
            between()
        path = self.bus[role].split('=', 1)[1]
        if os.path.exists(path):
            os.unlink(path)
        self.start_bus(role, services_dir, include)


class Rig:
    def __init__(self, opts, log):
        self.opts = opts
        self.log = log
        self.net = QuietPair(opts.wire, log=log)
        self.services_dir = os.path.join(self.net.dir, 'services')
        os.makedirs(self.services_dir)
        # Another user must reach the bus socket to be refused by polkit rather than by the file system.
        os.chmod(self.net.dir, 0o755)
        self.fault_file = os.path.join(self.net.dir, 'storage-fault')
        self.net.start(device_services_dir=self.services_dir, device_bus_include=opts.bus_policy or None)
        self.net.add_second_link()
        for conf in ('all', self.net.link['device']):
            self.ip_netns('sysctl', '-qw', f'net.ipv4.conf.{conf}.promote_secondaries=1')
        self.peers = {}
        self.host = None
        self.host_log = None
        self.host_log_path = os.path.join(self.net.dir, 'host.log')
        self.adapter = None
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = None
        self.received = []
        self.connect()
        self.calls_seen = 0   # service-control calls already looked at, of the running fake

    def fresh_wire(self):
        '''New avahi-daemons and responder stand-in: a walk's link flaps can leave a daemon
        renamed after a host name conflict, which the next walk must not inherit.'''
        if self.adapter is not None:
            self.adapter.terminate()
            self.adapter.wait(timeout=10)
            self.net.procs.remove(self.adapter)
        for role in network.ROLES:
            self.net.stop_avahi(role)
            self.net.start_avahi(role)
        for role in network.ROLES:
            self.net.wait_avahi(role)
        self.start_adapter(False)

    def start_adapter(self, running):
        self.adapter = self.net.exec('device', [PYTHON, ADAPTER, os.path.join(self.opts.run_dir, 'services.txt'),
                                                '--bus', self.net.bus['device'], *(['--start'] if running else [])],
                                     stdout=self.log, stderr=self.log)
        self.net.wait_name('device', 'com.vesk.Sim.AvahiAdapter')

    # Plumbing

    def connect(self):
        '''The walk's own connection to the device bus, which takes in the signals.'''
        self.bus = dbus.bus.BusConnection(self.net.bus['device'])
        # A bus restart closes it; the walk then connects again rather than end.
        self.bus.set_exit_on_disconnect(False)
        self.bus.add_signal_receiver(self._on_signal, signal_name='PropertiesChanged',
                                     dbus_interface='org.freedesktop.DBus.Properties', path_keyword='path')

    def ip(self, *args, check=True):
        r = subprocess.run(['ip', '-n', self.net.ns['device'], *args], capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f'ip {" ".join(args)}: {r.stderr.strip()}')
        return r

    def ip_netns(self, *argv):
        subprocess.run(['ip', 'netns', 'exec', self.net.ns['device'], *argv], check=True, capture_output=True)

    def pump(self, seconds):
        '''Lets the walk's own bus connection take in signals for @seconds.'''
        ctx = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while True:
            while ctx.iteration(False):
                pass
            left = deadline - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(0.02, left))

    def _on_signal(self, iface, changed, invalidated, path=None):
        for key, value in changed.items():
            if isinstance(value, dbus.Array):
                value = bytes(value).rstrip(b'\0').decode('utf-8', 'replace')
            elif isinstance(value, dbus.Boolean):
                value = bool(value)
            else:
                value = str(value)
            self.received.append((str(path), str(key), value))

    def call(self, dest, path, iface, method, *args, signature=None, timeout=10):
        return self.bus.call_blocking(dest, path, iface, method, signature, args, timeout=timeout)

    def send_raw(self, member, text):
        '''Sends SetFriendlyName with @text (bytes, sent as they are, invalid UTF-8 included) on a
        connection of its own, marshalled here because every D-Bus library refuses such a
        string; returns what came back before the bus closed the connection or 2 s passed.'''
        def pad(buf, n):
            return buf + b'\0' * ((-len(buf)) % n)

        def message(serial, dest, path, iface, name, body=b'', sig=''):
            fields = b''
            for code, kind, value in ((1, 'o', path), (2, 's', iface), (3, 's', name), (6, 's', dest)) + \
                    (((8, 'g', sig),) if sig else ()):
                fields = pad(fields, 8) + bytes([code, 1]) + kind.encode() + b'\0'
                data = value.encode()
                if kind == 'g':
                    fields += bytes([len(data)]) + data + b'\0'
                else:
                    fields = pad(fields, 4) + struct.pack('<I', len(data)) + data + b'\0'
            head = b'l' + bytes([1, 0, 1]) + struct.pack('<III', len(body), serial, len(fields)) + fields
            return pad(head, 8) + body

        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(2)
        try:
            sock.connect(self.net.bus['device'].split('=', 1)[1])
            sock.sendall(b'\0AUTH EXTERNAL ' + str(os.getuid()).encode().hex().encode() + b'\r\n')
            if not sock.recv(256).startswith(b'OK'):
                raise Failure('the bus refused the raw connection')
            sock.sendall(b'BEGIN\r\n')
            sock.sendall(message(1, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'Hello'))
            body = struct.pack('<I', len(text)) + text + b'\0'
            sock.sendall(message(2, 'com.vesk.MDNSSD', M.CONTROL_PATH, 'com.vesk.MDNSSD', member, body, 's'))
            got = b''
            try:
                while True:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            except socket.timeout:
                pass
            return got
        finally:
            sock.close()

    def call_as_nobody(self, method, *args, dest='com.vesk.MDNSSD', path=M.CONTROL_PATH):
        '''A method called by another user; returns gdbus's exit status and error text.'''
        r = subprocess.run(['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups', 'gdbus', 'call',
                            '--address', self.net.bus['device'], '--dest', dest, '--object-path', path,
                            '--method', method if '.' in method else f'com.vesk.MDNSSD.{method}', *args],
                           capture_output=True, text=True, timeout=30)
        return r.returncode, r.stderr.strip()

    # Peers

    def peer_params(self, role):
        if role == 'control':
            return {'forward': {'service': 'mdns-responder-posix'}} if self.opts.wire else {}
        if role == 'systemd':
            return {'units': {'mdnsd.service': 'inactive', 'mdns-responder-posix.service': 'active'}}
        if role == 'polkit':
            return {'users': {a: ['unix-user:0'] for a in ACTIONS}}
        return {'info': {'ProdType': M.PRODUCT_TYPE, 'ProdShortName': M.SHORT_NAME, 'SerialNumber': M.SERIAL}}

    def start_peer(self, role, wait=True):
        name, template = PEERS[role]
        self.peers[role] = self.net.exec('device', [PYTHON, '-m', 'dbusmock', '--system', '--template',
                                                    os.path.join(FAKES, template), '--parameters',
                                                    json.dumps(self.peer_params(role))],
                                         stdout=self.log, stderr=self.log)
        if wait:
            self.net.wait_name('device', name)
        if role == 'control':
            self.calls_seen = 0

    def end_process(self, proc):
        if proc.poll() is None:
            proc.terminate()
        proc.wait(timeout=10)
        self.net.procs.remove(proc)

    def restart_bus(self, responder_running=False):
        '''The device's bus daemon stopped and started again at the same address, as a bus
        restart on a device: every connection closes. The long-running peers that were up come
        back as their supervisor restarts them, each a new process (so a fault it was told to
        make is forgotten), service control last, as the service that depends on the others; the
        streaming service, started by bus activation, ends with its bus and is activated again by
        the next call for it. With --wire the responder stand-in, which talks to Avahi over this
        bus, comes back running if @responder_running (a real responder needs no bus).'''
        streamer = self.streamer_pid()
        up = [role for role in PEERS if role in self.peers]

        def while_down():
            # All at once: the plug-in's first attempts to connect again come within a second.
            if streamer:
                try:
                    os.kill(streamer, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            procs = [self.peers.pop(role) for role in up] + ([self.adapter] if self.adapter else [])
            self.adapter = None
            for proc in procs:
                if proc.poll() is None:
                    proc.terminate()
            for proc in procs:
                self.end_process(proc)
            if streamer:
                deadline = time.monotonic() + 10
                while os.path.exists(f'/proc/{streamer}') and time.monotonic() < deadline:
                    time.sleep(0.02)

        try:
            self.bus.close()
        except Exception:
            pass
        self.net.restart_bus('device', while_down)
        self.connect()
        for role in up:
            if role != 'control':
                self.start_peer(role, wait=False)
        for role in up:
            if role != 'control':
                self.net.wait_name('device', PEERS[role][0])
        if 'control' in up:
            self.start_peer('control')
        if self.opts.wire:
            # avahi-daemon ends with its bus connection ("Disconnected from D-Bus, exiting."): its
            # supervisor starts it again.
            self.net.stop_avahi('device')
            self.net.start_avahi('device')
            self.net.wait_avahi('device')
            self.start_adapter(responder_running)

    def stop_peer(self, role):
        proc = self.peers.pop(role)
        proc.terminate()
        proc.wait(timeout=10)
        self.net.procs.remove(proc)
        name = PEERS[role][0]
        deadline = time.monotonic() + 10
        while self.name_owned(name) and time.monotonic() < deadline:
            time.sleep(0.02)

    def mock(self, role, method, *args, signature=None):
        self.call(PEERS[role][0], '/' + PEERS[role][0].replace('.', '/') if role != 'polkit'
                  else '/org/freedesktop/PolicyKit1/Authority', 'org.freedesktop.DBus.Mock', method, *args,
                  signature=signature)

    def wait_names(self, names, timeout):
        '''Whether every one of @names is owned within @timeout seconds.'''
        deadline = time.monotonic() + timeout
        while not all(self.name_owned(n) for n in names):
            if time.monotonic() > deadline:
                return False
            self.pump(0.05)
        return True

    def name_owned(self, name):
        return bool(self.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                              'NameHasOwner', name, signature='s'))

    def control_calls(self):
        '''Service-control calls made since the last look: (method, service).'''
        if 'control' not in self.peers:
            return []
        calls = self.call(PEERS['control'][0], '/com/vesk/PolicyKitSystem', 'org.freedesktop.DBus.Mock', 'GetCalls')
        new = [(str(c[1]), str(c[2][0]) if c[2] else '') for c in calls[self.calls_seen:]]
        self.calls_seen = len(calls)
        return new

    def set_streamer(self, mode):
        path = os.path.join(self.services_dir, 'com.vesk.Streamer.service')
        mock = f'{PYTHON} -m dbusmock --system --template {FAKES}/streamer.py'
        execs = {'present': mock, 'late': f'/bin/sh -c "sleep {STREAMER_LATE_S}; exec {mock}"', 'never': '/bin/false'}
        if mode == 'absent':
            if os.path.exists(path):
                os.unlink(path)
        else:
            with open(path, 'w') as f:
                f.write(f'[D-BUS Service]\nName=com.vesk.Streamer\nExec={execs[mode]}\n')
        self.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'ReloadConfig')

    def streamer_pid(self):
        try:
            return int(self.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                                 'GetConnectionUnixProcessID', 'com.vesk.Streamer', signature='s'))
        except dbus.DBusException:
            return None

    def kill_streamer(self):
        pid = self.streamer_pid()
        if pid:
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 10
            while self.name_owned('com.vesk.Streamer') and time.monotonic() < deadline:
                time.sleep(0.02)

    def set_storage_fault(self, mode):
        with open(self.fault_file, 'w') as f:
            f.write(mode)

    # The host

    def host_env(self):
        params = os.path.join(self.net.dir, 'params')
        with open(params, 'w') as f:
            f.write('root.System.BoaPort=80\nroot.System.BoaGroupPolicy.admin=both\nroot.HTTPS.Enabled=yes\n'
                    f'root.HTTPS.Port=443\nroot.Properties.Image.NbrOfViews={M.VIEWS}\n')
        env = dict(os.environ, KEYTREE_PARAMS_FILE=params, MDNSSD_WALK_FAULT_FILE=self.fault_file,
                   MDNSSD_WALK_FAULT_DIR=self.opts.config_dir)
        if self.opts.shim:
            env['LD_PRELOAD'] = self.opts.shim
            # A sanitizer runtime would insist on coming first.
            asan = env.get('ASAN_OPTIONS', '')
            env['ASAN_OPTIONS'] = (asan + ':' if asan else '') + 'verify_asan_link_order=0'
        return env

    def start_host(self, context='default', unload_cycles=0):
        args = ['--context', context]
        if unload_cycles:
            args += ['--unload-cycles', str(unload_cycles)]
        if self.host_log is None:
            self.host_log = open(self.host_log_path, 'a+')
        self.host_log.write(f'--- walk: netservices-host {" ".join(args)}\n')
        self.host_log.flush()
        self.host_mark = self.host_log.tell()
        self.host = self.net.exec('device', [*self.opts.emulator.split(), self.opts.host, *args, self.opts.plugin],
                                  env=self.host_env(), stdout=self.host_log, stderr=subprocess.STDOUT)
        want = unload_cycles + 1
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.host_lines().count('ready') >= want and (not unload_cycles or
                                                              f'unloaded {unload_cycles}' in self.host_lines()):
                return
            if self.host.poll() is not None:
                raise Failure(f'the host exited with {self.host.returncode} at its start')
            time.sleep(0.05)
        raise Failure('the host was not ready within 60 s')

    def stop_host(self):
        if self.host is None:
            return
        if self.host.poll() is None:
            self.host.send_signal(signal.SIGTERM)
            try:
                self.host.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.host.kill()
                self.host.wait()
                raise Failure('the host did not end within 30 s of SIGTERM')
        self.net.procs.remove(self.host)
        code = self.host.returncode
        self.host = None
        if code != 0:
            raise Failure(f'the host ended with status {code}')
        # What the teardown and cleanup logged belongs to this life too.
        bad = [line for line in self.host_lines() if any(b in line for b in BAD_LINES)]
        if bad:
            raise Failure(f'the host logged {bad[0]} at its end')

    def host_text(self, since_mark=True):
        self.host_log.flush()
        with open(self.host_log_path, errors='replace') as f:
            if since_mark:
                f.seek(self.host_mark)
            return f.read()

    def host_lines(self):
        return self.host_text().splitlines()

    def resources(self):
        '''The host's resident memory (kB), open file descriptors and threads.'''
        pid = self.host.pid
        rss = 0
        with open(f'/proc/{pid}/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    rss = int(line.split()[1])
        return rss, len(os.listdir(f'/proc/{pid}/fd')), len(os.listdir(f'/proc/{pid}/task'))

    # A fresh device for each example

    def has_link1(self):
        return self.ip('link', 'show', 'dev', self.net.link['device'], check=False).returncode == 0

    def remove_link1(self):
        self.ip('link', 'del', 'dev', self.net.link['device'])

    def make_link1(self):
        '''The first veth pair again, as the namespace pair made it.'''
        dev, cli = self.net.link['device'], self.net.link['client']
        self.ip('link', 'add', dev, 'type', 'veth', 'peer', 'name', cli, 'netns', self.net.ns['client'])
        for role in network.ROLES:
            ns, link = self.net.ns[role], self.net.link[role]
            for args in (('link', 'set', link, 'address', self.net.mac[role]),
                         ('addr', 'add', self.net.addr[role], 'dev', link),
                         ('link', 'set', link, 'multicast', 'on', 'up')):
                subprocess.run(['ip', '-n', ns, *args], check=True, capture_output=True)

    def reset(self):
        self.stop_host()
        if not self.has_link1():
            self.make_link1()
        for role in PEERS:
            if role not in self.peers:
                self.start_peer(role)
            elif role == 'control':
                self.mock('control', 'AcceptAll')
        self.mock('info', 'SetInfo', self.peer_params('info')['info'], signature='a{ss}')
        self.set_storage_fault('none')
        self.set_streamer('present')
        self.kill_streamer()
        shutil.rmtree(self.opts.config_dir, ignore_errors=True)
        shutil.rmtree(self.opts.run_dir, ignore_errors=True)
        os.makedirs(self.opts.config_dir, mode=0o755)
        os.chmod(self.opts.config_dir, 0o755)
        os.makedirs(os.path.dirname(self.opts.run_dir), exist_ok=True)
        dev, dev2 = self.net.link['device'], self.net.link['device2']
        self.ip('link', 'set', dev, 'up')
        self.ip('link', 'set', dev, 'address', FIRST_MAC)
        for link in (dev, dev2):
            self.ip('addr', 'flush', 'dev', link, 'scope', 'global')
        self.ip('addr', 'add', self.net.addr['device'], 'dev', dev)
        self.ip('addr', 'add', self.net.addr['device2'], 'dev', dev2)
        self.ip('addr', 'del', 'fe80::99/64', 'dev', dev, check=False)
        self.ip('addr', 'del', '169.254.7.7/16', 'dev', dev, check=False)
        self.ip('route', 'replace', 'default', 'via', self.gateway(1), 'dev', dev)
        self.ip('route', 'del', 'default', 'via', self.gateway(2), check=False)
        if self.opts.wire:
            self.fresh_wire()
        self.control_calls()
        self.received.clear()

    def gateway(self, link):
        return self.net.addr['client' if link == 1 else 'client2'].split('/')[0]

    def active_mac(self):
        '''The MAC of the interface of the default route as the services file writes it, or None.'''
        r = self.ip('-j', '-4', 'route', 'show', 'default')
        routes = json.loads(r.stdout or '[]')
        if not routes:
            return None
        best = min(routes, key=lambda x: x.get('metric', 0))
        link = json.loads(self.ip('-j', 'link', 'show', 'dev', best['dev']).stdout)[0]
        return link['address'].replace(':', '').upper()

    def read(self, path):
        try:
            with open(path, 'rb') as f:
                return f.read()
        except FileNotFoundError:
            return None

    def browse(self, timeout=20):
        '''What the client resolves: sorted (instance, type, port, TXT); None when avahi-browse
        did not finish (it waits for resolutions that a daemon in trouble never answers).'''
        try:
            r = self.net.run('client', ['avahi-browse', '-aprtk'], timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        import avahi_browse
        seen = set()
        for line in r.stdout.splitlines():
            f = line.split(';')
            if f[0] != '=' or len(f) < 10:
                continue
            txt = tuple(sorted(avahi_browse.unescape(t.strip('"')) for t in re.findall(r'"(?:[^"\\]|\\.)*"',
                                                                                      ';'.join(f[9:]))))
            seen.add((avahi_browse.unescape(f[3]).decode('utf-8', 'replace'), f[4], int(f[8]),
                      tuple(t for t in txt if t)))
        return sorted(seen)

    def browse_unresolved(self):
        '''The entries the client lists without resolving them: sorted (instance, type).'''
        import avahi_browse
        try:
            r = self.net.run('client', ['avahi-browse', '-aptk'], timeout=20)
        except subprocess.TimeoutExpired:
            return None
        return sorted({(avahi_browse.unescape(f[3]).decode('utf-8', 'replace'), f[4])
                       for f in (line.split(';') for line in r.stdout.splitlines()) if f[0] == '+' and len(f) > 4})

    def stop(self):
        try:
            self.stop_host()
        except Failure:
            pass
        try:
            self.bus.close()
        except Exception:
            pass
        self.net.stop()
