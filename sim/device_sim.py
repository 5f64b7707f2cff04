#!/usr/bin/python3
'''Runs the plug-in under netservices-host as a simulated device on this machine: a private system
bus, the device's peers as simulated services (service control, device information, service
manager, polkit, streaming service), and the plug-in on this machine's active network interface.

Ctrl-C, SIGTERM or closing the terminal stops everything it started. Every process's log is kept
in DEVICE_DIR/log/ (the previous run's in DEVICE_DIR/log/previous/).'''
# This file is the simulator's command line (its options, --status, start and stop); the device
# itself is device.py, its screen device_screen.py.

import argparse
import fcntl
import os
import pwd
import re
import signal
import subprocess
import sys

from device import (CONTROL_ACTIONS, DEFAULT_BUILD, DEFAULT_DEVICE, PROG, PYTHON, RESPONDER_SERVICES, ROOT,
                    Device, active_interface, read_state)
from device_screen import announced, notes_after, parse_services

# Where a client finds this machine's system bus when DBUS_SYSTEM_BUS_ADDRESS is unset.
SYSTEM_BUS_DEFAULT = 'unix:path=/run/dbus/system_bus_socket'
AVAHI = 'org.freedesktop.Avahi'

# Exit statuses of --status.
STATUS_READY, STATUS_DEGRADED, STATUS_NOT_RUNNING = 0, 1, 2
# Exit status of --status while the host has not yet answered the plug-in's set-up.
STATUS_STARTING = 4
# Exit status of a start that cannot work (an option or the machine lacks what it needs).
STATUS_UNUSABLE = 1

EPILOG = f'''files of a run (DEVICE_DIR, default {os.path.relpath(DEFAULT_DEVICE, ROOT)}):
  etc/mdnssd/mdnssd.conf     the plug-in's settings (kept between runs; remove the build
                             directory to reset them)
  run/mdnssd/services.txt    the services file the plug-in writes
  etc/keytree/params         the legacy parameters made from the options above
  log/                       one log per process, sim.log holds what this screen shows
  sim.lock, sim.state        the running simulation's PID and state (read by --status)

who may call Enable, Disable and SetFriendlyName (the simulated polkit, as on the device):
  root is allowed, every other user refused; --allow USER (a name or uid) allows that user,
  --allow USER:SetFriendlyName only that action, --allow everyone everybody, as a rule file
  in /etc/polkit-1/rules.d would; --deny refuses everyone, root included.

exit status: 0 after a clean stop; 1 when the run cannot start (the reason is printed);
2 for a bad option (nothing is built); 3 when another run already uses DEVICE_DIR.
--status: 0 ready, 1 degraded, 2 nothing runs, 4 starting (the host has not yet answered the
plug-in's set-up; the banner follows as soon as it has).'''


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog=PROG, description=__doc__, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    # The build directory is chosen by run-local.sh, never by the user.
    p.add_argument('--build', default=DEFAULT_BUILD, help=argparse.SUPPRESS)
    p.add_argument('--device-dir', default=None, metavar='DIR',
                   help='the simulated device\'s files; a second simulation needs a directory of its '
                        f'own (default: {os.path.relpath(DEFAULT_DEVICE, ROOT)})')
    p.add_argument('--status', action='store_true',
                   help='print the state of the simulation running on DIR and exit with 0 ready, '
                        '1 degraded, 2 nothing runs, 4 starting (default: start the device)')
    # run-local.sh checks the options with this before it installs or builds anything.
    p.add_argument('--check-options', action='store_true', help=argparse.SUPPRESS)
    p.add_argument('--verbose', action='store_true',
                   help='print the whole services file on every change and every peer call as '
                        'the peer logged it (default: one line each)')
    g = p.add_argument_group('the simulated device')
    g.add_argument('--product-type', default='Network Camera', metavar='TEXT',
                   help='device information ProdType, names the product category (default: %(default)s)')
    g.add_argument('--short-name', default='VESK C220', metavar='TEXT',
                   help='device information ProdShortName, the start of the default friendly name '
                        '(default: %(default)s)')
    g.add_argument('--serial', default='02F1D7CD1234', metavar='TEXT',
                   help='device information SerialNumber, the end of the default friendly name '
                        '(default: %(default)s)')
    g.add_argument('--no-streamer', action='store_true',
                   help='the device has no streaming service, so no RTSP entry (default: it has one)')
    g.add_argument('--rtsp-disabled', action='store_true',
                   help='the streaming service reports RTSP disabled (default: enabled)')
    g.add_argument('--rtsp-port', type=int, default=554, metavar='PORT',
                   help='the streaming service\'s RTSP port (default: %(default)s)')
    g.add_argument('--views', default='1', metavar='N',
                   help='root.Properties.Image.NbrOfViews, one RTSP entry per view (default: %(default)s)')
    g.add_argument('--http-port', default='80', metavar='PORT',
                   help='root.System.BoaPort, the HTTP port announced (default: %(default)s)')
    g.add_argument('--https-port', default='443', metavar='PORT',
                   help='root.HTTPS.Port, the HTTPS port announced (default: %(default)s)')
    g.add_argument('--policy', default='both', choices=('http', 'https', 'both'),
                   help='root.System.BoaGroupPolicy.admin, which of HTTP and HTTPS are announced '
                        '(default: %(default)s)')
    g.add_argument('--allow', action='append', default=[], metavar='WHO[:ACTION,...]',
                   help='polkit also allows WHO (a user name, a uid, or "everyone") Enable, Disable '
                        'and SetFriendlyName, or only the actions named; may be repeated '
                        '(default: root only, as on the device)')
    g.add_argument('--deny', action='store_true',
                   help='polkit refuses Enable, Disable and SetFriendlyName to every caller, root '
                        'included (default: root allowed, others refused)')
    g.add_argument('--avahi', action='store_true',
                   help='also announce the services file through avahi-daemon on this machine\'s real '
                        'system bus, when it runs (default: off)')
    g.add_argument('--network', action='store_true',
                   help='run the device in its own network namespace pair with a private avahi-daemon '
                        'announcing for it, and print the command that browses it (root; default: off)')
    args = p.parse_args(argv)
    try:
        args.rules = allow_rules(args.allow)
    except ValueError as e:
        p.error(str(e))
    args.build = os.path.abspath(args.build)
    args.device_dir = os.path.abspath(args.device_dir or os.path.join(args.build, 'device'))
    return args


