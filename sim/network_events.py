'''The network events a camera's link really sees, played on the device side of a NetworkPair
(sim/network.py), and what they lead to: how often the responder reloaded, what a browsing client
saw withdrawn, and whether the services file ends with the active interface's MAC address.

Each event is a short burst of "ip" commands run in the device's namespace ("sleep S" waits in
between); the rows follow each other on one device, each starting from where the one before
ended ({old} is the primary IPv4 address before the row, {new} the one that replaces it). The
second link (NetworkPair.add_second_link) takes the default route in the rows that
move it. Used by the wire tests and by bench/network_reloads.py.
'''

import os
import re
import subprocess
import threading
import time

# After a burst: the plug-in's quiet window, the responder's announcement (up to 1 s after a
# reload) and the client's one second before it drops a withdrawn entry, with room to spare.
OBSERVE_S = 2.5

NEW_MAC = '02:00:5e:10:00:09'
FIRST_MAC = '02:00:5e:10:00:01'



def _route_late_due(player):
    '''Two reloads when the old address is the link's last IPv4 address: the default route goes with
    it, so no interface is active until the route comes back after the quiet window; one while
    another address keeps the route.'''
    return 2 if player.ipv4_addresses() == 1 else 1


# (label, steps, whether the burst takes the link down: the client may then lose the entries with
# the link itself, whatever the device does; the reloads one burst is worth: one, or none when
# nothing that is announced changed, or a function of the Player that tells it before the row)
EVENTS = [
    ('link flap with IPv6 addresses',
     ['link set {dev} down', 'link set {dev} up', 'route replace default via {gw} dev {dev}',
      'addr add 2001:db8::1/64 dev {dev} nodad', 'addr add 2001:db8::2/64 dev {dev} nodad',
      'addr add 2001:db8::3/64 dev {dev} nodad'], True, 1),
    ('second IPv4 added', ['addr add 10.213.7.11/24 dev {dev}'], False, 1),
    ('second IPv4 removed', ['addr del 10.213.7.11/24 dev {dev}'], False, 1),
    ('primary replaced, old removed first',
     ['addr del {old}/24 dev {dev}', 'addr add {new}/24 dev {dev}', 'route replace default via {gw} dev {dev}'],
     False, 1),
    ('primary replaced, new added 100 ms first',
     ['addr add {new}/24 dev {dev}', 'sleep 0.1', 'addr del {old}/24 dev {dev}',
      'route replace default via {gw} dev {dev}'], False, 1),
    ('primary replaced, route 300 ms late',
     ['addr del {old}/24 dev {dev}', 'addr add {new}/24 dev {dev}', 'sleep 0.3',
      'route replace default via {gw} dev {dev}'], False, _route_late_due),
    ('lifetime-only renew x10',
     [f'addr change {{old}}/24 dev {{dev}} valid_lft {300 + i} preferred_lft {200 + i}' for i in range(10)],
     False, 0),
    ('two addresses through DAD', ['addr add 2001:db8::10/64 dev {dev}', 'addr add 2001:db8::11/64 dev {dev}'],
     False, 1),
    ('deprecation', ['addr change 2001:db8::10/64 dev {dev} preferred_lft 0'], False, 0),
    ('link-local only', ['addr add fe80::99/64 dev {dev} nodad', 'addr add 169.254.7.7/16 dev {dev}'], False, 0),
    ('MAC change', [f'link set {{dev}} address {NEW_MAC}'], False, 1),
    ('default route moved', ['route add default via {gw2} dev {dev2} metric 10',
                             'route del default via {gw} dev {dev}'], False, 1),
    ('default route back', ['route add default via {gw} dev {dev} metric 5',
                            'route del default via {gw2} dev {dev2}'], False, 1),
    ('MAC change with link flap',
     ['link set {dev} down', f'link set {{dev}} address {FIRST_MAC}', 'link set {dev} up',
      'route replace default via {gw} dev {dev} metric 5'], True, 1),
    ('default route lost', ['route del default via {gw} dev {dev} metric 5'], False, 1),
]

