#!/usr/bin/python3
"""The line-rate benchmark (run through tools/bench/bench, which builds the DOS programs first).

usage: bench.py --build BUILD_DOS --out DIR [--count-only] [--quick] [--runs N] [--jobs N]
                [--modes FILTER] [--cycles LIST] [--no-isolation-check] [--transfers [--noise RATE]]

1. Counts the interrupt service's instructions per received byte and per transmitter-empty interrupt in a
   CPU emulator (isr_count.py), each case on a shipped program that links it: ZELKDEMO.COM what it has,
   ZELKFOS.COM a received byte on IRQ 4 and on IRQ 10, ZXFER.COM the FIFOs; then ZXFER.COM's per byte of a
   ZMODEM transfer each way (zxfer_count.py), and ZELKFOS.COM's per INT 14h call (fossil_count.py).
2. Runs the DOSBox matrix: ZBENCH receiving and sending 64 KiB at 115200 and 38400, FIFOs off and on,
   polled and interrupt-driven sending, at each `cycles` setting, each case N times; every run has the
   plain polled loop beside the library, in the same DOSBox.
3. Writes DIR/results.md (printed too), DIR/results.json and DIR/delivered.png.
With --transfers, step 2 is the transfer matrix instead (transfer_rate.py: ZXFER against the Linux tools,
the tools against each other, the raw bytes; DIR/transfers.png), or with --noise RATE the same on a
damaging line.
"""

import argparse
import concurrent.futures
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RUNNER = os.path.join(ROOT, "tools", "dosbox", "dosbox-run")
PEER = os.path.join(HERE, "peer.py")
sys.path.insert(0, HERE)
import isr_count  # noqa: E402
import transfer_rate  # noqa: E402
import zxfer_count  # noqa: E402
import fossil_count  # noqa: E402

PATTERN_BYTES = 65536
BITS_PER_BYTE = 10                   # 8N1 on the line
TICKS_PER_SECOND = 1193182 / 65536   # the BIOS tick: 18.2065 Hz
CYCLES = ["750", "1000", "1500", "2000", "2500", "3000", "3500", "5000", "auto"]
QUICK_CYCLES = ["1000", "3000", "auto"]
BAUDS = [115200, 38400]
# The case run alone before the matrix, to show that the parallel runs do not disturb each other's timing:
# interrupt-driven sending at the slowest CPU, where the time for 64 KiB follows the CPU's speed (a
# receiving case at the edge of losing bytes moves with the driver's speed, and may be lossless).
ISOLATION_CASE = ("tx", 115200, 0, 1, "750")
RUN_TIMEOUT = 240


class BenchError(Exception):
    pass


def modes():
    """Every (direction, baud, fifo, txInterrupts): receiving does not send, so it has no sending mode."""
    result = []
    for baud in BAUDS:
        for fifo in (0, 1):
            result.append(("rx", baud, fifo, 0))
    for baud in BAUDS:
        for tx_interrupts in (0, 1):
            for fifo in (0, 1):
                result.append(("tx", baud, fifo, tx_interrupts))
    return result


def mode_name(mode):
    direction, baud, fifo, tx_interrupts = mode
    name = f"{direction.upper()} {baud}, FIFO {'on' if fifo else 'off'}"
    if direction == "tx":
        name += ", " + ("interrupt-driven" if tx_interrupts else "polled")
    return name


def ideal_ticks(baud):
    return PATTERN_BYTES * BITS_PER_BYTE / baud * TICKS_PER_SECOND


LINE = re.compile(r"^(plain|library) (rx|tx) (.*)$")


def parse_output(text):
    loops = {}
    for line in text.replace("\r", "").splitlines():
        match = LINE.match(line.strip())
        if not match:
            continue
        loop, _, rest = match.groups()
        fields = dict(item.split("=", 1) for item in rest.split())
        loops[loop] = {key: int(value, 16) if key == "errors" else int(value) for key, value in fields.items()}
    return loops