def allow_rules(allow):
    '''The --allow options as {action: [identity, ...]}, identity "everyone" or "unix-user:UID".'''
    rules = {a: [] for a in CONTROL_ACTIONS}
    short = {a.rsplit('.', 1)[-1]: a for a in CONTROL_ACTIONS}
    for item in allow:
        who, _, actions = item.partition(':')
        if who == 'everyone':
            identity = 'everyone'
        else:
            try:
                uid = int(who) if who.isdigit() else pwd.getpwnam(who).pw_uid
            except KeyError:
                raise ValueError(f'--allow {item}: no user "{who}" on this machine') from None
            identity = f'unix-user:{uid}'
        names = [n for n in actions.split(',') if n] if actions else list(short)
        for name in names:
            action = short.get(name, name)
            if action not in rules:
                raise ValueError(f'--allow {item}: "{name}" is none of ' + ', '.join(short))
            rules[action].append(identity)
    return rules



def bus_problem(address, name=None):
    '''Why @address serves no bus (or no @name on it, neither running nor activatable); None when
    it does. Answers within about a second, whatever is at the address.'''
    def call(method, *args):
        return subprocess.run(['gdbus', 'call', '--address', address, '--dest', 'org.freedesktop.DBus',
                               '--object-path', '/org/freedesktop/DBus', '--method',
                               f'org.freedesktop.DBus.{method}', *args, '--timeout', '1'],
                              capture_output=True, text=True, timeout=5)
    try:
        r = call('NameHasOwner', name or 'org.freedesktop.DBus')
        if r.returncode != 0:
            return 'no bus answers there: ' + (r.stderr.strip().splitlines() or ['no answer'])[-1]
        if name and 'true' not in r.stdout:
            r = call('ListActivatableNames')
            if f"'{name}'" not in r.stdout:
                return f'{name} is not on it (avahi-daemon does not run)'
    except subprocess.TimeoutExpired:
        return 'the bus does not answer'
    return None


