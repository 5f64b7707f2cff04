#!/usr/bin/python3
'''The plug-in that ships, run as the device runs it.

  test_device.py image --build DIR --work DIR ...       install the build into DIR/image with
                                                        `cmake --install` and check the image
  test_device.py scenarios --work DIR ... [unittest]    run that image end to end

The scenarios run in private mount and network namespaces (the script enters them itself): /etc
is an overlay whose changes stay in the work directory, with a passwd and group bind-mounted over
the real ones that add the owner user; /run is a fresh tmpfs; /usr is an overlay with the image
on top, so the host, the plug-in, the bus policy and the polkit actions are where the device has
them. A private bus listens at the system bus's own address with the image's policy, the real
polkitd reads the image's actions, the device's peers are the fakes of tests/fakes, and the
host runs as the owner user. Needs root; exits 77 (skipped) otherwise.
'''

import argparse
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

import dbus

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKES = os.path.join(ROOT, 'tests', 'fakes')
PYTHON = '/usr/bin/python3'
POLKITD = '/usr/lib/polkit-1/polkitd'
BUS_SOCKET = '/run/dbus/system_bus_socket'
SKIP = 77

CONTROL = ('com.vesk.MDNSSD', '/com/vesk/MDNSSD', 'com.vesk.MDNSSD')
LEGACY = ('com.vesk.MDNSSD.Legacy', '/com/vesk/MDNSSD/Legacy', 'com.vesk.Configuration.Legacy')
PKS = ('com.vesk.PolicyKitSystem', '/com/vesk/PolicyKitSystem')
DEVICE_INFO = {'ProdShortName': 'Q1656-LE', 'SerialNumber': 'B8A44F000001', 'ProdType': 'Network Camera'}
DEFAULT_NAME = 'Q1656-LE - B8A44F000001'
KEYTREE = ('root.System.BoaPort=80\nroot.System.BoaGroupPolicy.admin=both\nroot.HTTPS.Enabled=yes\n'
           'root.HTTPS.Port=443\nroot.Properties.Image.NbrOfViews=1\n')
# The device's interface and the one its default route moves to.
LINKS = {'eth0': ('02:00:5e:10:00:01', '10.213.9.1/24', '10.213.9.2'),
         'eth1': ('02:00:5e:10:00:11', '10.213.10.1/24', '10.213.10.2')}
STARTS = ['StartService mdnsd', 'StartService mdns-responder-posix']
RELOADS = ['ReloadService mdnsd', 'ReloadService mdns-responder-posix']
STOPS = ['StopService mdns-responder-posix', 'StopService mdnsd']
# A set-up with the streaming service: once its wait ends, the start and then a reload, so that a
# responder still running from the host's last life reads the new file.
SETUP = STARTS + RELOADS

OPTS = None
DEVICE = None  # the namespace's bus, polkitd and peers, made once


def fail(text):
    raise SystemExit(f'test_device.py: {text}')


def run(argv, **kwargs):
    r = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if r.returncode != 0:
        fail(f'{" ".join(argv)} failed ({r.returncode}): {r.stderr.strip()}')
    return r.stdout


# --- the image ------------------------------------------------------------------------------

def readme_table(text, header):
    '''The rows of the README table whose header row begins with @header, as lists of cells.'''
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith('| ' + header):
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith('|'):
                    break
                rows.append([c.strip() for c in row.strip('|').split('|')])
            return rows
    fail(f'README.md has no table "{header}"')


def expand(path):
    '''lib{a,b}.so -> [liba.so, libb.so]'''
    m = re.search(r'\{([^}]*)\}', path)
    if not m:
        return [path]
    return [p for part in m.group(1).split(',') for p in expand(path[:m.start()] + part + path[m.end():])]


