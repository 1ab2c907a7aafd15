#!/usr/bin/env bash
# Pictures on the disks users keep them on, reached as this kernel reaches
# them, through FUSE: an exFAT or FAT camera card or stick, an NTFS drive
# formatted for Windows, a network share through sshfs. Each disk is made at
# test time: an image on a loop device mounted with exfat-fuse, ntfs-3g or
# fusefat (umask=0, allow_other: any user may write, every file shows as
# root's), or a folder shared by an sshd of its own on 127.0.0.1, whose
# account (root) is not the local user's (nobody), mounted with allow_other.
#   fuse_disks.sh WATERMARK exfat|ntfs|fat|sshfs
# As root and as nobody: an embed of one file, an embed -r, a remove -r and a
# dry run over a tree. After each, every picture's pixels (djpeg) and comment
# (rdjpgcom) are checked, and so is a copy of the disk taken the moment the
# command returned, as a pulled stick or a power cut would leave it: it may
# hold no .fuse_hidden* and no .~tmppig.* file. Then, as root, an embed of a
# 14 MB picture is killed during its copy, and an embed of another picture in
# that folder has to remove the leftover and say so with -v; so does one after
# the same kill and the card taken out and put back (FAT, exFAT, NTFS). And a batch of 70
# pictures, which on another disk would sync the file system as one, syncs
# each file here. On fusefat, a batch of 40 pictures in one folder leaves a
# disk that fsck.vfat -n finds nothing wrong with.
# Everything it mounts and starts lives in a mount and PID namespace of its
# own, which ends with it, whatever happens. Exit status 77, after a line
# that says why: it cannot run here.
set -uo pipefail
watermark=$1
fs=$2

skip() {
  echo "SKIP: $1"
  exit 77
}
need() {
  command -v "$1" >/dev/null || skip "no $1 (Debian package $2)"
}
[ "$(id -u)" -eq 0 ] || skip "not root (loop devices, mounts and an sshd need it)"
[ -c /dev/fuse ] || skip "no /dev/fuse"
need unshare util-linux
need setpriv util-linux
need losetup mount
need cjpeg libjpeg-turbo-progs
need djpeg libjpeg-turbo-progs
need rdjpgcom libjpeg-turbo-progs
need wrjpgcom libjpeg-turbo-progs
case $fs in
  exfat) need mkfs.exfat exfatprogs && need mount.exfat-fuse exfat-fuse ;;
  ntfs) need mkntfs ntfs-3g && need ntfs-3g ntfs-3g ;;
  fat) need mkfs.vfat dosfstools && need fusefat fusefat ;;
  sshfs) need sshfs sshfs && need ssh-keygen openssh-client && need python3 python3 &&
    { [ -x /usr/sbin/sshd ] || skip "no /usr/sbin/sshd (Debian package openssh-server)"; } ;;
  *) echo "usage: $0 WATERMARK exfat|ntfs|fat|sshfs" >&2 && exit 2 ;;
esac

namespace=(unshare --mount --propagation private --pid --fork --kill-child --mount-proc)
if [ -z "${FUSE_DISKS_NAMESPACE:-}" ]; then
  "${namespace[@]}" true 2>/dev/null || skip "no mount and PID namespace of its own (unshare)"
  FUSE_DISKS_NAMESPACE=1 exec "${namespace[@]}" bash "$0" "$@"
fi

# ---- The work folder, and what is undone at the end ----------------------------------------------

# A tmpfs of the namespace's own: the images go with it.
work=$(mktemp -d /tmp/fuse-disks.XXXXXX)
mounts=()
daemons=()
cleanup() {
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null; done
  for ((i = ${#mounts[@]} - 1; i >= 0; --i)); do
    fusermount -u -z "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null
  done
  rmdir "$work"
}
trap cleanup EXIT
mount -t tmpfs -o mode=755,size=1g tmpfs "$work" || exit 1  # mode: nobody reaches the disk
mounts+=("$work")
trap 'exit 143' TERM
trap 'exit 130' INT

install -m 755 "$watermark" "$work/watermark"  # nobody may not reach the build
watermark=$work/watermark
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all)
disk=$work/disk
mkdir "$disk" "$work/look" "$work/reference"

# ---- The disks -------------------------------------------------------------------------------------

image=$work/disk.img
# mount_image MOUNT_POINT IMAGE [ro]: through a loop device, which is let go
# of once the driver closes it.
declare -A loops=()
mount_image() {
  local point=$1 file=$2 mode=${3:-rw} loop options status
  loop=$(losetup -f --show ${3:+-r} "$file") || return 1
  options=ro
  [ "$mode" = rw ] && options=umask=0,allow_other
  case $fs in
    exfat) mount.exfat-fuse -o "$options" "$loop" "$point" ;;
    ntfs) ntfs-3g -o "$options" "$loop" "$point" ;;
    fat) fusefat -o "$([ "$mode" = rw ] && echo "rw+,$options" || echo ro)" "$loop" "$point" ;;
  esac >>"$work/mount.log" 2>&1
  status=$?
  losetup -d "$loop"
  [ $status -eq 0 ] && mounts+=("$point") && loops[$point]=$loop
  return $status
}

