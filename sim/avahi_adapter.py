#!/usr/bin/python3
'''Stands in for the device's responder service "mdns-responder-posix" on machines that have Avahi.

It reads the services file as that responder does (see read_services) and announces its entries
through avahi-daemon. Like the service it replaces it is started, reloaded and stopped: it owns
com.vesk.Sim.AvahiAdapter and serves Start, Reload and Stop on /com/vesk/Sim/AvahiAdapter
(interface com.vesk.Sim.Responder), which the simulated service control calls for
"mdns-responder-posix". Start reads the file and announces it, Reload reads it again, Stop
withdraws everything; a file the responder would reject announces nothing and stops the service,
as the real one exits. With --start it starts at once.

One connection to Avahi's bus serves its whole life (the control object is exported on it too
unless --control-bus names another bus). Every publish uses a fresh entry group and frees the old
one first. An entry Avahi refuses is logged by name with Avahi's error; the others still go out.
While Avahi is not reachable it retries after 1, 2, 4 ... 30 s, with one line per change of state.
'''

import argparse
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

AVAHI = 'org.freedesktop.Avahi'
IF_UNSPEC = -1
PROTO_UNSPEC = -1
SERVER_RUNNING = 2
GROUP_COLLISION, GROUP_FAILURE = 3, 4
ADAPTER_NAME = 'com.vesk.Sim.AvahiAdapter'
ADAPTER_PATH = '/com/vesk/Sim/AvahiAdapter'
ADAPTER_IFACE = 'com.vesk.Sim.Responder'
RETRY_MAX_S = 30

# The responder's reader, as a table of limits (bytes).
LINE_MAX = 1023          # longer lines are read in pieces of this size
LABEL_MAX = 63           # name (after the escape) and type
PORT_MIN, PORT_MAX = 1, 65535
TXT_ITEM_MAX = 255
TXT_TOTAL_MAX = 263      # all TXT strings with their length bytes
BLANK_FIRST = b' \t\r\n'
COMMENT_FIRST = b'#'
NAME_ESCAPE = b'\\#'     # the one escape: a name beginning with it is read as beginning with '#'


def log(text):
    print(f'avahi-adapter: {text}', flush=True)


def _lines(data):
    '''Lines as the responder's line reader gives them: at most LINE_MAX bytes, one trailing LF
    or CR dropped.'''
    pos = 0
    while pos < len(data):
        end = data.find(b'\n', pos, pos + LINE_MAX)
        if end < 0:
            end = min(len(data), pos + LINE_MAX)
            line, pos = data[pos:end], end
        else:
            line, pos = data[pos:end + 1], end + 1
        if line[-1:] in (b'\n', b'\r'):
            line = line[:-1]
        yield line


def _atol(text):
    '''C atol: leading blanks, an optional sign, then digits; the rest is ignored.'''
    s = text.lstrip(b' \t\n\v\f\r')
    sign = -1 if s[:1] == b'-' else 1
    if s[:1] in (b'+', b'-'):
        s = s[1:]
    digits = b''
    for b in s:
        if not 0x30 <= b <= 0x39:
            break
        digits += bytes([b])
    return sign * int(digits) if digits else 0


class Rejected(Exception):
    pass


def read_services(data):
    '''The entries (name, type, port, [txt...]) as the responder announces them from @data
    (bytes), or Rejected with the reason when it refuses the whole file.'''
    entries = []
    state, entry, txt_total = 'name', None, 0
    for number, line in enumerate(_lines(data), 1):
        if line[:1] and line[:1] in COMMENT_FIRST:
            continue
        blank = line == b'' or line[:1] in BLANK_FIRST
        if state == 'name':
            if blank:
                continue
            name = b'#' + line[len(NAME_ESCAPE):] if line.startswith(NAME_ESCAPE) else line
            if len(name) > LABEL_MAX:
                raise Rejected(f'line {number}: name longer than {LABEL_MAX} bytes')
            entry, state = [name, None, None, []], 'type'
        elif blank:
            if state in ('type', 'port'):
                raise Rejected(f'line {number}: blank line where the {state} is due')
            entries.append(entry)
            state = 'name'
        elif state == 'type':
            if len(line) > LABEL_MAX:
                raise Rejected(f'line {number}: type longer than {LABEL_MAX} bytes')
            entry[1], state = line, 'port'
        elif state == 'port':
            port = _atol(line)
            if not PORT_MIN <= port <= PORT_MAX:
                raise Rejected(f'line {number}: port {line!r} is not {PORT_MIN} to {PORT_MAX}')
            entry[2], state, txt_total = port, 'txt', 0
        else:
            txt_total += len(line) + 1
            if len(line) > TXT_ITEM_MAX or txt_total > TXT_TOTAL_MAX:
                raise Rejected(f'line {number}: TXT record too long')
            entry[3].append(line)
    if state in ('type', 'port'):
        raise Rejected(f'end of file where the {state} is due')
    if state == 'txt':
        entries.append(entry)
    return [(n.decode('utf-8', 'replace'), t.decode('utf-8', 'replace'), p, txt) for n, t, p, txt in entries]


