'''The simulated device's screen: one readable line per event, local time first, in the order
things happened, and its copy in log/sim.log. What the peers print, the plug-in's error replies
seen on the bus, the services file's changes and the banner are turned into those lines here.'''

import collections
import datetime
import json
import os
import pwd
import re
import sys
import threading

# A rule text of the plug-in counts bytes where it says characters; the text is the device's own.
RULE_NOTES = {'Friendly name is longer than 63 characters': 'the limit is 63 bytes of UTF-8'}


def uid_name(uid):
    try:
        return pwd.getpwuid(int(uid)).pw_name
    except (KeyError, ValueError):
        return None


def announced(name):
    '''A name line of the services file as it is announced: "\\#" at the start stands for "#".'''
    return name[1:] if name.startswith('\\#') else name


def now():
    return datetime.datetime.now().strftime('%H:%M:%S')


def with_rule_notes(text):
    for rule, note in RULE_NOTES.items():
        if rule in text and note not in text:
            text = text.replace(rule, f'{rule} ({note})')
    return text


def notes_after(quoted):
    '''The notes for the rule texts in @quoted, to follow the quotation, which stays exact.'''
    return ''.join(f' ({note})' for rule, note in RULE_NOTES.items() if quoted and rule in quoted)


def parse_services(text):
    '''Entries of a services file: blocks of name, type, port and TXT lines.'''
    entries = []
    for block in re.split(r'\n\s*\n', text.strip('\n')):
        lines = block.split('\n')
        if len(lines) >= 3:
            entries.append({'name': lines[0], 'type': lines[1], 'port': lines[2], 'txt': lines[3:]})
    return entries


def summarise_services(entries):
    groups = {}
    for e in entries:
        groups.setdefault(announced(e['name']), []).append(f'{e["type"]} {e["port"]}')
    parts = [f'"{name}" ' + ', '.join(services) for name, services in groups.items()]
    return f'{len(entries)} entr{"y" if len(entries) == 1 else "ies"}' + (': ' + '; '.join(parts) if parts else '')


class Console:
    '''The screen and its copy in log/sim.log, one line per event, local time first.'''

    def __init__(self, path):
        self.lock = threading.Lock()
        self.log = open(path, 'w', buffering=1)
        self.screen = True
        self.colour = sys.stdout.isatty() and os.environ.get('TERM') != 'dumb' and 'NO_COLOR' not in os.environ

    def line(self, text, source='', level=''):
        if source:
            head = f'{source.upper():<7} {level:<8}'
        else:
            head = ' ' * 16
        plain = f'{now()} {head} {with_rule_notes(text)}'.rstrip()
        shown = plain
        if self.colour and source:
            shown = ('\033[1;31m' if level in ('error', 'critical', 'fatal') else '\033[1m') + plain + '\033[0m'
        self.write(plain, shown)

    def block(self, text):
        self.write(text, text)

    def write(self, plain, shown):
        with self.lock:
            self.log.write(plain + '\n')
            if self.screen:
                try:
                    print(shown, flush=True)
                except OSError:
                    # The terminal is gone (closed window, broken pipe): keep only the log.
                    self.screen = False


class ServicesFileView:
    '''Shows each change of the services file once. Looked at on a timer and before every line
    that follows a write (a responder reload): the plug-in writes the file before it asks for
    the reload, so the change comes first on the screen, as it happened.'''

    def __init__(self, console, path, started_ns, verbose):
        self.console = console
        self.path = path
        self.started_ns = started_ns
        self.verbose = verbose
        self.lock = threading.Lock()
        self.last = ()  # nothing shown yet; None once shown missing

    def check(self):
        with self.lock:
            try:
                st = os.stat(self.path)
                key = (st.st_mtime_ns, st.st_size, st.st_ino)
            except FileNotFoundError:
                key = None
            if key != self.last:
                self.show(key)
            self.last = key

    def show(self, key):
        if key is None:
            self.console.line('services file: none')
            return
        try:
            with open(self.path) as f:
                text = f.read()
        except OSError as e:
            self.console.line(f'services file: unreadable ({e.strerror})')
            return
        age = ''
        if key[0] < self.started_ns:
            written = datetime.datetime.fromtimestamp(key[0] / 1e9).strftime('%Y-%m-%d %H:%M:%S')
            age = f' (not written by this run: left from {written})'
        self.console.line('services file: ' + summarise_services(parse_services(text)) + age)
        if self.verbose:
            self.console.block(f'--- {self.path} ---\n{text}--- end ---')


