#!/usr/bin/python3
"""The resident driver's receive rate: the lowest `cycles` at which a client of ZELKFOS.COM reading with
function 18h receives 64 KiB at 115200 without a loss, FIFOs on, flow control off. Each run is one DOSBox
with the bench's peer (tools/bench/peer.py, which sends the 64 KiB as fast as DOSBox takes them) on COM1:
first ZBENCH RX 1 1 0, the library itself with the same FIFO (receive trigger 8) and its plain polled loop,
then ZELKFOS /P:1 /L:115200 /F:TRIGGER, FOSCLI BENCH and ZELKFOS /U. The library's figures in the same
DOSBox are the baseline.

usage: fossil_rate.py --build BUILD_DOS --work DIR [--cycles 500,750,...,auto] [--triggers 8,14] [--runs 3]
                      [--jobs 4] [--json FILE]
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "dosbox"))
import doscheck  # noqa: E402
from doscheck import PORT  # noqa: E402

PEER = os.path.join(HERE, "peer.py")
PATTERN_BYTES = 65536
TICKS_PER_SECOND = 1193182 / 65536
CYCLES = ["500", "750", "1000", "1250", "1500", "2000", "2500", "3000", "auto"]
RUN_SECONDS = 180
PROGRAMS = {"ZBENCH.COM": ("tools", "bench"), "FOSCLI.COM": ("tests", "dos-fossil"), "ZELKFOS.COM": ("zelkfos",)}
LINE = re.compile(r"^(plain|library|fossil) rx (.*)$", re.MULTILINE)


def run(build, work, trigger, cycles, index):
    folder = os.path.join(work, f"f{trigger}-c{cycles}-{index}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, place in PROGRAMS.items():
        shutil.copy(os.path.join(build, *place, name), os.path.join(folder, name))
    lines = ["@echo off", "ZBENCH RX 1 1 0 >LIBRARY.TXT", f"ZELKFOS /P:1 /L:115200 /F:{trigger} >INSTALL.TXT",
             "FOSCLI BENCH >FOSSIL.TXT", "ZELKFOS /U >REMOVE.TXT"]
    doscheck.write_batch(os.path.join(folder, "RATE.BAT"), lines)
    peer = [sys.executable, PEER, "--port", PORT, "--log", os.path.join(folder, "peer.log")]
    argv = doscheck.runner_argv(folder, ["CALL", "RATE.BAT"], serial={"serial1": peer},
                                stdout=os.path.join(folder, "out.txt"), timeout=RUN_SECONDS, cycles=cycles)
    status = subprocess.run(argv).returncode
    text = "".join(doscheck.host_text(doscheck.read_file(os.path.join(folder, name)) or b"")
                   for name in ("LIBRARY.TXT", "FOSSIL.TXT"))
    loops = {}
    for loop, rest in LINE.findall(text):
        loops[loop] = {key: int(value, 16) if key == "errors" else int(value)
                       for key, value in (item.split("=", 1) for item in rest.split())}
    return {"trigger": trigger, "cycles": cycles, "index": index, "status": status, "loops": loops}


def lossless(figures):
    return (figures is not None and figures["bytes"] == PATTERN_BYTES and figures["breaks"] == 0
            and not figures.get("overrun") and not figures.get("dropped") and not figures.get("overruns"))


def rate(loop, figures):
    """Bytes a second from the first byte to the last: FOSCLI counts milliseconds, ZBENCH BIOS ticks."""
    seconds = figures["ms"] / 1000 if loop == "fossil" else figures["ticks"] / TICKS_PER_SECOND
    return figures["bytes"] / seconds if seconds > 0 else None


def spread(values):
    values = sorted(values)
    if not values:
        return "-"
    low, middle, high = values[0], statistics.median(values), values[-1]
    return f"{middle:g}" if low == high else f"{low:g} / {middle:g} / {high:g}"


def lowest_lossless(results, loop, trigger, cycles_list):
    """The lowest fixed cycles from which on every run at every higher fixed setting was lossless."""
    lowest = None
    for cycles in reversed([c for c in cycles_list if c != "auto"]):
        runs = [r for r in results if r["trigger"] == trigger and r["cycles"] == cycles]
        if not runs or not all(lossless(r["loops"].get(loop)) for r in runs):
            break
        lowest = cycles
    return lowest


def markdown(results, triggers, cycles_list, runs):
    lines = [f"Bytes of 64 KiB received at 115200, FIFOs on, flow control off (min / median / max of {runs} "
             "run(s); lossless runs of all of them in brackets; the median rate, DOSBox delivering 12800 B/s). "
             "fossil: FOSCLI reading with 18h through ZELKFOS /F:T; library: ZBENCH through the library, "
             "trigger 8, in the same DOSBox.", "",
             "| cycles | " + " | ".join(f"fossil /F:{t} | library (run with /F:{t})" for t in triggers) + " |",
             "|---|" + "---|---|" * len(triggers)]
    for cycles in cycles_list:
        cells = []
        for trigger in triggers:
            here = [r for r in results if r["trigger"] == trigger and r["cycles"] == cycles]
            for loop in ("fossil", "library"):
                figures = [r["loops"][loop] for r in here if loop in r["loops"]]
                clean = sum(1 for f in figures if lossless(f))
                rates = [rate(loop, f) for f in figures if rate(loop, f)]
                speed = f", {statistics.median(rates):.0f} B/s" if rates else ""
                cells.append(f"{spread([f['bytes'] for f in figures])} [{clean}/{len(here)}]{speed}")
        lines.append(f"| {cycles} | " + " | ".join(cells) + " |")
    lines.append("")
    costs = []
    for cycles in cycles_list:
        micros = [r["loops"]["fossil"]["status_call_us"] for r in results
                  if r["cycles"] == cycles and "status_call_us" in r["loops"].get("fossil", {})]
        if micros:
            # cycles is instructions per emulated millisecond; auto runs real-mode code at 3000.
            per_ms = 3000 if cycles == "auto" else int(cycles)
            median = statistics.median(micros)
            costs.append(f"{cycles}: {median:g} us = {median * per_ms / 1000:.0f} cycles")
    if costs:
        lines += ["One call of 03h, the client's own call included (median of all runs; us times cycles per ms): "
                  + "; ".join(costs) + ".", ""]
    for trigger in triggers:
        for loop in ("fossil", "library"):
            lowest = lowest_lossless(results, loop, trigger, cycles_list)
            lines.append(f"- {loop}, run with /F:{trigger}: lossless from cycles {lowest} on" if lowest else
                         f"- {loop}, run with /F:{trigger}: not lossless at the highest fixed cycles")
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cycles", default=",".join(CYCLES))
    parser.add_argument("--triggers", default="8,14")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--json")
    options = parser.parse_args(argv)
    cycles_list = options.cycles.split(",")
    for cycles in cycles_list:
        if cycles != "auto" and not cycles.isdigit():
            parser.error(f"--cycles: {cycles!r} is neither a number nor auto (max drifts; it is not offered)")
    triggers = [int(t) for t in options.triggers.split(",")]
    for name, place in PROGRAMS.items():
        if not os.path.exists(os.path.join(options.build, *place, name)):
            parser.error(f"no {os.path.join(*place, name)} in {options.build}: build the DOS target first")
    cases = [(t, c, i) for t in triggers for c in cycles_list for i in range(options.runs)]
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        results = list(pool.map(lambda case: run(options.build, options.work, *case), cases))
    for r in results:
        if r["status"] != 0 or set(r["loops"]) != {"plain", "library", "fossil"}:
            print(f"run /F:{r['trigger']} cycles {r['cycles']} #{r['index'] + 1}: status {r['status']}, "
                  f"figures of {sorted(r['loops'])}", file=sys.stderr)
    if options.json:
        with open(options.json, "w") as f:
            json.dump(results, f, indent=1)
    print(markdown(results, triggers, cycles_list, options.runs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