def _unreachable(error):
    # Avahi's own errors are answers about an entry; anything else means it did not answer.
    return not error.get_dbus_name().startswith('org.freedesktop.Avahi.') or \
        error.get_dbus_name() in ('org.freedesktop.Avahi.BadStateError', 'org.freedesktop.Avahi.DisconnectedError')


class Responder:
    def __init__(self, bus, services_file, loop):
        self.bus = bus
        self.services_file = services_file
        self.loop = loop
        self.running = False
        self.group = None
        self.published = None  # the entries self.group announces, once committed
        self.group_failed = False
        self.reachable = True
        self.retry_s = 0
        self.retry_source = 0
        bus.add_signal_receiver(self._owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                'org.freedesktop.DBus', '/org/freedesktop/DBus', arg0=AVAHI)
        bus.add_signal_receiver(self._group_state, 'StateChanged', 'org.freedesktop.Avahi.EntryGroup', AVAHI,
                                path_keyword='path')

    # Service control.
    def start(self):
        if self.running:
            log('start while running: nothing to do')
            return
        self.running = True
        log('started')
        self.publish()

    def reload(self):
        if not self.running:
            log('reload while stopped: nothing to do')
            return
        log('reloading the services file')
        self.publish()

    def stop(self):
        if not self.running:
            return
        self.running = False
        self._cancel_retry()
        self._free_group()
        log('stopped: every entry withdrawn')

    # Announcing.
    def _server(self):
        return dbus.Interface(self.bus.get_object(AVAHI, '/', introspect=False), 'org.freedesktop.Avahi.Server')

    def _free_group(self):
        group, self.group = self.group, None
        self.published = None
        if group is not None:
            try:
                group.Free()
            except dbus.exceptions.DBusException as e:
                # A group of an Avahi that went away is gone with it.
                if not _unreachable(e):
                    log(f'freeing the old entry group failed: {e.get_dbus_name()}')

    def publish(self):
        self._cancel_retry()
        try:
            with open(self.services_file, 'rb') as f:
                entries = read_services(f.read())
        except OSError as e:
            entries = None
            reason = f'cannot read {self.services_file}: {e.strerror}'
        except Rejected as e:
            entries = None
            reason = f'{self.services_file} rejected ({e})'
        if entries is None:
            self._free_group()
            self.running = False
            log(f'{reason}: nothing announced, service stopped')
            return
        try:
            if self._update_in_place(entries):
                return
            self._free_group()
            server = self._server()
            if server.GetState() != SERVER_RUNNING:
                raise dbus.exceptions.DBusException('server not running', name='org.freedesktop.Avahi.BadStateError')
            path = server.EntryGroupNew()
            group = dbus.Interface(self.bus.get_object(AVAHI, path, introspect=False),
                                   'org.freedesktop.Avahi.EntryGroup')
            self.group = group
            added = 0
            for name, stype, port, txt in entries:
                try:
                    group.AddService(dbus.Int32(IF_UNSPEC), dbus.Int32(PROTO_UNSPEC), dbus.UInt32(0), name, stype,
                                     '', '', dbus.UInt16(port), dbus.Array([dbus.ByteArray(t) for t in txt],
                                                                           signature='ay'))
                    added += 1
                except dbus.exceptions.DBusException as e:
                    if _unreachable(e):
                        raise
                    log(f'Avahi refused "{name}" ({stype}, port {port}): {e.get_dbus_name()}: {e.get_dbus_message()}')
            if added:
                group.Commit()
            # Kept only when everything went out: a refused entry is tried again at the next reload.
            self.published = entries if added == len(entries) else None
            self.group_failed = False
            self._set_reachable(True)
            log(f'announced {added} of {len(entries)} service(s)')
        except dbus.exceptions.DBusException as e:
            self.group = None
            self._set_reachable(False, e.get_dbus_name())
            self._schedule_retry()

    def _update_in_place(self, entries):
        '''Keeps the announced group when the file names the same services as it announces: a
        new group would withdraw every entry and probe again, and clients would see the device
        vanish for a moment. Unchanged entries stay as they are (Avahi itself announces the host's
        new addresses); changed TXT records are updated in place. False when the group must be
        made anew (other names, types or ports, or nothing announced as it should be).'''
        if self.group is None or self.published is None or self.group_failed:
            return False
        if [e[:3] for e in entries] != [e[:3] for e in self.published]:
            return False
        changed = [e for e, old in zip(entries, self.published) if e[3] != old[3]]
        for name, stype, _port, txt in changed:
            self.group.UpdateServiceTxt(dbus.Int32(IF_UNSPEC), dbus.Int32(PROTO_UNSPEC), dbus.UInt32(0), name,
                                        stype, '', dbus.Array([dbus.ByteArray(t) for t in txt], signature='ay'))
        self.published = entries
        self._set_reachable(True)
        log(f'announced {len(entries)} of {len(entries)} service(s), '
            + (f'{len(changed)} TXT record(s) updated in place' if changed else 'unchanged'))
        return True

    def _set_reachable(self, reachable, why=''):
        if reachable == self.reachable:
            return
        self.reachable = reachable
        if reachable:
            self.retry_s = 0
            log('Avahi reachable again')
        else:
            log(f'Avahi not reachable ({why}), retrying after 1, 2, 4 ... {RETRY_MAX_S} s')

    def _schedule_retry(self):
        self.retry_s = min(RETRY_MAX_S, self.retry_s * 2) if self.retry_s else 1
        self.retry_source = GLib.timeout_add_seconds(self.retry_s, self._retry)

    def _cancel_retry(self):
        if self.retry_source:
            GLib.source_remove(self.retry_source)
            self.retry_source = 0

    def _retry(self):
        self.retry_source = 0
        if self.running:
            self.publish()
        return GLib.SOURCE_REMOVE

    def _owner_changed(self, name, old, new):
        if not new:
            self.group = None
            if self.running:
                self._set_reachable(False, 'gone from the bus')
            return
        if self.running:
            # A new daemon knows nothing of the old one's groups.
            self.group = None
            self.retry_s = 0
            self.publish()

    def _group_state(self, state, error, path=None):
        if self.group is None or path != self.group.object_path:
            return
        if state == GROUP_COLLISION:
            self.group_failed = True
            log(f'an announced name collides with another host\'s: {error}')
        elif state == GROUP_FAILURE:
            self.group_failed = True
            log(f'announcing failed: {error}')