def expected_image():
    '''{component: {path under DESTDIR: mode}} from the README's table of installed files.'''
    with open(os.path.join(ROOT, 'README.md'), encoding='utf-8') as f:
        rows = readme_table(f.read(), 'Installed file')
    out = {'default': {}, 'standins': {}}
    for what, where, mode in rows:
        path = re.search(r'`([^`]+)`', where).group(1).replace('<libdir>', OPTS.libdir)
        path = OPTS.prefix + path[len('/usr'):] if path.startswith('/usr/') else path
        component = 'standins' if '`standins`' in what else 'default'
        for p in expand(path):
            out[component][p.lstrip('/')] = int(mode.strip('`'), 8)
    return out


def plugin_facts():
    with open(os.path.join(ROOT, 'README.md'), encoding='utf-8') as f:
        rows = readme_table(f.read(), 'The plug-in\'s')
    facts = {name: re.findall(r'`([^`]+)`', value) for name, value in rows}
    for name in ('RUNPATH', 'NEEDED', 'Exported symbols'):
        if not facts.get(name):
            fail(f'the README\'s table of the plug-in names no {name}')
    return facts


def installed(image):
    files = {}
    for top, dirs, names in os.walk(image):
        for d in dirs:
            mode = stat.S_IMODE(os.lstat(os.path.join(top, d)).st_mode)
            if mode != 0o755:
                fail(f'directory {os.path.relpath(os.path.join(top, d), image)} has mode {mode:o}, not 755')
        for n in names:
            p = os.path.join(top, n)
            st = os.lstat(p)
            files[os.path.relpath(p, image)] = stat.S_IMODE(st.st_mode) if stat.S_ISREG(st.st_mode) else None
    return files


def dynamic(path):
    '''(RUNPATH list, NEEDED list, defined global symbols) of an ELF file, by readelf.'''
    d = run([OPTS.readelf, '-d', '-W', path])
    runpath = re.findall(r'\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]', d)
    needed = re.findall(r'\(NEEDED\)\s+Shared library: \[([^\]]*)\]', d)
    syms = set()
    for line in run([OPTS.readelf, '--dyn-syms', '-W', path]).splitlines():
        f = line.split()
        if len(f) >= 8 and f[4] in ('GLOBAL', 'WEAK') and f[6] != 'UND':
            syms.add(f[7].split('@')[0])
    return runpath, needed, syms


def check_image():
    image = os.path.join(OPTS.work, 'image')
    shutil.rmtree(image, ignore_errors=True)
    want = expected_image()
    problems = []
    for component, args in (('default', []), ('standins', ['--component', 'standins'])):
        run(['cmake', '--install', OPTS.build, *args], env=dict(os.environ, DESTDIR=image))
        files = installed(image)
        expected = dict(want['default'])
        if component == 'standins':
            expected.update(want['standins'])
        for path in sorted(set(files) | set(expected)):
            if path not in expected:
                problems.append(f'{component}: installed but not in the README: {path}')
            elif path not in files:
                problems.append(f'{component}: in the README but not installed: {path}')
            elif files[path] != expected[path]:
                problems.append(f'{path}: mode {files[path] and oct(files[path])}, the README says {oct(expected[path])}')
    plugin = next(p for p in want['default'] if p.endswith('libnetservices_mdns_sd.so'))
    facts = plugin_facts()
    runpath, needed, syms = dynamic(os.path.join(image, plugin))
    if runpath != facts['RUNPATH']:
        problems.append(f'RUNPATH {runpath}, the README says {facts["RUNPATH"]}')
    if sorted(needed) != sorted(facts['NEEDED']):
        problems.append(f'NEEDED {needed}, the README says {facts["NEEDED"]}')
    patterns = [re.compile(re.escape(s).replace(r'\*', '.*') + '$') for s in facts['Exported symbols']]
    stray = sorted(s for s in syms if not any(p.match(s) for p in patterns))
    if stray:
        problems.append(f'exported beyond {facts["Exported symbols"]}: {", ".join(stray)}')
    if 'create_plugin' not in syms:
        problems.append('create_plugin is not exported')
    for path, mode in sorted(installed(image).items()):
        print(f'{mode:04o} {path}' if mode is not None else f'link {path}')
    print(f'the plug-in: RUNPATH {":".join(runpath)}; NEEDED {", ".join(needed)}; '
          f'{len(syms)} exported symbols: {", ".join(sorted(syms))}')
    for line in problems:
        print('FAIL:', line)
    return 1 if problems else 0