def run_case(build, work, mode, cycles, index):
    """One DOSBox run of ZBENCH: the plain loop, then the library. Returns what both printed, with the
    peer's log."""
    direction, baud, fifo, tx_interrupts = mode
    name = f"{direction}-{baud}-fifo{fifo}-txi{tx_interrupts}-c{cycles}-{index}"
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    stdout, peer_log = os.path.join(folder, "out.txt"), os.path.join(folder, "peer.log")
    argv = [RUNNER, "--mount", os.path.join(build, "tools", "bench"), "--stdout", stdout, "--cycles", cycles,
            "--timeout", str(RUN_TIMEOUT), "--serial1", "auto",
            "--peer", f"{sys.executable} {PEER} --port {{serial1}} --log {peer_log}",
            "--", "ZBENCH", direction.upper(), str(115200 // baud), str(fifo), str(tx_interrupts)]
    started = time.monotonic()
    completed = subprocess.run(argv, capture_output=True, text=True)
    seconds = time.monotonic() - started
    output = open(stdout, errors="replace").read() if os.path.exists(stdout) else ""
    loops = parse_output(output)
    peer = []
    if os.path.exists(peer_log):
        with open(peer_log) as f:
            peer = [json.loads(line) for line in f if line.strip()]
    problem = None
    if completed.returncode != 0:
        problem = f"ZBENCH ended with {completed.returncode}: {completed.stderr.strip() or output.strip()}"
    elif "plain" not in loops or "library" not in loops:
        problem = f"ZBENCH printed no figures for both loops: {output.strip()!r}"
    return {"mode": list(mode), "cycles": cycles, "index": index, "loops": loops, "peer": peer,
            "seconds": round(seconds, 1), "problem": problem}


def run_matrix(build, work, cases, jobs, progress):
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run_case, build, work, mode, cycles, index) for mode, cycles, index in cases]
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            result = future.result()
            results.append(result)
            if progress:
                state = result["problem"] or "ok"
                print(f"  [{done}/{len(cases)}] {mode_name(tuple(result['mode']))}, cycles {result['cycles']}, "
                      f"run {result['index'] + 1}: {state} ({result['seconds']} s)", file=sys.stderr)
    return results


def spread(values):
    return [min(values), statistics.median(values), max(values)] if values else None


def summarise(results, mode, cycles):
    runs = [r for r in results if tuple(r["mode"]) == mode and r["cycles"] == cycles]
    good = [r for r in runs if r["problem"] is None]
    row = {"mode": mode_name(mode), "cycles": cycles, "runs": len(runs), "failed": len(runs) - len(good),
           "problems": [r["problem"] for r in runs if r["problem"]]}
    direction, baud, _, _ = mode
    ideal = ideal_ticks(baud)
    for loop in ("plain", "library"):
        figures = [r["loops"][loop] for r in good]
        if not figures:
            row[loop] = None
            continue
        summary = {
            "bytes": spread([f["bytes"] for f in figures]),
            "lost": spread([PATTERN_BYTES - f["bytes"] if direction == "rx" else 0 for f in figures]),
            "breaks": spread([f["breaks"] for f in figures]),
            "dropped": spread([f["dropped"] for f in figures]),
            "overruns": spread([f["overruns"] for f in figures]),
            "errors": sorted({f["errors"] for f in figures}),
            "ticks": spread([f["ticks"] for f in figures]),
            "fifo": sorted({f["fifo"] for f in figures}),
            "uart": sorted({f.get("uart", 0) for f in figures}),
        }
        if direction == "tx":
            summary["acknowledged"] = sum(f["acknowledged"] for f in figures)
            summary["lineRate"] = spread([ideal / f["ticks"] if f["ticks"] else 0 for f in figures])
        row[loop] = summary
    if direction == "tx":
        row["peerWrong"] = sum(entry.get("wrong", 0) for r in good for entry in r["peer"])
        row["peerShort"] = sum(1 for r in good for entry in r["peer"]
                               if entry.get("command") == "T" and entry.get("received") != PATTERN_BYTES)
    return row


def lossless(row):
    library = row["library"]
    return (library is not None and not row["failed"] and library["bytes"][0] == PATTERN_BYTES
            and not library["breaks"][2])


