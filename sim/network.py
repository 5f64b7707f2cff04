'''A device and a browsing client on their own small network: two network namespaces joined by a
veth pair, a private system bus and a private avahi-daemon in each.

Nothing here touches this machine's own network, system bus or /run: the namespaces, links and
directories carry the process ID in their names, each avahi-daemon runs in a private mount
namespace with its own /run and an empty static services directory, and stop() removes all of
it (also after a failure half-way through start()). Needs root.

    with NetworkPair() as net:
        net.exec('device', ['some', 'command'])          # a process inside the device namespace
        net.browse_command()                               # what lists the device's services
'''

import os
import re
import shlex
import signal
import shutil
import subprocess
import tempfile
import time

AVAHI = 'org.freedesktop.Avahi'
AVAHI_RUNNING = 2
ROLES = ('device', 'client')

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
{servicedir}  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
{include}</busconfig>
'''

AVAHI_CONFIG = '''[server]
host-name={host_name}
use-ipv4=yes
use-ipv6=no
allow-interfaces={interface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes

[reflector]
enable-reflector=no
'''

# The daemon writes its PID file and socket under /run/avahi-daemon and loads static services from
# /etc/avahi/services; fresh tmpfs mounts in a private mount namespace keep both away from the
# machine's own.
AVAHI_LAUNCH = ('mount -t tmpfs -o mode=0755 mdnssd-net /run && mkdir /run/avahi-daemon && '
                'mount -t tmpfs -o mode=0755 mdnssd-net /etc/avahi/services && exec "$@"')


def missing_tools():
    '''Names of the programs this module needs that are not installed.'''
    return [t for t in ('ip', 'unshare', 'setpriv', 'dbus-daemon', 'avahi-daemon', 'avahi-browse', 'gdbus')
            if shutil.which(t) is None]


NS_PATTERN = re.compile(r'^mdnssd-(?:dev|cli)-(\d+)\b')
DIR_PATTERN = re.compile(r'^mdnssd-net-(\d+)-')


def remove_stale():
    '''Removes the namespaces and directories of earlier runs whose process is gone (killed
    before it could clean up); those of live runs stay. Returns what it removed.'''
    removed = []
    r = subprocess.run(['ip', 'netns', 'list'], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        m = NS_PATTERN.match(line)
        if m and not os.path.exists(f'/proc/{m.group(1)}'):
            name = line.split()[0]
            if subprocess.run(['ip', 'netns', 'del', name], capture_output=True).returncode == 0:
                removed.append(f'network namespace {name}')
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = DIR_PATTERN.match(name)
        if m and not os.path.exists(f'/proc/{m.group(1)}'):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
            removed.append(os.path.join(tmp, name))
    return removed


class NetworkPair:
    def __init__(self, tag=None, log=None):
        self.removed = remove_stale()
        tag = tag or str(os.getpid())
        self.ns = {'device': f'mdnssd-dev-{tag}', 'client': f'mdnssd-cli-{tag}'}
        # Interface names have at most 15 bytes.
        self.link = {'device': f'mdv{tag}'[:15], 'client': f'mdc{tag}'[:15]}
        self.addr = {'device': '10.213.7.1/24', 'client': '10.213.7.2/24'}
        self.mac = {'device': '02:00:5e:10:00:01', 'client': '02:00:5e:10:00:02'}
        self.host_name = {'device': f'mdnssd-dev-{tag}', 'client': f'mdnssd-cli-{tag}'}
        self.dir = tempfile.mkdtemp(prefix=f'mdnssd-net-{tag}-')
        self.bus = {r: f'unix:path={self.dir}/{r}-bus' for r in ROLES}
        self.log = log
        self.procs = []
        self.avahi = {}
        self.made_ns = []

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def _ip(self, *args):
        r = subprocess.run(['ip', *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f'ip {" ".join(args)} failed: {r.stderr.strip()}')

    def start(self, device_services_dir=None, device_bus_include=None):
        '''Makes the namespaces and link, then each side's bus and avahi-daemon. The device bus can
        activate services from @device_services_dir and include a policy file.'''
        for role in ROLES:
            self._ip('netns', 'add', self.ns[role])
            self.made_ns.append(self.ns[role])
        d, c = self.ns['device'], self.ns['client']
        self._ip('-n', d, 'link', 'add', self.link['device'], 'type', 'veth', 'peer', 'name', self.link['client'],
                 'netns', c)
        for role in ROLES:
            ns, link = self.ns[role], self.link[role]
            self._ip('-n', ns, 'link', 'set', 'lo', 'up')
            self._ip('-n', ns, 'link', 'set', link, 'address', self.mac[role])
            self._ip('-n', ns, 'addr', 'add', self.addr[role], 'dev', link)
            self._ip('-n', ns, 'link', 'set', link, 'multicast', 'on', 'up')
        # The device follows the interface of its default route; the gateway is the client, whose
        # namespace has no way out, so nothing leaves the pair.
        self._ip('-n', d, 'route', 'add', 'default', 'via', self.addr['client'].split('/')[0],
                 'dev', self.link['device'])
        for role in ROLES:
            self.start_bus(role, device_services_dir if role == 'device' else None,
                           device_bus_include if role == 'device' else None)
        for role in ROLES:
            self.start_avahi(role)
        for role in ROLES:
            self.wait_avahi(role)

    def add_second_link(self):
        '''A second veth pair between the two sides, for a default route to move to; avahi-daemon
        stays on the first. Its device end is self.link['device2'].'''
        tag = self.ns['device'].rsplit('-', 1)[1]
        self.link['device2'], self.link['client2'] = f'mdw{tag}'[:15], f'mdx{tag}'[:15]
        self.addr['device2'], self.addr['client2'] = '10.213.8.1/24', '10.213.8.2/24'
        self.mac['device2'], self.mac['client2'] = '02:00:5e:10:00:11', '02:00:5e:10:00:12'
        d, c = self.ns['device'], self.ns['client']
        self._ip('-n', d, 'link', 'add', self.link['device2'], 'type', 'veth', 'peer', 'name', self.link['client2'],
                 'netns', c)
        for role in ('device2', 'client2'):
            ns = self.ns[role[:-1]]
            self._ip('-n', ns, 'link', 'set', self.link[role], 'address', self.mac[role])
            self._ip('-n', ns, 'addr', 'add', self.addr[role], 'dev', self.link[role])
            self._ip('-n', ns, 'link', 'set', self.link[role], 'up')

    def exec(self, role, argv, env=None, **popen_args):
        '''Starts @argv inside @role's namespace with that side's bus as the system bus; stop()
        ends it.'''
        full_env = dict(os.environ if env is None else env, DBUS_SYSTEM_BUS_ADDRESS=self.bus[role])
        if 'stdout' not in popen_args and self.log is not None:
            popen_args.update(stdout=self.log, stderr=subprocess.STDOUT)
        # Killed with the process that started it, even when that one cannot clean up (kill -9);
        # its namespaces go with a watcher of that process (the simulated device has one) or at
        # the next start (remove_stale).
        proc = subprocess.Popen(['setpriv', '--pdeathsig', 'KILL', '--', 'ip', 'netns', 'exec', self.ns[role], *argv],
                                env=full_env, start_new_session=True, **popen_args)
        self.procs.append(proc)
        return proc

    def run(self, role, argv, timeout=30, env=None):
        '''Runs @argv to its end inside @role's namespace; returns the CompletedProcess.'''
        full_env = dict(os.environ if env is None else env, DBUS_SYSTEM_BUS_ADDRESS=self.bus[role])
        return subprocess.run(['ip', 'netns', 'exec', self.ns[role], *argv], env=full_env,
                              capture_output=True, text=True, timeout=timeout)

    def start_bus(self, role, services_dir=None, include=None):
        config = os.path.join(self.dir, f'{role}-bus.conf')
        with open(config, 'w') as f:
            f.write(BUS_CONFIG.format(
                address=self.bus[role],
                servicedir=f'  <servicedir>{services_dir}</servicedir>\n' if services_dir else '',
                include=f'  <include ignore_missing="yes">{include}</include>\n' if include else ''))
        self.exec(role, ['dbus-daemon', f'--config-file={config}', '--nofork', '--nopidfile', '--nosyslog'])
        self.wait_name(role, 'org.freedesktop.DBus')

    def start_avahi(self, role):
        config = os.path.join(self.dir, f'{role}-avahi.conf')
        with open(config, 'w') as f:
            f.write(AVAHI_CONFIG.format(host_name=self.host_name[role], interface=self.link[role]))
        self.avahi[role] = self.exec(role, ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', AVAHI_LAUNCH,
                                            'avahi', 'avahi-daemon', '-f', config, '--no-drop-root', '--no-chroot',
                                            '--no-rlimits', '--no-proc-title'])

    def stop_avahi(self, role):
        '''Ends @role's avahi-daemon (start_avahi and wait_avahi bring it back).'''
        proc = self.avahi.pop(role)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        self.procs.remove(proc)

    def gdbus(self, role, dest, path, method, *args, timeout=10):
        return subprocess.run(['gdbus', 'call', '--address', self.bus[role], '--dest', dest, '--object-path', path,
                               '--method', method, *args], capture_output=True, text=True, timeout=timeout)

    def wait_name(self, role, name, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.gdbus(role, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
                           name)
            if r.returncode == 0 and 'true' in r.stdout:
                return
            time.sleep(0.1)
        raise RuntimeError(f'{name} did not appear on the {role} bus within {timeout} s (files in {self.dir})')

    def wait_avahi(self, role, timeout=20):
        '''Waits until @role's avahi-daemon has registered its host name on the link.'''
        self.wait_name(role, AVAHI, timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.gdbus(role, AVAHI, '/', 'org.freedesktop.Avahi.Server.GetState')
            if r.returncode == 0 and r.stdout.strip() == f'({AVAHI_RUNNING},)':
                return
            time.sleep(0.1)
        raise RuntimeError(f'avahi-daemon of the {role} side did not reach the running state within {timeout} s')

    def browse_command(self):
        '''The one command that lists, from the client side, what the device announces.'''
        return (f'ip netns exec {self.ns["client"]} env DBUS_SYSTEM_BUS_ADDRESS={shlex.quote(self.bus["client"])} '
                'avahi-browse -art')

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.procs = []
        # Deleting a namespace removes its end of the veth pair, and with it the other end.
        for ns in reversed(self.made_ns):
            subprocess.run(['ip', 'netns', 'del', ns], capture_output=True)
        self.made_ns = []
        shutil.rmtree(self.dir, ignore_errors=True)