class CallErrors:
    '''The plug-in's error replies, read from a bus monitor (dbus-monitor's text output): the
    refused call's name and the reply's error name and text, which no log of the host holds.'''

    # The two objects and what the screen calls them.
    OBJECTS = {'/com/vesk/MDNSSD': 'control', '/com/vesk/MDNSSD/Legacy': 'legacy'}
    NAMES = ('com.vesk.MDNSSD', 'com.vesk.MDNSSD.Legacy')
    HEADER = re.compile(r'^(method call|method return|error|signal) time=\S+ sender=(\S+) -> destination=(\S+) (.*)$')
    FIELD = re.compile(r'(\w+)=([^ ;]*)')
    STRING = re.compile(r'^\s*string "(.*)"$', re.S)
    KEPT_CALLS = 256

    def __init__(self, console):
        self.console = console
        self.calls = collections.OrderedDict()  # (caller, serial) -> (path, member, first arguments)
        self.message = None  # the message being read: its header and argument lines

    @classmethod
    def rules(cls):
        '''The match rules of the monitor: calls to the plug-in's names and its error replies.'''
        rules = []
        for name in cls.NAMES:
            rules += [f"type='method_call',destination='{name}'", f"type='error',sender='{name}'"]
        return rules

    def feed(self, line):
        '''One line of the monitor's output; a message ends where the next one begins, so an error
        is shown when the line after it comes (dbus-monitor prints each message whole at once).'''
        if self.HEADER.match(line):
            self.done()
            self.message = [line]
        elif self.message is not None:
            self.message.append(line)
        if self.message and self.message[0].startswith('error') and self.STRING.match('\n'.join(self.message[1:])):
            # An error reply's one argument, its text, is complete (a name in it may hold a line break).
            self.done()

    def done(self):
        message, self.message = self.message, None
        if not message:
            return
        kind, sender, destination, rest = self.HEADER.match(message[0]).groups()
        fields = dict(self.FIELD.findall(rest))
        if kind == 'error':
            args = [self.value('\n'.join(message[1:]))] if message[1:] else []
        else:
            args = [self.value(a) for a in message[1:]]
        if kind == 'method call':
            self.calls[(sender, fields.get('serial'))] = (fields.get('path'), fields.get('member'), args)
            while len(self.calls) > self.KEPT_CALLS:
                self.calls.popitem(last=False)
        elif kind == 'error':
            call = self.calls.pop((destination, fields.get('reply_serial')), None)
            path, member, call_args = call or (None, None, [])
            what = self.OBJECTS.get(path, path or 'plug-in')
            if member in ('Set', 'Get') and len(call_args) >= 2:
                member = f'{member} {call_args[1]}'
            # One screen line: a control byte in the quoted name is shown escaped.
            text = re.sub(r'[\x00-\x1f\x7f]', lambda m: repr(m.group())[1:-1], args[0] if args else '')
            self.console.line(f'{what}: {member or "a call"} from {destination} -> error '
                              f'{fields.get("error_name")}' + (f': {text}' if text else ''))

    @classmethod
    def value(cls, text):
        m = cls.STRING.match(text)
        return m.group(1) if m else text.strip()


