#!/usr/bin/python3
'''Simulated device for development machines: a private system bus, the device's peers as
simulated services, and the plug-in under netservices-host on this machine's active interface.

Run through scripts/run-local.sh, which builds first. Ctrl-C stops everything.
'''

import argparse
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import network

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKES = os.path.join(ROOT, 'tests', 'fakes')
PYTHON = '/usr/bin/python3'


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--build', required=True, help='build directory (with lib/ and bin/)')
    p.add_argument('--device-dir', required=True, help='device root holding etc/mdnssd, run/mdnssd, etc/keytree')
    p.add_argument('--product-type', default='Network Camera')
    p.add_argument('--short-name', default='VESK C220')
    p.add_argument('--serial', default='02F1D7CD1234')
    p.add_argument('--no-streamer', action='store_true', help='the device has no streaming service')
    p.add_argument('--rtsp-disabled', action='store_true')
    p.add_argument('--rtsp-port', type=int, default=554)
    p.add_argument('--views', default='1', help='root.Properties.Image.NbrOfViews')
    p.add_argument('--http-port', default='80')
    p.add_argument('--https-port', default='443')
    p.add_argument('--policy', default='both', help='root.System.BoaGroupPolicy.admin (http, https, both)')
    p.add_argument('--deny', action='store_true', help='polkit refuses the control methods')
    p.add_argument('--avahi', action='store_true',
                   help='also announce the services file through Avahi on the real system bus')
    p.add_argument('--network', action='store_true',
                   help='run the device in its own network namespace pair with a private avahi-daemon '
                        'standing in for its responder (root); prints the command that browses it')
    return p.parse_args()


