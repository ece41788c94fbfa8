#!/usr/bin/python3
"""The transfer matrix: ZXFER.COM in DOSBox against the Linux tools over nullmodem at 115200 baud, FIFOs on,
ZMODEM and YMODEM each way, with the raw bytes each way and the tools against each other (sz to rz, sb to
rb, through the same paced line on the host: the line's ceiling for each protocol) beside them in the
same round, at each `cycles` setting, each round N times. A round's cases run side by side (each DOSBox
keeps to its own emulated time). ZXFER's rate is the one it reports; the tools' pair has the file's size
over its time on the line (first byte to last); that line rate is kept for ZXFER's cases too.

With --noise RATE every byte through the tools' line, either way, is damaged with that chance (half of
them a bit flipped, half dropped), ZXFER's cases and the tools' pairs alike (run i of each with the same
seed), and the report is each transfer's time on the line beside the pair's of the same protocol and
direction, in the same round, and their ratio.

usage: transfer_rate.py --build BUILD_DOS --work DIR [--cycles 1000,1500,2000,3000,4000,6000,auto]
                        [--runs 3] [--size BYTES] [--noise RATE] [--json FILE] [--markdown FILE] [--chart FILE]
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TESTS = os.path.join(ROOT, "tests", "dos-transfer")
BRIDGE = os.path.join(TESTS, "tool_bridge.py")
sys.path.insert(0, TESTS)
import check_transfer  # noqa: E402

LINE_RATE = 11520
CYCLES = "1000,1500,2000,3000,4000,6000,auto"
# name, ZXFER's command line, the tool (None: raw bytes), where the file starts, the pair it is set beside
CASES = [
    ("zmodem-from-dos", ["ZXFER", "S", "Z", "FILE.BIN"], ["rz", "-b", "-y"], "dos", "sz-to-rz"),
    ("zmodem-to-dos", ["ZXFER", "R", "Z"], ["sz", "-b", "file.bin"], "linux", "sz-to-rz"),
    ("ymodem-from-dos", ["ZXFER", "S", "Y", "FILE.BIN"], ["rb", "-y"], "dos", "sb-to-rb"),
    ("ymodem-to-dos", ["ZXFER", "R", "Y"], ["sb", "-k", "file.bin"], "linux", "sb-to-rb"),
    ("raw-from-dos", ["ZXFER", "S", "RAW", "FILE.BIN"], None, "dos", None),
    ("raw-to-dos", ["ZXFER", "R", "RAW", "RAW.BIN"], None, None, None),
]
# The tools against each other: name, sender, receiver.
PAIRS = [("sz-to-rz", ["sz", "-b", "file.bin"], "rz -b -y"), ("sb-to-rb", ["sb", "-k", "file.bin"], "rb -y")]
RECEIVED = {"zmodem-to-dos": ("dos", "FILE.BIN"), "ymodem-to-dos": ("dos", "FILE.BIN"),
            "zmodem-from-dos": ("linux", "file.bin"), "ymodem-from-dos": ("linux", "file.bin"),
            "raw-to-dos": ("dos", "RAW.BIN")}


def run_pair(options, source, work, name, sender, receiver, seed):
    """One of the tools' pairs through the paced line: its result, with rate and line seconds."""
    shutil.rmtree(work, ignore_errors=True)
    sending, receiving = os.path.join(work, "send"), os.path.join(work, "receive")
    os.makedirs(sending)
    os.makedirs(receiving)
    shutil.copy2(source, os.path.join(sending, "file.bin"))
    result_file = os.path.join(work, "pair.json")
    subprocess.run([sys.executable, BRIDGE, "--pair", receiver, "--pair-folder", receiving, "--folder", sending,
                    "--result", result_file, "--log", os.path.join(work, "tools.log"),
                    "--damage", str(options.noise), "--seed", str(seed), "--timeout", "600", "--"] + sender,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = json.load(open(result_file)) if os.path.exists(result_file) else {"status": -1}
    received = os.path.join(receiving, "file.bin")
    intact = os.path.exists(received) and check_transfer.same_file(received, source)
    line = result.get("line_seconds", 0)
    return {"status": result.get("status", -1), "intact": intact, "line_seconds": line,
            "rate": int(options.size / line) if line else 0, "summary": ""}


def run_round(options, source, cycles, index):
    settings = argparse.Namespace(runner=os.path.join(ROOT, "tools", "dosbox", "dosbox-run"),
                                  zxfer=os.path.join(options.build, "zxfer", "ZXFER.COM"), bridge=BRIDGE,
                                  work=os.path.join(options.work, f"c{cycles}-{index}"), cycles=cycles)
    os.makedirs(settings.work, exist_ok=True)
    seed = 100 + index

    def case(entry):
        name, zxfer_args, tool, side, _ = entry
        if tool is None:
            tool = ["--raw-receive", str(options.size)] if side == "dos" else ["--raw-send", source]
        else:
            tool = ["--damage", str(options.noise), "--seed", str(seed), "--"] + tool

        def prepare(dos, linux):
            if side == "dos":
                shutil.copy2(source, os.path.join(dos, "FILE.BIN"))
            elif side == "linux":
                shutil.copy2(source, os.path.join(linux, "file.bin"))
        result = check_transfer.run_case(settings, name, zxfer_args, tool, prepare)
        received = RECEIVED.get(name)
        intact = True
        if received:
            path = os.path.join(result[received[0]], received[1])
            intact = os.path.exists(path) and check_transfer.same_file(path, source)
        elif name == "raw-from-dos":
            intact = result["bridge"].get("bytes") == options.size
        return {"status": result["status"], "intact": intact, "rate": check_transfer.program_rate(result["output"]),
                "line_seconds": result["bridge"].get("line_seconds", 0),
                "summary": check_transfer.summary(result["output"])}

    def pair(entry):
        name, sender, receiver = entry
        return run_pair(options, source, os.path.join(settings.work, name), name, sender, receiver, seed)

    jobs = [(c[0], lambda c=c: case(c)) for c in CASES if options.noise == 0 or c[2] is not None]
    jobs += [(p[0], lambda p=p: pair(p)) for p in PAIRS]
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        futures = [(name, pool.submit(job)) for name, job in jobs]
        return [dict(f.result(), case=name, cycles=cycles, index=index) for name, f in futures]


def spread(values, text):
    return f"{text(min(values))} / {text(statistics.median(values))} / {text(max(values))}"


def good(results, name, cycles):
    return [r for r in results if r["case"] == name and r["cycles"] == cycles and r["status"] == 0 and r["intact"]]


def failed_note(results, name, cycles):
    bad = len([r for r in results if r["case"] == name and r["cycles"] == cycles]) - len(good(results, name, cycles))
    return f", {bad} failed" if bad else ""


def markdown(results, cycles_list, runs, size):
    names = [c[0] for c in CASES] + [p[0] for p in PAIRS]
    lines = [f"{size} bytes at 115200 baud, FIFOs on; min / median / max of {runs} run(s), % of the line's "
             f"{LINE_RATE} B/s at the median. ZXFER: the rate it reports; the tools' pairs: the size over their "
             "time on the line. A run that failed or delivered a differing file is counted apart.", "",
             "| case | " + " | ".join(f"cycles {c}" for c in cycles_list) + " |", "|---|" + "---|" * len(cycles_list)]
    for name in names:
        cells = []
        for cycles in cycles_list:
            rates = [r["rate"] for r in good(results, name, cycles)]
            cell = (spread(rates, lambda v: f"{v:g}") + f" ({100 * statistics.median(rates) / LINE_RATE:.0f} %)"
                    if rates else "-")
            cells.append(cell + failed_note(results, name, cycles))
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines += ["", "The same runs measured on the line (the size over the time from the first byte on the tools' "
              "line to the last, either way; the median, % of the line rate):", "",
              "| case | " + " | ".join(f"cycles {c}" for c in cycles_list) + " |",
              "|---|" + "---|" * len(cycles_list)]
    for name in [c[0] for c in CASES if c[2] is not None] + [p[0] for p in PAIRS]:
        cells = []
        for cycles in cycles_list:
            seconds = [r["line_seconds"] for r in good(results, name, cycles) if r["line_seconds"]]
            cells.append(f"{size / statistics.median(seconds):.0f} ({100 * size / statistics.median(seconds) / LINE_RATE:.0f} %)"
                         if seconds else "-")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def noise_markdown(results, cycles_list, runs, size, noise):
    lines = [f"{size} bytes at 115200 baud through a line that damages each byte either way with a chance of "
             f"{noise:g} (half flipped, half dropped); seconds on the line, min / median / max of {runs} run(s); "
             "the ratio is each run's time over the tools' pair's in the same round.", "",
             "| cycles | case | ZXFER s | tools' pair s | ratio |", "|---|---|---|---|---|"]
    for cycles in cycles_list:
        for name, _, tool, _, pair_name in CASES:
            if tool is None:
                continue
            ours = {r["index"]: r for r in good(results, name, cycles)}
            theirs = {r["index"]: r for r in good(results, pair_name, cycles)}
            both = sorted(set(ours) & set(theirs))
            ratios = [ours[i]["line_seconds"] / theirs[i]["line_seconds"] for i in both]
            cell = lambda rs: spread([r["line_seconds"] for r in rs], lambda v: f"{v:.1f}") if rs else "-"
            lines.append(f"| {cycles} | {name} vs {pair_name} | {cell(list(ours.values()))}"
                         f"{failed_note(results, name, cycles)} | {cell(list(theirs.values()))}"
                         f"{failed_note(results, pair_name, cycles)} | "
                         f"{spread(ratios, lambda v: f'{v:.2f}') if ratios else '-'} |")
    return "\n".join(lines) + "\n"


def cycles_axis(axis, x, cycles_list):
    """The x axis of a chart against DOSBox's cycles setting, with its grid and legend."""
    axis.set_xticks(x)
    axis.set_xticklabels(cycles_list)
    axis.set_xlabel("DOSBox cycles")
    axis.grid(True, alpha=0.3)
    axis.legend(fontsize=8)


def save_chart(figure, path):
    """Writes the chart and lets go of it."""
    import matplotlib.pyplot as plt
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def chart(results, cycles_list, path):
    """ZXFER's rate against cycles for each case (median, min to max), the tools' pairs beside them."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 2, figsize=(14, 5), squeeze=False)
    x = list(range(len(cycles_list)))
    for axis, protocol in zip(axes.flat, ("zmodem", "ymodem")):
        pair_name = "sz-to-rz" if protocol == "zmodem" else "sb-to-rb"
        for name, style in ((f"{protocol}-from-dos", "-o"), (f"{protocol}-to-dos", "-s"), (pair_name, ":x"),
                            ("raw-from-dos", "--"), ("raw-to-dos", "-.")):
            points = [(i, [100 * r["rate"] / LINE_RATE for r in good(results, name, c)])
                      for i, c in enumerate(cycles_list)]
            points = [(i, v) for i, v in points if v]
            if not points:
                continue
            middle = [statistics.median(v) for _, v in points]
            axis.errorbar([i for i, _ in points], middle,
                          yerr=[[m - min(v) for m, (_, v) in zip(middle, points)],
                                [max(v) - m for m, (_, v) in zip(middle, points)]],
                          fmt=style, capsize=3, label=name)
        axis.set_title(f"{protocol.upper()} at 115200 baud, FIFOs on")
        axis.set_ylabel("% of the line's 11520 B/s (median, min to max)")
        axis.set_ylim(60, 105)
        cycles_axis(axis, x, cycles_list)
    save_chart(figure, path)


def run(options):
    cycles_list = options.cycles.split(",")
    os.makedirs(options.work, exist_ok=True)
    source = os.path.join(options.work, "file.bin")
    check_transfer.make_file(source, options.size, 18)
    results = []
    for index in range(options.runs):
        for cycles in cycles_list:
            round_results = run_round(options, source, cycles, index)
            for r in round_results:
                print(f"  cycles {cycles} run {index + 1}: {r['case']}: {r['rate']} B/s, "
                      f"{r['line_seconds']:.1f} s on the line, status {r['status']}"
                      f"{'' if r['intact'] else ', file differs'}", file=sys.stderr)
            results += round_results
    if options.noise:
        text = noise_markdown(results, cycles_list, options.runs, options.size, options.noise)
    else:
        text = markdown(results, cycles_list, options.runs, options.size)
    if options.chart and not options.noise:
        chart(results, cycles_list, options.chart)
    return results, text


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cycles", default=CYCLES)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=262144)
    parser.add_argument("--noise", type=float, default=0)
    parser.add_argument("--json")
    parser.add_argument("--markdown")
    parser.add_argument("--chart")
    options = parser.parse_args(argv)
    for cycles in options.cycles.split(","):
        if cycles != "auto" and not cycles.isdigit():
            parser.error(f"--cycles: {cycles!r} is neither a number nor auto")
    results, text = run(options)
    print(text, end="")
    if options.markdown:
        with open(options.markdown, "w") as f:
            f.write(text)
    if options.json:
        with open(options.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
