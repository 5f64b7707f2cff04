#!/usr/bin/python3
'''Plots a long walk's host resources against steps and prints their slopes.

    plot_soak.py walk-resources.csv OUT.png

The CSV is what scripts/walk.sh --minutes writes (step, seconds, rss_kb, fds, threads, one row
every five steps). The slopes are least-squares fits over the second half of the run, so the
start-up's growth (GLib's and the bus library's caches filling) does not count as a leak; they
are printed per 1000 steps.
'''

import csv
import sys

import matplotlib
matplotlib.use('Agg')
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402


def slope(xs, ys):
    n = len(xs)
    if n < 2:
        return 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    var = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / var if var else 0.0


def main():
    rows = list(csv.DictReader(open(sys.argv[1])))
    steps = [int(r['step']) for r in rows]
    series = {'RSS (kB)': [int(r['rss_kb']) for r in rows], 'file descriptors': [int(r['fds']) for r in rows],
              'threads': [int(r['threads']) for r in rows]}
    half = len(rows) // 2
    fig, axes = plt.subplots(3, 1, figsize=(8, 7), sharex=True)
    print(f'{len(rows)} samples, steps {steps[0]}-{steps[-1]}, {rows[-1]["seconds"]} s')
    for ax, (label, ys) in zip(axes, series.items()):
        ax.plot(steps, ys, lw=0.8)
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
        # Counts: no tick between two descriptors or two threads.
        ax.yaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
        s = slope(steps[half:], ys[half:]) * 1000
        print(f'{label}: min {min(ys)}, max {max(ys)}, first {ys[0]}, last {ys[-1]}, '
              f'slope over the second half {s:+.2f} per 1000 steps')
        ax.set_title(f'{label}: second-half slope {s:+.2f} per 1000 steps', fontsize=9)
    axes[-1].set_xlabel('steps')
    fig.suptitle(f'netservices-host with the plug-in: {steps[-1]} steps in {float(rows[-1]["seconds"]) / 60:.0f} minutes')
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=100)


if __name__ == '__main__':
    main()
