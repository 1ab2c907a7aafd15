#!/usr/bin/env python3
"""Explores what a power cut during a command can leave on a disk.

The command runs on a file system (ext4 by default; XFS or btrfs with --fs)
whose disk is a loop device over a file that write_log_fs serves and logs:
every write that reaches the disk, and every flush of the disk's cache, in
order. A disk may lose, or hold in any order, the writes since its last
flush; those before a flush it keeps. So a crash state is the first image,
every write before some flush, and any subset of the writes between that
flush and the next. Each state is checked as the system would find it after
the power came back: for ext4, e2fsck -fy on a copy (which replays the
journal, or mends a file system without one), then the files read through a
read-only mount; for XFS and btrfs, a mount that replays their log, then
their own checker (xfs_repair -n, btrfs check) on what the mount left.

Invariants, for the files of the tree handed in (TREE) and what the command
makes of them (found by running it once on a plain copy of TREE first), the
same in every state, with a journal or without:
  - a file is, byte for byte, its old or its new content, never torn, never
    missing where it was there before and after;
  - no name stands in the tree that neither the old nor the new tree has;
  - once the command has returned (the state holds the last flush logged
    before it returned), every file is new;
  - a file the command leaves alone is untouched.
A --loose file may be anything until the command has returned (a shell's
'> out' before its own sync), and must be new after. With --leftover PREFIX,
a name with that prefix may stand anywhere, holding anything, until the
command has returned (a power cut may leave a copy under a hidden name for
the next run to remove), and none may after.

In COMMAND, {root} stands for the folder that holds the tree; the command
also runs there. Exit status: 0 when no state is bad (with --expect-bad: when
some are, of the kinds named if any), 1 otherwise, 77 when it cannot run
here (the reason is printed).
"""

import argparse
import contextlib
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
# What a bad state can show, as --expect-bad names it.
KINDS = ("missing", "torn", "extra name", "still old", "file system")
# The file system's block, the unit a write may be cut into.
BLOCK = 4096


def skip(reason):
    print(f"crash states: skipped: {reason}")
    sys.exit(SKIP)


class FileSystem:
    """What the explorer needs of one kind of file system: how to make an
    image of a tree, how the system finds it after a power cut, and how it
    is mounted to be read."""

    kind = None
    tools = ()
    megabytes = 32
    # For the mounts of states: a state is a copy, so it shares the first
    # image's identity with every other state mounted at the time.
    read_options = "ro"

    def make(self, tree, path, megabytes, features):
        raise NotImplementedError

    def recover(self, path):
        """What the system does to a state before it is read: returns the
        checker's exit status and a problem, or None where it left the file
        system whole."""
        raise NotImplementedError


class Ext4(FileSystem):
    kind = "ext4"
    tools = ("mkfs.ext4", "e2fsck")
    read_options = "ro,noload"

    def make(self, tree, path, megabytes, features):
        create_image(path, megabytes)
        # No lazy initialisation: the kernel would otherwise zero tables in
        # the background while the command runs, writes that are not the
        # command's.
        run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"]
            + (["-O", features] if features else []) + ["-d", tree, path])

    def recover(self, path):
        fsck = subprocess.run(["e2fsck", "-fy", path], capture_output=True, text=True)
        if fsck.returncode >= 4:
            return fsck.returncode, f"e2fsck left errors (exit {fsck.returncode})"
        return fsck.returncode, None


class Xfs(FileSystem):
    kind = "xfs"
    tools = ("mkfs.xfs", "xfs_repair")
    # mkfs.xfs makes nothing smaller; a state is written sparse, so the size
    # costs little.
    megabytes = 300
    read_options = "ro,nouuid,norecovery"

    def make(self, tree, path, megabytes, features):
        create_image(path, megabytes)
        run(["mkfs.xfs", "-q", "-f"] + (features.split() if features else []) + [path])
        fill(self.kind, "loop,nouuid", tree, path)

    def recover(self, path):
        # XFS replays its log at mount, never in its checker: a mount and an
        # unmount leave what the system would find, which xfs_repair then
        # only looks at.
        replayed = replay_by_mount(self.kind, "nouuid", path)
        if replayed:
            return -1, replayed
        repair = subprocess.run(["xfs_repair", "-n", "-f", path], capture_output=True, text=True)
        if repair.returncode != 0:
            return repair.returncode, f"xfs_repair -n found damage (exit {repair.returncode})"
        return 0, None


