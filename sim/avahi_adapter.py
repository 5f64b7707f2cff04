#!/usr/bin/python3
'''Announces a services file through Avahi, for development machines without the device's responder.

Watches the services file (entries of name, type, port, optional TXT line, then an empty line) and
mirrors it into one Avahi entry group on the given bus (by default the machine's real system bus),
so that avahi-browse shows the device's services. Does nothing while Avahi is not running.
'''

import argparse
import os
import sys
import time

import dbus

AVAHI = 'org.freedesktop.Avahi'
IF_UNSPEC = -1
PROTO_UNSPEC = -1


def parse_services(text):
    '''The services file's entries as (name, type, port, txt or None).'''
    entries = []
    for block in text.split('\n\n'):
        lines = block.split("\n")
        if lines == [''] or not lines:
            continue
        if len(lines) not in (3, 4) or not lines[2].isdigit():
            print(f'avahi-adapter: skipping malformed entry {lines!r}', flush=True)
            continue
        entries.append((lines[0], lines[1], int(lines[2]), lines[3] if len(lines) == 4 else None))
    return entries


class Publisher:
    def __init__(self, address):
        self.address = address
        self.group = None

    def _server(self):
        bus = dbus.bus.BusConnection(self.address)
        return bus, dbus.Interface(bus.get_object(AVAHI, '/'), 'org.freedesktop.Avahi.Server')

    def publish(self, entries):
        try:
            bus, server = self._server()
            if self.group is None:
                path = server.EntryGroupNew()
                self.group = dbus.Interface(bus.get_object(AVAHI, path), 'org.freedesktop.Avahi.EntryGroup')
            self.group.Reset()
            for name, stype, port, txt in entries:
                txt_records = [dbus.ByteArray(txt.encode())] if txt else []
                self.group.AddService(dbus.Int32(IF_UNSPEC), dbus.Int32(PROTO_UNSPEC), dbus.UInt32(0), name,
                                      stype, '', '', dbus.UInt16(port), dbus.Array(txt_records, signature='ay'))
            if entries:
                self.group.Commit()
            print(f'avahi-adapter: announced {len(entries)} service(s)', flush=True)
            return True
        except dbus.exceptions.DBusException as e:
            print(f'avahi-adapter: Avahi not reachable ({e.get_dbus_name()}), retrying', flush=True)
            self.group = None
            return False


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument('services_file')
    p.add_argument('--bus', default='unix:path=/run/dbus/system_bus_socket', help='bus address where Avahi runs')
    args = p.parse_args()
    publisher = Publisher(args.bus)
    last = None
    published = False
    while True:
        try:
            st = os.stat(args.services_file)
            key = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            key = None
        if key is not None and (key != last or not published):
            with open(args.services_file, encoding='utf-8', errors='replace') as f:
                published = publisher.publish(parse_services(f.read()))
            last = key
        time.sleep(1)


if __name__ == '__main__':
    sys.exit(main())
