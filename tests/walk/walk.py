#!/usr/bin/python3
'''Random walks over the real device: a hypothesis state machine whose rules are the inputs a
device meets (control and legacy calls, the host's reload, restarts and unloads, the network,
the peers, storage faults), checked after every rule and a quiet period against the model
(model.py). A failure is shrunk to a shortest sequence, printed, and written as a replay file.

    walk.py --host BIN --plugin SO --config-dir DIR --run-dir DIR [--shim SO] [--bus-policy CONF]
            (--seed S --examples N --steps K | --minutes M [--seed S] [--steps K] | --replay FILE)
            [--wire] [--out DIR] [--no-shrink] [--shrink-budget SECONDS] [--bus-restart-every K] [--verbose]
Without --shim no storage faults are made; without --bus-policy no legacy refusals.
Needs root; exits 77 (skipped) otherwise.
'''

import argparse
import json
import os
import re
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model as M  # noqa: E402
import rig as R  # noqa: E402

import dbus  # noqa: E402
import hypothesis.configuration  # noqa: E402
import hypothesis.core  # noqa: E402
from hypothesis import HealthCheck, Phase, Verbosity, settings, strategies as st  # noqa: E402
from hypothesis.stateful import RuleBasedStateMachine, initialize, precondition, rule, run_state_machine_as_test  # noqa: E402

SKIP = 77
PING_TIMEOUT_S = 1.0
SETTLE_S = 8.0
NETWORK_QUIET_S = 0.4   # past the monitor's 200 ms quiet window
# Bounds on the host's resources; a leak per step crosses them within a few hundred steps.
FD_BOUND = 48
THREAD_BOUND = 10
MAC_LINE = re.compile(rb'^macaddress=(\w+)$', re.M)
WIRE_EVERY = 5
BUS_BACK_S = 15
WIRE_SETTLE_S = 15

ASCII_63 = 'Entrance-camera-north-wing-level-3-door-12-' + 'ABCDEFGHIJKLMNOPQRST'
UTF8_63 = 'Kamera ' + '\u00fc' * 28
GOOD_NAMES = ['Lobby', 'Back door', 'Caméra Überwachung 北門', ASCII_63, UTF8_63, 'Gate 2.1', "O'Brien's door", 'A']
BAD_NAMES = ['', 'x' * 64, '\u00e9' * 32, 'tab\there', 'line\nfeed', 'del\x7f']
# Names of few letters, so that a walk comes back to names it set before.
NAMES = st.one_of(st.sampled_from(GOOD_NAMES), st.sampled_from(BAD_NAMES),
                  st.text(alphabet='abXY19-.é北 ', min_size=1, max_size=12).map(lambda s: s.strip() or 'b'))

OPTS = None
RIG = None
STATS = None


class Stats:
    '''What a long walk prints and plots: steps, rules taken, divergences, the host's resources.'''

    def __init__(self, out):
        self.steps = 0
        self.rules = {}
        self.divergences = []
        self.samples = []
        self.start = time.monotonic()
        self.out = out

    def took(self, name):
        self.steps += 1
        self.rules[name] = self.rules.get(name, 0) + 1

    def sample(self):
        if RIG.host is None or RIG.host.poll() is not None:
            return
        rss, fds, threads = RIG.resources()
        row = (self.steps, round(time.monotonic() - self.start, 1), rss, fds, threads)
        self.samples.append(row)
        # Written as it comes, so that a walk that is killed still leaves its figures.
        path = os.path.join(self.out, 'walk-resources.csv')
        with open(path, 'a') as f:
            if f.tell() == 0:
                f.write('step,seconds,rss_kb,fds,threads\n')
            f.write(','.join(str(x) for x in row) + '\n')
        return rss, fds, threads


