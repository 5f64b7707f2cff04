'''Calls to the control interface com.vesk.MDNSSD of a site's devices, all at once: what
`run-site.sh --control` and the scenarios send.'''

import subprocess

CONTROL = ('com.vesk.MDNSSD', '/com/vesk/MDNSSD', 'com.vesk.MDNSSD')
ACTIONS = ('com.vesk.mdnssd.Enable', 'com.vesk.mdnssd.Disable', 'com.vesk.mdnssd.SetFriendlyName')


def calls(devs, action, name, same=False):
    '''(device, argv) of the control calls for @action (rename, disable, enable) on @devs (dicts
    with 'id' and 'bus'); a rename of several gives each its ID after @name unless @same.'''
    out = []
    for d in devs:
        argv = ['gdbus', 'call', '--address', d['bus'], '--dest', CONTROL[0], '--object-path', CONTROL[1],
                '--timeout', '20', '--method']
        if action == 'rename':
            label = name if len(devs) == 1 or same else f'{name} {d["id"]}'
            argv += [f'{CONTROL[2]}.SetFriendlyName', label]
        else:
            argv += [f'{CONTROL[2]}.{action.capitalize()}']
        out.append((d, argv))
    return out


def run(calls_):
    '''Runs the calls all at once; returns the failures as (device ID, message).'''
    procs = [(d, subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
             for d, argv in calls_]
    failed = []
    for d, p in procs:
        _out, err = p.communicate()
        if p.returncode != 0:
            failed.append((d['id'], err.strip()))
    return failed
