'''The report of the site's scenarios: the Markdown report with a section and a plot per
scenario, results.json, and with --docs the results table, its caption (when, at which commit,
on what machine and how busy its cores were) and the plots in the docs.
'''

import json
import os
import statistics
import subprocess
import threading
import time

now = time.monotonic

# The kinds of process of a site, as CPU and memory are counted.
PROCESS_KINDS = ('netservices-host', 'dbus-daemon', 'avahi-daemon', 'peers', 'adapters', 'client', 'orchestrator')


def cpu_times():
    '''{cpu number: (busy, total)} jiffies from /proc/stat.'''
    out = {}
    with open('/proc/stat') as f:
        for line in f:
            name, *vals = line.split()
            if name.startswith('cpu') and name[3:].isdigit():
                v = [int(x) for x in vals]
                out[int(name[3:])] = (sum(v) - v[3] - v[4], sum(v))
    return out


def machine_sample():
    return {'time': time.time(), 'cpu': cpu_times()}


def cores_text(cores):
    '''"0-7" or "0-3,8" for a set of CPU numbers.'''
    out, run = [], []
    for c in sorted(cores) + [None]:
        if run and (c is None or c != run[-1] + 1):
            out.append(f'{run[0]}-{run[-1]}' if len(run) > 1 else str(run[0]))
            run = []
        if c is not None:
            run.append(c)
    return ','.join(out)


def commit_text():
    '''The commit of the sources that ran, marked when files differ from it.'''
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    r = subprocess.run(['git', '-C', root, 'rev-parse', '--short', 'HEAD'], capture_output=True, text=True)
    if r.returncode != 0:
        return 'unknown (not a git checkout)'
    dirty = subprocess.run(['git', '-C', root, 'status', '--porcelain', '--untracked-files=no'],
                           capture_output=True, text=True).stdout.strip()
    return r.stdout.strip() + (' with uncommitted changes' if dirty else '')


def machine_text(start, end):
    '''The machine and how busy its cores were between two samples, for a caption.'''
    mine = os.sched_getaffinity(0)
    cpus = sorted(end['cpu'])
    busy = {c: (end['cpu'][c][0] - start['cpu'].get(c, (0, 0))[0]) /
            max(1, end['cpu'][c][1] - start['cpu'].get(c, (0, 0))[1]) for c in cpus}
    mem = 0
    with open('/proc/meminfo') as f:
        for line in f:
            if line.startswith('MemTotal:'):
                mem = int(line.split()[1]) / 1024 / 1024
    others = [c for c in cpus if c not in mine]
    text = (f'a machine of {len(cpus)} cores and {mem:.1f} GiB (kernel {os.uname().release}); the run could use '
            f'cores {cores_text(mine)}, busy {sum(busy[c] for c in mine):.1f} of {len(mine)} on average over the run '
            '(its own processes and everyone else\'s)')
    if others:
        text += f', the other cores {sum(busy[c] for c in others):.1f} of {len(others)}'
    return text