def lossless_from(rows, mode):
    """The lowest fixed cycles from which on every run of the library at every higher fixed setting lost
    nothing (None when even the highest lost bytes), and whether auto was lossless (None if not run)."""
    mode_rows = [r for r in rows if r["mode"] == mode_name(mode)]
    fixed = sorted((r for r in mode_rows if r["cycles"] != "auto"), key=lambda r: int(r["cycles"]))
    lowest = None
    for row in reversed(fixed):
        if not lossless(row):
            break
        lowest = row["cycles"]
    auto = [lossless(r) for r in mode_rows if r["cycles"] == "auto"]
    return lowest, auto[0] if auto else None


def triple(values, form="{:g}"):
    if values is None:
        return "-"
    low, middle, high = values
    if low == high:
        return form.format(middle)
    return f"{form.format(low)} / {form.format(middle)} / {form.format(high)}"


def percent(values):
    return triple([100 * v for v in values], "{:.0f} %") if values else "-"


def row_note(row):
    """Failed runs, and FIFOs asked for that were not on (with the UART type the library's open found)."""
    notes = [f"{row['failed']} of {row['runs']} runs failed"] if row["failed"] else []
    if ", FIFO on" in row["mode"]:
        for loop in ("library", "plain"):
            summary = row[loop]
            if summary is not None and summary["fifo"] != [1]:
                uart = f", UART type {'/'.join(map(str, summary['uart']))}" if loop == "library" else ""
                notes.append(f"{loop}: FIFOs not on{uart}")
    return f" ({'; '.join(notes)})" if notes else ""