class Control(dbus.service.Object):
    def __init__(self, bus, responder):
        self.responder = responder
        self.bus_name = dbus.service.BusName(ADAPTER_NAME, bus, do_not_queue=True)
        super().__init__(bus, ADAPTER_PATH)

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='')
    def Start(self):
        self.responder.start()

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='')
    def Reload(self):
        self.responder.reload()

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='')
    def Stop(self):
        self.responder.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('services_file')
    p.add_argument('--bus', default='unix:path=/run/dbus/system_bus_socket', help='bus address where Avahi runs')
    p.add_argument('--control-bus', help='bus address for the control object (default: the Avahi bus)')
    p.add_argument('--start', action='store_true', help='start at once, without waiting for Start')
    args = p.parse_args()

    DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    try:
        bus = dbus.bus.BusConnection(args.bus)
        control_bus = dbus.bus.BusConnection(args.control_bus) if args.control_bus else bus
    except dbus.exceptions.DBusException as e:
        log(f'cannot connect to the bus: {e.get_dbus_message()}')
        return 1
    # The connection is the adapter's for its life; losing it ends the adapter.
    for b in {bus, control_bus}:
        b.set_exit_on_disconnect(False)
        b.call_on_disconnection(lambda _conn: (log('bus connection lost, exiting'), loop.quit()))
    responder = Responder(bus, args.services_file, loop)
    try:
        control = Control(control_bus, responder)
    except dbus.exceptions.NameExistsException:
        log(f'{ADAPTER_NAME} is already owned on the bus')
        return 1
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: (loop.quit(), GLib.SOURCE_REMOVE)[1])
    log(f'ready, controlled on {ADAPTER_NAME} {ADAPTER_PATH}')
    if args.start:
        responder.start()
    loop.run()
    responder.stop()
    del control
    return 0


if __name__ == '__main__':
    sys.exit(main())