class Btrfs(FileSystem):
    kind = "btrfs"
    tools = ("mkfs.btrfs", "btrfs")
    megabytes = 128

    def make(self, tree, path, megabytes, features):
        create_image(path, megabytes)
        run(["mkfs.btrfs", "-q", "-f"] + (["-O", features] if features else []) + [path])
        fill(self.kind, "loop", tree, path)

    def recover(self, path):
        # btrfs replays its log tree at mount, even a read-only one.
        replayed = replay_by_mount(self.kind, "rw", path)
        if replayed:
            return -1, replayed
        check = subprocess.run(["btrfs", "check", "--readonly", path], capture_output=True,
                               text=True)
        if check.returncode != 0:
            return check.returncode, f"btrfs check found damage (exit {check.returncode})"
        return 0, None


FILE_SYSTEMS = {kind.kind: kind for kind in (Ext4, Xfs, Btrfs)}


def create_image(path, megabytes):
    with open(path, "wb") as image:
        image.truncate(megabytes << 20)


def fill(kind, options, tree, path):
    """Copies a tree into an image made empty, for file systems whose mkfs
    cannot take one."""
    mounted = tempfile.mkdtemp(dir=os.path.dirname(path))
    run(["mount", "-t", kind, "-o", options, path, mounted])
    try:
        run(["cp", "-a", tree + "/.", mounted])
    finally:
        run(["umount", "-d", mounted])
        os.rmdir(mounted)


def replay_by_mount(kind, options, path):
    """Mounts a state and unmounts it: returns a problem where it cannot."""
    mounted = tempfile.mkdtemp(dir=os.path.dirname(path))
    try:
        with attached(path) as device:
            mount = subprocess.run(["mount", "-t", kind, "-o", options, device, mounted],
                                   capture_output=True, text=True)
            if mount.returncode != 0:
                return f"it cannot be mounted: {mount.stderr.strip()}"
            run(["umount", mounted])
        return None
    finally:
        os.rmdir(mounted)


@contextlib.contextmanager
def attached(path):
    """A loop device over a state's file, for one mount. The device is set
    up here rather than by mount -o loop, so that it is known to serve this
    file and no other, and its buffers are dropped first: a device that
    served another state a moment ago must not show that state's blocks."""
    device = run(["losetup", "-f", "--show", path], text=True).stdout.strip()
    try:
        backing = run(["losetup", "-n", "-O", "BACK-FILE", device], text=True).stdout.strip()
        if os.path.realpath(backing) != os.path.realpath(path):
            raise RuntimeError(f"{device} serves {backing}, not {path}")
        run(["blockdev", "--flushbufs", device])
        yield device
    finally:
        run(["losetup", "-d", device])


def missing_prerequisite(file_system):
    if os.geteuid() != 0:
        return "not root (losetup and mount need it)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not os.path.exists("/dev/loop-control"):
        return "no loop device (/dev/loop-control)"
    with open("/proc/filesystems") as known:
        kinds = known.read().split()
    for kind in ("fuse", file_system.kind):
        if kind not in kinds:
            return f"the kernel has no {kind} file system (module not loaded?)"
    for tool in ("losetup", "blockdev", "mount", "umount", "fusermount3") + file_system.tools:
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


