#!/usr/bin/python3
'''The responder stand-ins (sim/avahi_adapter.py) of every device of a site, served from one
process: for each device one connection to its bus, on which it owns com.vesk.Sim.AvahiAdapter
and announces that device's services file through that device's avahi-daemon.

It reads one JSON command per line on stdin and answers each with one line on stdout:
  {"add": ID, "bus": ADDRESS, "services_file": PATH}   -> "added ID" or "failed ID: why"
  {"remove": ID}                                       -> "removed ID"
Every Start, Reload and Stop a device's service control passes on is also printed, with its time
(CLOCK_MONOTONIC, s), as "event TIME ID Start|Reload|Stop", what the adapter logs as
"log TIME ID text", and which services it announces under another name than the file's after a
conflict, whenever that changes, as "names TIME ID [[file name, type, port, name announced], ...]".
'''

import json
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
    adapter's own (withdraw what the file no longer names, a new group for each new service, a
    conflict renamed); a newer publish abandons an older one still under way. It also publishes as
    soon as its avahi-daemon reaches the running state, instead of at the next retry.'''

    def __init__(self, dev_id, bus, services_file, loop):
        self.dev_id = dev_id
        self.generation = 0
        self.told_names = []
        super().__init__(bus, services_file, loop)
        bus.add_signal_receiver(self._server_state, 'StateChanged', 'org.freedesktop.Avahi.Server',
                                avahi_adapter.AVAHI, '/')

    def _cb(self, fn):
        # Replies arrive outside any call: name the device they belong to.
        return lambda *a: serving_call(self, lambda: fn(*a))

    def _free(self, slot):
        group, slot.group = slot.group, None
        if group is not None:
            group.Free(reply_handler=_ignore, error_handler=_ignore)

    def _forget(self):
        slots, self.slots = self.slots, []
        for s in slots:
            self._free(s)

    def _tell_names(self):
        '''Tells the site which services are announced under another name than the file's.'''
        names = self.renamed()
        if names != self.told_names:
            self.told_names = names
            say(f'names {time.monotonic():.3f} {self.dev_id} {json.dumps(names)}')

    def _fail(self, gen):
        def failed(e):
            if gen == self.generation:
                self._forget()
                self._tell_names()
                self._set_reachable(False, e.get_dbus_name())
                self._schedule_retry()
        return failed

    def publish(self):
        self._cancel_retry()
        self.generation += 1
        gen = self.generation
        entries = self._read()
        if entries is None:
            self._tell_names()
            return
        kept, new, gone = avahi_adapter.match(self.slots, entries)
        for s in gone:
            self._free(s)
        self.slots = [s for s, _e in kept]
        failed = self._fail(gen)
        changed = 0
        for s, e in kept:
            if e[3] != s.entry[3]:
                s.update_txt(e[3], reply_handler=_ignore, error_handler=self._cb(failed))
                changed += 1
            s.entry = e
        self._tell_names()
        if not new:
            self._set_reachable(True)
            _log(f'announced {len(entries)} of {len(entries)} service(s), '
                 + (f'{changed} TXT record(s) updated in place' if changed else 'unchanged'))
            return
        server = self._server()
        current = lambda: gen == self.generation and self.running  # noqa: E731
        left, added = [len(new)], [len(kept)]

        def one_done():
            left[0] -= 1
            if not left[0]:
                self._set_reachable(True)
                _log(f'announced {added[0]} of {len(entries)} service(s)')

        def got_state(state):
            if not current():
                return
            if state != avahi_adapter.SERVER_RUNNING:
                failed(dbus.exceptions.DBusException('server not running',
                                                     name='org.freedesktop.Avahi.BadStateError'))
                return
            for e in new:
                server.EntryGroupNew(reply_handler=self._cb(lambda path, e=e: got_group(path, e)),
                                     error_handler=self._cb(failed))

        def got_group(path, entry):
            group = self._group(path)
            if not current():
                group.Free(reply_handler=_ignore, error_handler=_ignore)
                return
            slot = avahi_adapter.Slot(entry)
            slot.group = group
            self.slots.append(slot)

            def committed():
                if current():
                    slot.committed = True
                    added[0] += 1
                    one_done()

            def refused(e):
                if not current():
                    return
                if avahi_adapter._unreachable(e):
                    failed(e)
                    return
                # Tried again at the next reload.
                _log(f'Avahi refused "{slot.name}" ({entry[1]}, port {entry[2]}): {e.get_dbus_name()}: '
                     f'{e.get_dbus_message()}')
                self._free(slot)
                self.slots.remove(slot)
                one_done()
            slot.add_to(group, reply_handler=self._cb(lambda: group.Commit(reply_handler=self._cb(committed),
                                                                           error_handler=self._cb(refused))),
                        error_handler=self._cb(refused))

        server.GetState(reply_handler=self._cb(got_state), error_handler=self._cb(failed))

    def _rename(self, slot):
        old, slot.name = slot.name, avahi_adapter.alternative_name(slot.name)
        _log(f'"{old}" ({slot.entry[1]}) collides with another host\'s: announcing it as "{slot.name}"')
        self._tell_names()
        group, failed = slot.group, self._fail(self.generation)

        def refused(e):
            slot.committed = False
            if avahi_adapter._unreachable(e):
                failed(e)
            else:
                _log(f'announcing "{slot.name}" ({slot.entry[1]}) failed: {e.get_dbus_name()}')
        group.Reset(reply_handler=self._cb(lambda: slot.add_to(
            group, reply_handler=self._cb(lambda: group.Commit(reply_handler=_ignore, error_handler=self._cb(refused))),
            error_handler=self._cb(refused))), error_handler=self._cb(refused))

    def stop(self):
        avahi_adapter.Responder.stop(self)
        self._tell_names()

    def _server_state(self, state, *_rest):
        if state == avahi_adapter.SERVER_RUNNING and self.running and not self.slots:
            self.publish()

    start = serving(avahi_adapter.Responder.start)
    reload = serving(avahi_adapter.Responder.reload)
    stop = serving(stop)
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