# --- the device's namespace -------------------------------------------------------------------

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <!-- The system bus's defaults: nothing may be owned or called unless a policy file says so. -->
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <include>{usr}/share/dbus-1/system.d/com.vesk.MDNSSD.conf</include>
  <include>/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf</include>
  <include>{peers}</include>
</busconfig>
'''


def sh(*argv):
    run(list(argv))


def enter_namespace():
    '''Re-runs this script in new mount and network namespaces; returns its exit status.'''
    r = subprocess.run(['unshare', '--mount', '--net', '--propagation', 'private', PYTHON,
                        os.path.abspath(__file__), *sys.argv[1:], '--inside'])
    return r.returncode


def free_id(used):
    return next(i for i in range(999, 100, -1) if i not in used)


def make_device_files():
    '''Fresh /etc (overlay), /run and the owner user, the image under /usr: in this namespace only.'''
    w = os.path.join(OPTS.work, 'ns')
    shutil.rmtree(w, ignore_errors=True)
    for d in ('etc-upper', 'etc-work', 'usr-upper', 'usr-work'):
        os.makedirs(os.path.join(w, d))
    sh('mount', '-t', 'overlay', 'device-etc', '-o', f'lowerdir=/etc,upperdir={w}/etc-upper,workdir={w}/etc-work', '/etc')
    # The owner user exists only here.
    uids = {p.pw_uid for p in pwd.getpwall()}
    with open('/etc/group') as f:
        groups = f.read()
    gids = {int(line.split(':')[2]) for line in groups.splitlines() if line.count(':') >= 3}
    uid, gid = free_id(uids), free_id(gids)
    with open('/etc/passwd') as f:
        passwd = f.read()
    for name, text, line in (('passwd', passwd, f'{OPTS.owner}:x:{uid}:{gid}::/nonexistent:/usr/sbin/nologin'),
                             ('group', groups, f'{OPTS.owner}:x:{gid}:')):
        path = os.path.join(w, name)
        with open(path, 'w') as f:
            f.write(text.rstrip('\n') + '\n' + line + '\n')
        os.chmod(path, 0o644)
        sh('mount', '--bind', path, f'/etc/{name}')
    image_usr = os.path.join(OPTS.work, 'image', OPTS.prefix.lstrip('/'))
    sh('mount', '-t', 'overlay', 'device-usr', '-o', f'lowerdir={image_usr}:/usr', '/usr')
    sh('mount', '-t', 'tmpfs', '-o', 'mode=0755', 'device-run', '/run')
    os.makedirs('/run/dbus')
    # polkitd with no rules but the defaults, and a state of its own.
    polkitd = pwd.getpwnam('polkitd')
    for d in ('/etc/polkit-1/rules.d', '/usr/share/polkit-1/rules.d', '/var/lib/polkit-1'):
        sh('mount', '-t', 'tmpfs', '-o', f'mode=0700,uid={polkitd.pw_uid}', 'device-polkit', d)
    return uid, gid


def reset_settings(owner):
    '''/etc/mdnssd empty, /run/mdnssd empty, both the owner's; the keytree file in place.'''
    for d in (OPTS.config_dir, OPTS.run_dir):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        os.chown(d, owner.pw_uid, owner.pw_gid)
        os.chmod(d, 0o755)
    os.makedirs(os.path.dirname(OPTS.keytree_file), exist_ok=True)
    with open(OPTS.keytree_file, 'w') as f:
        f.write(KEYTREE)
    os.chmod(OPTS.keytree_file, 0o644)


def make_network():
    sh('ip', 'link', 'set', 'lo', 'up')
    for link, (mac, addr, _gw) in LINKS.items():
        sh('ip', 'link', 'add', link, 'type', 'veth', 'peer', 'name', link + 'p')
        sh('ip', 'link', 'set', link, 'address', mac)
        sh('ip', 'addr', 'add', addr, 'dev', link)
        sh('ip', 'link', 'set', link + 'p', 'up')
        sh('ip', 'link', 'set', link, 'up')
    sh('ip', 'route', 'add', 'default', 'via', LINKS['eth0'][2], 'dev', 'eth0')