class Device:
    def __init__(self, args):
        self.args = args
        self.procs = []
        self.net = None    # a NetworkPair with --network
        self.tmp = tempfile.mkdtemp(prefix='mdns-sd-device-')
        self.address = f'unix:path={self.tmp}/bus'
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address,
                        KEYTREE_PARAMS_FILE=os.path.join(args.device_dir, 'etc/keytree/params'))
        self.config_dir = os.path.join(args.device_dir, 'etc/mdnssd')
        self.run_dir = os.path.join(args.device_dir, 'run/mdnssd')
        self.services_file = os.path.join(self.run_dir, 'services.txt')

    def spawn(self, name, argv, log=None):
        out = open(os.path.join(self.tmp, name + '.log'), 'w') if log is None else log
        proc = subprocess.Popen(argv, env=self.env, stdout=out, stderr=subprocess.STDOUT
                                if log is None else None, start_new_session=True)
        self.procs.append((name, proc))
        return proc

    def prepare_files(self):
        os.makedirs(self.config_dir, exist_ok=True)
        os.chmod(self.config_dir, 0o755)
        os.makedirs(os.path.dirname(self.run_dir), exist_ok=True)
        keytree = os.path.join(self.args.device_dir, 'etc/keytree')
        os.makedirs(keytree, exist_ok=True)
        a = self.args
        with open(os.path.join(keytree, 'params'), 'w') as f:
            f.write('# Legacy parameters of the simulated device\n'
                    f'root.System.BoaPort={a.http_port}\n'
                    f'root.System.BoaGroupPolicy.admin={a.policy}\n'
                    'root.HTTPS.Enabled=yes\n'
                    f'root.HTTPS.Port={a.https_port}\n'
                    f'root.Properties.Image.NbrOfViews={a.views}\n')

    def start_bus(self):
        services = os.path.join(self.tmp, 'services')
        os.makedirs(services)
        policy = os.path.join(self.args.build, 'data', 'com.vesk.MDNSSD.conf')
        include = f'  <include ignore_missing="yes">{policy}</include>\n'
        with open(os.path.join(self.tmp, 'bus.conf'), 'w') as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig>\n'
                    '  <type>system</type>\n'
                    f'  <listen>{self.address}</listen>\n  <auth>EXTERNAL</auth>\n'
                    f'  <servicedir>{services}</servicedir>\n'
                    '  <policy context="default">\n    <allow user="*"/>\n    <allow own="*"/>\n'
                    '    <allow send_destination="*" eavesdrop="true"/>\n    <allow eavesdrop="true"/>\n'
                    '  </policy>\n' + include + '</busconfig>\n')
        if not self.args.no_streamer:
            params = json.dumps({'Enabled': not self.args.rtsp_disabled, 'Port': self.args.rtsp_port})
            with open(os.path.join(services, 'com.vesk.Streamer.service'), 'w') as f:
                f.write('[D-BUS Service]\nName=com.vesk.Streamer\n'
                        f'Exec={PYTHON} -m dbusmock --system --template {FAKES}/streamer.py '
                        f'--parameters {shlex.quote(params)}\n')
        self.spawn('dbus-daemon', ['dbus-daemon', f'--config-file={self.tmp}/bus.conf', '--nofork',
                                   '--nopidfile', '--nosyslog'])
        self.wait_for_name('org.freedesktop.DBus')

    def wait_for_name(self, name, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = subprocess.run(['gdbus', 'call', '--address', self.address, '--dest', 'org.freedesktop.DBus',
                                '--object-path', '/org/freedesktop/DBus', '--method',
                                'org.freedesktop.DBus.NameHasOwner', name],
                               capture_output=True, text=True, env=self.env)
            if r.returncode == 0 and 'true' in r.stdout:
                return
            time.sleep(0.1)
        raise SystemExit(f'device simulation: {name} did not appear on the bus (logs in {self.tmp})')

    def start_peer(self, name, template, params):
        self.spawn(name, [PYTHON, '-m', 'dbusmock', '--system', '--template', os.path.join(FAKES, template),
                          '--parameters', json.dumps(params)], log=sys.stdout)

    def start_peers(self):
        a = self.args
        forward = {'forward': {'service': 'mdns-responder-posix'}} if a.avahi or a.network else {}
        self.start_peer('service-control', 'pks_system.py', forward)
        self.start_peer('device-info', 'basic_device_info.py',
                        {'info': {'ProdType': a.product_type, 'ProdShortName': a.short_name,
                                  'SerialNumber': a.serial}})
        self.start_peer('service-manager', 'systemd_manager.py',
                        {'units': {'mdnsd.service': 'active', 'mdns-responder-posix.service': 'active'}})
        actions = [] if a.deny else ['com.vesk.mdnssd.Enable', 'com.vesk.mdnssd.Disable',
                                     'com.vesk.mdnssd.SetFriendlyName']
        self.start_peer('polkit', 'polkitd_subject.py', {'allowed': actions})
        for n in ('com.vesk.PolicyKitSystem', 'com.vesk.BasicDeviceInfo1', 'org.freedesktop.systemd1',
                  'org.freedesktop.PolicyKit1'):
            self.wait_for_name(n)

    def start_plugin(self):
        host = os.path.join(self.args.build, 'bin', 'netservices-host')
        plugin = os.path.join(self.args.build, 'lib', 'libnetservices_mdns_sd.so')
        inside = ['ip', 'netns', 'exec', self.net.ns['device']] if self.net else []
        return self.spawn('netservices-host', inside + [host, plugin], log=sys.stdout)

    def banner(self):
        bus = f'DBUS_SYSTEM_BUS_ADDRESS={self.address}'
        ctl = 'com.vesk.MDNSSD /com/vesk/MDNSSD com.vesk.MDNSSD'
        leg = '--dest com.vesk.MDNSSD.Legacy --object-path /com/vesk/MDNSSD/Legacy'
        print(f'''
=== Simulated device running ===
  system bus        {self.address}
  configuration     {self.config_dir}/mdnssd.conf
  services file     {self.services_file}
  legacy params     {self.env["KEYTREE_PARAMS_FILE"]}
  peer logs         {self.tmp}
Try, in another shell:
  export {bus}
  busctl --system get-property {ctl} Enabled FriendlyName
  busctl --system call {ctl} SetFriendlyName s "Lobby camera"
  busctl --system call {ctl} Disable
  busctl --system call {ctl} Enable
  gdbus call --system {leg} --method org.freedesktop.DBus.Properties.Set com.vesk.Configuration.Legacy FriendlyName "<b'Hall camera'>"
  gdbus call --system {leg} --method org.freedesktop.DBus.Properties.Get com.vesk.Configuration.Legacy FriendlyName
  gdbus call --system {leg} --method com.vesk.Configuration.Legacy.Sync
  gdbus monitor --system --dest com.vesk.MDNSSD
  kill -HUP <host pid>   (reload)
Ctrl-C stops everything.
''', flush=True)
        if self.net:
            print(f'The device announces on its own network; browse it with:\n  {self.net.browse_command()}\n',
                  flush=True)

    def watch(self, host):
        last = None
        while host.poll() is None:
            try:
                st = os.stat(self.services_file)
                key = (st.st_mtime_ns, st.st_size, st.st_ino)
            except FileNotFoundError:
                key = None
            if key != last and key is not None:
                with open(self.services_file) as f:
                    text = f.read()
                print(f'--- {self.services_file} ({len(text)} bytes) ---\n{text}--- end ---', flush=True)
            last = key
            time.sleep(0.3)
        return host.returncode

    def stop(self):
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        if self.net:
            self.net.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    args = parse_args()
    device = Device(args)
    signal.signal(signal.SIGINT, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    status = 0
    try:
        device.prepare_files()
        device.start_bus()
        device.start_peers()
        if args.network:
            if os.geteuid() != 0:
                raise SystemExit('device simulation: --network needs root (network namespaces)')
            device.net = network.NetworkPair(log=open(os.path.join(device.tmp, 'network.log'), 'w'))
            device.net.start()
        if args.avahi or args.network:
            avahi_bus = ['--bus', device.net.bus['device']] if device.net else []
            device.spawn('avahi-adapter', [PYTHON, os.path.join(ROOT, 'sim', 'avahi_adapter.py'), device.services_file,
                                           *avahi_bus, '--control-bus', device.address], log=sys.stdout)
            device.wait_for_name('com.vesk.Sim.AvahiAdapter')
        host = device.start_plugin()
        device.banner()
        status = device.watch(host)
        print(f'netservices-host exited with status {status}', flush=True)
    except KeyboardInterrupt:
        print('\nStopping the simulated device...', flush=True)
    finally:
        device.stop()
    return status


if __name__ == '__main__':
    sys.exit(main())
