#!/usr/bin/python3
'''What a browsing client on the network sees of the device.

Two network namespaces joined by a veth pair, a private system bus and a real avahi-daemon on each
side (sim/network.py). On the device side the plug-in runs under netservices-host with the device's
peers simulated, and sim/avahi_adapter.py stands in for the responder "mdns-responder-posix",
driven through the simulated service control. On the client side avahi-browse lists what is on
the wire. Needs root; exits 77 (skipped) otherwise.

    test_wire.py --host BIN --plugin SO --config-dir DIR --run-dir DIR [unittest options]
'''

import argparse
import contextlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'sim'))
import avahi_browse  # noqa: E402
import network  # noqa: E402
import network_events  # noqa: E402

PYTHON = '/usr/bin/python3'
FAKES = os.path.join(ROOT, 'tests', 'fakes')
ADAPTER = os.path.join(ROOT, 'sim', 'avahi_adapter.py')
RESPONDER = 'mdns-responder-posix'
CONTROL = ['com.vesk.MDNSSD', '/com/vesk/MDNSSD']
BROWSE_TIMEOUT_S = 20
SKIP = 77

OPTS = None  # command-line paths, set in main()
NET = None   # one namespace pair for the whole run

RTSP_TXT = b'path=vesk-media/media.amp?videocodec=h264'
ASCII_63 = 'Entrance-camera-north-wing-level-3-door-12-' + 'ABCDEFGHIJKLMNOPQRST'
UTF8_63 = 'Kamera ' + '\u00fc' * 28


def cut(name, limit):
    '''@name cut to at most @limit bytes at a character boundary, blanks at the cut removed.'''
    data = name.encode()[:limit]
    return data.decode('utf-8', 'ignore').rstrip(' \t')


def intended(name, views=1, product='Network Camera', policy='both', streamer=True, http='80',
             mac='02005E100001'):
    '''The entries the device should announce, as the issue's rules give them, as a sorted list of
    (instance, type, port, TXT strings).'''
    http_ok = http.isdigit() and 1 <= int(http) <= 65535
    out = []
    if http_ok and policy != 'https':
        out.append((name, '_http._tcp', int(http), ()))
    if policy != 'http':
        out.append((name, '_https._tcp', 443, ()))
    if http_ok and ('Recorder' in product or 'Camera' in product or 'Video' in product):
        kind = '_vesk-nvr._tcp' if 'Recorder' in product else '_vesk-video._tcp'
        out.append((name, kind, int(http), (b'macaddress=' + mac.encode(),)))
    if streamer:
        if views <= 1:
            out.append((cut(name, 63 - 6) + ' H.264', '_rtsp._tcp', 554, (RTSP_TXT,)))
        else:
            for i in range(1, views + 1):
                suffix = f' H.264 {i}'
                out.append((cut(name, 63 - len(suffix)) + suffix, '_rtsp._tcp', 554,
                            (RTSP_TXT + f'&camera={i}'.encode(),)))
    return sorted(out)


def _split_fields(line):
    # Fields are ';'-separated; a ';' inside a name is escaped as \059, so a plain split is safe.
    return line.split(';')


def _txt_items(field):
    items, i = [], 0
    while i < len(field):
        if field[i] != '"':
            i += 1
            continue
        j, buf = i + 1, ''
        while j < len(field) and field[j] != '"':
            if field[j] == '\\' and j + 1 < len(field):
                buf += field[j:j + 2]
                j += 2
            else:
                buf += field[j]
                j += 1
        items.append(avahi_browse.unescape(buf))
        i = j + 1
    return tuple(sorted(items))