# What the wire tests play: the rows whose outcome a client sees best.
MAIN_ROWS = ('second IPv4 added', 'primary replaced, new added 100 ms first', 'primary replaced, route 300 ms late',
             'two addresses through DAD', 'MAC change', 'default route moved', 'default route back',
             'default route lost')


class Browser:
    '''avahi-browse on the client, every line with the time it arrived.'''

    def __init__(self, net):
        self.proc = net.exec('client', ['stdbuf', '-oL', 'avahi-browse', '-apk'], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip('\n')))

    def removals(self, since, until):
        '''The entries withdrawn between the two times, as (instance, type).'''
        with self.lock:
            return [tuple(line.split(';')[3:5]) for t, line in self.lines
                    if since <= t <= until and line.startswith('-;')]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


def _ip_json(net, *args):
    import json
    r = subprocess.run(['ip', '-j', '-n', net.ns['device'], *args], capture_output=True, text=True, check=True)
    return json.loads(r.stdout or '[]')


def active_mac(net):
    '''The MAC address of the interface of the device's lowest-metric IPv4 default route, as the
    services file writes it; None when there is no default route.'''
    routes = _ip_json(net, '-4', 'route', 'show', 'default')
    if not routes:
        return None
    best = min(routes, key=lambda r: r.get('metric', 0))
    link = _ip_json(net, 'link', 'show', 'dev', best['dev'])[0]
    return link['address'].replace(':', '').upper()


def announced_mac(services_file):
    try:
        with open(services_file) as f:
            m = re.search(r'^macaddress=(\S+)$', f.read(), re.M)
    except OSError:
        return None
    return m.group(1) if m else None


class Player:
    '''Plays the rows on one running device. @reload_count returns how many reloads the responder
    has been asked for so far.'''

    def __init__(self, net, services_file, reload_count):
        self.net = net
        self.services_file = services_file
        self.reload_count = reload_count
        self.names = dict(dev=net.link['device'], gw=net.addr['client'].split('/')[0],
                          dev2=net.link['device2'], gw2=net.addr['client2'].split('/')[0],
                          old=net.addr['device'].split('/')[0], new='10.213.7.3')
        # Deleting the primary address must promote the secondary, as DHCP clients expect.
        for conf in ('all', net.link['device']):
            subprocess.run(['ip', 'netns', 'exec', net.ns['device'], 'sysctl', '-qw',
                            f'net.ipv4.conf.{conf}.promote_secondaries=1'], check=True)
        self.last_mac = active_mac(net)
        self.browser = Browser(net)

    def ipv4_addresses(self):
        '''How many IPv4 addresses the device's link has now.'''
        links = _ip_json(self.net, '-4', 'addr', 'show', 'dev', self.names['dev'])
        return sum(len(link.get('addr_info', [])) for link in links)

    def play(self, label, steps, link_down, due):
        '''Runs one row and returns its outcome as a dict.'''
        if callable(due):
            due = due(self)
        before = self.reload_count()
        start = time.monotonic()
        for step in steps:
            if step.startswith('sleep '):
                time.sleep(float(step.split()[1]))
                continue
            args = step.format(**self.names).split()
            subprocess.run(['ip', '-n', self.net.ns['device'], *args], check=True, capture_output=True)
        if any('{new}' in step for step in steps):
            self.names['old'], self.names['new'] = self.names['new'], self.names['old']
        last_command = time.monotonic()
        last_command_wall = time.time()
        time.sleep(OBSERVE_S)
        end = time.monotonic()
        if link_down:
            # Both daemons start over on the link: that settles before the next row is watched.
            time.sleep(OBSERVE_S)
        expected = active_mac(self.net) or self.last_mac
        self.last_mac = expected
        try:
            written = os.stat(self.services_file).st_mtime
        except OSError:
            written = 0
        return dict(label=label, due=due, reloads=self.reload_count() - before,
                    flaps=len(self.browser.removals(start, end)), link_down=link_down,
                    mac=announced_mac(self.services_file), expected_mac=expected,
                    reload_after_s=(written - last_command_wall) if written >= last_command_wall else None,
                    burst_s=last_command - start)

    def play_all(self, rows=None):
        return [self.play(*row) for row in EVENTS if rows is None or row[0] in rows]

    def stop(self):
        self.browser.stop()
