#!/usr/bin/python3
'''Reloads and client-side flaps for the network events of sim/network_events.py, per build.

For each build and repeat: a fresh namespace pair with real avahi-daemons (as the wire tests
make it, with a second link), the plug-in under netservices-host with the Avahi adapter as its
responder, every event row in order; per row the responder reloads asked for (the adapter's
"reloading" lines), the entries avahi-browse on the client saw withdrawn, and the MAC address of
the services file against the active interface's. Needs root.

    bench/network_reloads.py [--repeats N] [--json OUT] [--markdown FILE] LABEL=BUILD_DIR ...
    bench/network_reloads.py --reload-gaps N [--markdown FILE] LABEL=BUILD_DIR

BUILD_DIR is a CMake build tree of the project (scripts/test.sh's build/test, or one of an older
commit); its plug-in paths are read from its CMakeCache.txt. Prints a Markdown table per build
(median and range over the repeats) and writes every row's figures to OUT; with --markdown the
tables also go into FILE (bench/markdown_block.py), with the date, commit and machine.
'''

import argparse
import json
import os
import re
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'bench'))
sys.path.insert(0, os.path.join(ROOT, 'sim'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'wire'))
import markdown_block  # noqa: E402
import network_events  # noqa: E402
import test_wire  # noqa: E402


def cache_value(build, name):
    with open(os.path.join(build, 'CMakeCache.txt')) as f:
        m = re.search(rf'^{name}:[A-Z]+=(.*)$', f.read(), re.M)
    return m.group(1)


def reload_gaps(net, repeats):
    '''How often the client sees entries withdrawn when the responder reloads once, or twice with
    a gap: the adapter asked directly, as service control would, with the device otherwise idle.'''
    browser = network_events.Browser(net)
    out = {}
    try:
        for gap in (None, 0.0, 0.05, 0.1, 0.2, 0.3, 0.4):
            seen = 0
            for _ in range(repeats):
                start = time.monotonic()
                for i in range(1 if gap is None else 2):
                    if i:
                        time.sleep(gap)
                    net.gdbus('device', 'com.vesk.Sim.AvahiAdapter', '/com/vesk/Sim/AvahiAdapter',
                              'com.vesk.Sim.Responder.Reload')
                time.sleep(network_events.OBSERVE_S)
                seen += bool(browser.removals(start, time.monotonic()))
            out['one reload' if gap is None else f'two reloads {gap * 1000:.0f} ms apart'] = seen
    finally:
        browser.stop()
    return out


def one_run(build, log, gaps=0):
    test_wire.OPTS = argparse.Namespace(host=os.path.join(build, 'bin', 'netservices-host'),
                                        plugin=os.path.join(build, 'lib', 'libnetservices_mdns_sd.so'),
                                        config_dir=cache_value(build, 'MDNSSD_CONFIG_DIR'),
                                        run_dir=cache_value(build, 'MDNSSD_RUN_DIR'), emulator='')
    net = test_wire.start_network(log=log)
    test_wire.NET = net
    device = None
    player = None
    try:
        net.add_second_link()
        device = test_wire.Device()
        device.start(name='Lobby', streamer=False)
        expected = test_wire.intended('Lobby', streamer=False)
        if test_wire.wait_for(expected) != expected:
            raise RuntimeError('the device did not come up on the wire:\n' + device.output())
        services = os.path.join(test_wire.OPTS.run_dir, 'services.txt')
        if gaps:
            return reload_gaps(net, gaps)
        player = network_events.Player(
            net, services, lambda: device.output().count('avahi-adapter: reloading the services file'))
        return player.play_all()
    finally:
        if player:
            player.stop()
        if device:
            device.stop()
        net.stop()


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return '-'
    med = statistics.median(values)
    lo, hi = min(values), max(values)
    fmt = (lambda v: f'{v:g}') if all(float(v).is_integer() for v in values) else (lambda v: f'{v:.2f}')
    return fmt(med) if lo == hi else f'{fmt(med)} ({fmt(lo)}-{fmt(hi)})'


def gaps_table(label, trials, seen):
    lines = [f'**{label}**: trials of {trials} with entries withdrawn on the client', '',
             '| Reloads | Trials with a withdrawal |', '|---|---|']
    lines += [f'| {what} | {count} of {trials} |' for what, count in seen.items()]
    return '\n'.join(lines)


def table(label, runs):
    lines = [f'**{label}** ({len(runs)} runs)', '',
             '| Event | Reloads (one burst is worth) | Entries withdrawn on the client | Final MAC right |'
             ' Last write after the last command (s) |',
             '|---|---|---|---|---|']
    totals = [sum(r['reloads'] for r in run) for run in runs]
    flaps = [sum(r['flaps'] for r in run if not r['link_down']) for run in runs]
    for i, row in enumerate(runs[0]):
        rows = [run[i] for run in runs]
        right = sum(r['mac'] == r['expected_mac'] for r in rows)
        note = ' (link down: the client loses the link)' if row['link_down'] else ''
        lines.append(f"| {row['label']}{note} | {spread([r['reloads'] for r in rows])} ({row['due']}) | "
                     f"{spread([r['flaps'] for r in rows])} | {right} of {len(rows)} | "
                     f"{spread([r['reload_after_s'] if r['reloads'] else None for r in rows])} |")
    due = sum(r['due'] for r in runs[0])
    lines.append(f'| **all events** | {spread(totals)} ({due}) | {spread(flaps)} (without link-down rows) | | |')
    return '\n'.join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('--repeats', type=int, default=3)
    p.add_argument('--json')
    p.add_argument('--markdown', metavar='FILE', help='also put the tables into FILE, with date, commit and machine')
    p.add_argument('--reload-gaps', type=int, default=0, metavar='N',
                   help='instead: N trials each of one reload and of two reloads at gaps of 0-400 ms, '
                        'counting those in which the client saw entries withdrawn')
    p.add_argument('builds', nargs='+', metavar='LABEL=BUILD_DIR')
    args = p.parse_args()
    if os.geteuid() != 0:
        print('needs root (network namespaces, avahi-daemon)', file=sys.stderr)
        return 2
    measured = markdown_block.commit()
    results = {}
    tables = []
    with tempfile.TemporaryFile('w+') as log:
        for entry in args.builds:
            label, build = entry.split('=', 1)
            if args.reload_gaps:
                results[label] = one_run(os.path.abspath(build), log, args.reload_gaps)
                tables.append(gaps_table(label, args.reload_gaps, results[label]))
                print(tables[-1] + '\n', flush=True)
                continue
            results[label] = []
            for i in range(args.repeats):
                print(f'{label}: run {i + 1} of {args.repeats}', file=sys.stderr, flush=True)
                results[label].append(one_run(os.path.abspath(build), log))
            tables.append(table(label, results[label]))
            print(tables[-1] + '\n', flush=True)
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(results, f, indent=1)
    if args.markdown:
        command = 'bench/network_reloads.py ' + (f'--reload-gaps {args.reload_gaps}' if args.reload_gaps
                                                 else f'--repeats {args.repeats}')
        note = ('Median over the repeats, range in brackets.' if not args.reload_gaps else
                'Each trial: the reloads, then 2.5 s watching the client.')
        markdown_block.put(args.markdown, 'reload-gaps' if args.reload_gaps else 'network-reloads',
                           markdown_block.caption(command, note, measured) + '\n\n' + '\n\n'.join(tables))
        print(f'Written into {args.markdown}', file=sys.stderr)
    return 0

if __name__ == '__main__':
    sys.exit(main())
