#!/usr/bin/python3
'''The responder stand-ins (sim/avahi_adapter.py) of every device of a site, served from one
process: for each device one connection to its bus, on which it owns com.vesk.Sim.AvahiAdapter
and announces that device's services file through that device's avahi-daemon.

It reads one JSON command per line on stdin and answers each with one line on stdout:
  {"add": ID, "bus": ADDRESS, "services_file": PATH}   -> "added ID" or "failed ID: why"
  {"remove": ID}                                       -> "removed ID"
Every Start, Reload and Stop a device's service control passes on is also printed, with its time
(CLOCK_MONOTONIC, s), as "event TIME ID Start|Reload|Stop", and what the adapter logs as
"log TIME ID text".
'''

import sys
import time

import dbus
import dbus.service

import avahi_adapter
import site_commands

CURRENT = ['-']


def say(text):
    print(text, flush=True)


def _log(text):
    say(f'log {time.monotonic():.3f} {CURRENT[0]} {text}')


# The adapter logs through one module function; the device it speaks of is the one being served.
avahi_adapter.log = _log


def serving(method):
    def wrapper(self, *args, **kwargs):
        saved, CURRENT[0] = CURRENT[0], self.dev_id
        try:
            return method(self, *args, **kwargs)
        finally:
            CURRENT[0] = saved
    return wrapper


def _ignore(*_args):
    pass


class Responder(avahi_adapter.Responder):
    '''The adapter with its calls to avahi-daemon made without blocking: one process serves every
    device, and a blocking call to one busy daemon would hold up all the others. The steps are the
    adapter's own (free the old entry group, a new one, each entry, commit); a newer publish
    abandons an older one still under way. It also publishes as soon as its avahi-daemon reaches
    the running state, instead of at the next retry.'''

    def __init__(self, dev_id, bus, services_file, loop):
        self.dev_id = dev_id
        self.generation = 0
        super().__init__(bus, services_file, loop)
        bus.add_signal_receiver(self._server_state, 'StateChanged', 'org.freedesktop.Avahi.Server',
                                avahi_adapter.AVAHI, '/')

    def _free_group(self):
        group, self.group = self.group, None
        self.published = None
        if group is not None:
            group.Free(reply_handler=_ignore, error_handler=_ignore)

    def publish(self):
        self._cancel_retry()
        self.generation += 1
        gen = self.generation
        try:
            with open(self.services_file, 'rb') as f:
                entries = avahi_adapter.read_services(f.read())
        except OSError as e:
            entries, reason = None, f'cannot read {self.services_file}: {e.strerror}'
        except avahi_adapter.Rejected as e:
            entries, reason = None, f'{self.services_file} rejected ({e})'
        if entries is None:
            self._free_group()
            self.running = False
            _log(f'{reason}: nothing announced, service stopped')
            return
        # The same services as announced: a new group would withdraw them all and probe again
        # (avahi-daemon announces the host's new addresses itself).
        if self.group is not None and not self.group_failed and entries == self.published:
            _log(f'announced {len(entries)} of {len(entries)} service(s), unchanged')
            return
        self._free_group()
        server = self._server()
        current = lambda: gen == self.generation and self.running  # noqa: E731

        def cb(fn):
            # Replies arrive outside any call: name the device they belong to.
            return lambda *a: serving_call(self, lambda: fn(*a))

        def failed(e):
            if gen == self.generation:
                self.group = None
                self._set_reachable(False, e.get_dbus_name())
                self._schedule_retry()

        def got_state(state):
            if not current():
                return
            if state != avahi_adapter.SERVER_RUNNING:
                failed(dbus.exceptions.DBusException('server not running',
                                                     name='org.freedesktop.Avahi.BadStateError'))
                return
            server.EntryGroupNew(reply_handler=cb(got_group), error_handler=cb(failed))

        def got_group(path):
            group = dbus.Interface(self.bus.get_object(avahi_adapter.AVAHI, path, introspect=False),
                                   'org.freedesktop.Avahi.EntryGroup')
            if not current():
                group.Free(reply_handler=_ignore, error_handler=_ignore)
                return
            self.group = group
            add(group, 0, 0)

        def add(group, i, added):
            if not current() or group is not self.group:
                return
            if i == len(entries):
                def done():
                    # Kept only when everything went out: a refused entry is tried again.
                    self.published = entries if added == len(entries) else None
                    self.group_failed = False
                    self._set_reachable(True)
                    _log(f'announced {added} of {len(entries)} service(s)')
                if added:
                    group.Commit(reply_handler=cb(done), error_handler=cb(failed))
                else:
                    done()
                return
            name, stype, port, txt = entries[i]

            def refused(e):
                if avahi_adapter._unreachable(e):
                    failed(e)
                    return
                _log(f'Avahi refused "{name}" ({stype}, port {port}): {e.get_dbus_name()}: {e.get_dbus_message()}')
                add(group, i + 1, added)
            group.AddService(dbus.Int32(avahi_adapter.IF_UNSPEC), dbus.Int32(avahi_adapter.PROTO_UNSPEC),
                             dbus.UInt32(0), name, stype, '', '', dbus.UInt16(port),
                             dbus.Array([dbus.ByteArray(t) for t in txt], signature='ay'),
                             reply_handler=cb(lambda: add(group, i + 1, added + 1)), error_handler=cb(refused))

        server.GetState(reply_handler=cb(got_state), error_handler=cb(failed))

    def _server_state(self, state, *_rest):
        if state == avahi_adapter.SERVER_RUNNING and self.running and self.group is None:
            self.publish()

    start = serving(avahi_adapter.Responder.start)
    reload = serving(avahi_adapter.Responder.reload)
    stop = serving(avahi_adapter.Responder.stop)
    _retry = serving(avahi_adapter.Responder._retry)
    _owner_changed = serving(avahi_adapter.Responder._owner_changed)
    _group_state = serving(avahi_adapter.Responder._group_state)
    _server_state = serving(_server_state)
    publish = serving(publish)


def serving_call(responder, fn):
    saved, CURRENT[0] = CURRENT[0], responder.dev_id
    try:
        return fn()
    finally:
        CURRENT[0] = saved


class Control(avahi_adapter.Control):
    def __init__(self, dev_id, bus, responder):
        self.dev_id = dev_id
        super().__init__(bus, responder)

    def _event(self, what):
        say(f'event {time.monotonic():.3f} {self.dev_id} {what}')

    @dbus.service.method(avahi_adapter.ADAPTER_IFACE, in_signature='', out_signature='')
    def Start(self):
        self._event('Start')
        self.responder.start()

    @dbus.service.method(avahi_adapter.ADAPTER_IFACE, in_signature='', out_signature='')
    def Reload(self):
        self._event('Reload')
        self.responder.reload()

    @dbus.service.method(avahi_adapter.ADAPTER_IFACE, in_signature='', out_signature='')
    def Stop(self):
        self._event('Stop')
        self.responder.stop()


def main():
    loop = site_commands.main_loop()
    devices = {}

    def add(dev_id, cmd):
        bus = dbus.bus.BusConnection(cmd['bus'])
        bus.set_exit_on_disconnect(False)
        responder = Responder(dev_id, bus, cmd['services_file'], loop)
        devices[dev_id] = (bus, responder, Control(dev_id, bus, responder))

    def remove(dev_id):
        entry = devices.pop(dev_id, None)
        if entry:
            bus, responder, control = entry
            responder.stop()
            control.remove_from_connection()
            bus.close()

    site_commands.serve(loop, say, add, remove, (dbus.exceptions.DBusException, KeyError))
    return 0


if __name__ == '__main__':
    sys.exit(main())