class Device:
    '''The bus, polkitd and the peers of the device, in this namespace.'''

    def __init__(self):
        self.dir = os.path.join(OPTS.work, 'ns')
        self.log = open(os.path.join(self.dir, 'peers.log'), 'w+')
        self.procs = []
        self.owner = pwd.getpwnam(OPTS.owner)

    def spawn(self, argv, **kwargs):
        kwargs.setdefault('stdout', self.log)
        kwargs.setdefault('stderr', subprocess.STDOUT)
        p = subprocess.Popen(['setpriv', '--pdeathsig', 'KILL', '--', *argv], stdin=subprocess.DEVNULL, **kwargs)
        self.procs.append(p)
        return p

    def start(self):
        services = os.path.join(self.dir, 'services')
        os.makedirs(services)
        with open(os.path.join(services, 'com.vesk.Streamer.service'), 'w') as f:
            f.write('[D-BUS Service]\nName=com.vesk.Streamer\n'
                    f'Exec={PYTHON} -m dbusmock --system --template {FAKES}/streamer.py\n')
        config = os.path.join(self.dir, 'bus.conf')
        with open(config, 'w') as f:
            f.write(BUS_CONFIG.format(socket=BUS_SOCKET, services=services, usr=OPTS.prefix,
                                      peers=os.path.join(ROOT, 'tests', 'device', 'peers.conf')))
        self.spawn(['dbus-daemon', f'--config-file={config}', '--nofork', '--nopidfile', '--nosyslog'])
        self.wait(lambda: os.path.exists(BUS_SOCKET), 'the bus socket')
        self.dbus = dbus
        self.bus = self.wait(self.connect, 'a connection to the bus')
        self.polkitd = self.spawn([POLKITD])
        for template, params in (('pks_system.py', {}), ('basic_device_info.py', {'info': DEVICE_INFO}),
                                 ('systemd_manager.py', {'units': {'mdnsd.service': 'inactive',
                                                                   'mdns-responder-posix.service': 'inactive'}})):
            self.spawn([PYTHON, '-m', 'dbusmock', '--system', '--template', os.path.join(FAKES, template),
                        '--parameters', json.dumps(params)])
        for name in ('org.freedesktop.PolicyKit1', PKS[0], 'com.vesk.BasicDeviceInfo1', 'org.freedesktop.systemd1'):
            self.wait(lambda: self.has_owner(name), name)

    def connect(self):
        try:
            return self.dbus.bus.BusConnection(f'unix:path={BUS_SOCKET}')
        except self.dbus.DBusException:
            return None

    def wait(self, done, what, timeout=15):
        '''Waits for @done to return something true; @what (a text, or a function giving it then)
        says what was waited for.'''
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = done()
            if got:
                return got
            time.sleep(0.05)
        self.log.flush()
        self.log.seek(0)
        what = what() if callable(what) else what
        raise AssertionError(f'{what}: not there after {timeout} s\n--- peers ---\n{self.log.read()}')

    def has_owner(self, name):
        return bool(self.bus.name_has_owner(name))

    def call(self, target, method, *args, signature=None):
        name, path, iface = target
        return self.bus.call_blocking(name, path, iface, method, signature, args, timeout=30)

    def prop(self, target, name):
        return self.bus.call_blocking(target[0], target[1], 'org.freedesktop.DBus.Properties', 'Get', 'ss',
                                      (target[2], name), timeout=30)

    def responder_calls(self):
        calls = self.bus.call_blocking(PKS[0], PKS[1], 'org.freedesktop.DBus.Mock', 'GetCalls', '', (), timeout=30)
        return [f'{c[1]} {c[2][0]}' if c[2] else str(c[1]) for c in calls]

    def clear_responder_calls(self):
        self.bus.call_blocking(PKS[0], PKS[1], 'org.freedesktop.DBus.Mock', 'ClearCalls', '', (), timeout=30)

    def as_user(self, user, argv):
        '''@argv as @user (a name of this namespace's passwd).'''
        who = pwd.getpwnam(user)
        return subprocess.run(['setpriv', f'--reuid={who.pw_uid}', f'--regid={who.pw_gid}', '--clear-groups', *argv],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f'unix:path={BUS_SOCKET}'))

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Host:
    '''netservices-host of the image, running the image's plug-in as the owner user.'''

    def __init__(self, device, *args):
        self.device = device
        self.out_path = os.path.join(device.dir, 'host.out')
        self.err_path = os.path.join(device.dir, 'host.log')
        owner = device.owner
        plugin = os.path.join(OPTS.prefix, OPTS.libdir, 'netservices', 'libnetservices_mdns_sd.so')
        env = {k: v for k, v in os.environ.items() if not k.startswith(('DBUS_', 'KEYTREE_'))}
        with open(self.out_path, 'w') as out, open(self.err_path, 'w') as err:
            self.proc = device.spawn(['setpriv', f'--reuid={owner.pw_uid}', f'--regid={owner.pw_gid}', '--clear-groups',
                                      *OPTS.emulator.split(), os.path.join(OPTS.prefix, 'bin', 'netservices-host'),
                                      *args, plugin], stdout=out, stderr=err, env=env)

    def out_lines(self):
        with open(self.out_path) as f:
            return f.read().splitlines()

    def log(self):
        with open(self.err_path, encoding='utf-8', errors='replace') as f:
            return f.read()

    def errors(self):
        return [line[len('error: '):] for line in self.log().splitlines() if line.startswith('error: ')]

    def wait_line(self, line, after=None, timeout=30):
        def seen():
            lines = self.out_lines()
            start = lines.index(after) + 1 if after in lines else (0 if after is None else len(lines))
            return line in lines[start:]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if seen():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f'the host did not print "{line}" (exit {self.proc.poll()})\n--- host log ---\n'
                             f'{self.log()}')

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return 'killed'