# The kernel lets go of the mount before the daemon has written what it holds
# to its image and ended: the image is only whole once the loop device that
# the daemon held open is gone.
unmount() {
  fusermount -u "$1" 2>/dev/null || umount "$1"
  local loop=${loops[$1]:-}
  unset "loops[$1]"
  if [ -n "$loop" ]; then
    for _ in $(seq 100); do
      [ -n "$(cat "/sys/block/${loop#/dev/}/loop/backing_file" 2>/dev/null)" ] || break
      sleep 0.1
    done
  fi
  local kept=()
  for point in "${mounts[@]}"; do [ "$point" = "$1" ] || kept+=("$point"); done
  mounts=("${kept[@]}")
}

make_image() {
  truncate -s 96M "$image"
  case $fs in
    exfat) mkfs.exfat "$image" >/dev/null ;;
    ntfs) mkntfs -F -Q -q "$image" >/dev/null 2>&1 ;;
    fat) mkfs.vfat "$image" >/dev/null ;;
  esac
}

share=$work/share
# An sshd of its own on the loopback address, with its own host key and one
# authorized key; root logs in, as a NAS account of another uid would.
start_share() {
  local ssh=$work/ssh port
  mkdir -m 700 "$ssh" && mkdir -m 755 "$share"
  ssh-keygen -q -t ed25519 -N '' -f "$ssh/host_key" && ssh-keygen -q -t ed25519 -N '' -f "$ssh/key" &&
    cp "$ssh/key.pub" "$ssh/authorized_keys" || return 1
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $ssh/host_key
AuthorizedKeysFile $ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
Subsystem sftp internal-sftp
EOF
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$ssh/host_key.pub")" >"$ssh/known_hosts"
  # The privilege separation folder, where the machine has none, in this
  # namespace only.
  if [ ! -d /run/sshd ]; then
    mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/sshd || return 1
  fi
  /usr/sbin/sshd -D -f "$ssh/sshd_config" -E "$ssh/log" &
  daemons+=($!)
  for _ in $(seq 50); do
    (: >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  sshfs -F /dev/null -o "allow_other,port=$port,IdentityFile=$ssh/key,UserKnownHostsFile=$ssh/known_hosts" \
    -o BatchMode=yes,ConnectTimeout=5 "root@127.0.0.1:$share" "$disk" || { cat "$ssh/log" && return 1; }
  mounts+=("$disk")
}

if [ "$fs" = sshfs ]; then
  start_share || { echo "fuse $fs: the share could not be mounted"; exit 1; }
else
  { make_image && mount_image "$disk" "$image"; } ||
    { tail -n 5 "$work/mount.log" && echo "fuse $fs: the disk could not be mounted" && exit 1; }
fi

# ---- Pictures and their checks ---------------------------------------------------------------------

# picture NAME WIDTH HEIGHT: noise, with the comment "old", kept with its
# pixels as a reference.
picture() {
  local reference=$work/reference/$1
  { printf 'P6 %d %d 255\n' "$2" "$3" && head -c $(($2 * $3 * 3)) /dev/urandom; } |
    cjpeg -quality 98 | wrjpgcom -comment old >"$reference.jpg" &&
    djpeg -pnm "$reference.jpg" >"$reference.ppm"
}
picture small 96 64
picture wide 160 90
picture big 3600 2400  # 14 MB

# put FOLDER NAME=REFERENCE...: fresh copies of the reference pictures.
put() {
  local folder=$1
  shift
  mkdir -p "$folder"
  for each in "$@"; do
    mkdir -p "$(dirname "$folder/${each%=*}")"
    cp "$work/reference/${each#*=}.jpg" "$folder/${each%=*}"
  done
}

failures=()
fail() { failures+=("$1"); }

# check_pictures FOLDER COMMENT NAME=REFERENCE...: each picture has its
# reference's pixels and the comment.
check_pictures() {
  local folder=$1 comment=$2 problems=""
  shift 2
  for each in "$@"; do
    local file=$folder/${each%=*}
    if ! djpeg -pnm "$file" 2>/dev/null | cmp -s - "$work/reference/${each#*=}.ppm"; then
      problems+=" ${each%=*}: pixels changed;"
    elif [ "$(rdjpgcom "$file")" != "$comment" ]; then
      problems+=" ${each%=*}: comment '$(rdjpgcom "$file" | head -c 40)', not '$comment';"
    fi
  done
  echo "$problems"
}

# The stray files a crash would leave: hidden copies of files still open, and
# new files not yet renamed.
strays_in() { find "$1" \( -name '.fuse_hidden*' -o -name '.~tmppig.*' \) -printf '%P ' 2>/dev/null; }

# The disk as it is now, before anything more reaches it: a copy of its image
# looked at read-only, or for the share, the folder shared.
snapshot=$work/snapshot.img
take_snapshot() {
  [ "$fs" = sshfs ] && return
  cp --sparse=always "$image" "$snapshot"
}
# strays_at_return FOLDER: those in FOLDER of the disk, as taken.
strays_at_return() {
  local inside=${1#"$disk"/}
  if [ "$fs" = sshfs ]; then
    strays_in "$share/$inside"
    return
  fi
  mount_image "$work/look" "$snapshot" ro || { echo "(the copy could not be mounted)"; return; }
  strays_in "$work/look/$inside"
  unmount "$work/look"
}

# ---- The cases -------------------------------------------------------------------------------------

pictures=(a/p0.jpg=small a/p1.jpg=wide a/p2.jpg=small b/p3.jpg=wide "b/deep/P4.JPG=small")

# run_case NAME USER COMMENT FOLDER "NAME=REFERENCE..." -- ARGUMENTS...: runs
# watermark as USER in FOLDER's parent, takes the disk as it is the moment it
# returns, and checks the exit status (0), the pictures in FOLDER, that each
# is listed where the command lists files (-n), and the disk at return.
run_case() {
  local name=$1 user=$2 comment=$3 folder=$4 checked
  read -r -a checked <<<"$5"
  shift 6
  local runner=()
  [ "$user" = nobody ] && runner=("${as_nobody[@]}")
  local out status
  out=$(cd "$(dirname "$folder")" && "${runner[@]}" "$watermark" "$@" 2>&1)
  status=$?
  take_snapshot
  local problems=""
  [ $status -eq 0 ] || problems+=" exit $status: $(head -n 2 <<<"$out" | tr '\n' ' ')...;"
  problems+=$(check_pictures "$folder" "$comment" "${checked[@]}")
  if [[ " $* " == *" -n "* ]]; then
    for each in "${checked[@]}"; do
      grep -qF "/${each%=*}" <<<"$out" || problems+=" ${each%=*} not listed;"
    done
  fi
  local strays
  strays=$(strays_at_return "$folder")
  [ -z "$strays" ] || problems+=" left on the disk at return: $strays;"
  strays=$(strays_in "$folder")
  [ -z "$strays" ] || problems+=" left in the folder: $strays;"
  if [ -n "$problems" ]; then
    echo "fuse $fs, $name, as $user: FAILED:$problems"
    fail "$name, as $user"
  else
    echo "fuse $fs, $name, as $user: ok"
  fi
}

for user in root nobody; do
  top=$disk/$user
  put "$top/one" one.jpg=big
  run_case "embed of one file" $user "(c) Ana Lima" "$top/one" one.jpg=big -- \
    embed "(c) Ana Lima" one/one.jpg
  put "$top/tree" "${pictures[@]}"
  run_case "embed -r" $user "(c) Ana Lima" "$top/tree" "${pictures[*]}" -- embed -r "(c) Ana Lima" tree
  run_case "remove -r" $user "" "$top/tree" "${pictures[*]}" -- remove -r tree
  put "$top/dry" "${pictures[@]}"
  run_case "embed -n -r" $user "old" "$top/dry" "${pictures[*]}" -- embed -n -r "(c) Ana Lima" dry
done

# ---- fusefat under a batch --------------------------------------------------------------------------

# fusefat loses track of its clusters when many names are made in one folder
# before any of them is renamed: there the batch goes one file at a time. 40
# pictures in one folder of a disk of their own, and then fsck.vfat -n of
# that disk, unmounted so that the daemon has written all it holds, finds
# nothing wrong (no cluster shared, no name left half made).
fat_batch_case() {
  [ "$fs" = fat ] || return
  if ! command -v fsck.vfat >/dev/null; then
    echo "fuse $fs, a batch of 40 in one folder: skipped (no fsck.vfat, Debian package dosfstools)"
    return
  fi
  # make_image and mount_image see this image in place of the other.
  local image=$work/forty.img point=$work/forty list=() problems="" out status check
  mkdir "$point"
  if ! { make_image && mount_image "$point" "$image"; }; then
    echo "fuse $fs, a batch of 40 in one folder: FAILED: its disk could not be mounted"
    fail "a batch of 40 in one folder"
    return
  fi
  for ((i = 0; i < 40; ++i)); do list+=("$(printf 'p%03d.jpg' $i)=wide"); done
  put "$point/folder" "${list[@]}"
  out=$("$watermark" embed -r "(c) Ana Lima" "$point/folder" 2>&1)
  status=$?
  [ $status -eq 0 ] || problems+=" exit $status: $(head -n 2 <<<"$out" | tr '\n' ' ')...;"
  problems+=$(check_pictures "$point/folder" "(c) Ana Lima" "${list[@]}")
  unmount "$point"
  check=$(fsck.vfat -n "$image" 2>&1) ||
    problems+=" fsck.vfat -n: $(sed -n '2,7p' <<<"$check" | tr '\n' ' ')...;"
  rm -f "$image"
  if [ -n "$problems" ]; then
    echo "fuse $fs, a batch of 40 in one folder: FAILED:$problems"
    fail "a batch of 40 in one folder"
  else
    echo "fuse $fs, a batch of 40 in one folder: ok"
  fi
}
fat_batch_case

# ---- A batch that would sync its file system as one -------------------------------------------------

# A sync of the whole file system never reaches a daemon in user space: a
# batch of 64 pictures or more syncs each file there, and its folder.
many_case() {
  local folder=$disk/many list=() problems=""
  # fusefat itself garbles its folders under that many long names: 70 copies
  # made with cp under names of this form, then renamed with mv over 70
  # pictures, leave one picture with 61 bytes of folder entries at its start
  # and two stray names ("~87"), with no watermark involved.
  if [ "$fs" = fat ]; then
    echo "fuse $fs, a batch of 70: skipped (fusefat garbles a folder of 140 long names by itself)"
    return
  fi
  for ((i = 0; i < 70; ++i)); do list+=("p$i.jpg=small"); done
  put "$folder" "${list[@]}"
  if ! command -v strace >/dev/null; then
    echo "fuse $fs, a batch of 70: skipped (no strace)"
    return
  fi
  local out status
  # LeakSanitizer cannot work under ptrace: a sanitized build runs without it.
  out=$(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq \
    -e trace=syncfs,fsync -o "$work/syncs" "$watermark" embed -r "(c) Ana Lima" "$folder" 2>&1)
  status=$?
  [ $status -eq 0 ] || problems+=" exit $status: $(head -n 2 <<<"$out" | tr '\n' ' ')...;"
  problems+=$(check_pictures "$folder" "(c) Ana Lima" "${list[@]}")
  local syncfs fsyncs
  syncfs=$(grep -c 'syncfs(' "$work/syncs")
  fsyncs=$(grep -c 'fsync(' "$work/syncs")
  [ "$syncfs" -eq 0 ] || problems+=" $syncfs syncfs calls, which the daemon never sees;"
  [ "$fsyncs" -ge 70 ] || problems+=" only $fsyncs fsync calls for 70 files;"
  if [ -n "$problems" ]; then
    echo "fuse $fs, a batch of 70: FAILED:$problems"
    fail "a batch of 70"
  else
    echo "fuse $fs, a batch of 70: ok ($fsyncs fsync calls)"
  fi
}
many_case

# ---- A kill during the copy, and the leftover it leaves -------------------------------------------

# An embed of the big picture, killed once its new file, named on these file
# systems, holds a megabyte; tried again where the embed was done before.
kill_during_copy() {
  local folder=$1 pid size leftover=""
  for _ in 1 2 3 4 5; do
    "$watermark" embed "killed" "$folder/big.jpg" &
    pid=$!
    while kill -0 $pid 2>/dev/null; do
      for file in "$folder"/.~tmppig.*; do
        size=$(stat -c %s "$file" 2>/dev/null) || continue
        if [ -f "$file" ] && [ "$size" -ge 1048576 ]; then
          kill -9 $pid
          leftover=$file
          break 2
        fi
      done
    done
    wait $pid 2>/dev/null
    [ -n "$leftover" ] && break
    put "$folder" big.jpg=big
  done
  echo "$leftover"
}

kill_case() {
  local folder=$disk/killed problems=""
  put "$folder" big.jpg=big small.jpg=small
  local leftover
  leftover=$(kill_during_copy "$folder")
  if [ -z "$leftover" ]; then
    echo "fuse $fs, a kill during the copy: FAILED: no embed could be killed during its copy"
    fail "a kill during the copy"
    return
  fi
  problems+=$(check_pictures "$folder" "old" big.jpg=big)
  local out status
  out=$("$watermark" embed -v "(c) Ana Lima" "$folder/small.jpg" 2>&1)
  status=$?
  [ $status -eq 0 ] || problems+=" the next embed: exit $status: $(head -n 2 <<<"$out" | tr '\n' ' ')...;"
  grep -q "removed a leftover" <<<"$out" ||
    problems+=" the next embed with -v did not say it removed a leftover: $(head -n 2 <<<"$out" | tr '\n' ' ');"
  local strays
  strays=$(strays_in "$folder")
  [ -z "$strays" ] || problems+=" left in the folder after the next embed: $strays;"
  problems+=$(check_pictures "$folder" "(c) Ana Lima" small.jpg=small)
  if [ -n "$problems" ]; then
    echo "fuse $fs, a kill during the copy, then an embed beside: FAILED:$problems"
    fail "a kill during the copy"
  else
    echo "fuse $fs, a kill during the copy, then an embed beside: ok"
  fi
}
kill_case

# The same kill, then the card taken out and put back before the next
# embed: the driver numbers its files anew on each mount, and what the kill
# left has to go all the same, as it may hold a comment the user removed.
kill_then_remount_case() {
  [ "$fs" = sshfs ] && return  # no card to put back
  local folder=$disk/pulled problems=""
  put "$folder" big.jpg=big small.jpg=small
  local leftover
  leftover=$(kill_during_copy "$folder")
  if [ -z "$leftover" ]; then
    echo "fuse $fs, a kill during the copy, then the card put back: FAILED: no embed could be killed during its copy"
    fail "a kill, then the card put back"
    return
  fi
  if ! { unmount "$disk" && mount_image "$disk" "$image"; }; then
    echo "fuse $fs, a kill during the copy, then the card put back: FAILED: the disk could not be mounted again"
    fail "a kill, then the card put back"
    return
  fi
  local out status
  out=$("$watermark" embed -v "(c) Ana Lima" "$folder/small.jpg" 2>&1)
  status=$?
  [ $status -eq 0 ] || problems+=" the next embed: exit $status: $(head -n 2 <<<"$out" | tr '\n' ' ')...;"
  local strays
  strays=$(strays_in "$folder")
  [ -z "$strays" ] || problems+=" left in the folder after the next embed: $strays ($(grep -m1 "$(basename "$leftover")" <<<"$out"));"
  problems+=$(check_pictures "$folder" "(c) Ana Lima" small.jpg=small)
  if [ -n "$problems" ]; then
    echo "fuse $fs, a kill during the copy, then the card put back and an embed beside: FAILED:$problems"
    fail "a kill, then the card put back"
  else
    echo "fuse $fs, a kill during the copy, then the card put back and an embed beside: ok"
  fi
}
kill_then_remount_case

if [ ${#failures[@]} -gt 0 ]; then
  echo "fuse $fs: ${#failures[@]} case(s) failed: $(printf '%s; ' "${failures[@]}")"
  exit 1
fi
echo "fuse $fs: every case passed"