# Prints the service instance of every goodbye (a PTR record with TTL 0) heard on the mDNS group.
GOODBYE_LISTENER = r'''
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(('', 5353))
for index, ifname in socket.if_nameindex():
    if ifname != 'lo':
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     struct.pack('=4s4si', socket.inet_aton('224.0.0.251'), socket.inet_aton('0.0.0.0'), index))
def name(m, i):
    labels, end = [], None
    while m[i]:
        if m[i] >= 0xc0:
            end = end or i + 2
            i = ((m[i] & 0x3f) << 8) | m[i + 1]
            continue
        labels.append(m[i + 1:i + 1 + m[i]].decode('utf-8', 'replace'))
        i += 1 + m[i]
    return '.'.join(labels), end or i + 1
print('listening', flush=True)
while True:
    m = s.recv(9000)
    qd, an, ns, ar = struct.unpack('!4H', m[4:12])
    i = 12
    for _ in range(qd):
        i = name(m, i)[1] + 4
    for _ in range(an + ns + ar):
        _owner, i = name(m, i)
        rtype, _cls, ttl, rdlen = struct.unpack('!HHIH', m[i:i + 10])
        if rtype == 12 and ttl == 0:
            print(name(m, i + 10)[0], flush=True)
        i += 10 + rdlen
'''


def browse():
    '''Everything the client resolves on the link: a sorted list of (instance, type, port, TXT).'''
    r = NET.run('client', ['avahi-browse', '-aprtk'], timeout=BROWSE_TIMEOUT_S)
    seen = set()
    for line in r.stdout.splitlines():
        f = _split_fields(line)
        if f[0] != '=' or len(f) < 10:
            continue
        txt = tuple(t for t in _txt_items(';'.join(f[9:])) if t)
        seen.add((avahi_browse.unescape(f[3]).decode('utf-8', 'replace'), f[4], int(f[8]), txt))
    return sorted(seen)


def wait_for(expected, timeout=BROWSE_TIMEOUT_S):
    '''Browses until the client sees exactly @expected; returns what it saw last.'''
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        seen = browse()
        if seen == expected:
            # Seen once may be a moment of a change still going out: it must hold.
            time.sleep(1.0)
            seen = browse()
            if seen == expected:
                return seen
        time.sleep(0.3)
    return seen


def remove_path(path):
    '''Removes @path whatever it is: a directory tree, a file or a symbolic link (rmtree refuses
    a link and would leave it in place).'''
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    else:
        shutil.rmtree(path, ignore_errors=True)