def services_text(name, mac='02005E100001'):
    '''The services file for the device's facts (keytree file, peers, streamer) and @name.'''
    return (f'{name}\n_http._tcp\n80\n\n{name}\n_https._tcp\n443\n\n'
            f'{name}\n_vesk-video._tcp\n80\nmacaddress={mac}\n\n'
            f'{name} H.264\n_rtsp._tcp\n554\npath=vesk-media/media.amp?videocodec=h264\n\n').encode()


def read(path):
    with open(path, 'rb') as f:
        return f.read()


class DeviceTest(unittest.TestCase):
    def setUp(self):
        self.device = DEVICE
        reset_settings(self.device.owner)
        sh('ip', 'route', 'replace', 'default', 'via', LINKS['eth0'][2], 'dev', 'eth0')
        self.device.clear_responder_calls()
        self.conf = os.path.join(OPTS.config_dir, 'mdnssd.conf')
        self.services = os.path.join(OPTS.run_dir, 'services.txt')
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.stop()

    def start_host(self, *args):
        host = Host(self.device, *args)
        self.hosts.append(host)
        host.wait_line('ready')
        return host

    def stop_host(self, host):
        self.assertEqual(host.stop(), 0, host.log())
        # The plug-in's own lines are info and error lines; anything else is a complaint (GLib's
        # criticals and warnings, a fallback the device's facts should not need).
        self.assertEqual([line for line in host.log().splitlines() if not line.startswith(('info: [MDNS-SD] ',
                                                                                          'error: [MDNS-SD] '))],
                         [], host.log())
        for name in (CONTROL[0], LEGACY[0]):
            self.assertFalse(self.device.has_owner(name), f'{name} still owned after the host ended')

    def wait_calls(self, expected, host):
        self.device.wait(lambda: self.device.responder_calls() == expected,
                         lambda: f'responder calls {expected} (have {self.device.responder_calls()})\n'
                                 f'--- host log ---\n{host.log()}')
        self.device.clear_responder_calls()

    def expect_settings(self, enabled, name):
        self.assertEqual(read(self.conf), f'Enabled={"yes" if enabled else "no"}\nFriendlyName={name}\n'.encode())
        st = os.stat(self.conf)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.device.owner.pw_uid, 0o644))
        self.assertEqual(bool(self.device.prop(CONTROL, 'Enabled')), enabled)
        self.assertEqual(str(self.device.prop(CONTROL, 'FriendlyName')), name)
        self.assertEqual(bytes(self.device.prop(LEGACY, 'FriendlyName')), name.encode() + b'\0')

    def expect_services(self, name, host, mac='02005E100001'):
        want = services_text(name, mac)
        self.device.wait(lambda: os.path.exists(self.services) and read(self.services) == want,
                         f'services file {want!r}\n--- host log ---\n{host.log()}')
        st = os.stat(self.services)
        self.assertEqual(st.st_uid, self.device.owner.pw_uid)


