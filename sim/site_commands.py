'''The command loop of the site's processes that serve many devices at once (sim/site_peers.py,
sim/site_adapters.py): one JSON command a line on stdin, one answer a line on stdout.'''

import json
import os
import resource
import signal
import sys

from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def main_loop():
    '''The process's main loop, dbus-python's default; with the open-file limit raised to its
    maximum, as each device takes connections of its own.'''
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    DBusGMainLoop(set_as_default=True)
    return GLib.MainLoop()


def serve(loop, say, add, remove, errors):
    '''Says "ready" and runs loop until stdin ends, SIGINT or SIGTERM. {"add": ID, ...} calls
    add(ID, command) and answers "added ID", or "failed ID: why" where it raises one of errors;
    {"remove": ID} calls remove(ID) and answers "removed ID".'''

    def command(line):
        try:
            cmd = json.loads(line)
        except ValueError:
            say(f'failed ?: not JSON: {line.strip()!r}')
            return
        if 'add' in cmd:
            dev_id = str(cmd['add'])
            try:
                add(dev_id, cmd)
                say(f'added {dev_id}')
            except errors as e:
                say(f'failed {dev_id}: {e}')
        elif 'remove' in cmd:
            dev_id = str(cmd['remove'])
            remove(dev_id)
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
