#!/usr/bin/env python3
"""Explores what a power cut during a command can leave on an ext4 disk.

The command runs on an ext4 file system whose disk is a loop device over a
file that write_log_fs serves and logs: every write that reaches the disk, and
every flush of the disk's cache, in order. A disk may lose, or hold in any
order, the writes since its last flush; those before a flush it keeps. So a
crash state is the first image, every write before some flush, and any subset
of the writes between that flush and the next. Each state is checked as the
system would find it after the power came back: e2fsck -fy on a copy (which
replays the journal), then the files read through a read-only mount.

Invariants, for the files of the tree handed in (TREE) and what the command
makes of them (found by running it once on a plain copy of TREE first):
  - a file is, byte for byte, its old or its new content, never torn, never
    missing where it was there before and after;
  - no name stands in the tree that neither the old nor the new tree has;
  - once the command has returned (the state holds the last flush logged
    before it returned), every file is new;
  - a file the command leaves alone is untouched.
A --loose file may be anything until the command has returned (a shell's
'> out' before its own sync), and must be new after. With --leftover PREFIX,
an extra name with that prefix is allowed where it holds a whole copy of a
new file of its folder: what a replace leaves between naming its new file and
renaming it over the old one.

In COMMAND, {root} stands for the folder that holds the tree; the command
also runs there. Exit status: 0 when no state is bad (with --expect-bad: when
some are), 1 otherwise, 77 when it cannot run here (the reason is printed).
"""

import argparse
import hashlib
import multiprocessing
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
HEADER = struct.Struct("<cQI")
ABSENT = "absent"
# The file system's block, the unit a write may be cut into.
BLOCK = 4096


def skip(reason):
    print(f"crash states: skipped: {reason}")
    sys.exit(SKIP)


