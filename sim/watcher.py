'''A watcher in its own session that outlives the process which starts it. That process tells it,
one "WORD ARG" line each, what to clean up should it die (kill -9, a crash of the interpreter), and
says "done" once it has cleaned up itself. The simulator of one device and the site use it.'''

import os
import signal
import subprocess
import sys


class Watcher:
    '''The starting side: runs argv (the watcher's own entry point) with its output in log_path.'''

    def __init__(self, argv, log_path):
        log = open(log_path, 'w')
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=log, stderr=log,
                                     start_new_session=True)
        log.close()

    def tell(self, line):
        self.proc.stdin.write(f'{line}\n'.encode())
        self.proc.stdin.flush()

    def done(self):
        try:
            self.proc.stdin.write(b'done\n')
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait()


def wait_for_owner(words):
    '''The watcher's side: reads what it is told until its owner's end closes stdin. Returns None
    when told "done"; otherwise kills the process groups it was told of ("group PGID") and returns
    what it was told, a list for "group" and for each of words.'''
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)
    told, done = {word: [] for word in ('group', *words)}, False
    for line in sys.stdin:
        word, _, arg = line.strip().partition(' ')
        if word == 'group':
            told['group'].append(int(arg))
        elif word == 'done':
            done = True
        elif word in told:
            told[word].append(arg)
    if done:
        return None
    for g in told['group']:
        try:
            os.killpg(g, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return told