def receive_table(rows):
    lines = ["| mode | cycles | library: bytes received (min / median / max) | lost | droppedBytes() | "
             "overruns | library ticks | plain loop: bytes | plain overruns | plain ticks |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for row in rows:
        library, plain = row["library"], row["plain"]
        library_cells = ("no run succeeded", "", "", "", "") if library is None else (
            triple(library["bytes"]), triple(library["lost"]), triple(library["dropped"]),
            triple(library["overruns"]), triple(library["ticks"]))
        plain_cells = ("-", "-", "-") if plain is None else (
            triple(plain["bytes"]), triple(plain["overruns"]), triple(plain["ticks"]))
        note = row_note(row)
        lines.append(f"| {row['mode']}{note} | {row['cycles']} | " + " | ".join(library_cells + plain_cells) + " |")
    return lines


def send_table(rows):
    lines = ["| mode | cycles | library: ticks for 64 KiB (min / median / max) | library line rate | "
             "plain loop: ticks | plain line rate | peer: bytes off the pattern |",
             "|---|---|---|---|---|---|---|"]
    for row in rows:
        library, plain = row["library"], row["plain"]
        library_cells = ("no run succeeded", "") if library is None else (
            triple(library["ticks"]), percent(library["lineRate"]))
        plain_cells = ("-", "-") if plain is None else (triple(plain["ticks"]), percent(plain["lineRate"]))
        checked = f"{row['peerWrong']}" + (f", {row['peerShort']} runs short" if row["peerShort"] else "")
        note = row_note(row)
        lines.append(f"| {row['mode']}{note} | {row['cycles']} | " + " | ".join(library_cells + plain_cells)
                     + f" | {checked} |")
    return lines


def chart(rows, mode_list, cycles_list, path):
    """One panel per direction and speed: received bytes delivered, or the share of the line rate sent, for
    each mode against cycles, the plain polled loop (FIFOs off) as the baseline."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(d, b) for d in ("rx", "tx") for b in BAUDS if any(m[0] == d and m[1] == b for m in mode_list)]
    columns = min(2, len(panels))
    rows_of_panels = (len(panels) + columns - 1) // columns
    figure, axes = plt.subplots(rows_of_panels, columns, figsize=(7 * columns, 5 * rows_of_panels), squeeze=False)
    for axis in axes.flat[len(panels):]:
        axis.set_visible(False)
    x = list(range(len(cycles_list)))
    for axis, (direction, baud) in zip(axes.flat, panels):
        key, scale = ("bytes", 1) if direction == "rx" else ("lineRate", 100)
        for mode in [m for m in mode_list if m[0] == direction and m[1] == baud]:
            mode_rows = {r["cycles"]: r for r in rows if r["mode"] == mode_name(mode)}
            loops = [("library", "-o", mode_name(mode).split(", ", 1)[1])]
            if mode[2] == 0 and mode[3] == 0:
                loops.append(("plain", ":x", "plain polled loop"))
            for loop, style, label in loops:
                points = [(i, mode_rows[c][loop]) for i, c in enumerate(cycles_list)
                          if c in mode_rows and mode_rows[c][loop] is not None]
                if not points:
                    continue
                middle = [s[key][1] * scale for _, s in points]
                below = [(s[key][1] - s[key][0]) * scale for _, s in points]
                above = [(s[key][2] - s[key][1]) * scale for _, s in points]
                axis.errorbar([i for i, _ in points], middle, yerr=[below, above], fmt=style, capsize=3,
                              label=label)
        if direction == "rx":
            axis.set_title(f"Receiving 64 KiB at {baud}")
            axis.set_ylabel("bytes delivered of 65536 (median, min to max)")
            axis.set_ylim(0, PATTERN_BYTES * 1.05)
        else:
            axis.set_title(f"Sending 64 KiB at {baud}")
            axis.set_ylabel("% of the line rate (median, min to max)")
            axis.set_ylim(0, 110)
        transfer_rate.cycles_axis(axis, x, cycles_list)
    transfer_rate.save_chart(figure, path)


def com_sizes(build):
    sizes = {}
    for folder in ("terminal", os.path.join("tools", "bench"), "examples"):
        for name in sorted(os.listdir(os.path.join(build, folder))):
            if name.endswith(".COM"):
                sizes[name] = os.path.getsize(os.path.join(build, folder, name))
    return sizes


def count_service(build):
    """The interrupt service's counts, each on a shipped program that links what the case needs: ZELKDEMO.COM
    (no FIFO code, no second controller's part) what it has; ZXFER.COM, which sets fifoTrigger, the FIFOs;
    ZELKFOS.COM, whose IRQ comes from its command line, the received byte on IRQ 4 and on IRQ 10."""
    demo = isr_count.measure(os.path.join(build, "terminal", "ZELKDEMO.COM"),
                             os.path.join(build, "terminal", "zelkdemo.elf"))
    demo["rows"] = [row for row in demo["rows"] if "note" not in row]
    fossil = fossil_count.irq_counts(os.path.join(build, "zelkfos", "ZELKFOS.COM"),
                                     os.path.join(build, "zelkfos", "zelkfos.elf"))
    zxfer = zxfer_count.service_counts(os.path.join(build, "zxfer", "ZXFER.COM"),
                                       os.path.join(build, "zxfer", "zxfer.elf"))
    irq4, irq10 = (row["perInterrupt"] for row in fossil["rows"])
    extra = irq10 - irq4
    note = (f"On ZELKFOS.COM a received byte costs {extra:g} instruction{'' if extra == 1 else 's'} more on IRQ 10 "
            f"than on IRQ 4: the instructions run differ by {' '.join(fossil['irq10Extra'])} alone (OUT A0h, AL, "
            "the end of interrupt to the second controller).")
    return {"programs": [demo, fossil, zxfer], "irq10Note": note}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the DOS build folder")
    parser.add_argument("--out", required=True)
    parser.add_argument("--count-only", action="store_true", help="only count the service's instructions")
    parser.add_argument("--quick", action="store_true", help="cycles 1000, 3000 and auto, one run each")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) * 2 // 3),
                        help="DOSBox runs at once (default: two thirds of the cores)")
    parser.add_argument("--modes", default="", help="only modes whose name contains this, e.g. 'RX 115200'")
    parser.add_argument("--cycles", help="comma-separated cycles settings (default: 750 to auto)")
    parser.add_argument("--no-isolation-check", action="store_true")
    parser.add_argument("--transfers", action="store_true",
                        help="instead of the DOSBox matrix: the transfer matrix (transfer_rate.py), ZXFER against "
                             "the tools and the tools against each other, at --cycles (default 1000 to auto)")
    parser.add_argument("--noise", type=float, default=0,
                        help="with --transfers: a line that damages each byte with this chance, e.g. 0.0002")
    options = parser.parse_args(argv)
    if options.runs < 1 or options.jobs < 1:
        parser.error("--runs and --jobs take a number of at least 1")
    cycles_list = options.cycles.split(",") if options.cycles else (QUICK_CYCLES if options.quick else CYCLES)
    for cycles in cycles_list:
        if cycles != "auto" and not cycles.isdigit():
            parser.error(f"--cycles: {cycles!r} is neither a number nor auto (max drifts; it is not offered)")
    runs = 1 if options.quick else options.runs
    os.makedirs(options.out, exist_ok=True)
    started = time.monotonic()

    try:
        counted = count_service(options.build)
    except (isr_count.CountError, OSError) as error:
        print(f"bench: counting the interrupt service failed: {error}", file=sys.stderr)
        return 1
    report = ["# Line-rate benchmark", "", "## Interrupt service, instructions counted in a CPU emulator", "",
              isr_count.programs_markdown(counted["programs"]), counted["irq10Note"], ""]
    record = {"count": counted, "comSizes": com_sizes(options.build)}
    zxfer = os.path.join(options.build, "zxfer")
    try:
        transfer_counted = zxfer_count.measure(os.path.join(zxfer, "ZXFER.COM"), os.path.join(zxfer, "zxfer.elf"))
    except (isr_count.CountError, OSError) as error:
        print(f"bench: counting ZXFER's transfer loops failed: {error}", file=sys.stderr)
        return 1
    report += ["## ZMODEM's loops, instructions counted in a CPU emulator", "", zxfer_count.markdown(transfer_counted)]
    record["transferCount"] = transfer_counted
    fossil = os.path.join(options.build, "zelkfos")
    try:
        fossil_counted = fossil_count.measure(os.path.join(fossil, "ZELKFOS.COM"), os.path.join(fossil, "zelkfos.elf"))
    except (isr_count.CountError, OSError) as error:
        print(f"bench: counting ZELKFOS's INT 14h calls failed: {error}", file=sys.stderr)
        return 1
    report += ["## ZELKFOS's INT 14h calls, instructions counted in a CPU emulator", "",
               fossil_count.markdown(fossil_counted)]
    record["fossilCount"] = fossil_counted
    if options.count_only:
        return finish(options.out, report, record, started)
    if options.transfers:
        return transfers(options, runs, report, record, started)

    mode_list = [m for m in modes() if options.modes.lower() in mode_name(m).lower()]
    if not mode_list:
        parser.error(f"--modes {options.modes!r} matches none of: " + "; ".join(mode_name(m) for m in modes()))
    work = os.path.join(options.out, "runs")
    cases = [(mode, cycles, index) for mode in mode_list for cycles in cycles_list for index in range(runs)]
    isolation = None
    if not options.no_isolation_check:
        mode, cycles = ISOLATION_CASE[:4], ISOLATION_CASE[4]
        print(f"bench: {mode_name(mode)} at cycles {cycles} alone, {runs} run(s)", file=sys.stderr)
        alone = run_matrix(options.build, os.path.join(options.out, "alone"),
                           [(mode, cycles, i) for i in range(runs)], 1, True)
        isolation = {"mode": mode, "cycles": cycles, "alone": alone}
        if (mode, cycles) not in {(c[0], c[1]) for c in cases}:
            cases += [(mode, cycles, i) for i in range(runs)]
    print(f"bench: {len(cases)} DOSBox runs, {options.jobs} at a time", file=sys.stderr)
    load_before = os.getloadavg()[0]
    results = run_matrix(options.build, work, cases, options.jobs, True)
    load_after = os.getloadavg()[0]
    rows = [summarise(results, mode, cycles) for mode in mode_list for cycles in cycles_list]
    record.update({"results": results, "rows": rows, "cycles": cycles_list, "runsPerCase": runs,
                   "loadAverage": [load_before, load_after]})

    report += ["## DOSBox matrix", "",
               f"64 KiB of the counting pattern, {runs} run(s) per case, the plain polled loop (UART registers, "
               "no library, no interrupts) first in the same DOSBox run; figures min / median / max. "
               f"Ideal ticks for 64 KiB at 8N1: {ideal_ticks(115200):.1f} at 115200, {ideal_ticks(38400):.1f} at "
               "38400; ticks are counted whole, so a figure is good to one tick (1 % at 115200). Receive ticks run "
               "from the first to the last byte (DOSBox delivers received bytes a little faster than 10 bits "
               "each: the plain loop's ticks are the pace of the line there). "
               f"Machine load (1-minute average) at the start and end of the matrix: {load_before:.1f}, "
               f"{load_after:.1f} on {os.cpu_count()} cores: other work on the machine slows DOSBox too.", ""]
    receive_rows = [r for r in rows if r["mode"].startswith("RX")]
    send_rows = [r for r in rows if r["mode"].startswith("TX")]
    if receive_rows:
        report += ["### Receiving", ""] + receive_table(receive_rows) + [""]
    if send_rows:
        report += ["### Sending", ""] + send_table(send_rows) + [""]
    report += ["### Summary", ""]
    for mode in mode_list:
        if mode[0] == "rx":
            if all(r["library"] is None for r in rows if r["mode"] == mode_name(mode)):
                report.append(f"- {mode_name(mode)}: no run succeeded")
                continue
            lowest, auto = lossless_from(rows, mode)
            text = f"lossless from cycles {lowest} on" if lowest else "not lossless at any fixed cycles run"
            if auto is not None:
                text += ", and " + ("lossless" if auto else "not lossless") + " at auto"
            report.append(f"- {mode_name(mode)}: the library is {text}")
    for row in send_rows:
        if row["cycles"] == "auto" and "interrupt-driven" in row["mode"] and row["library"]:
            report.append(f"- {row['mode']} at auto: {percent(row['library']['lineRate'])} of the line rate")
    problems = [p for r in rows for p in r["problems"]]
    if problems:
        report += ["", "Runs that failed:"] + [f"- {p}" for p in problems]
    if isolation:
        alone_rows = summarise(isolation["alone"], isolation["mode"], isolation["cycles"])
        matrix_row = summarise(results, isolation["mode"], isolation["cycles"])
        key = "bytes" if isolation["mode"][0] == "rx" else "ticks"
        alone_figures = (alone_rows["library"] or {}).get(key)
        matrix_figures = (matrix_row["library"] or {}).get(key)
        # Medians within 1 %: about the runs' own spread at a fixed setting.
        isolation["same"] = bool(alone_figures and matrix_figures and
                                 abs(alone_figures[1] - matrix_figures[1]) <= matrix_figures[1] / 100)
        report += ["", f"Isolation check, {mode_name(isolation['mode'])} at cycles {isolation['cycles']}: "
                   f"library {key} alone {triple(alone_figures)}, in the parallel set {triple(matrix_figures)}: "
                   + ("the same" if isolation["same"] else "DIFFERENT: the parallel runs disturb each other; "
                      "use fewer --jobs")]
        record["isolation"] = isolation
    chart_path = os.path.join(options.out, "delivered.png")
    chart(rows, mode_list, cycles_list, chart_path)
    report += ["", f"Chart: `{os.path.relpath(chart_path)}`"]
    return finish(options.out, report, record, started)


def transfers(options, runs, report, record, started):
    """The transfer matrix (or, with --noise, the damaged line) in place of ZBENCH's."""
    name = "transfers-noise" if options.noise else "transfers"
    settings = argparse.Namespace(build=options.build, work=os.path.join(options.out, name + "-runs"),
                                  cycles=options.cycles or transfer_rate.CYCLES, runs=runs, size=262144,
                                  noise=options.noise, chart=None if options.noise else
                                  os.path.join(options.out, name + ".png"))
    results, text = transfer_rate.run(settings)
    title = "damaged line" if options.noise else "rates"
    report += [f"## Transfer matrix, {title}", "", text]
    if settings.chart:
        report += [f"Chart: `{os.path.relpath(settings.chart)}`"]
    record[name] = results
    return finish(options.out, report, record, started)


def finish(out, report, record, started):
    seconds = time.monotonic() - started
    record["seconds"] = round(seconds, 1)
    report += ["", "## .COM sizes", ""] + [f"- {name}: {size} bytes" for name, size in record["comSizes"].items()]
    report += ["", f"The bench took {seconds / 60:.1f} minutes."]
    text = "\n".join(report) + "\n"
    print(text, end="")
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(record, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