def status(args):
    '''Prints the state of the simulation running on the device directory.'''
    lock_path = os.path.join(args.device_dir, 'sim.lock')
    try:
        with open(lock_path) as f:
            fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
        running = False
    except FileNotFoundError:
        running = False
    except BlockingIOError:
        running = True
    if not running:
        print(f'no simulated device runs on {args.device_dir}')
        return STATUS_NOT_RUNNING
    st = read_state(os.path.join(args.device_dir, 'sim.state'))
    state = st.get('state', 'starting')
    print(f'simulated device: {state}   (simulator PID {st.get("pid")}, host PID {st.get("host_pid")})')
    if state == 'starting':
        print('  why            the host has not yet answered the plug-in\'s set-up')
    if st.get('reason'):
        print(f'  why            {st["reason"]}{notes_after(st["reason"])}')
    if st.get('note'):
        print(f'  note           the plug-in logged {st["note"]}{notes_after(st["note"])}')
    if st.get('last_error') and st['last_error'] not in (st.get('reason') or '') + (st.get('note') or ''):
        print(f'  last error     {st["last_error"]}{notes_after(st["last_error"])}')
    for prop in ('Enabled', 'FriendlyName'):
        print(f'  {prop:<14} {read_property(st.get("address"), prop)}')
    interface = st.get('interface') or active_interface(os.environ)
    print(f'  interface      {interface or "none (no default route)"}')
    print(f'  system bus     {st.get("address")}')
    responder = st.get('responder', {})
    for service in RESPONDER_SERVICES:
        print(f'  {service:<22} {responder.get(service, "not started or stopped by the plug-in yet")}')
    services = st.get('services_file', '')
    try:
        with open(services) as f:
            entries = parse_services(f.read())
        print(f'  services file  {services}: {len(entries)} entries (names as announced)')
        for e in entries:
            txt = ('  ' + ' '.join(e['txt'])) if e['txt'] else ''
            print(f'    {announced(e["name"])}  {e["type"]}  {e["port"]}{txt}')
            if args.verbose and announced(e['name']) != e['name']:
                print(f'      (in the file: {e["name"]})')
    except OSError as e:
        print(f'  services file  {services}: {e.strerror}')
    config = st.get('config_file', '')
    try:
        with open(config) as f:
            text = f.read()
        print(f'  config file    {config}:')
        for line in text.splitlines():
            print(f'    {line}')
    except OSError as e:
        print(f'  config file    {config}: {e.strerror}')
    print(f'  logs           {st.get("log_dir")}/')
    return {'ready': STATUS_READY, 'starting': STATUS_STARTING}.get(state, STATUS_DEGRADED)


def read_property(address, prop):
    if not address:
        return 'unknown (no bus)'
    r = subprocess.run(['gdbus', 'call', '--address', address, '--dest', 'com.vesk.MDNSSD', '--object-path',
                        '/com/vesk/MDNSSD', '--method', 'org.freedesktop.DBus.Properties.Get',
                        'com.vesk.MDNSSD', prop, '--timeout', '5'], capture_output=True, text=True)
    if r.returncode != 0:
        return 'unavailable: ' + (r.stderr.strip().splitlines() or ['no answer'])[-1]
    m = re.match(r'^\(<(.*)>,\)$', r.stdout.strip())
    return m.group(1) if m else r.stdout.strip()


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise Stop(signum)


def main():
    args = parse_args()
    if args.check_options:
        return 0
    if args.status:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # `... --status | head` ends quietly
        return status(args)
    if args.network and os.geteuid() != 0:
        sys.stderr.write(f'{PROG}: --network needs root (it makes network namespaces): run it with sudo\n')
        return STATUS_UNUSABLE
    avahi_bus = None
    if args.avahi and not args.network:
        # The adapter announces on this machine's own system bus: without it nothing can be seen.
        avahi_bus = os.environ.get('DBUS_SYSTEM_BUS_ADDRESS') or SYSTEM_BUS_DEFAULT
        problem = bus_problem(avahi_bus, AVAHI)
        if problem:
            sys.stderr.write(f'{PROG}: --avahi announces through avahi-daemon on this machine\'s system bus '
                             f'({avahi_bus}), but {problem}.\n'
                             'Start the system bus and avahi-daemon (systemctl start dbus avahi-daemon), '
                             'or use --network (root): the device then gets a network and an avahi-daemon '
                             'of its own.\n')
            return STATUS_UNUSABLE
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    device = Device(args)
    device.claim()
    code = 0
    try:
        device.start_guard()
        device.prepare_files()
        device.start_bus()
        device.start_peers()
        if args.network:
            device.start_network()
            avahi_bus = device.net.bus['device']
        if avahi_bus:
            device.spawn('avahi-adapter', [PYTHON, os.path.join(ROOT, 'sim', 'avahi_adapter.py'), device.services_file,
                                           '--bus', avahi_bus, '--control-bus', device.address])
            device.wait_for_name('com.vesk.Sim.AvahiAdapter')
        device.start_plugin()
        device.settle()
        device.banner()
        code = device.watch()
        device.console.line(f'netservices-host exited with status {code}')
        if code < 0:
            code = 128 - code  # killed by a signal, as a shell reports it
    except Stop as stop:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        if stop.args[0] == signal.SIGHUP:
            device.console.screen = False  # the terminal is gone
        device.console.line(f'{signal.Signals(stop.args[0]).name}: stopping the simulated device')
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        device.stop()
        device.console.line(f'stopped; logs in {device.log_dir}/')
    return code


if __name__ == '__main__':
    sys.exit(main())