#!/usr/bin/env python3
"""One table of benchmark figures against their targets.

Reads the JSON that Google Benchmark writes (--benchmark_out) for each
benchmark binary and the targets of bench/targets.txt, plus the targets that
benchmarks state themselves through counters (see bench/README.md), and prints
every figure beside its target. Exits 1 when a target is missed or a
benchmark failed, 0 otherwise.

usage: bench_table.py TARGETS JSON...   (each JSON file is named BINARY.json)
"""

import json
import os
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
SELF_RATIO = re.compile(r"^target_(time|rate)_(max|min)_vs_(.+)$")
SELF_COUNTER = re.compile(r"^target_(max|min)_(.+)$")


def base_name(name):
    # UseRealTime() and friends append their own part to the name; targets
    # name the benchmark as it is declared, with its arguments.
    for suffix in ("/real_time", "/process_time", "/manual_time"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def load_runs(path):
    """name -> run record, the mean of repetitions where there are any."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for run in data.get("benchmarks", []):
        if run.get("run_type") == "aggregate":
            if run.get("aggregate_name") != "mean":
                continue
            name = base_name(run.get("run_name", run["name"]))
        else:
            name = base_name(run["name"])
            if name in runs:  # a mean seen first wins
                continue
        runs[name] = run
    return runs


def real_ns(run):
    return run["real_time"] * UNIT_NS.get(run.get("time_unit", "ns"), 1.0)


def rate(run):
    for key in ("bytes_per_second", "items_per_second"):
        if key in run:
            return run[key]
    return None


def parse_targets(path):
    """Rows of (binary, figure, measured, other, op, limit, what)."""
    rows = []
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split(None, 5)
            if len(fields) < 5:
                raise SystemExit(f"{path}:{number}: want BINARY FIGURE MEASURED OTHER BOUND [WHAT]")
            binary, figure, measured, other, bound = fields[:5]
            what = fields[5] if len(fields) > 5 else ""
            match = re.match(r"^(<=|>=|<|>)(-?[0-9.eE+-]+)$", bound)
            if figure not in ("time", "rate", "counter", "ms") or not match:
                raise SystemExit(f"{path}:{number}: figure is time, rate, counter or ms; bound is <=N, >=N, <N or >N")
            rows.append((binary, figure, measured, other, match.group(1), float(match.group(2)), what))
    return rows


def self_targets(binary, runs):
    """Targets a benchmark states through its own counters."""
    rows = []
    for name, run in runs.items():
        for key, value in run.items():
            match = SELF_RATIO.match(key)
            if match:
                op = "<=" if match.group(2) == "max" else ">="
                rows.append((binary, match.group(1), name, match.group(3), op, float(value), "(stated by the benchmark)"))
                continue
            match = SELF_COUNTER.match(key)
            if match and match.group(2) in run:
                op = "<=" if match.group(1) == "max" else ">="
                rows.append((binary, "counter", name, match.group(2), op, float(value), "(stated by the benchmark)"))
    return rows


def evaluate(row, runs):
    """(figure text, value text, status)."""
    binary, figure, measured, other, op, limit, what = row
    run = runs.get(measured)
    if figure == "counter":
        label = f"{measured} {other}"
        if run is None or other not in run:
            return label, "-", "NOT RUN"
        if run.get("error_occurred"):
            return label, "-", "FAILED: " + run.get("error_message", "")
        value = float(run[other])
        text = f"{value:g}"
    elif figure == "ms":
        label = f"{measured} (ms)"
        if run is None:
            return label, "-", "NOT RUN"
        if run.get("error_occurred"):
            return label, "-", "FAILED: " + run.get("error_message", "")
        value = real_ns(run) / 1e6
        text = f"{value:.4g}"
    else:
        base = runs.get(other)
        label = f"{measured} / {other} ({figure})"
        if run is None or base is None:
            return label, "-", "NOT RUN"
        for r in (run, base):
            if r.get("error_occurred"):
                return label, "-", "FAILED: " + r.get("error_message", "")
        if figure == "time":
            value = real_ns(run) / real_ns(base)
        else:
            a, b = rate(run), rate(base)
            if a is None or not b:
                return label, "-", "NO RATE"
            value = a / b
        text = f"{value:.4g}"
    met = {"<=": value <= limit, ">=": value >= limit, "<": value < limit, ">": value > limit}[op]
    return label, text, "met" if met else "MISSED"


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    rows = parse_targets(argv[1])
    results = {}
    for path in argv[2:]:
        binary = os.path.splitext(os.path.basename(path))[0]
        try:
            results[binary] = load_runs(path)
        except (OSError, ValueError) as error:
            print(f"bench: no results from {binary}: {error}", file=sys.stderr)
            results[binary] = None

    table = []
    bad = False
    for binary, runs in sorted(results.items()):
        covered = set()
        if runs is None:
            table.append((binary, "(did not run)", "-", "-", "FAILED", ""))
            bad = True
            continue
        mine = [r for r in rows if r[0] == binary] + self_targets(binary, runs)
        for row in mine:
            label, value, status = evaluate(row, runs)
            covered.update({row[2], row[3]})
            table.append((binary, label, value, f"{row[4]} {row[5]:g}", status, row[6]))
            bad = bad or status != "met"
        for name, run in runs.items():
            if name in covered:
                continue
            if run.get("error_occurred"):
                table.append((binary, name, "-", "-", "FAILED: " + run.get("error_message", ""), ""))
                bad = True
            else:
                value = f"{run['real_time']:.4g} {run.get('time_unit', 'ns')}"
                table.append((binary, name, value, "-", "no target", ""))
    # Rows for binaries that are not built here.
    for row in rows:
        if row[0] not in results:
            figure = f"{row[2]} ({row[1]})" if row[3] == "-" else f"{row[2]} / {row[3]} ({row[1]})"
            table.append((row[0], figure, "-", f"{row[4]} {row[5]:g}", "not built", row[6]))

    headers = ("binary", "figure", "value", "target", "status", "what")
    widths = [max(len(str(r[i])) for r in table + [headers]) for i in range(5)]
    for r in [headers] + table:
        print("  ".join(str(r[i]).ljust(widths[i]) for i in range(5)) + "  " + r[5])
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