class Lifecycle(DeviceTest):
    def test_first_start_in_either_slot_order_stores_a_name_and_starts_the_responder(self):
        for order in ([], ['--dbus-first']):
            with self.subTest(order=order or 'setup first'):
                reset_settings(self.device.owner)
                host = self.start_host(*order)
                self.wait_calls(SETUP, host)
                self.expect_settings(True, DEFAULT_NAME)
                self.expect_services(DEFAULT_NAME, host)
                self.stop_host(host)
                self.assertEqual(host.errors(), [])

    def test_unload_cycles_end_with_a_working_plugin_and_nothing_left(self):
        host = self.start_host('--unload-cycles', '3')
        host.wait_line('ready', after='unloaded 3')
        self.device.call(CONTROL, 'SetFriendlyName', 'After unloads', signature='s')
        self.expect_settings(True, 'After unloads')
        self.expect_services('After unloads', host)
        self.stop_host(host)
        self.assertEqual(host.errors(), [])


class Settings(DeviceTest):
    def test_changes_are_authorised_stored_announced_and_kept_across_a_restart(self):
        host = self.start_host()
        self.wait_calls(SETUP, host)
        name = 'Entrée nord'
        self.device.call(CONTROL, 'SetFriendlyName', name, signature='s')
        self.expect_settings(True, name)
        self.expect_services(name, host)
        self.wait_calls(RELOADS, host)

        before = read(self.services)
        self.device.call(CONTROL, 'Disable')
        self.wait_calls(STOPS, host)
        self.expect_settings(False, name)
        self.assertEqual(read(self.services), before)
        self.device.call(CONTROL, 'Enable')
        self.wait_calls(STARTS, host)
        self.expect_settings(True, name)

        # polkitd refuses a caller of another user; the bus policy keeps it off the legacy writes.
        r = self.device.as_user('nobody', ['gdbus', 'call', '--system', '--dest', CONTROL[0], '--object-path',
                                           CONTROL[1], '--method', 'com.vesk.MDNSSD.Disable'])
        self.assertIn('org.freedesktop.DBus.Error.AccessDenied: Not authorized to perform action '
                      'com.vesk.mdnssd.Disable', r.stderr)
        r = self.device.as_user('nobody', ['gdbus', 'call', '--system', '--dest', LEGACY[0], '--object-path',
                                           LEGACY[1], '--method', 'com.vesk.Configuration.Legacy.Sync'])
        self.assertIn('org.freedesktop.DBus.Error.AccessDenied: Rejected send message', r.stderr)
        self.expect_settings(True, name)

        # Legacy writes are staged until Sync.
        self.device.bus.call_blocking(LEGACY[0], LEGACY[1], 'org.freedesktop.DBus.Properties', 'Set', 'ssv',
                                      (LEGACY[2], 'FriendlyName',
                                       self.device.dbus.ByteArray(b'Porch\0', variant_level=1)), timeout=30)
        self.assertEqual(bytes(self.device.prop(LEGACY, 'FriendlyName')), b'Porch\0')
        self.assertEqual(str(self.device.prop(CONTROL, 'FriendlyName')), name)
        self.assertEqual(read(self.services), before)
        self.device.call(LEGACY, 'Sync')
        self.expect_settings(True, 'Porch')
        self.expect_services('Porch', host)
        self.wait_calls(RELOADS, host)
        self.stop_host(host)
        self.assertEqual(host.errors(), [])

        host = self.start_host()
        self.wait_calls(SETUP, host)
        self.expect_settings(True, 'Porch')
        self.expect_services('Porch', host)
        self.stop_host(host)

    def test_failed_configuration_write_changes_nothing(self):
        host = self.start_host()
        self.wait_calls(SETUP, host)
        before = read(self.services)
        sh('mount', '--bind', OPTS.config_dir, OPTS.config_dir)
        sh('mount', '-o', 'remount,bind,ro', OPTS.config_dir)
        try:
            with self.assertRaises(self.device.dbus.DBusException) as refused:
                self.device.call(CONTROL, 'SetFriendlyName', 'Porch', signature='s')
        finally:
            sh('umount', OPTS.config_dir)
        self.assertEqual(refused.exception.get_dbus_name(), 'org.freedesktop.DBus.Error.Failed')
        self.assertTrue(refused.exception.get_dbus_message().startswith(
            'Failed setting friendly name: Failed to store config file: '), refused.exception.get_dbus_message())
        self.expect_settings(True, DEFAULT_NAME)
        self.assertEqual(read(self.services), before)
        time.sleep(0.2)
        self.assertEqual(self.device.responder_calls(), [])
        self.stop_host(host)
        self.assertTrue(any(e.startswith('[MDNS-SD] Failed to store config file: ') for e in host.errors()),
                        host.log())


