'''The scenarios of the site, run on the site they are given: each counts what the client saw
and what the devices did, and hands its row, its details, its figures and its plot to the report
(sim/site_report.py). Times come from the lines as they were read (CLOCK_MONOTONIC): the client's
avahi-browse lines, the adapters' Start/Reload/Stop and "announced" lines, the hosts' "ready".
Where a target is missed, the stages show where the time went: the plug-in (from the event to the
adapter's Start or Reload), the adapter (to its hand-over to avahi-daemon), and the responder with
the network (from there to the client's resolved entry).
'''

import os
import statistics
import subprocess
import threading
import time

import avahi_adapter
import site_control
import site_report

now = time.monotonic

TITLES = {
    1: 'Cold start', 2: 'Switch restart', 3: 'Rename storm', 4: 'Disable half, then enable them again',
    5: 'Address churn', 6: 'Lossy network (5 % loss)', 7: 'Two devices given the same friendly name',
    8: 'A device\'s own link down and up',
}
EXACT_TIMEOUT = 60
TICK = os.sysconf('SC_CLK_TCK')


def secs(x):
    return 'not reached' if x is None else f'{x:.2f} s'


def spread(values):
    '''median (min-max) of a list of seconds.'''
    values = [v for v in values if v is not None]
    if not values:
        return '-'
    return f'{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})'


class Resources:
    '''CPU time and memory of the site's processes, by kind.'''

    KINDS = site_report.PROCESS_KINDS

    def __init__(self, site):
        self.site = site

    def processes(self):
        out = {}
        for name in os.listdir('/proc'):
            if not name.isdigit():
                continue
            try:
                with open(f'/proc/{name}/stat') as f:
                    stat = f.read()
                with open(f'/proc/{name}/cmdline', 'rb') as f:
                    cmd = f.read().replace(b'\0', b' ').decode('utf-8', 'replace')
            except OSError:
                continue
            fields = stat.rsplit(')', 1)[1].split()
            pgid, comm = int(fields[2]), stat.split('(', 1)[1].rsplit(')', 1)[0]
            pid = int(name)
            if pid == self.site.pid:
                kind = 'orchestrator'
            elif pgid != self.site.group:
                continue
            elif 'site_peers.py' in cmd:
                kind = 'peers'
            elif 'site_adapters.py' in cmd:
                kind = 'adapters'
            elif comm in ('netservices-hos', 'netservices-host'):
                kind = 'netservices-host'
            elif comm == 'dbus-daemon':
                kind = 'dbus-daemon'
            elif comm == 'avahi-daemon':
                kind = 'avahi-daemon'
            elif comm == 'avahi-browse':
                kind = 'client'
            else:
                continue
            out[pid] = (kind, int(fields[11]) + int(fields[12]))
        return out

    def cpu(self):
        '''CPU ticks so far by process: {pid: (kind, ticks)}.'''
        return self.processes()

    @staticmethod
    def cpu_delta(before, after):
        '''CPU seconds by kind between two cpu() readings; a process started in between counts in
        full, one that ended in between not at all.'''
        totals = dict.fromkeys(Resources.KINDS, 0.0)
        for pid, (kind, ticks) in after.items():
            prev = before.get(pid)
            totals[kind] += (ticks - (prev[1] if prev and prev[0] == kind else 0)) / TICK
        return totals

    def memory(self):
        '''{kind: (count, PSS MB, RSS MB)} and the totals.'''
        out = {k: [0, 0.0, 0.0] for k in self.KINDS}
        for pid, (kind, _t) in self.processes().items():
            try:
                with open(f'/proc/{pid}/smaps_rollup') as f:
                    vals = {line.split(':')[0]: int(line.split()[1]) for line in f if line.split()[-1:] == ['kB']}
            except OSError:
                continue
            out[kind][0] += 1
            out[kind][1] += vals.get('Pss', 0) / 1024
            out[kind][2] += vals.get('Rss', 0) / 1024
        return out


def mem_available_mb():
    with open('/proc/meminfo') as f:
        for line in f:
            if line.startswith('MemAvailable:'):
                return int(line.split()[1]) / 1024
    return 0


