#!/usr/bin/env python3
"""`watermark decode -r` and `embed -r` over trees of small pictures, against
their floors and jhead, in the same run, with each program's peak memory.

    bench/tree_benchmarks.py BUILD_DIR [options]

BUILD_DIR holds watermark and bench/{make_tree,floor_decode,floor_copy}. For
each size a tree is made (make_tree: pictures of 3 to 45 KB in folders of
1,000, half with a comment, copied from --corpus where it is given, encoded
with libjpeg otherwise), and every program runs on it as a child process,
warm cache (one run first, untimed), the median of --repeat runs shown with
the peak resident memory the system counted for it (getrusage of the child).
It all runs twice: on every core, and pinned to two (taskset -c 0,1), where
watermark gets -j 2 and the threaded floor two threads.

Decode: watermark decode -r; floor_decode on one thread, on 4 and on all
(the cores); jhead over the same files (find | xargs). Embed: watermark embed
-r with a text that changes every file (two texts by turns), against
floor_copy, the batched durable copy; then remove -r once, for its memory.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(command, cwd):
    """Wall time, processor time and peak memory (MB) of one run, its output
    thrown away. The peak is GNU time's: a child forked from this script
    would count the script's own memory, which it holds until its exec."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name] + command,
                                   cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
        error = process.stderr.read().decode(errors="replace")
        process.stderr.close()
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            sys.exit(f"{' '.join(command)}: exit {code}\n{error[:2000]}")
        return wall, usage.ru_utime + usage.ru_stime, int(peak.read().split()[-1]) / 1024


def measure(command, cwd, repeat, warm=True, commands=None):
    """Median wall, processor time and the highest peak over the runs.
    `commands` gives a new command for each run (an embed's text by turns)."""
    if warm:
        run(command, cwd)
    walls, cpus, peaks = [], [], []
    for i in range(repeat):
        wall, cpu, peak = run(commands(i) if commands else command, cwd)
        walls.append(wall)
        cpus.append(cpu)
        peaks.append(peak)
    return statistics.median(walls), statistics.median(cpus), max(peaks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--sizes", default="2000,20000,100000")
    parser.add_argument("--corpus", default="/work/shared/corpus")
    parser.add_argument("--watermark", help="another watermark to measure (default: BUILD's)")
    parser.add_argument("--work", default="/var/tmp", help="where the trees are made")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--embed-repeat", type=int, default=3)
    parser.add_argument("--pinned", choices=["both", "only", "no"], default="both")
    parser.add_argument("--no-embed", action="store_true")
    parser.add_argument("--decode-without-jobs", action="store_true",
                        help="for a watermark from before decode took -j")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    watermark = os.path.abspath(args.watermark or os.path.join(build, "watermark"))
    tools = os.path.join(build, "bench")
    cores = len(os.sched_getaffinity(0))
    jhead = shutil.which("jhead")
    corpus = [args.corpus] if args.corpus and os.path.isdir(args.corpus) else []
    settings = []
    if args.pinned != "only":
        settings.append(("all cores", [], cores))
    if args.pinned != "no":
        settings.append(("two cores", ["taskset", "-c", "0,1"], 2))

    print(f"watermark: {watermark}\ncores: {cores}, {os.uname().release}\n")
    print("| files | cores | job | wall s | cpu s | peak MB | against watermark |")
    print("|---|---|---|---|---|---|---|")
    work = tempfile.mkdtemp(prefix="tree-benchmarks.", dir=args.work)
    try:
        for size in [int(s) for s in args.sizes.split(",")]:
            tree = os.path.join(work, f"t{size}")
            subprocess.run([os.path.join(tools, "make_tree"), tree, str(size)] + corpus,
                           check=True, stdout=subprocess.DEVNULL)
            for label, pin, jobs in settings:
                rows = []
                jobsOption = [] if args.decode_without_jobs else ["-j", str(jobs)]
                mine = measure(pin + [watermark, "decode", "-r"] + jobsOption + [tree],
                               work, args.repeat)
                rows.append(("decode -r", mine))
                floors = [("floor, 1 thread", [])]
                for threads in sorted({4, jobs}):
                    floors.append((f"floor, {threads} threads", ["-j", str(threads)]))
                for name, extra in floors:
                    rows.append((name, measure(
                        pin + [os.path.join(tools, "floor_decode")] + extra + [tree],
                        work, args.repeat)))
                if jhead:
                    script = f"find '{tree}' -name '*.jpg' -print0 | xargs -0 '{jhead}'"
                    rows.append(("jhead", measure(pin + ["sh", "-c", script], work,
                                                  args.repeat)))
                show(size, label, rows, mine)
                if args.no_embed:
                    continue
                texts = ["(c) 2026 Ana Lima", "(c) 2026 Rui Sousa"]
                embed = lambda i: pin + [watermark, "embed", "-r", "-q", "-j", str(jobs),
                                         texts[i % 2], tree]
                mine = measure(None, work, args.embed_repeat, warm=False, commands=embed)
                rows = [("embed -r", mine)]
                rows.append(("batched durable copy", measure(
                    pin + [os.path.join(tools, "floor_copy"), tree], work,
                    args.embed_repeat, warm=False)))
                rows.append(("remove -r", measure(
                    pin + [watermark, "remove", "-r", "-q", "-j", str(jobs), tree], work, 1,
                    warm=False)))
                show(size, label, rows, mine)
            shutil.rmtree(tree)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def show(size, label, rows, mine):
    for name, (wall, cpu, peak) in rows:
        ratio = "" if (wall, cpu, peak) == mine else f"{mine[0] / wall:.2f}x"
        print(f"| {size:,} | {label} | {name} | {wall:.3f} | {cpu:.3f} | {peak:.1f} | {ratio} |",
              flush=True)


if __name__ == "__main__":
    main()