class Device:
    '''The device side of one test: files, peers, the adapter and the plug-in's host.'''

    def __init__(self):
        self.procs = []
        self.work = tempfile.mkdtemp(prefix=f'mdnssd-wire-{os.getpid()}-')
        self.log = open(os.path.join(self.work, 'device.log'), 'w+')

    def start(self, name=None, views=1, product='Network Camera', policy='both', streamer=True, http='80'):
        self.params = os.path.join(self.work, 'params')
        with open(self.params, 'w') as f:
            f.write(f'root.System.BoaPort={http}\nroot.System.BoaGroupPolicy.admin={policy}\n'
                    'root.HTTPS.Enabled=yes\nroot.HTTPS.Port=443\n'
                    f'root.Properties.Image.NbrOfViews={views}\n')
        for path in (OPTS.config_dir, OPTS.run_dir):
            remove_path(path)
        os.makedirs(OPTS.config_dir, mode=0o755)
        os.chmod(OPTS.config_dir, 0o755)
        os.makedirs(os.path.dirname(OPTS.run_dir), exist_ok=True)
        if name is not None:
            conf = os.path.join(OPTS.config_dir, 'mdnssd.conf')
            with open(conf, 'w', encoding='utf-8') as f:
                f.write(f'Enabled=yes\nFriendlyName={name}\n')
            os.chmod(conf, 0o644)
        service = os.path.join(NET.services_dir, 'com.vesk.Streamer.service')
        if streamer:
            with open(service, 'w') as f:
                f.write('[D-BUS Service]\nName=com.vesk.Streamer\n'
                        f'Exec={PYTHON} -m dbusmock --system --template {FAKES}/streamer.py\n')
        elif os.path.exists(service):
            os.unlink(service)
        NET.gdbus('device', 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ReloadConfig')
        self.peer('device-info', 'basic_device_info.py',
                  {'info': {'ProdType': product, 'ProdShortName': 'VESK C220', 'SerialNumber': '02F1D7CD1234'}})
        self.spawn([PYTHON, ADAPTER, os.path.join(OPTS.run_dir, 'services.txt'), '--bus', NET.bus['device']])
        self.wait_name('com.vesk.BasicDeviceInfo1')
        self.wait_name('com.vesk.Sim.AvahiAdapter')
        self.host = self.spawn([*OPTS.emulator.split(), OPTS.host, OPTS.plugin], env=dict(os.environ, KEYTREE_PARAMS_FILE=self.params))
        self.wait_name(CONTROL[0], timeout=30)

    def wait_name(self, name, timeout=15):
        # What the host and the peers said is the only clue when a name never comes.
        try:
            NET.wait_name('device', name, timeout=timeout)
        except RuntimeError as e:
            raise RuntimeError(f'{e}\n--- device output ---\n{self.output()}') from None

    def spawn(self, argv, env=None):
        proc = NET.exec('device', argv, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def peer(self, name, template, params):
        return self.spawn([PYTHON, '-m', 'dbusmock', '--system', '--template', os.path.join(FAKES, template),
                           '--parameters', json.dumps(params)])

    def call(self, method, *args):
        r = NET.gdbus('device', CONTROL[0], CONTROL[1], f'com.vesk.MDNSSD.{method}', *args)
        if r.returncode != 0:
            raise AssertionError(f'{method} failed: {r.stderr.strip()}')

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        # The host first, so that the plug-in ends while its peers still answer; then the
        # adapter, whose end withdraws what it announced.
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        # The bus activated the streamer: it goes with the device.
        r = NET.gdbus('device', 'org.freedesktop.DBus', '/org/freedesktop/DBus',
                      'org.freedesktop.DBus.GetConnectionUnixProcessID', 'com.vesk.Streamer')
        pid = re.search(r'(\d+)', r.stdout) if r.returncode == 0 else None
        if pid:
            os.kill(int(pid.group(1)), signal.SIGTERM)
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


class WireTest(unittest.TestCase):
    def setUp(self):
        # Cleanups run last-in first-out: this one runs after everything the test started has
        # stopped, and leaves an empty wire to the next test.
        self.addCleanup(self.check_wire_empty)

    def check_wire_empty(self):
        self.assertEqual(wait_for([]), [], 'entries left on the wire after the device stopped')

    def start(self, **facts):
        self.device = Device()
        self.addCleanup(self.device.stop)
        self.device.start(**facts)
        return self.device

    def expect(self, expected, what):
        seen = wait_for(expected)
        self.assertEqual(seen, expected, f'{what}: the client sees something else\n--- device output ---\n'
                         + self.device.output())


DEFAULT_NAME = 'VESK C220 - 02F1D7CD1234'

# Device facts (no name: the generated default), then the name announced.
CASES = [
    ('default camera', dict(), DEFAULT_NAME),
    ('views 4', dict(name='Lobby', views=4), 'Lobby'),
    ('views 16', dict(name='Lobby', views=16), 'Lobby'),
    ('recorder', dict(name='Archive', product='Network Video Recorder'), 'Archive'),
    ('policy http', dict(name='Lobby', policy='http'), 'Lobby'),
    ('policy https', dict(name='Lobby', policy='https'), 'Lobby'),
    ('no streamer', dict(name='Lobby', streamer=False), 'Lobby'),
    ('UTF-8 name', dict(name='Caméra Überwachung 北門'), 'Caméra Überwachung 北門'),
    ('dot in name', dict(name='Gate 2.1'), 'Gate 2.1'),
    ('backslash in name', dict(name='Yard\\East'), 'Yard\\East'),
    ('leading #', dict(name='#1 Entrance'), '#1 Entrance'),
    ('leading space', dict(name=' Leading space'), 'Leading space'),
    ('63-byte ASCII, 1 view', dict(name=ASCII_63), ASCII_63),
    ('63-byte ASCII, 12 views', dict(name=ASCII_63, views=12), ASCII_63),
    ('63-byte UTF-8, 1 view', dict(name=UTF8_63), UTF8_63),
    ('63-byte UTF-8, 12 views', dict(name=UTF8_63, views=12), UTF8_63),
    ('HTTP port "80x"', dict(name='Lobby', http='80x'), 'Lobby'),
]


class Announcements(WireTest):
    '''For each set-up the client sees exactly the intended entries.'''


def _case_test(facts, announced):
    def test(self):
        self.start(**facts)
        shown = {k: v for k, v in facts.items() if k != 'name'}
        self.expect(intended(announced, **shown), str(facts))
    return test


for _i, (_label, _facts, _announced) in enumerate(CASES):
    _name = 'test_%02d_' % _i + ''.join(c if c.isalnum() else '_' for c in _label)
    setattr(Announcements, _name, _case_test(_facts, _announced))

    def test_cut_names_of_the_table(self):
        # The derived names of the 63-byte rows, written out, so that the rows rest on more than
        # the cut() above.
        utf8 = [e[0] for e in intended(UTF8_63, views=12) if e[1] == '_rtsp._tcp']
        self.assertIn('Kamera ' + '\u00fc' * 24 + ' H.264 1', utf8)     # 55 + 8 bytes
        self.assertIn('Kamera ' + '\u00fc' * 23 + ' H.264 12', utf8)    # 53 + 9: no half character
        self.assertEqual([e[0] for e in intended(ASCII_63) if e[1] == '_rtsp._tcp'],
                         ['Entrance-camera-north-wing-level-3-door-12-ABCDEFGHIJKLMN H.264'])
        self.assertTrue(all(len(e[0].encode()) <= 63 for e in intended(UTF8_63, views=12)))



class Control(WireTest):
    def test_rename_disable_enable(self):
        d = self.start(name='Lobby', views=2)
        self.expect(intended('Lobby', views=2), 'at start')
        d.call('SetFriendlyName', 'Back door')
        self.expect(intended('Back door', views=2), 'after the rename')
        d.call('Disable')
        self.expect([], 'after Disable')
        d.call('Enable')
        self.expect(intended('Back door', views=2), 'after Enable')


class Network(WireTest):
    '''The network changes a camera's link sees, one burst each (sim/network_events.py): the
    client sees no entry withdrawn, the responder reloads once per burst, and the device-type
    entry ends with the active interface's MAC address. Changes the device's link for good: it
    runs in a namespace pair of its own.'''

    def test_each_burst_reloads_once_without_a_flap_and_ends_with_the_active_mac(self):
        NET.add_second_link()
        d = self.start(name='Lobby', streamer=False)
        self.expect(intended('Lobby', streamer=False), 'at start')
        player = network_events.Player(NET, os.path.join(OPTS.run_dir, 'services.txt'),
                                       lambda: d.output().count('avahi-adapter: reloading the services file'))
        self.addCleanup(player.stop)
        for row in network_events.EVENTS:
            if row[0] not in network_events.MAIN_ROWS:
                continue
            outcome = player.play(*row)
            with self.subTest(outcome['label']):
                self.assertEqual(outcome['reloads'], outcome['due'], outcome)
                self.assertEqual(outcome['flaps'], 0, outcome)
                self.assertEqual(outcome['mac'], outcome['expected_mac'], outcome)
                self.assertEqual(browse(), intended('Lobby', streamer=False, mac=outcome['expected_mac']),
                                 d.output()[-3000:])


class Adapter(WireTest):
    '''The responder stand-in itself, fed a services file directly.'''

    def run_adapter(self, text, side='device'):
        self.work = tempfile.mkdtemp(prefix=f'mdnssd-wire-{os.getpid()}-')
        self.addCleanup(shutil.rmtree, self.work, True)
        path = os.path.join(self.work, 'services.txt')
        with open(path, 'wb') as f:
            f.write(text)
        log = open(os.path.join(self.work, 'adapter.log'), 'w+')
        self.addCleanup(log.close)
        proc = NET.exec(side, [PYTHON, ADAPTER, path, '--bus', NET.bus[side], '--start'],
                        stdout=log, stderr=subprocess.STDOUT)

        def end():
            if proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=10)
        self.addCleanup(end)

        def output():
            log.flush()
            log.seek(0)
            return log.read()
        return proc, output

    def test_refused_entry_is_named_and_the_others_go_out(self):
        _, output = self.run_adapter(b'Good one\n_http._tcp\n80\n\nBad type\n_nonsense\n81\n\n'
                                     b'Good two\n_ipp._tcp\n631\ntxtvers=1\nrp=queue\n')
        seen = wait_for([('Good one', '_http._tcp', 80, ()), ('Good two', '_ipp._tcp', 631, (b'rp=queue', b'txtvers=1'))])
        self.assertEqual(seen, [('Good one', '_http._tcp', 80, ()), ('Good two', '_ipp._tcp', 631,
                                                                      (b'rp=queue', b'txtvers=1'))])
        self.assertIn('Avahi refused "Bad type" (_nonsense, port 81): org.freedesktop.Avahi.', output())
        self.assertIn('announced 2 of 3 service(s)', output())

    def test_file_the_responder_rejects_announces_nothing(self):
        # The name line is a comment, so the type is read as the name and the port where the type is due.
        _, output = self.run_adapter(b'Fine\n_http._tcp\n80\n\n#1 Entrance\n_http._tcp\n80\n\n')
        time.sleep(3)
        self.assertEqual(browse(), [])
        self.assertIn('rejected (line 8: blank line where the port is due): nothing announced', output())

    def test_avahi_gone_and_back(self):
        entry = ('Lobby', '_http._tcp', 80, ())
        proc, output = self.run_adapter(b'Lobby\n_http._tcp\n80\n\n')
        self.assertEqual(wait_for([entry]), [entry])
        NET.stop_avahi('device')
        try:
            r = subprocess.run(['gdbus', 'call', '--address', NET.bus['device'], '--dest', 'com.vesk.Sim.AvahiAdapter',
                                '--object-path', '/com/vesk/Sim/AvahiAdapter', '--method',
                                'com.vesk.Sim.Responder.Reload'], capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 0, r.stderr)
            # Retries after 1 and 2 s and then 4 s go by without another line.
            time.sleep(4)
            self.assertEqual(output().count('Avahi not reachable'), 1, output())
        finally:
            NET.start_avahi('device')
            NET.wait_avahi('device')
        # The new daemon appears on the bus: the adapter announces again at once, without waiting
        # out its back-off.
        self.assertEqual(wait_for([entry], timeout=10), [entry], output())
        self.assertEqual(output().count('Avahi reachable again'), 1, output())
        self.assertIsNone(proc.poll())

    def test_same_services_stay_announced_and_a_new_txt_is_updated_in_place(self):
        # A new group would withdraw every entry and probe again: clients would see a flap.
        import dbus
        _, output = self.run_adapter(b'Lobby\n_http._tcp\n80\nmac=1\n')
        first = [('Lobby', '_http._tcp', 80, (b'mac=1',))]
        self.assertEqual(wait_for(first), first)
        bus = dbus.bus.BusConnection(NET.bus['device'])
        self.addCleanup(bus.close)

        def reload():
            bus.call_blocking('com.vesk.Sim.AvahiAdapter', '/com/vesk/Sim/AvahiAdapter', 'com.vesk.Sim.Responder',
                              'Reload', '', ())
        reload()
        self.assertIn('announced 1 of 1 service(s), unchanged', output())
        with open(os.path.join(self.work, 'services.txt'), 'wb') as f:
            f.write(b'Lobby\n_http._tcp\n80\nmac=2\n')
        reload()
        second = [('Lobby', '_http._tcp', 80, (b'mac=2',))]
        self.assertEqual(wait_for(second, timeout=8), second, output())
        self.assertIn('announced 1 of 1 service(s), 1 TXT record(s) updated in place', output())

    def test_burst_of_reloads_keeps_one_connection_and_the_last_name_goes_out_at_once(self):
        import dbus
        proc, output = self.run_adapter(b'Burst 0\n_http._tcp\n80\n\n')
        self.assertEqual(wait_for([('Burst 0', '_http._tcp', 80, ())]), [('Burst 0', '_http._tcp', 80, ())])
        bus = dbus.bus.BusConnection(NET.bus['device'])
        self.addCleanup(bus.close)
        path = os.path.join(self.work, 'services.txt')
        reloads = 300
        for i in range(1, reloads + 1):
            with open(path, 'wb') as f:
                f.write(f'Burst {i}\n_http._tcp\n80\n\n'.encode())
            bus.call_blocking('com.vesk.Sim.AvahiAdapter', '/com/vesk/Sim/AvahiAdapter', 'com.vesk.Sim.Responder',
                              'Reload', '', ())
        # Each publish uses a fresh group: a stale one would hold the name and make this one collide.
        last = [(f'Burst {reloads}', '_http._tcp', 80, ())]
        self.assertEqual(wait_for(last, timeout=8), last, output()[-2000:])
        self.assertEqual(output().count(' announced 1 of 1 service(s)'), reloads + 1)
        dbus_obj = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
        names = [n for n in dbus_obj.ListNames(dbus_interface='org.freedesktop.DBus') if n.startswith(':')]
        mine = [n for n in names
                if dbus_obj.GetConnectionUnixProcessID(n, dbus_interface='org.freedesktop.DBus') == proc.pid]
        self.assertEqual(len(mine), 1, f'the adapter holds {len(mine)} bus connections')

    def test_a_colliding_name_takes_the_next_number_and_both_stay_announced(self):
        # Another host already announces the name: the device's service is renamed, not dropped.
        _, theirs = self.run_adapter(b'Lobby\n_http._tcp\n81\n\n', side='client')
        self.assertEqual(wait_for([('Lobby', '_http._tcp', 81, ())]), [('Lobby', '_http._tcp', 81, ())], theirs())
        _, output = self.run_adapter(b'Lobby\n_http._tcp\n80\n\nLobby\n_https._tcp\n443\n\n')
        both = [('Lobby', '_http._tcp', 81, ()), ('Lobby', '_https._tcp', 443, ()), ('Lobby (2)', '_http._tcp', 80, ())]
        self.assertEqual(wait_for(both), both, output())
        self.assertIn('"Lobby" (_http._tcp) collides with another host\'s: announcing it as "Lobby (2)"', output())
        self.assertNotIn('(_https._tcp) collides', output())

    def test_next_name_after_a_conflict(self):
        sys.path.insert(0, os.path.dirname(ADAPTER))
        import avahi_adapter
        long_ascii = 'x' * 63
        long_utf8 = '\u00e9' * 31   # 62 bytes: " (2)" leaves room for 29 of them
        for name, expected in (('Lobby', 'Lobby (2)'), ('Lobby (2)', 'Lobby (3)'), ('Lobby (9)', 'Lobby (10)'),
                               ('Lobby(2)', 'Lobby(2) (2)'), ('Lobby (x)', 'Lobby (x) (2)'),
                               (long_ascii, 'x' * 59 + ' (2)'), (long_utf8, '\u00e9' * 29 + ' (2)')):
            with self.subTest(name=name):
                got = avahi_adapter.alternative_name(name)
                self.assertEqual(got, expected)
                self.assertLessEqual(len(got.encode()), 63)

    def test_reload_withdraws_only_the_services_the_file_no_longer_names(self):
        import dbus
        _, output = self.run_adapter(b'Kept\n_http._tcp\n80\n\nGone\n_http._tcp\n81\n\n')
        first = [('Gone', '_http._tcp', 81, ()), ('Kept', '_http._tcp', 80, ())]
        self.assertEqual(wait_for(first), first, output())
        # Goodbyes as they cross the wire: a client that hears the next announcement within a
        # second shows no withdrawal, so the browser alone would not tell.
        listener = NET.exec('client', [PYTHON, '-c', GOODBYE_LISTENER], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
        self.addCleanup(listener.wait, 10)
        self.addCleanup(listener.kill)
        self.assertEqual(listener.stdout.readline().strip(), 'listening')
        with open(os.path.join(self.work, 'services.txt'), 'wb') as f:
            f.write(b'Kept\n_http._tcp\n80\n\nNew\n_http._tcp\n82\n\n')
        bus = dbus.bus.BusConnection(NET.bus['device'])
        self.addCleanup(bus.close)
        bus.call_blocking('com.vesk.Sim.AvahiAdapter', '/com/vesk/Sim/AvahiAdapter', 'com.vesk.Sim.Responder',
                          'Reload', '', ())
        second = [('Kept', '_http._tcp', 80, ()), ('New', '_http._tcp', 82, ())]
        self.assertEqual(wait_for(second), second, output())
        listener.kill()
        lines, _ = listener.communicate(timeout=10)
        self.assertEqual(set(lines.split()), {'Gone._http._tcp.local'}, lines)

    def test_retries_back_off_to_30_s(self):
        sys.path.insert(0, os.path.dirname(ADAPTER))
        import avahi_adapter

        class Bus:
            def add_signal_receiver(self, *args, **kwargs):
                pass

            def get_object(self, *args, **kwargs):
                raise avahi_adapter.dbus.exceptions.DBusException('gone', name='org.freedesktop.DBus.Error.ServiceUnknown')
        delays = []
        real = avahi_adapter.GLib.timeout_add_seconds
        avahi_adapter.GLib.timeout_add_seconds = lambda s, _f: delays.append(s) or 0
        self.addCleanup(setattr, avahi_adapter.GLib, 'timeout_add_seconds', real)
        path = os.path.join(tempfile.mkdtemp(prefix=f'mdnssd-wire-{os.getpid()}-'), 'services.txt')
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        with open(path, 'wb') as f:
            f.write(b'Lobby\n_http._tcp\n80\n\n')
        lines = io.StringIO()
        with contextlib.redirect_stdout(lines):
            responder = avahi_adapter.Responder(Bus(), path, None)
            responder.start()
            for _ in range(7):
                responder._retry()
        self.assertEqual(delays, [1, 2, 4, 8, 16, 30, 30, 30])
        # One line for the change of state, none per attempt.
        self.assertEqual(lines.getvalue().count('Avahi not reachable'), 1, lines.getvalue())


def start_network(log):
    '''The namespace pair with the device's peers that outlive each test: service control
    (forwarding to the adapter), the service manager and polkit.'''
    net = network.NetworkPair(log=log)
    net.services_dir = os.path.join(net.dir, 'services')
    os.makedirs(net.services_dir)
    try:
        net.start(device_services_dir=net.services_dir)
        for template, params in (
                ('pks_system.py', {'forward': {'service': RESPONDER}}),
                ('systemd_manager.py', {'units': {'mdnsd.service': 'inactive', f'{RESPONDER}.service': 'active'}}),
                ('polkitd_subject.py', {'allowed': ['com.vesk.mdnssd.Enable', 'com.vesk.mdnssd.Disable',
                                                    'com.vesk.mdnssd.SetFriendlyName']})):
            net.exec('device', [PYTHON, '-m', 'dbusmock', '--system', '--template', os.path.join(FAKES, template),
                                '--parameters', json.dumps(params)], stdout=log, stderr=log)
        for name in ('com.vesk.PolicyKitSystem', 'org.freedesktop.systemd1', 'org.freedesktop.PolicyKit1'):
            net.wait_name('device', name)
    except BaseException:
        net.stop()
        raise
    return net


def _end_on_signal(signum, _frame):
    # Ends through main's finally, which removes the namespaces.
    raise SystemExit(128 + signum)


def main():
    global OPTS, NET
    p = argparse.ArgumentParser()
    p.add_argument('--host', required=True)
    # A cross build's emulator command, put in front of the host.
    p.add_argument('--emulator', default='')
    p.add_argument('--plugin', required=True)
    p.add_argument('--config-dir', required=True)
    p.add_argument('--run-dir', required=True)
    OPTS, rest = p.parse_known_args()
    if os.geteuid() != 0:
        print('SKIP: the wire tests need root (network namespaces, avahi-daemon)')
        return SKIP
    missing = network.missing_tools()
    if missing:
        print(f'SKIP: not installed: {", ".join(missing)}')
        return SKIP
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _end_on_signal)
    NET = start_network(log=sys.stderr)
    try:
        prog = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        NET.stop()


if __name__ == '__main__':
    sys.exit(main())
