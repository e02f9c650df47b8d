#!/usr/bin/env python3
"""The bytecode library against ASM on the client's edit, side by side on one pinned core.

    bench/kbix/asm_pair.py [--build DIR] [--core N] [--rounds N] [--corpus NAME=FOLDER_OR_JAR]...

Runs only when ASM is installed (Debian's libasm-java, /usr/share/java/asm.jar): otherwise it
says so and exits 0. The Java driver (AsmPair.java) is compiled here into DIR/bench/asm-pair.
Default corpora: the JDK 17 image as the build extracted it (DIR/jdk17-classes) and guava from
Debian's libguava-java when installed (its jar is unpacked into a temporary folder).

Warm: both drivers are started once per corpus, pinned to the same core; ASM's JIT is warmed
with untimed passes (the library's side gets a few too, for its caches); then every mode runs
ROUNDS times, the two sides alternating pass by pass; the median pass times are compared.
Cold: each side in a fresh process runs a single pass of the mode (ASM before its JIT has
warmed, as an agent's instrumenter does at start-up), alternating, ROUNDS times; medians.

Each ratio is ASM's time over the library's: above 1 the library is faster. The two-pass row
sets the library's two passes (what the client does) against ASM's single pass of the same edit.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile

ASM_JAR = "/usr/share/java/asm.jar"
GUAVA_JAR = "/usr/share/java/guava.jar"
MODES = [("onepass", "one-pass edit and write"), ("twopass", "the client's two passes"),
         ("parse", "parse + validate vs parse with code visited"),
         ("copy", "write unchanged vs its copy")]


class Driver:
    def __init__(self, cmd, core):
        self.p = subprocess.Popen(["taskset", "-c", str(core)] + cmd, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.p.stdout.readline().split()
        if not line or line[0] != "ready":
            raise RuntimeError("driver did not start: %s" % " ".join(cmd))
        self.count = int(line[1])

    def ask(self, what):
        self.p.stdin.write(what + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def run(self, mode):
        r = self.ask(mode)
        return int(r[0]), int(r[1]), int(r[2])

    def close(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.flush()
        except BrokenPipeError:
            pass
        self.p.wait()


def java_bin():
    home = os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64")
    j = os.path.join(home, "bin", "java")
    return (j if os.path.exists(j) else "java"), os.path.join(os.path.dirname(j), "javac")


def build_java(outdir):
    java, javac = java_bin()
    if not os.path.exists(javac):
        javac = "javac"
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "AsmPair.java")
    os.makedirs(outdir, exist_ok=True)
    subprocess.run([javac, "-nowarn", "-cp", ASM_JAR, "-d", outdir, src], check=True)
    return [java, "-Xss4m", "-cp", outdir + ":" + ASM_JAR, "AsmPair"]


def median(xs):
    return statistics.median(xs)


def warm_runs(kbix_cmd, asm_cmd, folder, core, rounds, warm):
    k = Driver(kbix_cmd + [folder], core)
    a = Driver(asm_cmd + [folder], core)
    try:
        if k.count != a.count:
            print("  note: the library read %d classes, ASM %d" % (k.count, a.count))
        a.ask("warm %d" % warm)
        k.ask("warm 2")
        res = {}
        for mode, _ in MODES:
            kt, at = [], []
            for _ in range(rounds):
                t, _, kref = k.run(mode)
                kt.append(t)
                t, _, aref = a.run(mode)
                at.append(t)
            res[mode] = (median(kt), median(at), kref, aref)
        return res, k.count
    finally:
        k.close()
        a.close()


def cold_runs(kbix_cmd, asm_cmd, folder, core, rounds):
    res = {}
    for mode, _ in MODES:
        kt, at = [], []
        for _ in range(rounds):
            for cmd, times in ((kbix_cmd, kt), (asm_cmd, at)):
                d = Driver(cmd + [folder], core)
                try:
                    times.append(d.run(mode)[0])
                finally:
                    d.close()
        res[mode] = (median(kt), median(at))
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    ap.add_argument("--core", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cold-rounds", type=int, default=3)
    ap.add_argument("--warm", type=int, default=0, help="ASM warm-up passes (0: by corpus size)")
    ap.add_argument("--corpus", action="append", default=[], help="NAME=FOLDER or NAME=JAR")
    ap.add_argument("--no-cold", action="store_true")
    args = ap.parse_args()

    if not os.path.exists(ASM_JAR):
        print("asm_pair: skipped: ASM is not installed (Debian package libasm-java)")
        return 0
    build = os.path.abspath(args.build)
    kbix = os.path.join(build, "bench", "kbix_pair_driver")
    if not os.path.exists(kbix):
        print("asm_pair: %s is missing: build the target kbix_pair_driver" % kbix)
        return 1
    asm_cmd = build_java(os.path.join(build, "bench", "asm-pair"))
    kbix_cmd = [kbix]

    corpora = []
    for c in args.corpus:
        name, _, path = c.partition("=")
        corpora.append((name, path))
    if not corpora:
        corpora.append(("JDK 17 image", os.path.join(build, "jdk17-classes")))
        if os.path.exists(GUAVA_JAR):
            corpora.append(("guava", GUAVA_JAR))
    tmp = tempfile.mkdtemp(prefix="asm-pair-")
    try:
        for name, path in corpora:
            folder = path
            if path.endswith(".jar"):
                folder = os.path.join(tmp, name)
                with zipfile.ZipFile(path) as z:
                    for n in z.namelist():
                        if n.endswith(".class") and not n.startswith("META-INF/"):
                            z.extract(n, folder)
            if not os.path.isdir(folder):
                print("asm_pair: %s: no folder %s (run the tests once to extract the image)" % (name, folder))
                continue
            warm = args.warm or 0
            print("== %s (core %d)" % (name, args.core))
            res, count = warm_runs(kbix_cmd, asm_cmd, folder, args.core, args.rounds,
                                   warm or (10 if "JDK" in name else 60))
            print("  %d classes; ratio = ASM time / kbix time (above 1: kbix faster)" % count)
            print("  %-46s %10s %10s %8s" % ("warm", "kbix ms", "ASM ms", "ratio"))
            for mode, label in MODES:
                kt, at, kref, aref = res[mode]
                print("  %-46s %10.1f %10.1f %8.2f%s" % (label, kt / 1e6, at / 1e6, at / kt,
                      "" if not (kref or aref) else "  (refused: kbix %d, ASM %d)" % (kref, aref)))
            sys.stdout.flush()
            if args.no_cold:
                continue
            cold = cold_runs(kbix_cmd, asm_cmd, folder, args.core, args.cold_rounds)
            print("  %-46s %10s %10s %8s" % ("cold (one pass, fresh process)", "kbix ms", "ASM ms", "ratio"))
            for mode, label in MODES:
                kt, at = cold[mode]
                print("  %-46s %10.1f %10.1f %8.2f" % (label, kt / 1e6, at / 1e6, at / kt))
            sys.stdout.flush()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
