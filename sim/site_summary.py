#!/usr/bin/python3
'''Puts the results of several runs of the site's scenarios (results.json of each report directory)
side by side: one Markdown table with the median of the runs and each run's figure.

    site_summary.py REPORT_DIR [REPORT_DIR ...]
'''

import json
import statistics
import sys

# (scenario, figure, label, unit)
FIGURES = (
    ('1', 'ready_from_start_s', 'every plug-in ready, from the start of the command', 's'),
    ('1', 'ready_s', 'every plug-in ready, from the devices\' start', 's'),
    ('1', 'exact_s', 'client view exact, from the devices\' start', 's'),
    ('1', 'pss_mb', 'memory of the site (PSS)', 'MB'),
    ('1', 'rss_mb', 'memory of the site (RSS summed)', 'MB'),
    ('1', 'udp_rcvbuf_drops_client', 'datagrams the client dropped (receive buffer full)', ''),
    ('2', 'exact_s', 'client view exact after the links return', 's'),
    ('2', 'reloads_down_max', 'most responder reloads of one device while down', ''),
    ('2', 'reloads_up_max', 'most responder reloads of one device after the return', ''),
    ('2', 'lost', 'entries the client lost', ''),
    ('3', 'exact_s', 'client sees only the new names', 's'),
    ('3', 'stale_after_5s', 'old names still seen after 5 s', ''),
    ('3', 'calls_s', 'all renames answered', 's'),
    ('3', 'udp_rcvbuf_drops_client', 'datagrams the client dropped (receive buffer full)', ''),
    ('4', 'gone_s', 'half disabled: gone at the client', 's'),
    ('4', 'back_s', 'enabled again: back at the client', 's'),
    ('5', 'exact_s', 'moved devices resolved at their new address', 's'),
    ('5', 'reloads_v4_max', 'most responder reloads of one moved device', ''),
    ('5', 'reloads_v6_max', 'most responder reloads of one device with IPv6 churn', ''),
    ('5', 'withdrawn', 'entries of those devices the client saw withdrawn', ''),
    ('5', 'withdrawn_v4_devices', 'moved devices with entries withdrawn (of 10)', ''),
    ('5', 'withdrawn_v6_devices', 'devices with IPv6 churn with entries withdrawn (of 10)', ''),
    ('6', 'cold_exact_s', 'cold start under 5 % loss: exact', 's'),
    ('6', 'storm_exact_s', 'rename storm under 5 % loss: exact', 's'),
    ('6', 'stale_after_20s', 'old names still seen after 20 s', ''),
    ('7', 'named_apart', 'services both devices name alike, seen under both names', ''),
    ('7', 'exact_s', 'client view exact after the renames', 's'),
    ('8', 'reloads_down_max', 'most responder reloads of one device while its cable was out', ''),
    ('8', 'reloads_up_max', 'most responder reloads of one device after it was back', ''),
    ('8', 'mac_ok', 'devices announced with their own MAC at the end (of 10)', ''),
    ('8', 'exact_s', 'client view exact after the address came back', 's'),
)


def cell(values, unit):
    known = [v for v in values if isinstance(v, (int, float))]
    shown = ', '.join('not reached' if not isinstance(v, (int, float)) else f'{v:.2f}' if unit == 's' else f'{v:.0f}'
                      for v in values)
    if not known:
        return f'not reached ({shown})'
    med = statistics.median(known)
    med_text = f'{med:.2f}' if unit == 's' else f'{med:.0f}'
    miss = len(values) - len(known)
    return f'{med_text} {unit}'.rstrip() + f' ({shown})' + (f', {miss} run(s) not reached' if miss else '')


def main(dirs):
    runs = []
    for d in dirs:
        with open(f'{d}/results.json') as f:
            runs.append(json.load(f))
    print(f'| # | Figure | Median of {len(runs)} runs (each run) |')
    print('|---|---|---|')
    for scen, key, label, unit in FIGURES:
        values = [r['scenarios'].get(scen, {}).get(key) for r in runs]
        if all(r['scenarios'].get(scen) is None for r in runs):
            continue
        print(f'| {scen} | {label} | {cell(values, unit)} |')
    print()
    print('| # | Target met (each run) | Exact at the end (each run) |')
    print('|---|---|---|')
    for scen in sorted({k for r in runs for k in r['scenarios']}, key=int):
        met = ', '.join({True: 'yes', False: 'no', None: 'n/a'}[r['scenarios'].get(scen, {}).get('met')] for r in runs)
        exact = ', '.join('yes' if r['scenarios'].get(scen, {}).get('exact') else 'no' for r in runs)
        print(f'| {scen} | {met} | {exact} |')
    print()
    print('| # | Stage (per device: median, in each run) | Run medians | Slowest device, each run |')
    print('|---|---|---|---|')
    for scen in sorted({k for r in runs for k in r['scenarios']}, key=int):
        stages = [r['scenarios'].get(scen, {}).get('stages') or {} for r in runs]
        for name in stages[0]:
            per_run = [st.get(name) or [] for st in stages]
            if not any(per_run):
                continue
            meds = ', '.join(f'{statistics.median(v):.2f}' if v else '-' for v in per_run)
            maxes = ', '.join(f'{max(v):.2f}' if v else '-' for v in per_run)
            print(f'| {scen} | {name} | {meds} s | {maxes} s |')
    print()
    kinds = ('netservices-host', 'dbus-daemon', 'avahi-daemon', 'peers', 'adapters', 'client', 'orchestrator')
    n = runs[0].get('devices', 1)
    print('| # | ' + ' | '.join(kinds) + ' | per device, without avahi-daemon |')
    print('|---|' + '---|' * (len(kinds) + 1))
    for scen in sorted({k for r in runs for k in r['scenarios']}, key=int):
        cpus = [r['scenarios'].get(scen, {}).get('cpu') or {} for r in runs]
        med = {k: statistics.median([c.get(k, 0.0) for c in cpus]) for k in kinds}
        own = sum(v for k, v in med.items() if k != 'avahi-daemon') / n
        print(f'| {scen} | ' + ' | '.join(f'{med[k]:.1f}' for k in kinds) + f' | {own * 1000:.0f} ms |')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
