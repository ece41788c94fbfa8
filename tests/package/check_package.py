#!/usr/bin/env python3
"""Installs the host build and a DOS build of the tree into one prefix, then builds the outside example
project from that prefix for each target and runs its programs: on the PC model and in DOSBox (through the
prefix's own runner), the library's against the prefix's bundled modem, the file-transfer module's against
an XMODEM receiver. A prefix without the DOS build must refuse the DOS configuration by name."""
import argparse
import os
import shutil
import subprocess
import sys

STEP_TIMEOUT = 240


def run(command, what, env=None, expect_failure=False, cwd=None):
    """Runs one step, bounded; returns its output. A step that fails (or passes when it must not) ends
    the check with the step's output."""
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=env, timeout=STEP_TIMEOUT, stdin=subprocess.DEVNULL, cwd=cwd)
    except subprocess.TimeoutExpired as error:
        sys.exit(f"{what}: no end after {STEP_TIMEOUT} s\n{error.output or ''}")
    failed = result.returncode != 0
    if failed != expect_failure:
        sys.exit(f"{what}: exit status {result.returncode}\n$ {' '.join(command)}\n{result.stdout}")
    return result.stdout


def check_answer(output, version, what):
    for expected in (f"built with ZELK {version}", "modem says: ZELK BENCH MODEM"):
        if expected not in output:
            sys.exit(f"{what}: no line with {expected!r} in its output:\n{output}")


def check_sent(received_path, sent, what):
    """XMODEM pads the last block with SUB (1Ah): the file, then padding only."""
    received = open(received_path, "rb").read() if os.path.exists(received_path) else b""
    if received[:len(sent)] != sent or received[len(sent):].strip(b"\x1a") or len(received) - len(sent) >= 1024:
        sys.exit(f"{what}: the file received ({len(received)} bytes) is not the {len(sent)} bytes sent")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for option in ("--cmake", "--source", "--host-build", "--receiver", "--version", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    if shutil.which("dosbox") is None:
        print("dosbox is not installed: the package check needs it (tools/test installs it)")
        return 77

    cmake = args.cmake
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    prefix = os.path.join(work, "prefix")
    outside = os.path.join(args.source, "examples", "outside")
    toolchain_in_prefix = os.path.join(prefix, "lib", "cmake", "zelk", "zelk-dos-toolchain.cmake")
    dos_outside = ["-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_TOOLCHAIN_FILE=" + toolchain_in_prefix]

    run([cmake, "--install", args.host_build, "--prefix", prefix], "installing the host build")
    shutil.copy(os.path.join(args.source, "cmake", "dos-toolchain.cmake"), toolchain_in_prefix)
    refused = run([cmake, "-S", outside, "-B", os.path.join(work, "no-dos")] + dos_outside,
                  "configuring for DOS from a prefix without the DOS build", expect_failure=True)
    wanted = f"the prefix {prefix} holds no dos build of ZELK: install one into it with cmake --install BUILD --prefix {prefix}"
    if wanted not in " ".join(refused.split()):
        sys.exit(f"a prefix without the DOS build: the configuration does not say {wanted!r}:\n{refused}")

    # Only the installed libraries of the DOS build, not its programs and tests.
    dos_build = os.path.join(work, "dos")
    run([cmake, "-S", args.source, "-B", dos_build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(args.source, "cmake", "dos-toolchain.cmake"),
         "-DZELK_HOST_BUILD=" + args.host_build], "configuring the DOS build")
    run([cmake, "--build", dos_build, "--target", "zelk", "zelk_sealed", "dosruntime", "zelk_transfer",
         "zelk_transfer_sealed"],
        "building the DOS libraries")
    run([cmake, "--install", dos_build, "--prefix", prefix, "--component", "development"],
        "installing the DOS build")
    installed = [os.path.relpath(os.path.join(folder, name), prefix)
                 for folder, _, names in os.walk(prefix) for name in names]
    for path in ("bin/zelk-modem", "bin/dosbox-run", "bin/dosbox-bridge", "include/zelk/transfer/xmodem.h",
                 "lib/zelk/host/libzelk_transfer.a", "lib/zelk/dos/libzelk_transfer.a",
                 "lib/zelk/dos/libzelk_sealed.a", "lib/zelk/dos/libzelk_transfer_sealed.a"):
        if path not in installed:
            sys.exit(f"the prefix lacks {path}")
    doubled = [path for path in installed if "objects/objects" in path]
    if doubled:
        sys.exit(f"objects installed under a doubled folder: {doubled}")

    host_outside = os.path.join(work, "outside-host")
    run([cmake, "-S", outside, "-B", host_outside, "-DCMAKE_PREFIX_PATH=" + prefix],
        "configuring the outside project for the host")
    run([cmake, "--build", host_outside], "building the outside project for the host")
    dos_outside_build = os.path.join(work, "outside-dos")
    run([cmake, "-S", outside, "-B", dos_outside_build] + dos_outside,
        "configuring the outside project for DOS")
    run([cmake, "--build", dos_outside_build], "building the outside project for DOS")

    # From here on, only the prefix: its programs, run outside the source tree.
    env = dict(os.environ, ZELK_COM1="modem:1200,8,N,1")
    check_answer(run([os.path.join(host_outside, "modemver")], "the host program", env=env),
                 args.version, "the host program")
    dosbox_run = os.path.join(prefix, "bin", "dosbox-run")
    peer = f"{os.path.join(prefix, 'bin', 'zelk-modem')} --port {{serial1}} --settings 1200,8,N,1 --accept-timeout 30"
    check_answer(run([dosbox_run, "--mount", dos_outside_build, "--serial1", "auto", "--timeout", "60",
                      "--peer", peer, "--", "MODEMVER"], "MODEMVER.COM in DOSBox", cwd=work),
                 args.version, "MODEMVER.COM in DOSBox")

    sent = bytes((i * 7 + i // 256) & 0xFF for i in range(3000))
    with open(os.path.join(work, "data.bin"), "wb") as f:
        f.write(sent)
    shutil.copy(os.path.join(work, "data.bin"), os.path.join(dos_outside_build, "DATA.BIN"))
    received = os.path.join(work, "received-host.bin")
    receiver = subprocess.Popen([sys.executable, args.receiver, "--port", "0", "--out", received],
                                stdout=subprocess.PIPE, text=True)
    try:
        port = receiver.stdout.readline().strip()
        env = dict(os.environ, ZELK_COM1=f"tcp:127.0.0.1:{port}")
        print(run([os.path.join(host_outside, "sendfile"), "data.bin"], "sendfile on the host", env=env, cwd=work))
        if receiver.wait(timeout=STEP_TIMEOUT) != 0:
            sys.exit(f"sendfile on the host: the receiver ended with {receiver.returncode}")
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    check_sent(received, sent, "sendfile on the host")

    received = os.path.join(work, "received-dos.bin")
    peer = f"{sys.executable} {args.receiver} --port {{serial1}} --out {received}"
    print(run([dosbox_run, "--mount", dos_outside_build, "--serial1", "auto", "--timeout", "60",
               "--peer", peer, "--", "SENDFILE", "DATA.BIN"], "SENDFILE.COM in DOSBox", cwd=work))
    check_sent(received, sent, "SENDFILE.COM in DOSBox")
    print("the package built the outside project for DOS and the host, and its programs ran, "
          "in DOSBox through the prefix's own runner and modem")
    return 0


if __name__ == "__main__":
    sys.exit(main())