class Network(DeviceTest):
    def test_move_of_the_default_route_announces_the_new_interface(self):
        host = self.start_host()
        self.wait_calls(SETUP, host)
        self.expect_services(DEFAULT_NAME, host)
        sh('ip', 'route', 'replace', 'default', 'via', LINKS['eth1'][2], 'dev', 'eth1')
        self.expect_services(DEFAULT_NAME, host, mac=LINKS['eth1'][0].replace(':', '').upper())
        calls = self.device.responder_calls()
        self.assertTrue(calls and len(calls) % 2 == 0 and calls == RELOADS * (len(calls) // 2), calls)
        self.stop_host(host)
        self.assertEqual(host.errors(), [])


def parse(argv):
    p = argparse.ArgumentParser()
    p.add_argument('what', choices=('image', 'scenarios'))
    p.add_argument('--build', required=True)
    p.add_argument('--work', required=True)
    p.add_argument('--prefix', required=True)
    p.add_argument('--libdir', required=True)
    p.add_argument('--owner', required=True)
    p.add_argument('--config-dir', required=True)
    p.add_argument('--run-dir', required=True)
    p.add_argument('--keytree-file', required=True)
    p.add_argument('--readelf', default='readelf')
    p.add_argument('--emulator', default='')
    p.add_argument('--inside', action='store_true')
    return p.parse_known_args(argv)


def main():
    global OPTS, DEVICE
    OPTS, rest = parse(sys.argv[1:])
    if OPTS.what == 'image':
        os.makedirs(OPTS.work, exist_ok=True)
        return check_image()
    if not OPTS.inside:
        if os.geteuid() != 0:
            print('SKIP: the device tier needs root (mount and network namespaces, other users)')
            return SKIP
        missing = [t for t in ('unshare', 'setpriv', 'dbus-daemon', 'gdbus', 'ip') if shutil.which(t) is None]
        if not os.access(POLKITD, os.X_OK):
            missing.append(POLKITD)
        if missing:
            print(f'SKIP: not installed: {", ".join(missing)}')
            return SKIP
        if not os.path.isdir(os.path.join(OPTS.work, 'image')):
            fail(f'no image in {OPTS.work}: the test device_image makes it')
        return enter_namespace()
    for k in [k for k in os.environ if k.startswith('DBUS_')]:
        del os.environ[k]
    make_device_files()
    make_network()
    DEVICE = Device()
    try:
        DEVICE.start()
        prog = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        DEVICE.stop()


if __name__ == '__main__':
    sys.exit(main())