def record(image_path, file_system, command, env, workdir, logger, log_path, mount_options):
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
        run(["mount", "-t", file_system.kind] + (["-o", mount_options] if mount_options else [])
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
        unmount_served(served)
        daemon.wait()
    return status.returncode, flushes_before_return, seconds


def unmount_served(served):
    """Unmounts write_log_fs, whose daemon then ends. A loop device lets go
    of its file a moment after losetup -d returns: until then the unmount
    fails as busy, and a daemon still mounted would be waited for forever."""
    for _ in range(100):
        if subprocess.run(["fusermount3", "-u", served], capture_output=True).returncode == 0:
            return
        time.sleep(0.05)
    subprocess.run(["fusermount3", "-u", "-z", served])


def plan_states(records, count, rng, first_epoch=0):
    """Crash states as (flush index, subset of the next epoch's writes).

    Epoch k holds the writes between flush k-1 and flush k (epoch 0: those
    before the first flush; the last: those after the last flush). A state
    (k, S) is every write of the epochs before k plus the writes S of epoch
    k. First every epoch whole and the first with none of its writes; then,
    round by round until count, one in-order prefix of each epoch and one
    random subset of each, so that a large epoch cannot take the count from
    the others (the syncs of the renames and of the folders come late, in
    small epochs). An epoch's prefixes are taken spread over it: half, the
    quarters, the eighths, and so on. Epochs before first_epoch are left out.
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
    open_epochs = [epoch for epoch, writes in enumerate(epochs)
                   if len(writes) > 1 and epoch >= first_epoch]
    prefixes = {epoch: spread(len(epochs[epoch])) for epoch in open_epochs}
    misses = {epoch: 0 for epoch in open_epochs}
    while len(states) < count and open_epochs:
        for epoch in list(open_epochs):
            writes = epochs[epoch]
            length = next(prefixes[epoch], None)
            if length is not None:
                add(epoch, writes[:length])
            subset = [index for index in writes if rng.random() < 0.5]
            if not add(epoch, subset):
                misses[epoch] += 1
                # A small epoch runs out of new subsets.
                if length is None and misses[epoch] > 50 + 4 * len(writes):
                    open_epochs.remove(epoch)
            if len(states) >= count:
                break
    return epochs, states


def spread(count):
    """The lengths 1 to count - 1, each step halving the gaps between those
    already given: 1, then half of count, the quarters, the eighths..."""
    given = set()
    step = 1 << max(0, (count - 1).bit_length())
    while step >= 1:
        for length in [1] + list(range(step, count, step)):
            if length < count and length not in given:
                given.add(length)
                yield length
        step //= 2


class Checker:
    """Builds and checks crash states; one per worker process."""

    def __init__(self, settings):
        self.__dict__.update(settings)
        self.file_system = FILE_SYSTEMS[self.file_system]()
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
        """Returns the state, its problems as (kind, text) and the checker's
        exit status."""
        epoch, subset = state
        path = os.path.join(self.scratch, "state.img")
        self.write_state(path, epoch, subset)
        status, damage = self.file_system.recover(path)
        if damage:
            problems = [("file system", f"the file system: {damage}")]
        else:
            mounted = os.path.join(self.scratch, "root")
            os.makedirs(mounted, exist_ok=True)
            with attached(path) as device:
                run(["mount", "-t", self.file_system.kind, "-o", self.file_system.read_options,
                     device, mounted])
                try:
                    found = read_tree(mounted)
                finally:
                    run(["umount", mounted])
            returned = epoch >= self.flushes_before_return
            problems = judge(found, self.old, self.new, self.loose, returned, self.leftover)
        if problems and self.keep_bad:
            name = f"flush{epoch}-" + hashlib.sha256(repr(subset).encode()).hexdigest()[:12]
            self.write_state(os.path.join(self.keep_bad, name + ".img"), epoch, subset)
        return state, problems, status


def judge(found, old, new, loose, returned, leftover=None):
    """The problems of one state, each as (kind, text): kind is "missing",
    "torn", "extra name" or "still old" (after return)."""
    problems = []
    for name in sorted(set(found) - set(old) - set(new)):
        if leftover and not returned and os.path.basename(name).startswith(leftover):
            continue
        when = "after the command returned, " if returned else ""
        problems.append(("extra name", f"{name}: {when}an extra name"))
    for name in sorted(set(old) | set(new)):
        now = found.get(name, ABSENT)
        before, after = old.get(name, ABSENT), new.get(name, ABSENT)
        if returned:
            if now != after:
                kind = "still old" if now == before != ABSENT else fault(now)
                what = "still old" if kind == "still old" else wrong(now, before, after)
                problems.append((kind, f"{name}: after the command returned, {what}"))
        elif name in loose:
            continue
        elif now not in (before, after):
            problems.append((fault(now), f"{name}: {wrong(now, before, after)}"))
    return problems


def fault(now):
    return "missing" if now == ABSENT else "torn"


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


checker = None


def start_worker(settings):
    global checker
    checker = Checker(settings)


def check_state(state):
    return checker.check(state)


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
    parser.add_argument("--fs", choices=sorted(FILE_SYSTEMS), default="ext4",
                        help="the file system the command runs on (default: ext4)")
    parser.add_argument("--image-mb", type=int,
                        help="the disk's size (default: 32 for ext4, 300 for xfs, 128 for btrfs)")
    parser.add_argument("--features", help="mkfs.ext4 -O, e.g. ^has_journal (default: Debian's); "
                                           "mkfs.btrfs -O; options of mkfs.xfs")
    parser.add_argument("--mount-options", default="", help="for the recorded run, e.g. data=journal")
    parser.add_argument("--after-return", action="store_true",
                        help="only the states after the command returned: that it is durable, "
                             "where the file system promises nothing before (no journal)")
    parser.add_argument("--loose", action="append", default=[],
                        help="a file (relative to the tree) that may be anything until return")
    parser.add_argument("--leftover", metavar="PREFIX",
                        help="allow a name with this prefix, holding anything, until the "
                             "command has returned (none after)")
    parser.add_argument("--preload", help="a library preloaded into the recorded command")
    parser.add_argument("--keep-bad", metavar="DIR",
                        help="keep each bad state's image, as the power cut left it, in DIR")
    parser.add_argument("--expect-bad", nargs="?", const="", metavar="KIND,...",
                        help="succeed only when some state is bad (to show the explorer can "
                             "fail); with kinds (" + ", ".join(KINDS) + "), only when some "
                             "state shows one of them")
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    # The command runs in the tree's folder: a relative program path is taken from here.
    if "/" in options.command[0]:
        options.command[0] = os.path.abspath(options.command[0])

    if options.keep_bad:
        os.makedirs(options.keep_bad, exist_ok=True)
    if options.preload and not os.path.isfile(options.preload):
        parser.error(f"no library {options.preload} to preload")
    kinds = [kind for kind in (options.expect_bad or "").split(",") if kind]
    for kind in kinds:
        if kind not in KINDS:
            parser.error(f"--expect-bad: no kind {kind!r} (kinds: {', '.join(KINDS)})")
    options.expect_kinds = kinds
    reason = missing_prerequisite(FILE_SYSTEMS[options.fs]())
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

    file_system = FILE_SYSTEMS[options.fs]()
    image_path = os.path.join(workdir, "first.img")
    file_system.make(options.tree, image_path, options.image_mb or file_system.megabytes,
                     options.features)
    env = dict(os.environ)
    if options.preload:
        env["LD_PRELOAD"] = options.preload
    log_path = os.path.join(workdir, "writes.log")
    exit_status, flushes_before_return, seconds = record(image_path, file_system, options.command,
                                                         env, workdir, options.logger, log_path,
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

    settings = dict(file_system=options.fs, image_path=image_path, log_path=log_path, workdir=workdir, epochs=epochs,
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
    report(bad, records, epochs, flushes_before_return)
    statuses = ", ".join(f"{count} exit {status}" for status, count in sorted(fsck_statuses.items()))
    print(f"  checked in {seconds:.1f} s on {options.jobs} workers; "
          f"{file_system.tools[-1]}: {statuses}")
    print(f"crash states: {len(states)} explored, {len(bad)} bad (workload {options.workload})")
    if options.expect_bad is not None:
        shown = {kind for _, problems in bad for kind, _ in problems}
        if options.expect_kinds and not shown & set(options.expect_kinds):
            print(f"  none of them {' or '.join(options.expect_kinds)}")
            return 1
        return 0 if bad else 1
    return 1 if bad else 0


def report(bad, records, epochs, flushes_before_return):
    """One example of each kind of fault (the first state that shows it),
    then how many files and states showed each, before and after return."""
    files, states = {}, {}
    for state, problems in sorted(bad):
        returned = state[0] >= flushes_before_return
        for kind in {kind for kind, _ in problems}:
            key = (kind, returned)
            states[key] = states.get(key, 0) + 1
        for kind, text in problems:
            key = (kind, returned)
            if key not in files:
                print(f"  bad: {describe(state, records, epochs)}: {text}"
                      + (f" (and {len(problems) - 1} more)" if len(problems) > 1 else ""))
            files[key] = files.get(key, 0) + 1
    for (kind, returned), count in sorted(files.items()):
        when = "after the command returned" if returned else "before the command returned"
        print(f"  {kind}, {when}: {count} files in {states[(kind, returned)]} states")


if __name__ == "__main__":
    sys.exit(main())
