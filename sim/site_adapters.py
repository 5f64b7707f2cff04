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

import json
import os
import resource
import signal
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

import avahi_adapter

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


class Responder(avahi_adapter.Responder):
    def __init__(self, dev_id, bus, services_file, loop):
        self.dev_id = dev_id
        super().__init__(bus, services_file, loop)

    start = serving(avahi_adapter.Responder.start)
    reload = serving(avahi_adapter.Responder.reload)
    stop = serving(avahi_adapter.Responder.stop)
    _retry = serving(avahi_adapter.Responder._retry)
    _owner_changed = serving(avahi_adapter.Responder._owner_changed)
    _group_state = serving(avahi_adapter.Responder._group_state)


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
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    devices = {}

    def command(line):
        try:
            cmd = json.loads(line)
        except ValueError:
            say(f'failed ?: not JSON: {line.strip()!r}')
            return
        if 'add' in cmd:
            dev_id = str(cmd['add'])
            try:
                bus = dbus.bus.BusConnection(cmd['bus'])
                bus.set_exit_on_disconnect(False)
                responder = Responder(dev_id, bus, cmd['services_file'], loop)
                devices[dev_id] = (bus, responder, Control(dev_id, bus, responder))
                say(f'added {dev_id}')
            except (dbus.exceptions.DBusException, KeyError) as e:
                say(f'failed {dev_id}: {e}')
        elif 'remove' in cmd:
            dev_id = str(cmd['remove'])
            entry = devices.pop(dev_id, None)
            if entry:
                bus, responder, control = entry
                responder.stop()
                control.remove_from_connection()
                bus.close()
            say(f'removed {dev_id}')

    pending = [b'']

    def readable(fd, _condition):
        # Unbuffered: a buffered reader would keep lines that the watch never reports again.
        data = os.read(fd, 65536)
        if not data:
            loop.quit()
            return GLib.SOURCE_REMOVE
        *lines, pending[0] = (pending[0] + data).split(b'\n')
        for line in lines:
            command(line.decode())
        return GLib.SOURCE_CONTINUE

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, readable)
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: (loop.quit(), GLib.SOURCE_REMOVE)[1])
    say('ready')
    loop.run()
    return 0


if __name__ == '__main__':
    sys.exit(main())