class Report:
    def __init__(self, site, args, titles):
        self.site = site
        self.args = args
        self.titles = titles
        self.rows = []
        self.sections = []
        self.results = {'devices': site.n, 'scenarios': {}}
        self.out = os.path.abspath(args.out)
        os.makedirs(self.out, exist_ok=True)
        self.intended_log = []   # (time, frozenset of entries) whenever it changes
        self.intended_lock = threading.Lock()
        self.sampling_done = False
        self.machine0 = machine_sample()

    def add(self, number, target, result, met, exact, details, figures, plot, cpu):
        '''A scenario's row of the table, its section of the report and its figures.'''
        self.rows.append((number, self.titles[number], target, result, met, exact))
        cpu_text = ', '.join(f'{k} {v:.1f}' for k, v in cpu.items() if v >= 0.05)
        text = [f'## {number}. {self.titles[number]}', '', f'- target: {target}', f'- result: {result}',
                f'- target met: {"n/a" if met is None else "yes" if met else "**no**"}; '
                f'exact at the end: {"yes" if exact else "**no**"}']
        text += [f'- {d}' for d in details]
        text += [f'- CPU seconds during the scenario: {cpu_text}']
        if plot:
            text += ['', f'![{self.titles[number]}]({plot})']
        self.sections.append('\n'.join(text) + '\n')
        self.results['scenarios'][str(number)] = dict(figures, met=met, exact=exact, cpu=cpu)

    def start_sampling(self):
        threading.Thread(target=self.sample_intended, daemon=True).start()

    # What the client sees that no running responder's file holds, besides stale entries of
    # earlier scenarios, by scenario.
    OTHER_LABEL = {3: 'seen, old names (no file holds them any more)',
                   7: 'seen, old names (no file holds them any more)',
                   4: 'seen, of the disabled devices (goodbyes not yet seen)',
                   6: 'seen, old names (no file holds them any more)'}
    OTHER_DEFAULT = 'seen, in no running responder\'s file'

    def sample_intended(self):
        '''Keeps what the running responders' files hold, as it changes (sampled every 0.1 s), so
        that a plot can tell the client's entries that match it from the others.'''
        last = None
        while not self.sampling_done:
            t, want = now(), frozenset(self.site.intended())
            if want != last:
                with self.intended_lock:
                    self.intended_log.append((t, want))
                last = want
            time.sleep(0.1)

    def split_series(self, t0, t_end, stale=frozenset()):
        '''(times, matching, other, stale, expected) between @t0 and @t_end: after each client line,
        the resolved entries the client sees that the running responders' files hold, those it sees
        that they do not hold (apart from @stale ones, left by earlier scenarios), those of @stale,
        and the count the files hold.'''
        with self.site.browser.lock:
            events = [(e[0], 'line', e) for e in self.site.browser.events]
        with self.intended_lock:
            events += [(t, 'want', w) for t, w in self.intended_log]
        events += [(t0, 'mark', None), (t_end, 'mark', None)]
        view, want = {}, frozenset()
        xs, inside, outside, old, expected = [], [], [], [], []
        for t, what, item in sorted(events, key=lambda e: e[0]):
            if t > t_end:
                break
            if what == 'want':
                want = item
            elif what == 'line':
                _t, kind, name, stype, port, txt, _addr = item
                if kind == '=':
                    view[(name, stype)] = (port, txt)
                elif kind == '-':
                    view.pop((name, stype), None)
            if t >= t0:
                seen = {(k[0], k[1], v[0], v[1]) for k, v in view.items()}
                xs.append(t - t0)
                inside.append(len(seen & want))
                outside.append(len(seen - want - stale))
                old.append(len((seen & stale) - want))
                expected.append(len(want))
        return xs, inside, outside, old, expected

    def plot(self, number, t0, marks, t_end, panels=None, stale=frozenset()):
        '''The client's view against time: the entries it sees that the files hold, those it sees
        that no file holds, and (dotted) what the running responders' files hold; the scenario's
        events as vertical lines named in the legend. @panels adds bar charts below: (title,
        {label: {device: value}}).'''
        path = os.path.join(self.out, f'scenario-{number}.png')
        if not self.args.plots:
            return None
        import matplotlib
        matplotlib.use('Agg')
        import matplotlib.pyplot as plt
        from matplotlib.ticker import MaxNLocator
        xs, inside, outside, old, expected = self.split_series(t0, t_end, stale)
        rows = 1 + len(panels or ())
        fig, axes = plt.subplots(rows, 1, figsize=(9, 4.6 + 3.0 * (rows - 1)), squeeze=False,
                                 gridspec_kw={'height_ratios': [1.5] + [1] * (rows - 1)})
        ax = axes[0][0]
        ax.step(xs, inside, where='post', color='tab:blue', label='seen, as the files hold them')
        if any(outside):
            ax.step(xs, outside, where='post', color='tab:orange',
                    label=self.OTHER_LABEL.get(number, self.OTHER_DEFAULT))
        if any(old):
            ax.step(xs, old, where='post', color='tab:brown',
                    label='seen, stale: left by earlier scenarios (lost goodbyes)')
        ax.step(xs, expected, where='post', color='black', linestyle=':', linewidth=1.5,
                label='the files of the running responders hold')
        styles = ('--', '-.', (0, (1, 1)), (0, (5, 1, 1, 1)))
        for i, (label, t) in enumerate(marks):
            ax.axvline(t - t0, color=('tab:red', 'tab:green', 'tab:purple', 'tab:brown')[i % 4],
                       linestyle=styles[i % len(styles)], linewidth=1, label=f'{label} ({t - t0:.2f} s)')
        span = max(t_end - t0, 1e-3)
        # A little room on each side, so that a line at 0 or at the top is not hidden by the frame.
        ax.set_xlim(-0.02 * span, span)
        ax.set_ylim(0, max(expected + inside + outside + old + [1]) * 1.08)
        ax.yaxis.set_major_locator(MaxNLocator(integer=True))
        ax.set_xlabel('s after the scenario began')
        ax.set_ylabel('resolved services')
        ax.set_title(f'{number}. {self.titles[number]} (N = {self.site.n})')
        ax.legend(loc='upper center', bbox_to_anchor=(0.5, -0.2), ncol=2, fontsize=8)
        for (title, series), row in zip(panels or (), axes[1:]):
            bx = row[0]
            devices = sorted({dev for values in series.values() for dev in values})
            # Series of other devices side by side; series of the same devices next to each other.
            disjoint = sum(len(v) for v in series.values()) == len(devices)
            width = 0.8 if disjoint else 0.8 / max(1, len(series))
            colors = ('tab:blue', 'tab:orange', 'tab:green')
            for k, (label, values) in enumerate(series.items()):
                at = [(devices.index(dev) + (0 if disjoint else k * width), v) for dev, v in sorted(values.items())]
                if at:
                    bx.bar([x for x, _v in at], [v for _x, v in at], width=width, label=label,
                           color=colors[k % len(colors)])
            if not any(v for values in series.values() for v in values.values()):
                bx.text(0.5, 0.5, '0 on every device', transform=bx.transAxes, ha='center', va='center')
            shift = 0 if disjoint else width * (len(series) - 1) / 2
            bx.set_xticks([i + shift for i in range(len(devices))], devices, rotation=90, fontsize=7)
            bx.set_xlim(-0.6, len(devices) - 0.4)
            bx.set_title(title, fontsize=9, loc='left')
            if all(isinstance(v, int) for values in series.values() for v in values.values()):
                bx.yaxis.set_major_locator(MaxNLocator(integer=True))
            if len([v for v in series.values() if v]) > 1:
                bx.legend(loc='lower right', bbox_to_anchor=(1.0, 1.0), ncol=2, fontsize=8, borderaxespad=0.2)
            bx.set_ylim(0, max([v for values in series.values() for v in values.values()] + [1]) * 1.1)
        fig.tight_layout()
        fig.savefig(path, dpi=90)
        plt.close(fig)
        return os.path.basename(path)

    def write(self):
        self.sampling_done = True
        lines = [f'# Site scenarios, N = {self.site.n}', '',
                 f'Run of {time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())}; '
                 f'{len(os.sched_getaffinity(0))} CPUs (those this run may use); times in seconds from the lines '
                 'as they were read.', '',
                 '| # | Scenario | Target | Result | Target met | Exact |', '|---|---|---|---|---|---|']
        for n, title, target, result, met, exact in self.rows:
            met = 'n/a' if met is None else 'yes' if met else '**no**'
            lines.append(f'| {n} | {title} | {target} | {result} | {met} | '
                         f'{"yes" if exact else "**no**"} |')
        lines.append('')
        text = '\n'.join(lines) + '\n' + '\n'.join(self.sections)
        with open(os.path.join(self.out, 'report.md'), 'w') as f:
            f.write(text)
        with open(os.path.join(self.out, 'results.json'), 'w') as f:
            json.dump(self.results, f, indent=1, default=str)
        print('\n' + '\n'.join(lines))
        print(f'report: {os.path.join(self.out, "report.md")}')
        if self.args.docs:
            self.write_docs(self.args.docs, lines[4:])

    def stages_table(self):
        '''Where the time went, per device, for the scenarios that measure it.'''
        lines = ['Where the time went, per device (median and slowest device, s): from the event to service '
                 'control\'s call (plug-in), to the adapter handling it (hand-on), to its entries handed to '
                 'avahi-daemon (adapter), to the client having resolved them all (responder and network).', '',
                 '| # | Stage | Median | Slowest |', '|---|---|---|---|']
        for n, _title, *_rest in self.rows:
            for stage, values in (self.results['scenarios'][str(n)].get('stages') or {}).items():
                if values:
                    lines.append(f'| {n} | {stage} | {statistics.median(values):.2f} | {max(values):.2f} |')
        return lines + [''] if len(lines) > 4 else []

    def cpu_table(self):
        '''CPU seconds of each kind of process during each scenario.'''
        lines = ['CPU seconds during each scenario, by kind of process:', '',
                 '| # | ' + ' | '.join(PROCESS_KINDS) + ' |', '|---|' + '---|' * len(PROCESS_KINDS)]
        for n, _title, *_rest in self.rows:
            cpu = self.results['scenarios'][str(n)]['cpu']
            lines.append(f'| {n} | ' + ' | '.join(f'{cpu.get(k, 0):.1f}' for k in PROCESS_KINDS) + ' |')
        return lines + ['']

    DOCS_BEGIN = '<!-- The results below are written by scripts/run-site.sh --scenarios --docs. -->'
    DOCS_END = '<!-- End of the results. -->'

    def write_docs(self, doc, table):
        '''Puts this run's table, with when, where and on what it ran, and its plots into @doc
        (between its two markers) and the directory of the same name beside it.'''
        import shutil
        # Taken before anything changes in the tree.
        caption = (f'Measured by `scripts/run-site.sh --devices {self.site.n} --scenarios {self.args.scenarios} '
                   f'--docs` on {time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(self.machine0["time"]))}, '
                   f'commit {commit_text()}, on {machine_text(self.machine0, machine_sample())}. One run; '
                   'the scenarios ran one after the other on one site.')
        with open(doc) as f:
            text = f.read()
        if self.DOCS_BEGIN not in text or self.DOCS_END not in text:
            raise RuntimeError(f'{doc} has no results markers')
        pngs = os.path.splitext(doc)[0]
        os.makedirs(pngs, exist_ok=True)
        for name in os.listdir(pngs):
            if name.endswith('.png'):
                os.unlink(os.path.join(pngs, name))
        figures = []
        for n, title, *_rest in self.rows:
            png = f'scenario-{n}.png'
            if os.path.exists(os.path.join(self.out, png)):
                shutil.copy(os.path.join(self.out, png), os.path.join(pngs, png))
                figures += [f'![{n}. {title}]({os.path.basename(pngs)}/{png})', '']
        block = [self.DOCS_BEGIN, '', caption, ''] + table + self.stages_table() + self.cpu_table() + figures + \
            [self.DOCS_END]
        head, rest = text.split(self.DOCS_BEGIN, 1)
        with open(doc, 'w') as f:
            f.write(head + '\n'.join(block) + rest.split(self.DOCS_END, 1)[1])
        print(f'results and plots written into {doc} and {pngs}/')
