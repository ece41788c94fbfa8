#!/usr/bin/env python3
"""ZXFER.COM in DOSBox against the Linux tools over nullmodem at 115200 baud: a file just past 64 KiB
each way with ZMODEM and YMODEM, compared byte for byte and by size and date; the same file as raw bytes
each way. Then a disk that fills (a 360 KB floppy image): the transfer ends with a message and status 3,
ZMODEM keeps the part under its partial name, YMODEM removes it. The transfers run side by side; the rates
are printed for the log, not checked (tools/bench measures them). And a batch whose first name DOS takes
for a device (EMMXXXX0, DOSBox's EMS driver's): it is received under a name that is no device, and the
rest of the batch with it."""
import argparse
import concurrent.futures
import json
import os
import random
import shutil
import subprocess
import sys

import fat_image

# Past 64 KiB by a 1 KiB block and a byte, where a 16-bit position or block count would wrap.
LARGE = 65536 + 1025
# Larger than the floppy.
FILLS_DISK = 400000
FILE_TIME = 1500000000
LINE_RATE = 11520  # bytes a second at 115200 baud, 10 bits a byte


def make_file(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(size)))
    os.utime(path, (FILE_TIME, FILE_TIME))


def run_case(options, name, zxfer_args, bridge_args, prepare):
    work = os.path.join(options.work, name)
    shutil.rmtree(work, ignore_errors=True)
    dos = os.path.join(work, "dos")
    linux = os.path.join(work, "linux")
    os.makedirs(dos)
    os.makedirs(linux)
    shutil.copy(options.zxfer, os.path.join(dos, "ZXFER.COM"))
    prepare(dos, linux)
    result_file = os.path.join(work, "bridge.json")
    peer = " ".join([sys.executable, options.bridge, "--port", "{serial1}", "--folder", linux,
                     "--result", result_file, "--log", os.path.join(work, "tool.log")] + bridge_args)
    stdout = os.path.join(work, "stdout.txt")
    command = [options.runner, "--mount", dos, "--stdout", stdout, "--serial1", "auto", "--timeout", "400",
               "--cycles", str(options.cycles), "--peer", peer, "--"] + zxfer_args
    environment = dict(os.environ, TZ="UTC")
    runner = subprocess.run(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    status = runner.returncode
    if status >= 124:
        print(f"{name}: {runner.stdout.decode(errors='replace')}")
    # A batch file's commands write their own output file: the runner's redirection of the CALL does not
    # reach them.
    output = ""
    for produced in (stdout, os.path.join(dos, "OUT.TXT")):
        if os.path.exists(produced):
            output += open(produced, "rb").read().decode("latin-1")
    bridge = json.load(open(result_file)) if os.path.exists(result_file) else {}
    return {"name": name, "status": status, "output": output, "bridge": bridge, "dos": dos, "linux": linux}


def summary(output):
    """The program's lines after its progress lines."""
    return output.replace("\r\n", "\n").split("\r")[-1].strip()


def program_rate(output):
    for part in summary(output).split(","):
        if part.strip().endswith("bytes/s"):
            return int(part.split()[0])
    return 0


def same_file(a, b):
    return open(a, "rb").read() == open(b, "rb").read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", required=True)
    parser.add_argument("--zxfer", required=True)
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cycles", default="60000")
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)
    source = os.path.join(options.work, "large.bin")
    make_file(source, LARGE, 1)
    too_large = os.path.join(options.work, "fills.bin")
    make_file(too_large, FILLS_DISK, 2)

    def into_linux(path):
        return lambda dos, linux: shutil.copy2(path, os.path.join(linux, os.path.basename(path)))

    def onto_floppy(path):
        """The file to send in Linux's folder; ZXFER receives onto a floppy image mounted as A:."""
        def prepare(dos, linux):
            shutil.copy2(path, os.path.join(linux, os.path.basename(path)))
            fat_image.make(os.path.join(dos, "DISK.IMG"))
            with open(os.path.join(dos, "XFER.BAT"), "w", newline="\r\n") as f:
                f.write("@echo off\nimgmount a C:\\DISK.IMG -t floppy >NUL\n"
                        "ZXFER R %1 A:\\ >C:\\OUT.TXT\n")
        return prepare

    def device_batch(dos, linux):
        make_file(os.path.join(linux, "emmxxxx0.txt"), 3000, 2)
        make_file(os.path.join(linux, "next.txt"), 2000, 3)

    def into_dos(path):
        return lambda dos, linux: shutil.copy2(path, os.path.join(dos, os.path.basename(path).upper()))

    cases = [
        ("zmodem-to-dos", ["ZXFER", "R", "Z"], ["--", "sz", "-b", "large.bin"], into_linux(source)),
        ("zmodem-from-dos", ["ZXFER", "S", "Z", "LARGE.BIN"], ["--", "rz", "-b"], into_dos(source)),
        ("ymodem-to-dos", ["ZXFER", "R", "Y"], ["--", "sb", "-k", "large.bin"], into_linux(source)),
        ("ymodem-from-dos", ["ZXFER", "S", "Y", "LARGE.BIN"], ["--", "rb"], into_dos(source)),
        ("raw-from-dos", ["ZXFER", "S", "RAW", "LARGE.BIN"], ["--raw-receive", str(LARGE)], into_dos(source)),
        ("raw-to-dos", ["ZXFER", "R", "RAW", "RAW.BIN"], ["--raw-send", source], lambda dos, linux: None),
        ("zmodem-disk-full", ["CALL", "XFER", "Z"], ["--", "sz", "-b", "fills.bin"], onto_floppy(too_large)),
        ("ymodem-disk-full", ["CALL", "XFER", "Y"], ["--", "sb", "-k", "fills.bin"], onto_floppy(too_large)),
        ("zmodem-device-name", ["ZXFER", "R", "Z"], ["--", "sz", "-b", "emmxxxx0.txt", "next.txt"], device_batch),
    ]
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        results = list(pool.map(lambda c: run_case(options, *c), cases))
    by_name = {r["name"]: r for r in results}

    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    for r in results:
        print(f"{r['name']}: status {r['status']}, tool {r['bridge']}\n    {summary(r['output'])}")
    for name, received in [("zmodem-to-dos", ("dos", "LARGE.BIN")), ("ymodem-to-dos", ("dos", "LARGE.BIN")),
                           ("zmodem-from-dos", ("linux", "large.bin")), ("ymodem-from-dos", ("linux", "large.bin"))]:
        r = by_name[name]
        path = os.path.join(r[received[0]], received[1])
        check(r["status"] == 0, f"{name}: status {r['status']}")
        # The tool may still be exiting when DOSBox ends and its peers are stopped.
        check(r["bridge"].get("status", 0) == 0, f"{name}: the tool ended with {r['bridge']}")
        check(os.path.exists(path) and same_file(path, source), f"{name}: the file differs")
        # DOSBox does not set a file's date on a mounted host folder (INT 21h AX=5701h is a no-op there),
        # so dates are compared only where Linux wrote the file; the host tests check the DOS side.
        if received[0] == "linux":
            check(int(os.path.getmtime(path)) == FILE_TIME, f"{name}: the date differs")
    raw_out = by_name["raw-from-dos"]
    check(raw_out["bridge"].get("bytes") == LARGE, f"raw-from-dos: {raw_out['bridge']}")
    raw_in = by_name["raw-to-dos"]
    check(raw_in["status"] == 0, f"raw-to-dos: status {raw_in['status']}")

    for name, left, says in [("zmodem-disk-full", ["FILLS.BI$"], "kept as A:\\FILLS.BI$"),
                             ("ymodem-disk-full", [], "the part received was removed")]:
        r = by_name[name]
        on_disk = fat_image.files(os.path.join(r["dos"], "DISK.IMG"))
        print(f"{name}: on the floppy {on_disk}")
        check(r["status"] == 3, f"{name}: status {r['status']}")
        check("FAILED, the disk is full" in r["output"], f"{name}: no message that the disk is full")
        check(says in r["output"], f"{name}: the summary does not say '{says}'")
        check(sorted(on_disk) == left, f"{name}: the floppy holds {sorted(on_disk)}, not {left}")
        check(all(size > 300000 for size, _, _ in on_disk.values()), f"{name}: the part kept is short")

    device = by_name["zmodem-device-name"]
    check(device["status"] == 0, f"zmodem-device-name: status {device['status']}")
    for sent, kept in [("emmxxxx0.txt", "_EMMXXXX.TXT"), ("next.txt", "NEXT.TXT")]:
        path = os.path.join(device["dos"], kept)
        check(os.path.exists(path) and same_file(path, os.path.join(device["linux"], sent)),
              f"zmodem-device-name: {sent} is not in {kept}")

    raw_rate = program_rate(raw_out["output"])
    raw_in_rate = program_rate(raw_in["output"])
    print("\nThroughput at 115200 baud (line rate 11520 bytes/s):")
    for name, raw in [("zmodem-from-dos", raw_rate), ("ymodem-from-dos", raw_rate), ("raw-from-dos", raw_rate),
                      ("zmodem-to-dos", raw_in_rate), ("ymodem-to-dos", raw_in_rate), ("raw-to-dos", raw_in_rate)]:
        rate = program_rate(by_name[name]["output"])
        print(f"  {name:16} {rate:6} bytes/s  {100 * rate / LINE_RATE:5.1f} % of the line, "
              f"{100 * rate / raw if raw else 0:5.1f} % of raw")
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
