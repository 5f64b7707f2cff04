#!/usr/bin/python3
'''The device peers of every device of a site, served from one process: service control, device
information, service manager, polkit and (bus-activated) the streaming service, each device on its
own connection to its own bus. The objects are the fakes of tests/fakes/ loaded as python-dbusmock
templates, so they answer as strictly as when each runs as a process of its own.

It reads one JSON command per line on stdin and answers each with one line on stdout:
  {"add": ID, "bus": ADDRESS, "info": {...}, "allowed": [...], "owners": {...},
   "streamer": {"Enabled": true, "Port": 554} | null}      -> "added ID" or "failed ID: why"
  {"remove": ID}                                            -> "removed ID"
The streamer of a device is started by its bus: the activation file runs
  gdbus call ... --method com.vesk.Sim.SitePeers.Activate com.vesk.Streamer
and this process then owns the name on that bus, as the streaming service would.
Each device's calls are logged to DIR/ID/<peer>.log (--log-dir DIR).
'''

import argparse
import os
import sys

import dbus
import dbus.service

import dbusmock.mockobject as mockobject

import site_commands

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKES = os.path.join(ROOT, 'tests', 'fakes')
SITE_NAME = 'com.vesk.Sim.SitePeers'
SITE_PATH = '/com/vesk/Sim/SitePeers'
SITE_IFACE = 'com.vesk.Sim.SitePeers'

# bus name, object path, primary interface, template file
PEERS = {
    'service-control': ('com.vesk.PolicyKitSystem', '/com/vesk/PolicyKitSystem', 'com.vesk.PolicyKitSystem',
                        'pks_system.py'),
    'device-info': ('com.vesk.BasicDeviceInfo1', '/com/vesk/BasicDeviceInfo1', 'com.vesk.BasicDeviceInfo1',
                    'basic_device_info.py'),
    'service-manager': ('org.freedesktop.systemd1', '/org/freedesktop/systemd1', 'org.freedesktop.systemd1.Manager',
                        'systemd_manager.py'),
    'polkit': ('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority',
               'org.freedesktop.PolicyKit1.Authority', 'polkitd_subject.py'),
    'streamer': ('com.vesk.Streamer', '/com/vesk/Streamer/RTSP', 'com.vesk.Streamer.RTSP', 'streamer.py'),
}

# A template puts its methods on the class of the object that loads it; one class per peer keeps
# one peer's methods (device information's Get) from shadowing another's (Properties.Get).
CLASSES = {peer: type(f'Mock_{peer.replace("-", "_")}', (mockobject.DBusMockObject,), {}) for peer in PEERS}


def say(text):
    print(text, flush=True)


class Device:
    def __init__(self, dev_id, setup, log_dir):
        self.id = dev_id
        self.setup = setup
        self.log_dir = os.path.join(log_dir, dev_id)
        os.makedirs(self.log_dir, exist_ok=True)
        self.bus = dbus.bus.BusConnection(setup['bus'])
        self.bus.set_exit_on_disconnect(False)
        self.names = []
        self.mocks = {}
        # dbusmock keeps its objects by path in one table; each device has its own set of paths.
        self.objects = {}
        self.control = SiteControl(self)

    def params(self, peer):
        s = self.setup
        if peer == 'service-control':
            return {'forward': {'service': 'mdns-responder-posix'}}
        if peer == 'device-info':
            return {'info': s['info']}
        if peer == 'service-manager':
            return {'units': {'mdnsd.service': 'active', 'mdns-responder-posix.service': 'active'}}
        if peer == 'polkit':
            return {'allowed': s['allowed'], 'owners': s['owners']}
        return s['streamer']

    def start(self, peer):
        name, path, iface, template = PEERS[peer]
        saved, mockobject.objects = mockobject.objects, self.objects
        try:
            bus_name = dbus.service.BusName(name, self.bus, do_not_queue=True)
            mock = CLASSES[peer](bus_name, path, iface, {}, os.path.join(self.log_dir, f'{peer}.log'))
            mock.AddTemplate(os.path.join(FAKES, template), self.params(peer))
            self.objects[path] = mock
        finally:
            mockobject.objects = saved
        self.mocks[peer] = (bus_name, mock)

    def start_all(self):
        for peer in ('service-control', 'device-info', 'service-manager', 'polkit'):
            self.start(peer)

    def close(self):
        for path, obj in list(self.objects.items()):
            try:
                obj.remove_from_connection()
            except (LookupError, KeyError):
                pass
        self.objects.clear()
        self.mocks.clear()
        self.control.remove_from_connection()
        self.bus.close()


class SiteControl(dbus.service.Object):
    '''What the device's bus activation calls to start a peer.'''

    # dbusmock's method lookup, process-wide once imported, asks every object for these.
    methods = {}
    interface = SITE_IFACE

    def __init__(self, device):
        self.device = device
        self.bus_name = dbus.service.BusName(SITE_NAME, device.bus, do_not_queue=True)
        super().__init__(self.bus_name, SITE_PATH)

    @dbus.service.method(SITE_IFACE, in_signature='s', out_signature='')
    def Activate(self, name):
        if name != PEERS['streamer'][0] or self.device.setup.get('streamer') is None:
            raise dbus.exceptions.DBusException(f'{name} is not a service of this device',
                                                name='org.freedesktop.DBus.Error.ServiceUnknown')
        if 'streamer' not in self.device.mocks:
            self.device.start('streamer')


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--log-dir', required=True)
    args = p.parse_args()
    loop = site_commands.main_loop()
    devices = {}

    def add(dev_id, cmd):
        d = Device(dev_id, cmd, args.log_dir)
        d.start_all()
        devices[dev_id] = d

    def remove(dev_id):
        d = devices.pop(dev_id, None)
        if d:
            d.close()

    site_commands.serve(loop, say, add, remove, (dbus.exceptions.DBusException, OSError, KeyError))
    for d in devices.values():
        d.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