def missing_prerequisite():
    if os.geteuid() != 0:
        return "not root (losetup and mount need it)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not os.path.exists("/dev/loop-control"):
        return "no loop device (/dev/loop-control)"
    with open("/proc/filesystems") as known:
        kinds = known.read().split()
    for kind in ("fuse", "ext4"):
        if kind not in kinds:
            return f"the kernel has no {kind} file system (module not loaded?)"
    for tool in ("losetup", "mkfs.ext4", "e2fsck", "mount", "umount", "fusermount3"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    probe = subprocess.run(["losetup", "-f"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "no free loop device: " + probe.stderr.strip()
    return None


def run(arguments, **options):
    return subprocess.run(arguments, check=True, capture_output=True, **options)


def read_tree(root):
    """Every name under root (lost+found aside), a file's by its content."""
    tree = {}
    for folder, folders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        if relative == ".":
            folders[:] = [name for name in folders if name != "lost+found"]
        for name in folders:
            tree[os.path.normpath(os.path.join(relative, name))] = "folder"
        for name in files:
            path = os.path.join(folder, name)
            key = os.path.normpath(os.path.join(relative, name))
            mode = os.lstat(path).st_mode
            if stat.S_ISREG(mode):
                with open(path, "rb") as file:
                    content = file.read()
                tree[key] = f"{len(content)} bytes, sha256 {hashlib.sha256(content).hexdigest()}"
            else:
                tree[key] = f"mode {mode:o}"
    return tree


def parse_log(path, block=None):
    """The log as a list: (offset, bytes) for a write, None for a flush.

    With a block size, a write is cut at block boundaries: a disk promises no
    more than that a block is written whole, so the blocks of one write may
    reach it apart.
    """
    records = []
    with open(path, "rb") as log:
        data = log.read()
    at = 0
    while at + HEADER.size <= len(data):
        kind, offset, length = HEADER.unpack_from(data, at)
        at += HEADER.size
        if kind != b"W":
            records.append(None)
            continue
        end = at + length
        while at < end:
            piece = end - at if not block else min(end - at, block - offset % block)
            records.append((offset, data[at:at + piece]))
            offset += piece
            at += piece
    return records


def record(image_path, command, env, workdir, logger, log_path, mount_options):
    """Runs the command on the logged disk; returns its exit status, the
    flushes logged before it returned, and its time."""
    backing = os.path.join(workdir, "backing.img")
    shutil.copyfile(image_path, backing)
    served = os.path.join(workdir, "served")
    mounted = os.path.join(workdir, "root")
    os.mkdir(served)
    os.mkdir(mounted)
    daemon = subprocess.Popen([logger, backing, log_path, served])
    device = None
    try:
        for _ in range(200):
            if os.path.exists(os.path.join(served, "image")):
                break
            if daemon.poll() is not None:
                raise RuntimeError("write_log_fs stopped")
            time.sleep(0.01)
        device = run(["losetup", "-f", "--show", os.path.join(served, "image")],
                     text=True).stdout.strip()
        run(["mount", "-t", "ext4"] + (["-o", mount_options] if mount_options else [])
            + [device, mounted])
        try:
            started = time.monotonic()
            status = subprocess.run([part.replace("{root}", mounted) for part in command],
                                    cwd=mounted, env=env)
            seconds = time.monotonic() - started
            flushes_before_return = parse_log(log_path).count(None)
        finally:
            run(["umount", mounted])
    finally:
        if device:
            run(["losetup", "-d", device])
        subprocess.run(["fusermount3", "-u", served])
        daemon.wait()
    return status.returncode, flushes_before_return, seconds


def plan_states(records, count, rng, first_epoch=0):
    """Crash states as (flush index, subset of the next epoch's writes).

    Epoch k holds the writes between flush k-1 and flush k (epoch 0: those
    before the first flush; the last: those after the last flush). A state
    (k, S) is every write of the epochs before k plus the writes S of epoch
    k. First every epoch whole and every in-order prefix of it, then random
    subsets, epoch by epoch in turn, until count; epochs before first_epoch
    are left out.
    """
    epochs = [[]]
    for index, entry in enumerate(records):
        if entry is None:
            epochs.append([])
        else:
            epochs[-1].append(index)
    states, seen = [], set()

    def add(epoch, subset):
        key = (epoch, frozenset(subset))
        if key in seen or len(states) >= count or epoch < first_epoch:
            return False
        seen.add(key)
        states.append((epoch, tuple(sorted(subset))))
        return True

    for epoch, writes in enumerate(epochs):
        add(epoch, writes)
    add(first_epoch, ())
    for epoch, writes in enumerate(epochs):
        for length in range(1, len(writes)):
            add(epoch, writes[:length])
    open_epochs = [epoch for epoch, writes in enumerate(epochs)
                   if len(writes) > 1 and epoch >= first_epoch]
    misses = {epoch: 0 for epoch in open_epochs}
    while len(states) < count and open_epochs:
        for epoch in list(open_epochs):
            writes = epochs[epoch]
            subset = [index for index in writes if rng.random() < 0.5]
            if not add(epoch, subset):
                misses[epoch] += 1
                # A small epoch runs out of new subsets.
                if misses[epoch] > 50 + 4 * len(writes):
                    open_epochs.remove(epoch)
            if len(states) >= count:
                break
    return epochs, states


class Checker:
    """Builds and checks crash states; one per worker process."""

    def __init__(self, settings):
        self.__dict__.update(settings)
        with open(self.image_path, "rb") as first:
            self.first = first.read()
        self.records = parse_log(self.log_path, BLOCK)
        self.base_epoch = 0
        self.base = bytearray(self.first)
        self.runs = self.live_runs()
        self.scratch = tempfile.mkdtemp(dir=self.workdir)

    def live_runs(self):
        """The block runs that hold anything but zeros in some state.

        A state is written as a sparse file of these alone: most of a small
        file system is zeros, and writing it whole would cost more than the
        check itself.
        """
        zeros = bytes(BLOCK)
        view = memoryview(self.first)
        live = {block for block in range(len(self.first) // BLOCK)
                if view[block * BLOCK:(block + 1) * BLOCK] != zeros}
        for entry in self.records:
            if entry is not None:
                live.add(entry[0] // BLOCK)
        runs = []
        for block in sorted(live):
            if runs and runs[-1][1] == block * BLOCK:
                runs[-1][1] += BLOCK
            else:
                runs.append([block * BLOCK, (block + 1) * BLOCK])
        return runs

    def write_state(self, path, epoch, subset):
        if epoch < self.base_epoch:
            self.base_epoch, self.base = 0, bytearray(self.first)
        while self.base_epoch < epoch:
            for index in self.epochs[self.base_epoch]:
                self.apply(self.base, index)
            self.base_epoch += 1
        undo = [self.apply(self.base, index) for index in subset]
        view = memoryview(self.base)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.ftruncate(fd, len(self.base))
            for start, end in self.runs:
                os.pwrite(fd, view[start:end], start)
        finally:
            os.close(fd)
            del view
        for offset, data in reversed(undo):
            self.base[offset:offset + len(data)] = data

    def apply(self, image, index):
        """Writes one logged write into image; returns what it overwrote."""
        offset, data = self.records[index]
        before = (offset, bytes(image[offset:offset + len(data)]))
        image[offset:offset + len(data)] = data
        return before

    def check(self, state):
        epoch, subset = state
        path = os.path.join(self.scratch, "state.img")
        self.write_state(path, epoch, subset)
        fsck = subprocess.run(["e2fsck", "-fy", path], capture_output=True, text=True)
        problems = []
        if fsck.returncode >= 4:
            problems.append(f"the file system: e2fsck left errors (exit {fsck.returncode})")
            return state, problems, fsck.returncode
        mounted = os.path.join(self.scratch, "root")
        os.makedirs(mounted, exist_ok=True)
        run(["mount", "-t", "ext4", "-o", "ro,loop,noload", path, mounted])
        try:
            found = read_tree(mounted)
        finally:
            run(["umount", "-d", mounted])
        returned = epoch >= self.flushes_before_return
        problems = judge(found, self.old, self.new, self.loose, returned, self.leftover)
        if problems and self.keep_bad:
            name = f"flush{epoch}-" + hashlib.sha256(repr(subset).encode()).hexdigest()[:12]
            self.write_state(os.path.join(self.keep_bad, name + ".img"), epoch, subset)
        return state, problems, fsck.returncode


def judge(found, old, new, loose, returned, leftover=None):
    problems = []
    for name in sorted(set(found) - set(old) - set(new)):
        if leftover and is_whole_leftover(name, found[name], old, new, leftover):
            continue
        problems.append(f"{name}: an extra name")
    for name in sorted(set(old) | set(new)):
        now = found.get(name, ABSENT)
        before, after = old.get(name, ABSENT), new.get(name, ABSENT)
        if returned:
            if now != after:
                what = "still old" if now == before != ABSENT else wrong(now, before, after)
                problems.append(f"{name}: after the command returned, {what}")
        elif name in loose:
            continue
        elif now not in (before, after):
            problems.append(f"{name}: {wrong(now, before, after)}")
    return problems


def wrong(now, before, after):
    """What a file is that is neither its old nor its new self."""
    if now == ABSENT:
        return "missing"
    if not now[0].isdigit():
        return f"torn: {now}"
    size = now.split(" ", 1)[0]
    sizes = " or ".join(value.split(" ", 1)[0] for value in (before, after)
                        if value != ABSENT and value[0].isdigit())
    return f"torn: {size} bytes, neither old nor new ({sizes} bytes)"


def is_whole_leftover(name, content, old, new, prefix):
    """Whether name is a leftover allowed by --leftover: under the hidden
    prefix, in a folder where the command changed a file, and a whole copy
    of that file's new content."""
    folder, base = os.path.split(name)
    if not base.startswith(prefix):
        return False
    return any(os.path.dirname(changed) == folder and new[changed] == content
               for changed in new if old.get(changed) != new[changed])


checker = None


def start_worker(settings):
    global checker
    checker = Checker(settings)


def check_state(state):
    return checker.check(state)


def make_image(tree, path, megabytes, features):
    with open(path, "wb") as image:
        image.truncate(megabytes << 20)
    # No lazy initialisation: the kernel would otherwise zero tables in the
    # background while the command runs, writes that are not the command's.
    run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"]
        + (["-O", features] if features else []) + ["-d", tree, path])


def describe(state, records, epochs):
    epoch, subset = state
    return (f"flush {epoch} of {len(epochs) - 1}, {len(subset)} of the "
            f"{len(epochs[epoch])} writes after it")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--workload", required=True, help="a name for the summary line")
    parser.add_argument("--tree", required=True, help="the folder the command works on")
    parser.add_argument("--logger", required=True, help="the write_log_fs program")
    parser.add_argument("--states", type=int, default=1000, help="how many crash states")
    parser.add_argument("--seed", type=int, help="for the random subsets (default: random)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--image-mb", type=int, default=32)
    parser.add_argument("--features", help="mkfs.ext4 -O, e.g. ^has_journal (default: Debian's)")
    parser.add_argument("--mount-options", default="", help="for the recorded run, e.g. data=journal")
    parser.add_argument("--after-return", action="store_true",
                        help="only the states after the command returned: that it is durable, "
                             "where the file system promises nothing before (no journal)")
    parser.add_argument("--loose", action="append", default=[],
                        help="a file (relative to the tree) that may be anything until return")
    parser.add_argument("--leftover", metavar="PREFIX",
                        help="allow an extra name with this prefix that holds a whole new file")
    parser.add_argument("--preload", help="a library preloaded into the recorded command")
    parser.add_argument("--keep-bad", metavar="DIR",
                        help="keep each bad state's image, as the power cut left it, in DIR")
    parser.add_argument("--expect-bad", action="store_true",
                        help="succeed only when some state is bad (to show the explorer can fail)")
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    # The command runs in the tree's folder: a relative program path is taken from here.
    if "/" in options.command[0]:
        options.command[0] = os.path.abspath(options.command[0])

    if options.preload and not os.path.isfile(options.preload):
        parser.error(f"no library {options.preload} to preload")
    reason = missing_prerequisite()
    if reason:
        skip(reason)
    seed = options.seed if options.seed is not None else random.randrange(1 << 32)
    workdir = tempfile.mkdtemp(prefix="crash.", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        return explore(options, seed, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def explore(options, seed, workdir):
    old = read_tree(options.tree)
    reference = os.path.join(workdir, "reference")
    shutil.copytree(options.tree, reference, symlinks=True)
    status = subprocess.run([part.replace("{root}", reference) for part in options.command],
                            cwd=reference)
    if status.returncode != 0:
        print(f"the command failed on a plain copy of the tree (exit {status.returncode})")
        return 1
    new = read_tree(reference)
    changed = sum(1 for name in new if old.get(name) != new[name])

    image_path = os.path.join(workdir, "first.img")
    make_image(options.tree, image_path, options.image_mb, options.features)
    env = dict(os.environ)
    if options.preload:
        env["LD_PRELOAD"] = options.preload
    log_path = os.path.join(workdir, "writes.log")
    exit_status, flushes_before_return, seconds = record(image_path, options.command, env, workdir,
                                               options.logger, log_path,
                                               options.mount_options)
    if exit_status != 0:
        print(f"the command failed on the logged disk (exit {exit_status})")
        return 1
    records = parse_log(log_path, BLOCK)
    rng = random.Random(seed)
    epochs, states = plan_states(records, options.states, rng,
                                 flushes_before_return if options.after_return else 0)
    writes = sum(1 for entry in records if entry is not None)
    print(f"crash states of {options.workload}: seed {seed}; {changed} files changed; "
          f"{writes} writes and {len(epochs) - 1} flushes logged ({flushes_before_return} "
          f"before the command returned, after {seconds:.2f} s)", flush=True)

    settings = dict(image_path=image_path, log_path=log_path, workdir=workdir, epochs=epochs,
                    flushes_before_return=flushes_before_return, old=old, new=new,
                    loose=set(options.loose), leftover=options.leftover,
                    keep_bad=options.keep_bad)
    started = time.monotonic()
    bad, fsck_statuses = [], {}
    with multiprocessing.Pool(options.jobs, start_worker, (settings,)) as pool:
        # Neighbouring states share their base image; chunks keep them on one worker.
        ordered = sorted(states)
        chunk = max(1, len(ordered) // (options.jobs * 8))
        for state, problems, fsck_status in pool.imap_unordered(check_state, ordered, chunk):
            fsck_statuses[fsck_status] = fsck_statuses.get(fsck_status, 0) + 1
            if problems:
                bad.append((state, problems))
    seconds = time.monotonic() - started
    # One example of each kind of fault, the first state that shows it.
    kinds = {}
    for state, problems in sorted(bad):
        for problem in problems:
            kind = problem.split(": ", 2)[1]
            if kind not in kinds:
                print(f"  bad: {describe(state, records, epochs)}: {problem}"
                      + (f" (and {len(problems) - 1} more)" if len(problems) > 1 else ""))
            kinds[kind] = kinds.get(kind, 0) + 1
    for kind, count in sorted(kinds.items()):
        print(f"  {count} files: {kind}")
    statuses = ", ".join(f"{count} exit {status}" for status, count in sorted(fsck_statuses.items()))
    print(f"  checked in {seconds:.1f} s on {options.jobs} workers; e2fsck -fy: {statuses}")
    print(f"crash states: {len(states)} explored, {len(bad)} bad (workload {options.workload})")
    if options.expect_bad:
        return 0 if bad else 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