class Peers:
    '''Turns what the processes print into one readable line per action; the logs keep it raw.'''

    CALL = re.compile(r'^\d+\.\d{3} (\w+)\s*(.*)$')
    STAMP = re.compile(r'^\d{9,}\.\d{3} ')
    VERDICT = re.compile(r'^polkit: ([\w.-]+) asked by (\S+) uid (\S+) -> (\w+)$')
    SERVICE = re.compile(r'^PolicyKitSystem: (\w+)\s*(\S*) -> (\S+)$')
    VERBS = {'StartService': 'start', 'StopService': 'stop', 'ReloadService': 'reload',
             'RestartService': 'restart', 'ReloadServiceConfig': 'reload configuration'}
    DONE = {'StartService': 'started', 'StopService': 'stopped', 'ReloadService': 'reloaded',
            'RestartService': 'restarted', 'ReloadServiceConfig': 'configuration reloaded'}
    TITLES = {'service-control': 'service control', 'device-info': 'device info',
              'service-manager': 'service manager', 'polkit': 'polkit', 'dbus-daemon': 'bus',
              'avahi-adapter': 'avahi'}
    # What a process prints before each line of its own; the title says it already.
    PREFIXES = {'avahi-adapter': 'avahi-adapter: ', 'service-control': 'PolicyKitSystem: '}

    def __init__(self, device):
        '''@device: what the lines are about (its console, services file view, options, and
        where the responder's state and the causes of a reload are kept).'''
        self.device = device
        self.last_call = {}

    def show(self, name, line):
        con = self.device.console
        if name == 'service-control':
            # A reload follows the write of the file it announces: show that write first.
            self.device.services_view.check()
        text = self.rewrite(name, line)
        if self.device.args.verbose:
            # Every line as the peer logged it, under the name of who said it, and the reading of
            # it where there is one; the authorisation's own call is the verdict line's.
            raw = self.STAMP.sub('', line)
            if name == 'polkit' and raw.startswith('CheckAuthorization '):
                return
            if 'Failed to set fd limit' in raw:
                # Only root may raise it; a private bus with a handful of clients needs no more.
                con.line('bus: could not raise its open-file limit (harmless for a private bus)')
                return
            title = self.title_of(name, line)
            if name in self.PREFIXES and raw.startswith(self.PREFIXES[name]):
                raw = raw[len(self.PREFIXES[name]):]
            if raw.lower().startswith(title + ': '):
                raw = raw[len(title) + 2:]
            shown = f'{title}: {raw}'
            con.line(shown)
            if text and text != shown:
                con.line(f'  = {text}')
            return
        if text:
            con.line(text)

    def title_of(self, name, line):
        # The bus passes on the output of the services it started: the streamer.
        if name == 'dbus-daemon' and (self.CALL.match(line) or line.startswith('Streamer:')):
            return 'streamer'
        return self.TITLES.get(name, name)

    def note_service(self, line):
        m = self.SERVICE.match(line)
        if m:
            method, target, outcome = m.groups()
            self.device.service_called(method, target, outcome)
        return m

    def rewrite(self, name, line):
        title = self.TITLES.get(name, name)
        m = self.note_service(line)
        if m:
            method, target, outcome = m.groups()
            text = f'service control: {self.VERBS.get(method, method)} {target}'.rstrip()
            if method in ('ReloadService', 'RestartService', 'ReloadServiceConfig'):
                text += self.device.reload_cause()
            return text if outcome == 'ok' else f'{text} -> refused ({outcome})'
        verdict = self.VERDICT.match(line)
        if verdict:
            action, caller, uid, result = verdict.groups()
            user = uid_name(uid)
            who = f'uid {uid}' + (f' {user}' if user else '')
            return f'{title}: {action} asked by {caller} ({who}) -> {result}'
        call = self.CALL.match(line)
        if call:
            return self.rewrite_call(name, self.title_of(name, line), *call.groups())
        if line.startswith('Streamer: started'):
            return 'streamer: started,' + line[len('Streamer: started,'):]
        if name == 'dbus-daemon':
            return self.rewrite_bus(line)
        if name in self.PREFIXES and line.startswith(self.PREFIXES[name]):
            line = line[len(self.PREFIXES[name]):]
        return f'{title}: {line}'

    def rewrite_call(self, name, title, method, rest):
        previous, self.last_call[name] = self.last_call.get(name), (method, rest)
        if name == 'service-control':
            return None  # its own line, just above or below, says the same
        if method == 'GetAll' and previous and previous[0] == 'Get':
            return None  # the mock's Get reads through GetAll
        if method == 'Get' and rest.startswith('/'):
            path, _, prop = rest.partition(' ')
            return f'{title}: read {prop.rsplit(".", 1)[-1]} of {self.object_name(path)}'
        if name == 'device-info' and method == 'Get':
            try:
                return f'{title}: read ' + ', '.join(json.loads(rest))
            except ValueError:
                pass
        if name == 'service-manager' and method == 'GetUnit':
            return f'{title}: look up {rest.strip(chr(34))}'
        if name == 'polkit' and method == 'CheckAuthorization':
            return None  # the authority's verdict line says who asked and the answer
        return f'{title}: {method} {rest}'.rstrip()

    @staticmethod
    def object_name(path):
        tail = path.rsplit('/', 1)[-1]
        return re.sub(r'_([0-9a-f]{2})', lambda m: chr(int(m.group(1), 16)), tail)

    @staticmethod
    def rewrite_bus(line):
        m = re.search(r"Activating service name='([^']+)'", line)
        if m:
            return f'bus: starting {m.group(1)} (bus activation)'
        m = re.search(r"Activated service '([^']+)' failed: (.*)", line)
        if m:
            return f'bus: {m.group(1)} failed to start: {m.group(2)}'
        if any(quiet in line for quiet in ('Successfully activated', 'Failed to set fd limit', 'became a monitor',
                                          'Monitoring connection')):
            return None
        m = re.search(r'Rejected send message.*?sender="([^"]*)" \(uid=(\d+).*?interface="([^"]*)" '
                      r'member="([^"]*)".*?destination="([^"]*)"', line)
        if m:
            sender, uid, interface, member, destination = m.groups()
            user = uid_name(uid)
            return (f'bus: policy refused {interface}.{member} to {destination} from {sender} '
                    f'(uid {uid}{" " + user if user else ""}): the caller gets AccessDenied "Rejected send message"')
        return 'bus: ' + re.sub(r'^dbus-daemon\[\d+\]: (\[system\] )?', '', line)


