#!/usr/bin/python3
'''Puts a table that a measuring script printed into a Markdown file, with a caption that says
when, at which commit and on what machine it was measured, so that a figure in a doc is always
one a script printed.

    markdown_block.py FILE NAME --by COMMAND [--note TEXT] [--commit TEXT] < TABLE

The block lies between the lines "<!-- NAME: begin ... -->" and "<!-- NAME: end -->" of FILE and
is replaced whole; a FILE without them gets the block at its end (a missing FILE is made).'''

import argparse
import datetime
import os
import platform
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def commit():
    '''The checkout's commit, marked when the tree differs from it in tracked files.'''
    def git(*args):
        return subprocess.run(['git', '-C', ROOT, *args], capture_output=True, text=True).stdout.strip()
    head = git('rev-parse', '--short', 'HEAD') or 'unknown'
    return head + (' with uncommitted changes' if git('status', '--porcelain', '--untracked-files=no') else '')


def machine():
    '''The CPUs this process may run on (the affinity mask, which taskset sets) out of all, the
    model and the kernel.'''
    model = ''
    try:
        with open('/proc/cpuinfo') as f:
            model = next((line.split(':', 1)[1].strip() for line in f if line.startswith('model name')), '')
    except OSError:
        pass
    allowed = len(os.sched_getaffinity(0))
    total = os.cpu_count()
    cpus = f'{allowed} of {total} CPUs' if allowed != total else f'{total} CPUs'
    return ', '.join(p for p in (cpus, model, f'{platform.system()} {platform.release()}') if p)


def caption(by, note=None, measured=None):
    '''@measured: the commit the measuring started at (commit()), when it may have changed since.'''
    when = datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')
    text = f'Written by `{by}` on {when} at commit {measured or commit()}; machine: {machine()}.'
    return text + (f' {note}' if note else '')


def put(path, name, body):
    begin = f'<!-- {name}: begin (written by a script; edits here are overwritten) -->'
    end = f'<!-- {name}: end -->'
    block = f'{begin}\n{body.strip()}\n{end}\n'
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = ''
    pattern = re.compile(rf'^<!-- {re.escape(name)}: begin.*?^<!-- {re.escape(name)}: end -->\n?', re.M | re.S)
    if pattern.search(text):
        text = pattern.sub(lambda _m: block, text, count=1)
    else:
        text = (text.rstrip('\n') + '\n\n' if text.strip() else '') + block
    tmp = f'{path}.{os.getpid()}.tmp'
    with open(tmp, 'w') as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('file')
    p.add_argument('name')
    p.add_argument('--by', required=True, help='the command that measured')
    p.add_argument('--note', help='what else the caption says (the run\'s mode, its repeats)')
    p.add_argument('--commit', help='the commit measured, taken when the run started (default: now)')
    args = p.parse_args()
    table = sys.stdin.read()
    if not table.strip():
        print(f'{sys.argv[0]}: no table on standard input; {args.file} left as it was', file=sys.stderr)
        return 1
    put(args.file, args.name, f'{caption(args.by, args.note, args.commit)}\n\n{table}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