class Runner:
    def __init__(self, site, args):
        self.site = site
        self.args = args
        self.res = Resources(site)
        self.report = site_report.Report(site, args, TITLES)
        self.failures = []
        # The peers log wall-clock times; everything else here is CLOCK_MONOTONIC.
        self.offset = time.time() - now()

    # --- helpers ---

    def all_entries(self, devices=None):
        out = set()
        for d in devices if devices is not None else self.site.devices:
            out |= d.entries()
        return out

    def adapter_events(self, since, kinds=('Reload',)):
        with self.site.adapters.lock:
            return [(t, dev, w) for t, dev, w in self.site.adapters.events if t >= since and w in kinds]

    def announced(self, since):
        with self.site.adapters.lock:
            return [(t, dev) for t, dev, text in self.site.adapters.announced if t >= since]

    def client_first_seen(self, since, wanted_by_dev):
        '''For each device, the first time after @since when all its wanted entries were resolved.'''
        with self.site.browser.lock:
            events = [e for e in self.site.browser.events if e[0] >= since]
        seen, out = set(), {}
        for t, kind, name, stype, port, txt, _addr in events:
            if kind == '=':
                seen.add((name, stype, port, txt))
            elif kind == '-':
                seen = {s for s in seen if (s[0], s[1]) != (name, stype)}
            for dev, want in wanted_by_dev.items():
                if dev not in out and want and want <= seen:
                    out[dev] = t
        return out

    def service_control_first(self, dev, t0, methods):
        '''When the device's service control first received one of @methods after @t0 (its log
        has wall-clock times).'''
        try:
            with open(os.path.join(self.site.log_dir, 'peers', dev, 'service-control.log')) as f:
                for line in f:
                    stamp, _, rest = line.partition(' ')
                    t = float(stamp) - self.offset
                    if t >= t0 and rest.split('(')[0].split(' ')[0] in methods:
                        return t
        except (OSError, ValueError):
            pass
        return None

    def stages(self, t0, since_kind, wanted_by_dev):
        '''Per device: t0 -> service control asked to start or reload the responder (plug-in), ->
        the adapter's Start/Reload (hand-on), -> "announced" (adapter), -> client resolved all its
        entries (responder and network).'''
        first_cmd, first_ann, first_sc = {}, {}, {}
        methods = {'Start': ('StartService', 'RestartService'), 'Reload': ('ReloadService',)}
        wanted_methods = tuple(m for k in since_kind for m in methods.get(k, ()))
        for t, dev, _w in self.adapter_events(t0, since_kind):
            first_cmd.setdefault(dev, t)
        for dev in first_cmd:
            t = self.service_control_first(dev, t0, wanted_methods)
            if t is not None:
                first_sc[dev] = t
        for t, dev in self.announced(t0):
            if dev in first_cmd and t >= first_cmd[dev]:
                first_ann.setdefault(dev, t)
        seen = self.client_first_seen(t0, wanted_by_dev)
        plug = [first_sc[d] - t0 for d in first_sc]
        hand = [first_cmd[d] - first_sc[d] for d in first_sc]
        adapt = [first_ann[d] - first_cmd[d] for d in first_ann]
        resp = [seen[d] - first_ann[d] for d in seen if d in first_ann]
        return {'plug-in': plug, 'hand-on to the adapter': hand, 'adapter with avahi-daemon\'s D-Bus answers': adapt,
                'responder probing and announcing, network': resp}

    def leftovers(self):
        '''Entries the client still sees that no file holds: stale ones (lost goodbyes) of earlier
        scenarios. Later scenarios do not count them against themselves, and say how many.'''
        return frozenset(set(self.site.browser.view()) - self.all_entries())

    def leftover_text(self, stale):
        return (f'{len(stale)} stale entries left by earlier scenarios were still seen at the start; '
                'they are not counted against this one') if stale else None

    def diff_text(self, want):
        '''What keeps the client's view from being @want, for the report.'''
        view = set(self.site.browser.view())
        missing, extra = sorted(want - view), sorted(view - want)
        fmt = lambda e: f'"{e[0]}" {e[1]} {e[2]} {b" ".join(e[3]).decode("utf-8", "replace")}'.rstrip()  # noqa: E731
        return (f'at the end the client missed {len(missing)} entries of the files'
                + (' (' + '; '.join(map(fmt, missing[:4])) + ')' if missing else '')
                + f' and saw {len(extra)} that no file holds' + (' (' + '; '.join(map(fmt, extra[:4])) + ')'
                                                                  if extra else ''))

    def stage_text(self, st):
        # The adapter's stage includes its avahi-daemon's answers to it over D-Bus.
        return '; '.join(f'{k} {spread(v)} s' for k, v in st.items())

    def record(self, number, target, result, met, exact, details, figures, plot, cpu, checked=True):
        udp = self.udp_errors()
        last, self.udp_last = getattr(self, 'udp_last', (0, 0)), udp
        drops = (udp[0] - last[0], udp[1] - last[1])
        figures = dict(figures, udp_rcvbuf_drops_client=drops[0], udp_rcvbuf_drops_devices=drops[1])
        details = list(details) + [f'UDP datagrams dropped for a full receive buffer (RcvbufErrors) during the '
                                   f'scenario: {drops[0]} at the client, {drops[1]} at the devices together']
        self.report.add(number, target, result, met, exact, details, figures, plot, cpu)
        if not exact or not checked:
            self.failures.append(number)
        print(f'  {number}. {TITLES[number]}: {result}; target {"n/a" if met is None else "met" if met else "MISSED"}; '
              f'{"exact" if exact else "NOT EXACT"}', flush=True)

    def plot(self, number, t0, marks, t_end, panels=None, stale=frozenset()):
        return self.report.plot(number, t0, marks, t_end, panels, stale)

    def udp_errors(self):
        '''UDP receive-buffer drops so far (RcvbufErrors): the client's namespace, the devices' summed.'''
        def rcvbuf(pid):
            try:
                with open(f'/proc/{pid}/net/snmp') as f:
                    rows = [line.split() for line in f if line.startswith('Udp:')]
                return int(rows[1][rows[0].index('RcvbufErrors')])
            except (OSError, ValueError, IndexError):
                return 0
        client = rcvbuf(self.site.browser.proc.pid)
        devices = sum(rcvbuf(d.avahi.pid) for d in self.site.devices if d.avahi and d.avahi.poll() is None)
        return client, devices

    def cpu_since(self, before):
        return Resources.cpu_delta(before, self.res.cpu())

    def settle(self, seconds):
        time.sleep(seconds)

    # --- the scenarios ---

    def s1_cold_start(self):
        site = self.site
        mem0 = mem_available_mb()
        cpu0 = self.res.cpu()
        t0 = site.start_devices()
        ready = site.wait_ready(60)
        t_ready = max((d.ready_at for d in site.devices if d.ready_at), default=None)
        started = lambda: all(site.adapters.running.get(d.id) for d in site.devices)  # noqa: E731
        t_exact = site.browser.wait_exact(lambda: self.all_entries() if started() else None, EXACT_TIMEOUT, t0)
        t_end = now()
        want = {d.id: d.entries() for d in site.devices}
        st = self.stages(t0, ('Start',), want)
        cpu = self.cpu_since(cpu0)
        self.settle(1)
        mem = self.res.memory()
        self.memory = mem
        self.mem_drop = mem0 - mem_available_mb()
        total = len(self.all_entries())
        el_ready = None if t_ready is None else t_ready - t0
        el_exact = None if t_exact is None else t_exact - t0
        total_start = None if t_ready is None else t_ready - site.started_at
        met = el_exact is not None and el_exact <= 10 and ready and total_start <= 60
        pss = sum(v[1] for v in mem.values())
        rss = sum(v[2] for v in mem.values())
        details = [f'all {site.n} plug-ins ready {secs(el_ready)} after the devices started, {secs(total_start)} '
                   f'after the start of the command (target 60 s)',
                   f'the client saw exactly the {total} entries of the devices\' files {secs(el_exact)} after the '
                   'devices started (target 10 s for N = 100)',
                   f'where the time went, per device, median (min-max): {self.stage_text(st)}',
                   f'memory of the site: PSS {pss:.0f} MB, RSS summed {rss:.0f} MB (target 3 GB); MemAvailable '
                   f'{"fell" if self.mem_drop >= 0 else "rose"} by {abs(self.mem_drop):.0f} MB (kernel objects of the namespaces included; other users of '
                   'the machine too)',
                   'by kind (count, PSS MB, RSS MB): ' + ', '.join(f'{k} {v[0]} / {v[1]:.0f} / {v[2]:.0f}'
                                                                    for k, v in mem.items() if v[0])]
        if t_exact is None:
            details.append(self.diff_text(self.all_entries()))
        plot = self.plot(1, t0, [('devices start', t0)] + ([('all ready', t_ready)] if t_ready else []),
                         t_end + 0.5)
        self.record(1, 'exact within 10 s (N = 100); every plug-in ready within 60 s of the start; 3 GB',
                    f'ready {secs(el_ready)}, exact {secs(el_exact)}, PSS {pss:.0f} MB, RSS summed {rss:.0f} MB', met, t_exact is not None, details,
                    {'ready_s': el_ready, 'exact_s': el_exact, 'ready_from_start_s': total_start,
                     'pss_mb': pss, 'rss_mb': rss, 'mem_available_drop_mb': self.mem_drop,
                     'memory': mem, 'stages': st, 'entries': total}, plot, cpu)
        return ready and t_exact is not None

    def s2_switch_restart(self):
        site = self.site
        cpu0 = self.res.cpu()
        want = self.all_entries()
        stale0 = self.leftovers()
        t0 = now()
        site.ip_batch([f'link set {d.port} down' for d in site.devices], site.switch_ns)
        time.sleep(3)
        t_up = now()
        site.ip_batch([f'link set {d.port} up' for d in site.devices], site.switch_ns)
        t_exact = site.browser.wait_exact(lambda: want, EXACT_TIMEOUT, t_up, stale0)
        self.settle(1.5)  # reloads that come late still count (the quiet window is 200 ms)
        t_end = now()
        cpu = self.cpu_since(cpu0)
        reloads = self.adapter_events(t0, ('Reload', 'Start', 'Stop'))
        per_dev = {d.id: [t for t, dev, _w in reloads if dev == d.id] for d in site.devices}
        down = {d: [t for t in ts if t < t_up] for d, ts in per_dev.items()}
        up = {d: [t for t in ts if t >= t_up] for d, ts in per_dev.items()}
        with site.browser.lock:
            ev = [e for e in site.browser.events if t0 <= e[0] <= t_end]
        lost, gone_at = [], {}
        for t, kind, name, stype, *_r in ev:
            if kind == '-':
                gone_at[(name, stype)] = t
            elif kind == '=' and (name, stype) in gone_at:
                lost.append(t - gone_at.pop((name, stype)))
        never_back = len(gone_at)
        el = None if t_exact is None else t_exact - t_up
        max_down = max((len(v) for v in down.values()), default=0)
        max_up = max((len(v) for v in up.values()), default=0)
        met = el is not None and el <= 10 and max_down <= 1 and max_up <= 1
        all_t = [t - t0 for ts in per_dev.values() for t in ts]
        st = self.stages(t_up, ('Reload', 'Start'), {d.id: d.entries() for d in site.devices})
        details = [f'links down at 0 s for 3 s; the client exact again {secs(el)} after they came back',
                   f'responder reloads (Start, Reload, Stop) per device while down: '
                   f'{self.count_text(down)}; after the return: {self.count_text(up)}; '
                   f'times {spread(all_t)} s after the links went down',
                   f'entries the client lost: {len(lost) + never_back} ({never_back} not back at the end), gone for '
                   f'{spread(lost)} s',
                   f'after the return, per device: {self.stage_text(st)}'] + \
            [t for t in [self.leftover_text(stale0)] if t]
        if t_exact is None:
            details.append(self.diff_text(want))
        plot = self.plot(2, t0, [('links down', t0), ('links up', t_up)], t_end, stale=stale0)
        self.record(2, 'exact within 10 s (N = 100); at most one reload per device for each side of the flap',
                    f'exact {secs(el)} after the return; reloads per device down/up max {max_down}/{max_up}', met,
                    t_exact is not None, details,
                    {'exact_s': el, 'reloads_down_max': max_down, 'reloads_up_max': max_up,
                     'reloads_total': len(reloads), 'lost': len(lost) + never_back, 'lost_s': lost,
                     'stages': st}, plot, cpu)
        return t_exact is not None

    @staticmethod
    def count_text(per_dev):
        counts = {}
        for ts in per_dev.values():
            counts[len(ts)] = counts.get(len(ts), 0) + 1
        return ', '.join(f'{n} reload{"s" if n != 1 else ""} on {k} device{"s" if k != 1 else ""}'
                         for n, k in sorted(counts.items()))

    def state_devices(self, devices):
        return [{'id': d.id, 'bus': d.bus} for d in devices]

    def s3_rename_storm(self, number=3, target_s=5):
        site = self.site
        cpu0 = self.res.cpu()
        old_names = {e[0] for e in self.all_entries()}
        stale0 = self.leftovers()
        self.storm = getattr(self, 'storm', 0) + 1
        t0 = now()
        failed = site_control.run(site_control.calls(self.state_devices(site.devices), 'rename', f'Site camera r{self.storm}'))
        t_calls = now()
        # The new files are written when the plug-in answers; what it wrote is what should be seen.
        want = self.all_entries()
        t_exact = site.browser.wait_exact(lambda: want, EXACT_TIMEOUT, t0, stale0)
        wait5 = t0 + target_s - now()
        if wait5 > 0:
            time.sleep(wait5)
        stale = sorted(old_names & site.browser.names())
        if t_exact is None:
            t_exact = site.browser.wait_exact(lambda: want, 1, t0, stale0)
        t_end = now()
        cpu = self.cpu_since(cpu0)
        el = None if t_exact is None else t_exact - t0
        st = self.stages(t0, ('Reload',), {d.id: d.entries() for d in site.devices})
        reloads = self.adapter_events(t0, ('Reload', 'Start', 'Stop'))
        met = el is not None and el <= target_s and not stale and not failed
        details = [f'{site.n} renames sent at once, all answered {t_calls - t0:.2f} s after the first'
                   + (f'; {len(failed)} failed: {failed[0][1]}' if failed else ''),
                   f'the client saw only the new names {secs(el)} after the first rename',
                   f'old names still seen {target_s} s after the first rename: {len(stale)}'
                   + (f' ({", ".join(stale[:5])}...)' if stale else ''),
                   f'responder reloads: {len(reloads)} for {site.n} devices',
                   f'where the time went, per device: {self.stage_text(st)}'] + \
            [t for t in [self.leftover_text(stale0)] if t]
        if t_exact is None:
            details.append(self.diff_text(want))
        plot = self.plot(number, t0, [('renames sent', t0), ('all answered', t_calls)], t_end, stale=stale0)
        result = f'exact {secs(el)}, {len(stale)} old names after {target_s} s'
        figures = {'exact_s': el, 'stale_after_5s': len(stale), 'calls_s': t_calls - t0, 'failed': len(failed),
                   'stages': st, 'started_at': t0}
        if number != 3:
            return result, met, t_exact is not None and not stale, details, figures, plot, cpu
        figures.pop('started_at')
        self.record(3, 'exact within 5 s, no old name left after 5 s', result, met,
                    t_exact is not None and not stale, details, figures, plot, cpu)
        return t_exact is not None and not stale

    def s4_disable_half(self):
        site = self.site
        cpu0 = self.res.cpu()
        half = site.devices[::2]
        rest = site.devices[1::2]
        everything = self.all_entries()
        kept = self.all_entries(rest)
        stale0 = self.leftovers()
        t0 = now()
        failed = site_control.run(site_control.calls(self.state_devices(half), 'disable', ''))
        t_gone = site.browser.wait_exact(lambda: kept, EXACT_TIMEOUT, t0, stale0)
        self.settle(1)
        t1 = now()
        failed += site_control.run(site_control.calls(self.state_devices(half), 'enable', ''))
        everything = self.all_entries()
        t_back = site.browser.wait_exact(lambda: everything, EXACT_TIMEOUT, t1, stale0)
        t_end = now()
        cpu = self.cpu_since(cpu0)
        gone = None if t_gone is None else t_gone - t0
        back = None if t_back is None else t_back - t1
        st = self.stages(t1, ('Start',), {d.id: d.entries() for d in half})
        details = [f'{len(half)} devices disabled at 0 s: the client saw none of them {secs(gone)} later '
                   '(the others unchanged)',
                   f'enabled again at {t1 - t0:.1f} s: the client saw them all again {secs(back)} later',
                   f'after enabling, per device: {self.stage_text(st)}'] + \
            [t for t in [self.leftover_text(stale0)] if t] + (
                       [f'{len(failed)} control calls failed: {failed[0][1]}'] if failed else [])
        if t_gone is None or t_back is None:
            details.append(self.diff_text(everything))
        plot = self.plot(4, t0, [('half disabled', t0), ('enabled again', t1)], t_end, stale=stale0)
        exact = t_gone is not None and t_back is not None and not failed
        self.record(4, 'no target in time; exact both ways', f'gone {secs(gone)}, back {secs(back)}', exact,
                    exact, details, {'gone_s': gone, 'back_s': back, 'stages': st}, plot, cpu)
        return exact

    def s5_address_churn(self):
        site = self.site
        cpu0 = self.res.cpu()
        v4 = site.devices[:10]
        v6 = site.devices[10:20]
        stale0 = self.leftovers()
        t0 = now()
        new_addr = {}
        for d in v4:
            new_addr[d.id] = f'10.214.100.{d.index % 200 + 10}'
            # Promoted, the new address keeps the subnet (and the default route) when the old one goes.
            subprocess.run(['ip', 'netns', 'exec', d.ns, 'sysctl', '-qw', 'net.ipv4.conf.eth0.promote_secondaries=1'],
                           capture_output=True)
            site.ip_batch([f'addr add {new_addr[d.id]}/16 dev eth0', f'addr del {d.addr}/16 dev eth0',
                           'route replace default via 10.214.0.1 dev eth0'], d.ns)
            d.addr = new_addr[d.id]
        # A client resolves a device's host name when it connects to it: a fresh resolve each time,
        # from its avahi-daemon's cache or the network, from the moment the addresses change.
        hosts = {f'site-{d.serial.lower()}.local': d.id for d in v4}
        resolved = {'t_exact': None, 'fresh': {}, 'at_new': {}}

        def resolve():
            deadline = now() + EXACT_TIMEOUT
            while now() < deadline:
                resolved['fresh'] = fresh = self.resolve_hosts(list(hosts))
                for h, dev in hosts.items():
                    if fresh.get(h) == new_addr[dev]:
                        resolved['at_new'].setdefault(dev, now() - t0)
                if len(resolved['at_new']) == len(hosts):
                    resolved['t_exact'] = now()
                    return
                time.sleep(0.5)
        resolver = threading.Thread(target=resolve, daemon=True)
        resolver.start()
        for d in v6:
            site.ip_batch([f'addr add fd00:214::{d.index}:{k}/64 dev eth0 nodad' for k in (1, 2, 3)], d.ns)
        time.sleep(2)
        t_v6_del = now()
        for d in v6:
            site.ip_batch([f'addr del fd00:214::{d.index}:{k}/64 dev eth0' for k in (1, 2, 3)], d.ns)
        want = self.all_entries()
        churned = {e: d.id for d in v4 for e in d.entries()}
        resolver.join()
        t_exact, fresh, at_new = resolved['t_exact'], resolved['fresh'], resolved['at_new']
        if t_exact is not None:
            t_exact = site.browser.wait_exact(lambda: want, EXACT_TIMEOUT, t0, stale0) and t_exact
        self.settle(2)
        t_end = now()
        open_view = site.browser.view()
        stale_open = sorted({dev for e, dev in churned.items() if open_view.get(e) != new_addr[dev]})
        cpu = self.cpu_since(cpu0)
        ev = self.adapter_events(t0, ('Reload', 'Start', 'Stop'))
        per4 = {d.id: [t for t, dev, _w in ev if dev == d.id] for d in v4}
        per6 = {d.id: [t for t, dev, _w in ev if dev == d.id] for d in v6}
        # Every reload withdraws the device's entries and announces them again: the client sees a
        # flap when the new announcement comes later than it keeps a withdrawn entry.
        flaps = self.withdrawals(t0, t_end, v4 + v6)
        flaps4 = sorted(flaps['devices'] & {d.id for d in v4})
        flaps6 = sorted(flaps['devices'] & {d.id for d in v6})
        others = len([1 for t, dev, _w in ev if dev not in per4 and dev not in per6])
        wrong = sorted(dev for h, dev in hosts.items() if fresh.get(h) != new_addr[dev])
        el = None if t_exact is None else t_exact - t0
        details = [f'{len(v4)} devices moved to a new IPv4 address at 0 s (the old one removed); {len(v6)} gained '
                   f'three IPv6 addresses at 0 s and lost them at {t_v6_del - t0:.1f} s',
                   f'the client resolved every service of the moved devices at the new address {secs(el)} after '
                   'the change (a fresh resolve of their host names, as a client does when it connects)'
                   + (f'; still at another address at the end: {", ".join(wrong)}' if wrong else ''),
                   'the client\'s long-running resolver (avahi-browse -r, started before) still showed the old '
                   f'address at the end for {len(stale_open)} of the {len(v4)} moved devices' if stale_open else
                   'the client\'s long-running resolver showed the new addresses too',
                   f'responder reloads per moved device: {self.count_text(per4)}; per device with IPv6 churn: '
                   f'{self.count_text(per6)}; on the untouched devices: {others}',
                   f'entries the client saw withdrawn (a flap): {flaps["entries"]} ({flaps["not_back"]} not back '
                   f'at the end), of {len(flaps4)} of the {len(v4)} moved devices and {len(flaps6)} of '
                   f'the {len(v6)} with IPv6 churn, gone for {spread(flaps["gone_s"])} s'] + \
            [t for t in [self.leftover_text(stale0)] if t]
        reloads = {'moved to a new IPv4 address': {k: len(v) for k, v in per4.items()},
                   'IPv6 addresses added and removed': {k: len(v) for k, v in per6.items()}}
        withdrawn = {'entries the client saw withdrawn': {d.id: flaps['per_device'].get(d.id, 0) for d in v4 + v6}}
        resolved = {'moved: s until resolved at the new address': {d.id: at_new.get(d.id, EXACT_TIMEOUT) for d in v4}}
        plot = self.plot(5, t0, [('addresses change', t0), ('IPv6 removed', t_v6_del)], t_end,
                         [('responder reloads per device', reloads), ('entries withdrawn at the client', withdrawn),
                          (f'time to resolve at the new address (a fresh resolve; {EXACT_TIMEOUT} s: not within the '
                           'scenario)', resolved)], stale=stale0)
        exact = t_exact is not None
        max4, max6 = max(map(len, per4.values()), default=0), max(map(len, per6.values()), default=0)
        met = exact and not flaps['entries']
        self.record(5, 'the client resolves each device at its current address, no client-visible flap from a '
                    'burst; reloads per device',
                    f'at the new addresses {secs(el)}; reloads max {max4} (IPv4), {max6} (IPv6); '
                    f'{flaps["entries"]} entries withdrawn at the client', met, exact, details,
                    {'exact_s': el, 'reloads_v4': {k: len(v) for k, v in per4.items()},
                     'reloads_v6': {k: len(v) for k, v in per6.items()}, 'reloads_others': others,
                     'reloads_v4_max': max4, 'reloads_v6_max': max6, 'withdrawn': flaps['entries'],
                     'withdrawn_v4_devices': len(flaps4), 'withdrawn_v6_devices': len(flaps6),
                     'withdrawn_s': flaps['gone_s'], 'resolved_at_new_s': at_new}, plot, cpu)
        return exact

    def withdrawals(self, t0, t_end, devices):
        '''What the client saw withdrawn ('-') of @devices' entries between @t0 and @t_end: the
        entries, the devices they belong to, and how long each was gone until resolved again.'''
        owner = {(e[0], e[1]): d.id for d in devices for e in d.entries()}
        with self.site.browser.lock:
            ev = [e for e in self.site.browser.events if t0 <= e[0] <= t_end]
        gone_at, gone_s, entries, devs, per_device = {}, [], 0, set(), {}
        for t, kind, name, stype, *_r in ev:
            dev = owner.get((name, stype))
            if dev is None:
                continue
            if kind == '-':
                entries += 1
                devs.add(dev)
                per_device[dev] = per_device.get(dev, 0) + 1
                gone_at[(name, stype)] = t
            elif kind == '=' and (name, stype) in gone_at:
                gone_s.append(t - gone_at.pop((name, stype)))
        return {'entries': entries, 'not_back': len(gone_at), 'gone_s': gone_s, 'devices': devs,
                'per_device': per_device}

    LOSS_TABLE = 'mdnssd_site_loss'

    def loss(self, on):
        ns = self.site.switch_ns
        if on:
            script = (f'add table bridge {self.LOSS_TABLE}\n'
                      f'add chain bridge {self.LOSS_TABLE} lossy {{ type filter hook forward priority 0 ; }}\n'
                      f'add rule bridge {self.LOSS_TABLE} lossy numgen random mod 100 < 5 drop\n')
        else:
            script = f'delete table bridge {self.LOSS_TABLE}\n'
        r = subprocess.run(['ip', 'netns', 'exec', ns, 'nft', '-f', '-'], input=script, capture_output=True,
                           text=True)
        if r.returncode != 0:
            raise RuntimeError(f'nft failed: {r.stderr.strip()}')

    def dropped(self):
        r = subprocess.run(['ip', 'netns', 'exec', self.site.switch_ns, 'nft', 'list', 'table', 'bridge',
                            self.LOSS_TABLE], capture_output=True, text=True)
        return r.stdout

    def s6_lossy(self):
        site = self.site
        cpu0 = self.res.cpu()
        # The devices go (cleanly, without loss), then start again with 5 % of the frames dropped.
        stale0 = self.leftovers()
        t_stop = now()
        site.stop_devices()
        t_empty = site.browser.wait_exact(lambda: set(), EXACT_TIMEOUT, t_stop, stale0)
        self.loss(True)
        t0 = site.start_devices()
        ready = site.wait_ready(60)
        started = lambda: all(site.adapters.running.get(d.id) for d in site.devices)  # noqa: E731
        t_cold = site.browser.wait_exact(lambda: self.all_entries() if started() else None, EXACT_TIMEOUT, t0,
                                         stale0)
        cold = None if t_cold is None else t_cold - t0
        result, _met, exact3, details3, fig3, _p, _c = self.s3_rename_storm(number=6, target_s=20)
        t_storm = fig3['started_at']
        t_end = now()
        self.loss(False)
        cpu = self.cpu_since(cpu0)
        storm = fig3['exact_s']
        met = ready and cold is not None and cold <= 20 and storm is not None and storm <= 20 and \
            fig3['stale_after_5s'] == 0
        details = [f'all devices stopped (the client empty {secs(None if t_empty is None else t_empty - t_stop)} '
                   'later), then 5 % of the frames on the bridge dropped at random, both directions (nftables '
                   'numgen random in the bridge\'s forward hook)',
                   f'cold start under loss: exact {secs(cold)} after the devices started'] + \
            [t for t in [self.leftover_text(stale0)] if t] + \
            [f'rename storm under loss: {d}' for d in details3]
        plot = self.plot(6, t0, [('devices start', t0), ('renames sent', t_storm)], t_end, stale=stale0)
        exact = t_cold is not None and exact3
        self.record(6, 'exact within 20 s under 5 % loss (cold start and rename storm)',
                    f'cold start exact {secs(cold)}, rename storm {result}', met, exact, details,
                    {'cold_exact_s': cold, 'storm_exact_s': storm, 'stale_after_20s': fig3['stale_after_5s']},
                    plot, cpu)
        return exact

    def s7_same_name(self):
        site = self.site
        cpu0 = self.res.cpu()
        a, b = site.devices[0], site.devices[1]
        name = 'Same name'
        stale0 = self.leftovers()
        t0 = now()
        failed = site_control.run(site_control.calls(self.state_devices([a, b]), 'rename', name, same=True))
        # The responder of the one that loses the conflict renames its services: until then the
        # two devices' identical entries look like one at the client.
        renamed = lambda: any(site.adapters.renamed.get(d.id) for d in (a, b))  # noqa: E731
        t_exact = site.browser.wait_exact(lambda: self.all_entries() if renamed() else None, EXACT_TIMEOUT, t0,
                                          stale0)
        self.settle(1)
        t_end = now()
        cpu = self.cpu_since(cpu0)
        view = site.browser.view()
        seen = sorted((n, t, addr) for (n, t, _p, _x), addr in view.items() if n.startswith(name))
        props = {d.id: self.read_name(d) for d in (a, b)}
        files = {d.id: {e[:2] for e in d.entries(announced=False)} for d in (a, b)}
        shared = sorted(files[a.id] & files[b.id])
        seen_names = {(n, t) for n, t, _addr in seen}
        # Each service both files name alike is seen twice: once as named, once with " (2)".
        named_apart = [(n, t) for n, t in shared
                       if (n, t) in seen_names and (avahi_adapter.alternative_name(n), t) in seen_names]
        want = self.all_entries()
        missing = sorted(want - set(view))
        el = None if t_exact is None else t_exact - t0
        met = t_exact is not None and not failed and bool(shared) and len(named_apart) == len(shared)
        details = [f'{a.id} ({a.addr}) and {b.id} ({b.addr}) renamed to "{name}" at once'
                   + (f' ({len(failed)} calls failed)' if failed else ''),
                   f'the plug-ins report FriendlyName {props}',
                   f'services both files name alike: {len(shared)}; seen at the client under both names (the file\'s '
                   f'and the one with " (2)"): {len(named_apart)}',
                   f'the client saw every entry of the two devices, as their responders announce them, {secs(el)} '
                   'after the renames',
                   f'the client sees {len(seen)} services named "{name}...": '
                   + '; '.join(f'"{n}" {t} at {addr}' for n, t, addr in seen),
                   f'entries the responders announce that the client does not see: {len(missing)}'
                   + (' (' + '; '.join(f'"{n}" {t}' for n, t, _p, _x in missing[:8]) + ')' if missing else ''),
                   f'what the adapters logged: {self.collision_lines(t0) or "no collision"}'] + \
            [t for t in [self.leftover_text(stale0)] if t]
        plot = self.plot(7, t0, [('both renamed', t0)], t_end, stale=stale0)
        self.record(7, 'both devices announced, the one that lost the conflict with " (2)" after its name',
                    f'{len(named_apart)} of {len(shared)} services seen under both names, exact {secs(el)}',
                    met, t_exact is not None and not failed, details,
                    {'exact_s': el, 'seen': seen, 'missing': [list(m[:2]) for m in missing], 'names': props,
                     'shared': len(shared), 'named_apart': len(named_apart)}, plot, cpu, checked=met)
        return met

    def s8_link_flap(self):
        site = self.site
        cpu0 = self.res.cpu()
        flapped = site.devices[:10]
        stale0 = self.leftovers()
        want = self.all_entries()
        t0 = now()
        # Cable out: the carrier goes, and with it the leased address and the routes.
        site.ip_batch([f'link set {d.port} down' for d in flapped], site.switch_ns)
        for d in flapped:
            site.ip_batch(['addr flush dev eth0', 'route flush dev eth0'], d.ns)
        time.sleep(3)
        t_up = now()
        # Cable in: the carrier returns, then the address and the default route, as from DHCP.
        site.ip_batch([f'link set {d.port} up' for d in flapped], site.switch_ns)
        time.sleep(0.5)
        t_lease = now()
        for d in flapped:
            site.ip_batch([f'addr add {d.addr}/16 dev eth0', 'route add default via 10.214.0.1 dev eth0'], d.ns)
        t_exact = site.browser.wait_exact(lambda: want, EXACT_TIMEOUT, t_lease, stale0)
        self.settle(1.5)  # reloads that come late still count, and must leave the view as it was
        t_exact = t_exact and site.browser.wait_exact(lambda: want, 0, t_lease, stale0) and t_exact
        t_end = now()
        cpu = self.cpu_since(cpu0)
        ev = self.adapter_events(t0, ('Reload', 'Start', 'Stop'))
        per_dev = {d.id: [t for t, dev, _w in ev if dev == d.id] for d in flapped}
        down = {dev: [t for t in ts if t < t_up] for dev, ts in per_dev.items()}
        up = {dev: [t for t in ts if t >= t_up] for dev, ts in per_dev.items()}
        max_down = max((len(v) for v in down.values()), default=0)
        max_up = max((len(v) for v in up.values()), default=0)
        # The device-type entry carries the MAC of the active interface.
        view = set(site.browser.view())
        mac_ok = [d.id for d in flapped
                  if any(e in view and e[1] in ('_vesk-video._tcp', '_vesk-nvr._tcp')
                         and f'macaddress={d.serial}'.encode() in e[3] for e in d.entries())]
        wrong_mac = sorted({d.id for d in flapped} - set(mac_ok))
        flaps = self.withdrawals(t0, t_end, flapped)
        el = None if t_exact is None else t_exact - t_lease
        exact = t_exact is not None
        met = exact and max_down <= 1 and max_up <= 1 and not wrong_mac
        details = [f'{len(flapped)} devices ({flapped[0].id} to {flapped[-1].id}) lost their carrier at 0 s, '
                   'and with it their address and routes; the carrier came back at '
                   f'{t_up - t0:.1f} s, the address and default route at {t_lease - t0:.1f} s',
                   f'responder reloads (Start, Reload, Stop) per device while the cable was out: '
                   f'{self.count_text(down)}; after it was back: {self.count_text(up)}',
                   f'the client exact again {secs(el)} after the address came back',
                   f'device-type entries with the device\'s own MAC at the client at the end: {len(mac_ok)} of '
                   f'{len(flapped)}' + (f' (not: {", ".join(wrong_mac)})' if wrong_mac else ''),
                   f'entries the client saw withdrawn: {flaps["entries"]} ({flaps["not_back"]} not back at the end)'] + \
            [t for t in [self.leftover_text(stale0)] if t]
        if not exact:
            details.append(self.diff_text(want))
        plot = self.plot(8, t0, [('cable out', t0), ('cable in', t_up), ('address back', t_lease)], t_end,
                         [('responder reloads per device', {'while the cable was out': {k: len(v) for k, v in down.items()},
                                                            'after it was back': {k: len(v) for k, v in up.items()}})],
                         stale=stale0)
        self.record(8, 'at most one reload per device for each side of the flap; the device\'s own MAC; exact again',
                    f'reloads per device out/in max {max_down}/{max_up}; own MAC on {len(mac_ok)} of {len(flapped)}; '
                    f'exact {secs(el)} after the address came back', met, exact, details,
                    {'exact_s': el, 'reloads_down_max': max_down, 'reloads_up_max': max_up,
                     'mac_ok': len(mac_ok), 'withdrawn': flaps['entries']}, plot, cpu, checked=met)
        return met

    def resolve_hosts(self, names):
        '''{host name: IPv4 address} as the client resolves them now.'''
        r = subprocess.run(['ip', 'netns', 'exec', self.site.client['ns'], 'avahi-resolve', '-4', '-n', *names],
                           env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.site.client['bus']),
                           capture_output=True, text=True, timeout=60)
        return dict(line.split('\t')[:2] for line in r.stdout.splitlines() if '\t' in line)

    def read_name(self, d):
        r = subprocess.run(['gdbus', 'call', '--address', d.bus, '--dest', 'com.vesk.MDNSSD', '--object-path',
                            '/com/vesk/MDNSSD', '--method', 'org.freedesktop.DBus.Properties.Get',
                            'com.vesk.MDNSSD', 'FriendlyName'], capture_output=True, text=True)
        return r.stdout.strip() or r.stderr.strip()

    def collision_lines(self, since):
        out = []
        try:
            with open(os.path.join(self.site.log_dir, 'adapters.log')) as f:
                for line in f:
                    parts = line.split(' ', 3)
                    if parts[0] == 'log' and float(parts[1]) >= since and 'collide' in line:
                        out.append(f'{parts[2]}: {parts[3].strip()}')
        except (OSError, ValueError, IndexError):
            pass
        return '; '.join(out)

    # --- the report ---

def run(site, args):
    wanted = [int(x) for x in args.scenarios.split(',') if x.strip()]
    r = Runner(site, args)
    site.start()
    print(f'site of {site.n} devices built in {now() - site.started_at:.1f} s; scenarios {wanted}', flush=True)
    steps = {1: r.s1_cold_start, 2: r.s2_switch_restart, 3: r.s3_rename_storm, 4: r.s4_disable_half}
    steps.update({5: r.s5_address_churn, 6: r.s6_lossy, 7: r.s7_same_name, 8: r.s8_link_flap})
    r.report.start_sampling()
    ok = cold = r.s1_cold_start()
    for n in wanted:
        if n == 1:
            continue
        if not cold:
            print(f'  {n}. skipped: the cold start did not end exact', flush=True)
            continue
        try:
            ok = steps[n]() and ok
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            print(f'  {n}. {TITLES[n]}: failed: {e!r}', flush=True)
            r.failures.append(n)
        site.save_state()
    r.report.write()
    if args.check and r.failures:
        print(f'not exact: scenarios {r.failures}')
        return 1
    return 0
