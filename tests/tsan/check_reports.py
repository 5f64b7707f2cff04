#!/usr/bin/python3
"""Judges the ThreadSanitizer reports of the tsan tier.

usage: check_reports.py REPORT_DIR SUPPRESSIONS SOURCE_DIR

Each report is judged by the stacks of what raced (the accesses, mutexes and calls it names), not
by where its threads were created or its memory allocated. A report with a frame of the plug-in
(its sources, its library or the platform libraries it brings) fails the tier, whatever the
suppression file says. Any other report passes only when a line of SUPPRESSIONS names its kind
and a function among its frames or in its summary ("race:g_bytes_unref  # reason"), so that a
new one is either mended or listed with its reason. Exit status 1 when any report fails.
"""
import os
import re
import sys

FRAME = re.compile(r"^\s+#\d+\s+(\S+)\s+(\S+)")
HEADER = re.compile(r"^WARNING: ThreadSanitizer: (.+?) \(pid=(\d+)\)")
# Sections that say where a thread began or memory came from, not what raced.
CONTEXT_SECTION = re.compile(r"created (by|at)|allocated by|Location is")
KINDS = {"data race": "race", "heap-use-after-free": "race", "lock-order-inversion": "deadlock",
         "signal-unsafe call inside of a signal": "signal", "signal handler spoils errno": "signal",
         "thread leak": "thread", "destroy of a locked mutex": "mutex", "unlock of an unlocked mutex": "mutex",
         "use of an invalid mutex": "mutex", "double lock of a mutex": "mutex"}


def load_suppressions(path):
    entries = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            if "#" not in line:
                sys.exit(f"{path}:{number}: an entry needs its reason after '#': {line.strip()}")
            kind, _, function = text.partition(":")
            entries.append((kind, function, f"{path}:{number}"))
    return entries


def reports_of(text):
    current = None
    for line in text.splitlines():
        m = HEADER.match(line)
        if m:
            current = {"kind": m.group(1), "pid": m.group(2), "lines": [line], "frames": []}
            in_context = False
            continue
        if current is None:
            continue
        if line.startswith("SUMMARY: ThreadSanitizer"):
            current["lines"].append(line)
            yield current
            current = None
            continue
        current["lines"].append(line)
        if line.strip() and not FRAME.match(line):
            in_context = bool(CONTEXT_SECTION.search(line))
            continue
        f = FRAME.match(line)
        if f and not in_context:
            current["frames"].append((f.group(1), line))
    if current is not None:
        yield current


def main():
    report_dir, suppressions_path, source_dir = sys.argv[1:4]
    source_dir = os.path.realpath(source_dir) + "/"
    plugin_parts = [source_dir + "src/", source_dir + "platform/", "libnetservices_mdns_sd.so",
                    "libfilekit.so", "libifx.so", "libperm.so", "libpolicykit_keytree.so"]
    entries = load_suppressions(suppressions_path)
    failed = passed = 0
    names = sorted(os.listdir(report_dir)) if os.path.isdir(report_dir) else []
    for name in names:
        with open(os.path.join(report_dir, name), errors="replace") as f:
            text = f.read()
        for report in reports_of(text):
            ours = [fn for fn, line in report["frames"] if any(part in line for part in plugin_parts)]
            kind = KINDS.get(report["kind"], report["kind"])
            functions = {fn for fn, _ in report["frames"]}
            summary = re.search(r" in (\S+)$", report["lines"][-1])
            if summary:
                functions.add(summary.group(1))
            listed = None if ours else next(
                (e for e in entries if e[0] == kind and e[1] in functions), None)
            if listed:
                passed += 1
                print(f"{name}: {report['kind']} in GLib only, listed at {listed[2]}")
                continue
            failed += 1
            why = "plug-in frames: " + ", ".join(dict.fromkeys(ours)) if ours else "no plug-in frame, not listed"
            print(f"{name}: FAILED {report['kind']} ({why})")
            print("\n".join(report["lines"]))
    print(f"{len(names)} report files, {passed} listed reports, {failed} failing reports")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