def banner(device, status_cmd):
    '''The lines that say the device is ready or degraded, where its parts are and what to try.'''
    ctl = 'com.vesk.MDNSSD /com/vesk/MDNSSD com.vesk.MDNSSD'
    leg = '--dest com.vesk.MDNSSD.Legacy --object-path /com/vesk/MDNSSD/Legacy'
    pid = device.host.pid
    if device.state == 'ready':
        head = '=== Simulated device ready ==='
        why = f'  note              the plug-in logged {device.note}{notes_after(device.note)}\n' if device.note else ''
    else:
        head = '=== Simulated device DEGRADED: the plug-in does not work as it should ==='
        # A reload does not repeat the set-up: only a new start does.
        why = f'  why               {device.reason}\n  fix it, then      stop (Ctrl-C) and start again\n'
    calls = f'''  busctl --system get-property {ctl} Enabled FriendlyName
  busctl --system call {ctl} SetFriendlyName s "Lobby camera"
  busctl --system call {ctl} Disable
  busctl --system call {ctl} Enable
  gdbus call --system {leg} --method org.freedesktop.DBus.Properties.Set com.vesk.Configuration.Legacy FriendlyName "<b'Hall camera'>"
  gdbus call --system {leg} --method org.freedesktop.DBus.Properties.Get com.vesk.Configuration.Legacy FriendlyName
  gdbus call --system {leg} --method com.vesk.Configuration.Legacy.Sync
  dbus-monitor --system "type='signal',sender='com.vesk.MDNSSD'" "type='signal',sender='com.vesk.MDNSSD.Legacy'"
''' if device.state == 'ready' else ''
    device.console.block(f'''
{head}
{why}  host PID          {pid}   (netservices-host; kill -HUP {pid} reloads the plug-in)
  interface         {device.interface or "none (no default route)"}
  system bus        {device.address}
  configuration     {device.config_file}
  services file     {device.services_file}
  legacy params     {device.params_file}
  logs              {device.log_dir}/   (one per process; sim.log = this screen)
In another shell:
  export DBUS_SYSTEM_BUS_ADDRESS={device.address}
  {status_cmd}
{calls}Ctrl-C here (or kill {os.getpid()}) stops everything.
''')
    if device.net:
        device.console.block(f'The device announces on a network of its own; browse it with:\n'
                           f'  {device.net.browse_command()}\n')