# Calls of a shape the interfaces do not have: each gets an error reply and changes nothing.
GARBAGE = {
    'name as a number': ('com.vesk.MDNSSD', M.CONTROL_PATH, 'com.vesk.MDNSSD', 'SetFriendlyName', 'i', (7,)),
    'two names': ('com.vesk.MDNSSD', M.CONTROL_PATH, 'com.vesk.MDNSSD', 'SetFriendlyName', 'ss', ('a', 'b')),
    'no name': ('com.vesk.MDNSSD', M.CONTROL_PATH, 'com.vesk.MDNSSD', 'SetFriendlyName', '', ()),
    'Enable with an argument': ('com.vesk.MDNSSD', M.CONTROL_PATH, 'com.vesk.MDNSSD', 'Enable', 's', ('x',)),
    'unknown method': ('com.vesk.MDNSSD', M.CONTROL_PATH, 'com.vesk.MDNSSD', 'Reboot', '', ()),
    'unknown interface': ('com.vesk.MDNSSD', M.CONTROL_PATH, 'com.vesk.Other', 'Enable', '', ()),
    'unknown path': ('com.vesk.MDNSSD', '/com/vesk/Other', 'com.vesk.MDNSSD', 'Enable', '', ()),
    'Sync with an argument': ('com.vesk.MDNSSD.Legacy', M.LEGACY_PATH, 'com.vesk.Configuration.Legacy', 'Sync', 'b',
                              (True,)),
    'set a read-only property': ('com.vesk.MDNSSD', M.CONTROL_PATH, 'org.freedesktop.DBus.Properties', 'Set', 'ssv',
                                 ('com.vesk.MDNSSD', 'Enabled', dbus.Boolean(False, variant_level=1))),
    'get an unknown property': ('com.vesk.MDNSSD', M.CONTROL_PATH, 'org.freedesktop.DBus.Properties', 'Get', 'ss',
                                ('com.vesk.MDNSSD', 'Bogus')),
}


def shrunk_enough():
    '''Whether shrinking has had its time: then the walks do nothing, and the shortest failure
    seen so far is the one reported.'''
    return bool(FAILURES) and time.monotonic() - FAILURES[0][0] > OPTS.shrink_budget


