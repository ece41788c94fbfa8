#!/usr/bin/python3
"""The transfer matrix: ZXFER.COM in DOSBox against the Linux tools over nullmodem at 115200 baud, FIFOs on,
ZMODEM and YMODEM each way and the raw bytes each way beside them in the same round, at each `cycles`
setting, each round N times. The rate is the one ZXFER reports; the rounds run one after another, the
cases of a round side by side (each DOSBox keeps to its own emulated time).

usage: transfer_rate.py --build BUILD_DOS --work DIR [--cycles 2000,auto,6000] [--runs 3] [--size BYTES]
                        [--json FILE]
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TESTS = os.path.join(ROOT, "tests", "dos-transfer")
sys.path.insert(0, TESTS)
import check_transfer  # noqa: E402

LINE_RATE = 11520
CASES = [
    ("zmodem-from-dos", ["ZXFER", "S", "Z", "FILE.BIN"], ["--", "rz", "-b", "-y"], "dos"),
    ("zmodem-to-dos", ["ZXFER", "R", "Z"], ["--", "sz", "-b", "file.bin"], "linux"),
    ("ymodem-from-dos", ["ZXFER", "S", "Y", "FILE.BIN"], ["--", "rb", "-y"], "dos"),
    ("ymodem-to-dos", ["ZXFER", "R", "Y"], ["--", "sb", "-k", "file.bin"], "linux"),
    ("raw-from-dos", ["ZXFER", "S", "RAW", "FILE.BIN"], None, "dos"),
    ("raw-to-dos", ["ZXFER", "R", "RAW", "RAW.BIN"], None, None),
]


def run_round(options, source, cycles, index):
    settings = argparse.Namespace(runner=os.path.join(ROOT, "tools", "dosbox", "dosbox-run"),
                                  zxfer=os.path.join(options.build, "zxfer", "ZXFER.COM"),
                                  bridge=os.path.join(TESTS, "tool_bridge.py"),
                                  work=os.path.join(options.work, f"c{cycles}-{index}"), cycles=cycles)
    os.makedirs(settings.work, exist_ok=True)

    def case(entry):
        name, zxfer_args, tool, side = entry
        if tool is None:
            tool = ["--raw-receive", str(options.size)] if side == "dos" else ["--raw-send", source]

        def prepare(dos, linux):
            if side == "dos":
                shutil.copy2(source, os.path.join(dos, "FILE.BIN"))
            elif side == "linux":
                shutil.copy2(source, os.path.join(linux, "file.bin"))
        result = check_transfer.run_case(settings, name, zxfer_args, tool, prepare)
        received = {"zmodem-to-dos": ("dos", "FILE.BIN"), "ymodem-to-dos": ("dos", "FILE.BIN"),
                    "zmodem-from-dos": ("linux", "file.bin"), "ymodem-from-dos": ("linux", "file.bin"),
                    "raw-to-dos": ("dos", "RAW.BIN")}.get(name)
        intact = True
        if received:
            path = os.path.join(result[received[0]], received[1])
            intact = os.path.exists(path) and check_transfer.same_file(path, source)
        elif name == "raw-from-dos":
            intact = result["bridge"].get("bytes") == options.size
        return {"case": name, "cycles": cycles, "index": index, "status": result["status"], "intact": intact,
                "rate": check_transfer.program_rate(result["output"]),
                "summary": check_transfer.summary(result["output"])}

    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        return list(pool.map(case, CASES))


def markdown(results, cycles_list, runs):
    lines = [f"Bytes a second ZXFER reported at 115200 baud, FIFOs on (min / median / max of {runs} run(s); "
             f"% of the line's {LINE_RATE} B/s at the median); a run that failed or delivered a differing "
             "file is counted apart", "", "| case | " + " | ".join(f"cycles {c}" for c in cycles_list) + " |",
             "|---|" + "---|" * len(cycles_list)]
    for name, *_ in CASES:
        cells = []
        for cycles in cycles_list:
            runs_here = [r for r in results if r["case"] == name and r["cycles"] == cycles]
            good = [r["rate"] for r in runs_here if r["status"] == 0 and r["intact"]]
            bad = len(runs_here) - len(good)
            if good:
                median = statistics.median(good)
                cell = (f"{min(good)} / {median:g} / {max(good)} ({100 * median / LINE_RATE:.0f} %)")
            else:
                cell = "-"
            if bad:
                cell += f", {bad} failed"
            cells.append(cell)
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cycles", default="2000,auto,6000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=262144)
    parser.add_argument("--json")
    options = parser.parse_args(argv)
    cycles_list = options.cycles.split(",")
    for cycles in cycles_list:
        if cycles != "auto" and not cycles.isdigit():
            parser.error(f"--cycles: {cycles!r} is neither a number nor auto")
    os.makedirs(options.work, exist_ok=True)
    source = os.path.join(options.work, "file.bin")
    check_transfer.make_file(source, options.size, 18)
    results = []
    for index in range(options.runs):
        for cycles in cycles_list:
            round_results = run_round(options, source, cycles, index)
            for r in round_results:
                print(f"  cycles {cycles} run {index + 1}: {r['case']}: {r['rate']} B/s, status {r['status']}"
                      f"{'' if r['intact'] else ', file differs'}", file=sys.stderr)
            results += round_results
    text = markdown(results, cycles_list, options.runs)
    print(text, end="")
    if options.json:
        with open(options.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