class Walk(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.m = M.Model()
        self.trace = []
        self.last_state = {s: None for s in M.RESPONDERS}
        self.route = 1          # the link of the default route; 0: none
        self.link1 = True       # the first link is there
        self.mac_new = False
        self.v4_second = self.v6_global = self.link_local = False
        self.last_bus_restart = -OPTS.bus_restart_every   # the step of the last bus restart

    # Steps: recorded for the replay file, then checked

    def step(self, name, /, **args):
        if shrunk_enough():
            return
        self.trace.append([name, args])
        if OPTS.verbose:
            print(f'  step {len(self.trace)}: {name} {json.dumps(args, ensure_ascii=False)}', flush=True)
        self.m.begin_step()
        RIG.received.clear()
        try:
            quiet = getattr(self, 'act_' + name)(**args) or 0.05
            self.check(quiet)
        except Exception as e:
            text = f'after step {len(self.trace)} ({name} {json.dumps(args, ensure_ascii=False)}): {e}'
            FAILURES.append((time.monotonic(), [list(t) for t in self.trace], text))
            raise R.Failure(text) from e
        if STATS:
            STATS.took(name)
            if STATS.steps % 5 == 0:
                STATS.sample()

    @initialize()
    def start(self):
        if shrunk_enough():
            return
        RIG.reset()
        self.step('boot')

    def teardown(self):
        # The end of a walk ends the host: what its teardown and cleanup log is checked too.
        if shrunk_enough() or RIG.host is None:
            return
        try:
            RIG.stop_host()
        except R.Failure as e:
            text = f'at the end of the walk: {e}'
            FAILURES.append((time.monotonic(), [list(t) for t in self.trace], text))
            raise R.Failure(text) from e

    # Checks after every step

    def check(self, quiet):
        RIG.pump(quiet)
        host = RIG.host
        if host is None or host.poll() is not None:
            raise AssertionError(f'the host is gone (status {host.returncode if host else None})\n' + self.log_tail())
        bad = [line for line in RIG.host_lines() if any(b in line for b in R.BAD_LINES)]
        if bad:
            raise AssertionError('the host logged ' + bad[0] + '\n' + self.log_tail())
        t = time.monotonic()
        try:
            RIG.call('com.vesk.MDNSSD', '/', 'org.freedesktop.DBus.Peer', 'Ping', timeout=PING_TIMEOUT_S)
        except dbus.DBusException as e:
            raise AssertionError(f'no answer to Peer.Ping within {PING_TIMEOUT_S} s: {e.get_dbus_name()}')
        if time.monotonic() - t > PING_TIMEOUT_S:
            raise AssertionError('Peer.Ping took longer than 1 s')
        rss, fds, threads = RIG.resources()
        if fds > FD_BOUND or threads > THREAD_BOUND:
            raise AssertionError(f'the host holds {fds} file descriptors and {threads} threads '
                                 f'(bounds {FD_BOUND}, {THREAD_BOUND})')
        # The state ends where the model says, once the device has had time to settle.
        deadline = time.monotonic() + SETTLE_S
        while True:
            wrong = self.state_differences()
            if not wrong or time.monotonic() > deadline:
                break
            RIG.pump(0.1)
        if wrong:
            raise AssertionError('; '.join(wrong) + '\n' + self.log_tail())
        RIG.pump(0.05)
        self.check_signals()
        self.check_responder()
        # The client's avahi-daemon shares only the first link with the device's.
        if OPTS.wire and self.link1 and len(self.trace) % WIRE_EVERY == 0:
            self.check_wire()

    def check_wire(self):
        m = self.m
        if not m.control_up or m.refused or m.services is None or None in m.running.values():
            return
        want = M.browse_view(m.services) if m.enabled else []
        # Avahi probes a new name for about a second, and a client drops a withdrawn entry a
        # second after the goodbye: what it sees settles within a few seconds.
        deadline = time.monotonic() + WIRE_SETTLE_S
        while True:
            seen = RIG.browse()
            if seen == want:
                time.sleep(1.0)
                seen = RIG.browse()
                if seen == want:
                    return
            if time.monotonic() > deadline:
                listed = RIG.browse_unresolved()
                # After the interface's multicast address changed under it (a link flap with a
                # link-local address first), the device side's avahi-daemon may stop answering
                # for the host's address: the client lists every entry and resolves none. That
                # is Avahi's, not the device's; the names and types are still compared.
                if not seen and want and listed == sorted({(n, t) for n, t, _, _ in want}):
                    return
                raise AssertionError(f'the client resolves {seen}, expected {want}; it lists {listed} unresolved')
            time.sleep(0.3)

    def state_differences(self):
        m, out = self.m, []
        conf = RIG.read(os.path.join(OPTS.config_dir, 'mdnssd.conf'))
        if conf != m.conf:
            out.append(f'configuration file {conf!r}, expected {m.conf!r}')
        if m.services is not None:
            services = RIG.read(os.path.join(OPTS.run_dir, 'services.txt'))
            expected = m.services
            if m.services_mac_open and services is not None:
                found = MAC_LINE.search(services)
                if found and found.group(1).decode() in m.macs_seen:
                    services = MAC_LINE.sub(b'macaddress=-', services)
                    expected = MAC_LINE.sub(b'macaddress=-', expected)
            if services != expected:
                out.append(f'services file {services!r}, expected {m.services!r}')
        props = [(M.CONTROL_PATH, 'com.vesk.MDNSSD', 'Enabled', m.enabled),
                 (M.CONTROL_PATH, 'com.vesk.MDNSSD', 'FriendlyName', m.name),
                 (M.LEGACY_PATH, 'com.vesk.Configuration.Legacy', 'Enabled', m.legacy_get('Enabled')),
                 (M.LEGACY_PATH, 'com.vesk.Configuration.Legacy', 'FriendlyName', m.legacy_get('FriendlyName'))]
        for path, iface, prop, want in props:
            dest = 'com.vesk.MDNSSD' if path == M.CONTROL_PATH else 'com.vesk.MDNSSD.Legacy'
            try:
                got = RIG.call(dest, path, 'org.freedesktop.DBus.Properties', 'Get', iface, prop, signature='ss')
            except dbus.DBusException as e:
                out.append(f'{path} {prop}: {e.get_dbus_name()}')
                continue
            if isinstance(got, dbus.Array):
                raw = bytes(got)
                if not raw.endswith(b'\0'):
                    out.append(f'{path} {prop}: no terminating zero byte in {raw!r}')
                got = raw[:-1].decode('utf-8', 'replace')
            elif isinstance(got, dbus.Boolean):
                got = bool(got)
            else:
                got = str(got)
            if got != want:
                out.append(f'{path} {prop} reads {got!r}, expected {want!r}')
        return out

    def check_signals(self):
        for path in (M.CONTROL_PATH, M.LEGACY_PATH):
            got = [(p, v) for q, p, v in RIG.received if q == path]
            want = [(p, v) for q, p, v in self.m.signals if q == path]
            if got != want:
                raise AssertionError(f'PropertiesChanged on {path}: {got}, expected {want}')

    def check_responder(self):
        m = self.m
        # The calls can come a moment after the files are right (the end of the wait for the
        # streaming service writes the file, then starts): they are awaited as the state is.
        calls = []
        deadline = time.monotonic() + SETTLE_S
        while True:
            calls += [(meth, svc) for meth, svc in RIG.control_calls() if meth not in m.refused]
            wrong = self.responder_differences(calls)
            if not wrong or time.monotonic() > deadline:
                break
            RIG.pump(0.1)
        for meth, svc in calls:
            if meth in ('StartService', 'StopService') and svc in self.last_state:
                self.last_state[svc] = meth == 'StartService'
        acting = [c for c in calls if c[0] in ('StartService', 'ReloadService')]
        if m.touch_forbidden and not (m.reload_due or m.start_due) and acting:
            raise AssertionError(f'the responder was started or reloaded while discovery is disabled: {acting}')
        if wrong:
            raise AssertionError(wrong)

    def responder_differences(self, calls):
        m = self.m
        if m.control_up:
            # While a start or stop that failed is pending, the device asks for it again, in place
            # of a reload or besides it: the order of those calls is left open.
            pending = None in m.running.values()
            for due, meth in ((m.reload_due and not pending, 'ReloadService'), (m.start_due, 'StartService')):
                if not due or meth in m.refused:
                    continue
                seq = [svc for c, svc in calls if c == meth]
                if 'mdnsd' not in seq or 'mdns-responder-posix' not in seq[seq.index('mdnsd'):]:
                    return f'expected {meth} of mdnsd, then mdns-responder-posix; calls: {calls}'
        last = dict(self.last_state)
        for meth, svc in calls:
            if meth in ('StartService', 'StopService') and svc in last:
                last[svc] = meth == 'StartService'
        for svc in M.RESPONDERS:
            want = m.running[svc]
            if want is not None and last[svc] != want:
                return f'{svc} must {"run" if want else "be stopped"}; calls: {calls}'
        return None

    def log_tail(self):
        return '--- the host\'s last lines ---\n' + '\n'.join(RIG.host_lines()[-15:])

    # Actions: each brings the model along and returns its quiet period

    def follow_mac(self):
        mac = RIG.active_mac()
        self.m.mac_open = mac is None
        if mac:
            self.m.mac = mac
            self.m.macs_seen.add(mac)

    def act_boot(self):
        self.follow_mac()
        self.m.new_life()
        RIG.start_host()

    def act_restart(self, context, unload_cycles):
        RIG.stop_host()
        self.m.mac = None
        self.follow_mac()
        self.m.new_life()
        RIG.start_host(context, unload_cycles)

    def control(self, method, *args, signature=None):
        try:
            RIG.call('com.vesk.MDNSSD', M.CONTROL_PATH, 'com.vesk.MDNSSD', method, *args, signature=signature)
            return None
        except dbus.DBusException as e:
            return e

    def act_set_name(self, name):
        e = self.control('SetFriendlyName', name, signature='s')
        if not self.m.polkit_up:
            assert e is not None, 'a call succeeded without polkit'
            return
        error = self.m.set_name(name)
        if error == 'not stored':
            assert e is not None and e.get_dbus_name() == 'org.freedesktop.DBus.Error.Failed', e
            assert e.get_dbus_message().startswith('Failed setting friendly name: Failed to store config file: '), e
        elif error:
            assert e is not None and e.get_dbus_name() == 'org.freedesktop.DBus.Error.InvalidArgs', e
            assert e.get_dbus_message() == f"Invalid friendly name '{name}': {error}", e.get_dbus_message()
        else:
            assert e is None, e

    def act_enable(self, on):
        e = self.control('Enable' if on else 'Disable')
        if not self.m.polkit_up:
            assert e is not None, 'a call succeeded without polkit'
            return
        if self.m.set_enabled(on):
            assert e is None, e
        else:
            assert e is not None and e.get_dbus_name() == 'org.freedesktop.DBus.Error.Failed', e
            assert 'Failed to store config file: ' in e.get_dbus_message(), e

    def act_raw_name(self, text):
        # A name that is not UTF-8, as a raw message: whoever refuses it (the bus daemon drops
        # such a sender), nothing may change, which the checks after the step see.
        RIG.send_raw('SetFriendlyName', bytes.fromhex(text))

    def act_refused_call(self, method):
        args = ['Refused name'] if method == 'SetFriendlyName' else []
        status, text = RIG.call_as_nobody(method, *args)
        assert status != 0 and 'AccessDenied' in text, f'another user\'s {method}: {status} {text}'

    def act_legacy_refused(self, what):
        args = {'name': ['org.freedesktop.DBus.Properties.Set', 'com.vesk.Configuration.Legacy', 'FriendlyName',
                         "<b'Refused'>"],
                'enabled': ['org.freedesktop.DBus.Properties.Set', 'com.vesk.Configuration.Legacy', 'Enabled',
                            '<false>'],
                'sync': ['com.vesk.Configuration.Legacy.Sync']}[what]
        status, text = RIG.call_as_nobody(*args, dest='com.vesk.MDNSSD.Legacy', path=M.LEGACY_PATH)
        # Changing the legacy interface is kept to the users that own the service, by the bus.
        assert status != 0 and 'Rejected send message' in text, f'another user\'s legacy {what}: {status} {text}'

    def legacy_set(self, prop, value):
        try:
            RIG.call('com.vesk.MDNSSD.Legacy', M.LEGACY_PATH, 'org.freedesktop.DBus.Properties', 'Set',
                     'com.vesk.Configuration.Legacy', prop, value, signature='ssv')
            return None
        except dbus.DBusException as e:
            return e

    def act_legacy_enabled(self, on):
        assert self.legacy_set('Enabled', dbus.Boolean(on, variant_level=1)) is None
        self.m.staged_enabled = on

    def act_legacy_name(self, name, terminated):
        data = name.encode() + (b'\0' if terminated else b'')
        e = self.legacy_set('FriendlyName', dbus.ByteArray(data) if data else dbus.Array([], signature='y'))
        written = name.encode() if terminated else b''
        error = M.rule_error(written)
        if error:
            assert e is not None and e.get_dbus_name() == 'org.freedesktop.DBus.Error.InvalidArgs', e
            return
        assert e is None, e
        self.m.staged_name = name

    def act_legacy_wrong(self, what):
        prop, value = {'string name': ('FriendlyName', dbus.String('Lobby', variant_level=1)),
                       'number enabled': ('Enabled', dbus.UInt32(1, variant_level=1)),
                       'unknown property': ('Bogus', dbus.Boolean(True, variant_level=1))}[what]
        assert self.legacy_set(prop, value) is not None, f'legacy Set with a {what} was accepted'

    def act_garbage(self, what):
        dest, path, iface, method, sig, args = GARBAGE[what]
        try:
            RIG.call(dest, path, iface, method, *args, signature=sig)
        except dbus.DBusException:
            return
        raise AssertionError(f'a call with {what} was answered as done')

    def act_sync(self):
        try:
            RIG.call('com.vesk.MDNSSD.Legacy', M.LEGACY_PATH, 'com.vesk.Configuration.Legacy', 'Sync')
            e = None
        except dbus.DBusException as error:
            e = error
        if self.m.sync():
            assert e is None, e
        else:
            assert e is not None and e.get_dbus_message().startswith('Not stored, still staged: '), e

    def act_sighup(self):
        RIG.host.send_signal(signal.SIGHUP)
        self.m.reload()
        return 0.3

    # The network

    def net_event(self, on_active):
        if on_active:
            self.follow_mac()
            self.m.reload()
        return NETWORK_QUIET_S

    def act_mac_change(self):
        self.mac_new = not self.mac_new
        RIG.ip('link', 'set', RIG.net.link['device'], 'address', R.NEW_MAC if self.mac_new else R.FIRST_MAC)
        if self.route == 1 and not self.m.category_known:
            # The file carries no MAC without a device-type entry: a reload is not due. Whether
            # one comes is left open; it would ask for the category again, so the file is not
            # decided while the device information answers.
            self.follow_mac()
            if self.m.info == 'ok':
                self.m.services = None
            return NETWORK_QUIET_S
        return self.net_event(self.route == 1)

    def act_address(self, family, add):
        dev = RIG.net.link['device']
        addr = '10.213.7.11/24' if family == 4 else '2001:db8::5/64'
        extra = ['nodad'] if family == 6 else []
        RIG.ip('addr', 'add' if add else 'del', addr, 'dev', dev, *(extra if add else []))
        if family == 4:
            self.v4_second = add
        else:
            self.v6_global = add
        return self.net_event(self.route == 1)

    def act_link_local(self, add):
        dev = RIG.net.link['device']
        for addr in ('fe80::99/64', '169.254.7.7/16'):
            RIG.ip('addr', 'add' if add else 'del', addr, 'dev', dev, *(['nodad'] if add and ':' in addr else []))
        self.link_local = add
        # No announced address changed: a reload is not due, and none is ruled out either (the
        # quiet window may fold it into nothing or into one reload; both leave the same file).
        return NETWORK_QUIET_S

    def act_route(self, link):
        dev = RIG.net.link['device' if link == 1 else 'device2']
        RIG.ip('route', 'replace', 'default', 'via', RIG.gateway(link), 'dev', dev)
        if link == 1 and self.route != 1:
            RIG.ip('route', 'del', 'default', 'via', RIG.gateway(2), check=False)
        elif link == 2:
            RIG.ip('route', 'del', 'default', 'via', RIG.gateway(1), check=False)
        moved = link != self.route
        self.route = link
        return self.net_event(moved)

    def act_link_removed(self):
        RIG.remove_link1()
        was_active = self.route == 1
        if was_active:
            self.route = 0
        self.v4_second = self.v6_global = self.link_local = self.mac_new = False
        self.link1 = False
        return self.net_event(was_active)

    def act_link_back(self):
        RIG.make_link1()
        self.link1 = True
        if self.route == 0:
            RIG.ip('route', 'replace', 'default', 'via', RIG.gateway(1), 'dev', RIG.net.link['device'])
            self.route = 1
            return self.net_event(True)
        return self.net_event(False)

    def act_link_flap(self):
        dev = RIG.net.link['device']
        RIG.ip('link', 'set', dev, 'down')
        RIG.ip('link', 'set', dev, 'up')
        if self.route == 1:
            RIG.ip('route', 'replace', 'default', 'via', RIG.gateway(1), 'dev', dev)
        # The kernel drops a link's IPv6 addresses when it goes down.
        self.v6_global = self.link_local = False
        RIG.ip('addr', 'del', '169.254.7.7/16', 'dev', dev, check=False)
        return self.net_event(self.route == 1)

    # The peers

    def act_control(self, what):
        if what == 'gone':
            RIG.stop_peer('control')
            self.m.control_up = False
        elif what == 'back':
            RIG.start_peer('control')
            self.m.control_back()
        elif what == 'heal':
            RIG.mock('control', 'AcceptAll')
            self.m.refused = set()
        else:
            RIG.mock('control', 'Refuse', what, 'org.freedesktop.DBus.Error.Failed', 'refused by the walk',
                     signature='sss')
            self.m.refused.add(what)

    def act_info(self, what):
        if what == 'gone':
            RIG.stop_peer('info')
        elif what == 'back':
            if 'info' not in RIG.peers:
                RIG.start_peer('info')
            else:
                RIG.mock('info', 'SetInfo', RIG.peer_params('info')['info'], signature='a{ss}')
        else:
            RIG.mock('info', 'SetError', 'org.freedesktop.DBus.Error.Failed', 'walk', signature='ss')
        self.m.info = 'ok' if what == 'back' else what

    def act_polkit(self, up):
        if up:
            RIG.start_peer('polkit')
        else:
            RIG.stop_peer('polkit')
        self.m.polkit_up = up

    def act_streamer(self, mode):
        RIG.set_streamer(mode)
        self.m.streamer_mode = mode

    def act_streamer_gone(self):
        RIG.kill_streamer()
        self.m.streamer_running = False

    def act_bus_restart(self):
        RIG.restart_bus(responder_running=self.last_state['mdns-responder-posix'] is True)
        self.m.bus_restarted()
        # Each connection comes back on its own back-off (0.1 s doubling to 10 s, an attempt
        # given up after 4 s): both names are owned again within that.
        if not RIG.wait_names(('com.vesk.MDNSSD', 'com.vesk.MDNSSD.Legacy'), BUS_BACK_S):
            raise AssertionError(f'the plug-in does not own both names {BUS_BACK_S} s after the bus restart\n'
                                 + self.log_tail())
        # The host asks the plug-in whether it is ready ten times a second and prints each change.
        deadline = time.monotonic() + 2
        while [line for line in RIG.host_lines() if line in ('ready', 'not ready')][-1:] != ['ready']:
            if time.monotonic() > deadline:
                raise AssertionError('the host does not report the plug-in ready again once it owns both names\n'
                                     + self.log_tail())
            RIG.pump(0.05)

    def act_storage(self, fault):
        RIG.set_storage_fault(fault)
        self.m.storage_fault = fault

    # Rules

    @rule(name=NAMES)
    def set_name(self, name):
        self.step('set_name', name=name)

    @rule(text=st.sampled_from(['436166c328', 'ff', '4c6f62627980', 'c0af']))
    def raw_name(self, text):
        self.step('raw_name', text=text)

    @rule(on=st.booleans())
    def enable(self, on):
        self.step('enable', on=on)

    @rule(method=st.sampled_from(['Enable', 'Disable', 'SetFriendlyName']))
    def refused_call(self, method):
        self.step('refused_call', method=method)

    @precondition(lambda self: bool(OPTS.bus_policy))
    @rule(what=st.sampled_from(['name', 'enabled', 'sync']))
    def legacy_refused(self, what):
        self.step('legacy_refused', what=what)

    @rule(on=st.booleans())
    def legacy_enabled(self, on):
        self.step('legacy_enabled', on=on)

    @rule(name=NAMES, terminated=st.booleans())
    def legacy_name(self, name, terminated):
        self.step('legacy_name', name=name, terminated=terminated)

    @rule(what=st.sampled_from(['string name', 'number enabled', 'unknown property']))
    def legacy_wrong(self, what):
        self.step('legacy_wrong', what=what)

    @rule(what=st.sampled_from(sorted(GARBAGE)))
    def garbage(self, what):
        self.step('garbage', what=what)

    @rule()
    def sync(self):
        self.step('sync')

    @rule()
    def sighup(self):
        self.step('sighup')

    @rule(context=st.sampled_from(['default', 'own', 'other-thread']), unload_cycles=st.integers(0, 1))
    def restart(self, context, unload_cycles):
        self.step('restart', context=context, unload_cycles=unload_cycles)

    @precondition(lambda self: self.link1)
    @rule()
    def mac_change(self):
        self.step('mac_change')

    @precondition(lambda self: self.link1)
    @rule(family=st.sampled_from([4, 6]), add=st.booleans())
    def address(self, family, add):
        if add == (self.v4_second if family == 4 else self.v6_global):
            add = not add
        self.step('address', family=family, add=add)

    @precondition(lambda self: self.link1)
    @rule()
    def link_local(self):
        self.step('link_local', add=not self.link_local)

    @rule()
    def route(self):
        self.step('route', link=1 if self.route == 2 and self.link1 else 2)

    @rule()
    def link_removed_or_back(self):
        self.step('link_removed' if self.link1 else 'link_back')

    @precondition(lambda self: self.link1)
    @rule()
    def link_flap(self):
        self.step('link_flap')

    @rule(what=st.sampled_from(['gone', 'back', 'heal', 'StartService', 'StopService', 'ReloadService']))
    def control_peer(self, what):
        if not self.m.control_up:
            what = 'back'
        elif what == 'back':
            what = 'heal'
        self.step('control', what=what)

    @rule(what=st.sampled_from(['gone', 'back', 'error']))
    def info(self, what):
        if what != 'back' and self.m.info == 'gone':
            what = 'back'
        self.step('info', what=what)

    @rule()
    def polkit(self):
        self.step('polkit', up=not self.m.polkit_up)

    @rule(mode=st.sampled_from(['present', 'late', 'never', 'absent']))
    def streamer(self, mode):
        self.step('streamer', mode=mode)

    @rule()
    def streamer_gone(self):
        self.step('streamer_gone')

    @precondition(lambda self: len(self.trace) - self.last_bus_restart >= OPTS.bus_restart_every)
    @rule()
    def bus_restart(self):
        self.last_bus_restart = len(self.trace) + 1
        self.step('bus_restart')

    @precondition(lambda self: OPTS.storage)
    @rule(fault=st.sampled_from(['none', 'enospc', 'eio', 'dirsync']))
    def storage(self, fault):
        self.step('storage', fault=fault)


FAILURES = []   # (time, steps, what failed) of every failing walk of the current run


def write_replay(trace, seed, error):
    path = os.path.join(OPTS.out, f'walk-failure-seed{seed}.json')
    with open(path, 'w') as f:
        json.dump({'seed': seed, 'wire': OPTS.wire, 'error': error, 'steps': trace}, f, indent=1, ensure_ascii=False)
    return path


def long_examples_from_the_start():
    '''Hypothesis begins a run with about ten examples grown from zeros, which here are walks
    of a step or two that cost a boot each; the engine's one use of clamp() sizes that phase, and
    a cap below zero skips it, so every example is a walk of its full length.'''
    import hypothesis.internal.conjecture.engine as engine
    real = engine.clamp
    engine.clamp = lambda lower, value, upper: -1 if (lower, upper) == (10, 50) else real(lower, value, upper)


def run_seed(seed, examples, steps):
    '''One hypothesis run; returns None, or the replay file of the shrunk failure.'''
    hypothesis.core.global_force_seed = seed
    # The first example of a run is all zeros, the boot alone: one more makes up for it.
    chosen = settings(max_examples=examples + 1, stateful_step_count=steps, database=None, deadline=None,
                             derandomize=False, print_blob=False, verbosity=Verbosity.debug if OPTS.verbose else Verbosity.normal, report_multiple_bugs=False,
                             suppress_health_check=list(HealthCheck),
                             phases=[Phase.generate, Phase.shrink] if OPTS.shrink else [Phase.generate])
    FAILURES.clear()
    try:
        run_state_machine_as_test(Walk, settings=chosen)
    except Exception as e:
        if not FAILURES:
            raise
        if not isinstance(e, R.Failure):
            # Hypothesis could not reproduce its failure (timing): the shortest one seen stands.
            print(f'hypothesis: {type(e).__name__}: {str(e).splitlines()[0]}', flush=True)
        _, steps, text = min(FAILURES, key=lambda f: len(f[1]))
        print(f'DIVERGENCE (seed {seed}), shrunk to {len(steps)} steps (first seen after {len(FAILURES[0][1])}):',
              flush=True)
        for i, (name, args) in enumerate(steps, 1):
            print(f'  {i}. {name} {json.dumps(args, ensure_ascii=False)}')
        print(text, flush=True)
        path = write_replay(steps, seed, text)
        print(f'replay: scripts/walk.sh --replay {path}', flush=True)
        return path
    return None


def replay(path):
    with open(path) as f:
        data = json.load(f)
    w = Walk()
    RIG.reset()
    for i, (name, args) in enumerate(data['steps'], 1):
        print(f'{i}. {name} {json.dumps(args, ensure_ascii=False)}', flush=True)
        if name == 'boot':
            w.trace.append([name, args])
            w.m.begin_step()
            RIG.received.clear()
            w.act_boot()
            w.check(0.05)
            continue
        w.step(name, **args)
    w.teardown()
    print(f'replayed {len(data["steps"])} steps: no divergence', flush=True)


def report_resources():
    # Between walks no host runs: the last sample of the walk before stands.
    s = STATS.samples[-1][2:] if STATS.samples else ('-', '-', '-')
    print(f'[{time.monotonic() - STATS.start:7.0f} s] steps {STATS.steps}, divergences '
          f'{len(STATS.divergences)}, host RSS {s[0]} kB, fds {s[1]}, threads {s[2]}', flush=True)


def main():
    global OPTS, RIG, STATS
    p = argparse.ArgumentParser()
    p.add_argument('--host', required=True)
    p.add_argument('--plugin', required=True)
    p.add_argument('--config-dir', required=True)
    p.add_argument('--run-dir', required=True)
    p.add_argument('--emulator', default='')
    p.add_argument('--shim', default='', help='the storage-fault shim to preload into the host')
    p.add_argument('--bus-policy', default='', help="the plug-in's bus policy, included in the device bus's")
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--examples', type=int, default=2)
    p.add_argument('--steps', type=int, default=50)
    p.add_argument('--minutes', type=float)
    p.add_argument('--replay')
    p.add_argument('--wire', action='store_true')
    p.add_argument('--out', default='.')
    p.add_argument('--no-shrink', dest='shrink', action='store_false')
    p.add_argument('--shrink-budget', type=float, default=240, help='seconds of shrinking after a failure')
    # A bus restart costs the peers' start: spaced out, so that the tier's time stays what the
    # other rules take.
    p.add_argument('--bus-restart-every', type=int, default=30, help='steps at least between two bus restarts')
    p.add_argument('--verbose', action='store_true')
    OPTS = p.parse_args()
    OPTS.storage = bool(OPTS.shim)
    OPTS.config_dir, OPTS.run_dir = os.path.abspath(OPTS.config_dir), os.path.abspath(OPTS.run_dir)
    long_examples_from_the_start()
    if os.geteuid() != 0:
        print('SKIP: the walk needs root (network namespaces)')
        return SKIP
    missing = R.network.missing_tools()
    if missing and not (set(missing) <= {'avahi-daemon', 'avahi-browse'} and not OPTS.wire):
        print(f'SKIP: not installed: {", ".join(missing)}')
        return SKIP
    os.makedirs(OPTS.out, exist_ok=True)
    # Hypothesis caches some data of its own even without an example database: in the output
    # directory, not in whatever directory the walk was started from.
    hypothesis.configuration.set_hypothesis_home_dir(os.path.join(OPTS.out, '.hypothesis'))
    def end(signum, _frame):
        # Hypothesis would take SystemExit for a failing example and go on: end here.
        if RIG is not None:
            RIG.stop()
        os._exit(128 + signum)
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, end)
    log = open(os.path.join(OPTS.out, 'walk-peers.log'), 'w')
    RIG = R.Rig(OPTS, log)
    STATS = Stats(OPTS.out)
    if os.path.exists(os.path.join(OPTS.out, 'walk-resources.csv')):
        os.unlink(os.path.join(OPTS.out, 'walk-resources.csv'))
    try:
        if OPTS.replay:
            try:
                replay(OPTS.replay)
            except R.Failure as e:
                print(f'DIVERGENCE on replay: {e}', flush=True)
                return 1
            return 0
        if OPTS.minutes is None:
            failed = run_seed(OPTS.seed, OPTS.examples, OPTS.steps)
            print(f'{STATS.steps} steps; rules taken: {json.dumps(STATS.rules, sort_keys=True)}')
            return 1 if failed else 0
        deadline = time.monotonic() + OPTS.minutes * 60
        seed = OPTS.seed
        next_report = 0
        while time.monotonic() < deadline:
            failed = run_seed(seed, 1, OPTS.steps)
            if failed:
                STATS.divergences.append(failed)
            if time.monotonic() >= next_report:
                report_resources()
                print(f'rules taken: {json.dumps(STATS.rules, sort_keys=True)}', flush=True)
                next_report = time.monotonic() + 60
            seed += 1
        report_resources()
        print(f'done: {STATS.steps} steps, {len(STATS.divergences)} divergences, seeds {OPTS.seed}-{seed - 1}')
        print(f'rules taken: {json.dumps(STATS.rules, sort_keys=True)}')
        return 1 if STATS.divergences else 0
    finally:
        RIG.stop()


if __name__ == '__main__':
    sys.exit(main())
