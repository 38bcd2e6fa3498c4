#!/bin/bash
# vm.sh [options] [--] CMD [ARG...]
#
# Runs CMD on this machine against the real bluetoothd, which runs in a throw-away QEMU guest:
# Debian's stock kernel (bluetooth + hci_vhci; the kernel package is fetched with
# `apt-get download` into the cache and unpacked there, never installed), bluetoothd -n and
# btvirt's two emulated LE controllers on one emulated radio: hci0 for the code under test,
# hci1 for the simulated gimbal (gimbal.py). The guest's root is this machine's / read-only
# over virtio-9p with a tmpfs overlay; it has no network device.
# The system bus is a dbus-daemon here, from Debian's own system.conf (same policy, only its
# own socket): busmux.py carries each guest connection (bluetoothd's) over one virtio-serial
# port, with the client's uid and groups. So bluetoothd owns org.bluez on a bus of this
# machine and CMD, the gimbal and any other program are ordinary clients of it, as any user.
# File descriptors cannot cross the bridge: AcquireWrite/AcquireNotify get no answer.
#
# CMD gets DBUS_SYSTEM_BUS_ADDRESS, REAL_BLUEZ_GUEST (the folder shared with the guest: a line
# written to its file "request" (written elsewhere, then renamed) is run by the guest, which
# answers "<status> <line>" in "reply"; see guest.sh), and with --gimbal REAL_BLUEZ_GIMBAL_CONTROL
# (a FIFO taking gimbal.py's control lines) and REAL_BLUEZ_GIMBAL_LOG (what the gimbal saw, one
# event a line).
#
# Exit status: CMD's; 124 when CMD ran out of time; 125 when the machinery failed (the VM, the
# bus, bluetoothd, the controllers or the gimbal did not come up, or the VM ended under CMD),
# always with a line starting "harness:" on standard error; 77 when this machine cannot run
# it at all (not root: the bus bridge connects for each guest client with its ids).
#
# Options:
#   --gimbal           start gimbal.py on hci1 before CMD
#   --gimbal-args ARGS the same, with gimbal.py's options (e.g. "--gap-name Other")
#   --discover         keep a filter-less discovery running on hci0 beside CMD (see discover.py)
#   --timeout S        CMD's time limit in seconds (default 600); the guest gets S + 60
#   --logs DIR         keep the logs there: bluetoothd.log, btmon.snoop (hci0's HCI traffic) and
#                      btmon.txt (the same decoded; btmon -r of 5.66 crashes on its ATT records),
#                      gimbal.log, guest.log, console.log, btvirt.log, hostbus.log, busmux-*.log, timing
#   --debug            bluetoothd -d
#   --prepare          only fetch the kernel and build the initramfs
# Environment: REAL_BLUEZ_CACHE (kernel and initramfs; default build/real-bluez-cache of this tree),
#   REAL_BLUEZ_ACCEL=auto|kvm|tcg (auto: KVM where /dev/kvm can run a stock kernel, else TCG).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
T_START=$(date +%s.%N)
CACHE=${REAL_BLUEZ_CACHE:-$HERE/../../build/real-bluez-cache}
GIMBAL=0 GIMBAL_ARGS="" DISCOVER=0 CMD_TIMEOUT=600 LOGS="" BTD_ARGS="" PREPARE_ONLY=0
while [ $# -gt 0 ]; do
  case "$1" in
    --gimbal) GIMBAL=1 ;;
    --gimbal-args) GIMBAL=1 GIMBAL_ARGS=$2; shift ;;
    --discover) DISCOVER=1 ;;
    --timeout) CMD_TIMEOUT=$2; shift ;;
    --logs) LOGS=$2; shift ;;
    --debug) BTD_ARGS+=" -d" ;;
    --prepare) PREPARE_ONLY=1 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d'; exit 0 ;;
    --) shift; break ;;
    -*) echo "vm.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || [ $PREPARE_ONLY = 1 ] || { sed -n '2,/^set -e/p' "$0" | sed '$d' >&2; exit 2; }
machinery() { echo "harness: $*" >&2; exit 125; }
[ "$(id -u)" = 0 ] || { echo "harness: needs root (the bus bridge connects with each guest client's ids); not run" >&2; exit 77; }
for tool in qemu-system-x86_64 busybox btvirt btmon dbus-daemon depmod apt-get dpkg-deb; do
  command -v "$tool" > /dev/null || machinery "$tool is missing (scripts/setup.sh --test installs it)"
done
[ -x /usr/libexec/bluetooth/bluetoothd ] || machinery "bluetoothd is missing (scripts/setup.sh --test installs bluez)"

# Modules the initramfs loads to reach the root, and the bus port's driver (a separate
# modprobe costs about 1 s under emulation); the guest loads the rest from the unpacked package.
MODULES="virtio_pci 9pnet_virtio 9p overlay virtio_console"
prepare() {
  mkdir -p "$CACHE"
  local kroot=$CACHE/kroot
  if [ ! -e "$kroot/.done" ]; then
    local pkg
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
    if [ -z "$pkg" ]; then
      timeout 300 apt-get update -qq > /dev/null 2>&1 || true
      pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
    fi
    [ -n "$pkg" ] || machinery "VM did not come up: cannot resolve Debian's kernel package (apt-cache depends linux-image-amd64)"
    echo "vm.sh: fetching $pkg into $CACHE" >&2
    rm -rf "$CACHE/dl" "$kroot"; mkdir -p "$CACHE/dl" "$kroot"
    (cd "$CACHE/dl" && timeout 600 apt-get download "$pkg" > /dev/null 2>&1) || machinery "VM did not come up: apt-get download $pkg failed"
    dpkg-deb -x "$CACHE"/dl/*.deb "$kroot"
    rm -rf "$CACHE/dl"
    local kv; kv=$(ls "$kroot/lib/modules")
    depmod -b "$kroot" "$kv"
    # The uncompressed ELF for QEMU's PVH entry: skips the BIOS path and the in-guest
    # decompression (about 3 s under emulation); the bzImage stays as the fallback.
    /usr/bin/python3 - "$kroot/boot/vmlinuz-$kv" "$kroot/boot/vmlinux-$kv" <<'PY' || rm -f "$kroot/boot/vmlinux-$kv"
import lzma, sys
d = open(sys.argv[1], 'rb').read()
i = d.find(b'\xfd7zXZ\x00')
out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(d[i:]) if i >= 0 else b''
if not out.startswith(b'\x7fELF'):
    sys.exit(1)
open(sys.argv[2], 'wb').write(out)
PY
    touch "$kroot/.done"
  fi
  KVER=$(ls "$kroot/lib/modules")
  KERNEL=$kroot/boot/vmlinux-$KVER
  [ -e "$KERNEL" ] || KERNEL=$kroot/boot/vmlinuz-$KVER
  INITRD=$CACHE/initrd-$KVER-$(cat "$HERE/vm-init.sh" <(echo "$MODULES") | md5sum | cut -c1-8).cpio.gz
  if [ ! -e "$INITRD" ]; then
    local d ko; d=$(mktemp -d "$CACHE/initrd.XXXXXX")
    mkdir -p "$d/bin" "$d/mods"
    cp /bin/busybox "$d/bin/busybox"
    install -m 755 "$HERE/vm-init.sh" "$d/init"
    for ko in $(modprobe -a -d "$kroot" -S "$KVER" --show-depends $MODULES | awk '$1=="insmod"{print $2}' | awk '!seen[$0]++'); do
      cp "$ko" "$d/mods/"
      basename "$ko" >> "$d/mods/order"
    done
    (cd "$d" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$INITRD.tmp"
    mv "$INITRD.tmp" "$INITRD"
    rm -rf "$d"
  fi
}
# One preparation at a time (parallel tests share the cache)
mkdir -p "$CACHE"
exec {lockfd}> "$CACHE/.lock"
timeout 900 flock "$lockfd" || machinery "VM did not come up: the kernel cache stayed locked"
prepare
flock -u "$lockfd"
[ $PREPARE_ONLY = 1 ] && { echo "vm.sh: ready: $KERNEL $INITRD" >&2; exit 0; }

# A /dev/kvm without hardware virtualization (kvm_pvm) runs a stock kernel only at a crawl:
# software emulation (TCG) is faster there.
ACCEL=${REAL_BLUEZ_ACCEL:-auto}
if [ "$ACCEL" = auto ]; then
  if [ -w /dev/kvm ] && [ ! -d /sys/module/kvm_pvm ]; then ACCEL=kvm; else ACCEL=tcg; fi
fi
case "$ACCEL" in
  kvm) QACCEL=(-accel kvm -cpu host) ;;
  tcg) QACCEL=(-accel tcg,tb-size=128 -cpu max) ;;
  *) echo "vm.sh: REAL_BLUEZ_ACCEL must be auto, kvm or tcg" >&2; exit 2 ;;
esac

X=$(mktemp -d "${TMPDIR:-/tmp}/real-bluez.XXXXXX")
QPID="" HPIDS=()
collect() {
  [ -n "$LOGS" ] || return 0
  mkdir -p "$LOGS"
  local f
  for f in timing console.log guest.log bluetoothd.log btvirt.log gimbal.log discover.log qemu.log btmon.snoop btmon.txt \
           hostbus.log busmux-host.log busmux-guest.log; do
    if [ -e "$X/$f" ]; then cp "$X/$f" "$LOGS/" || true; fi
  done
  return 0
}
cleanup() {   # also after a failure: every step may fail without ending it
  local p
  if [ -n "$QPID" ]; then kill "$QPID" 2>/dev/null || true; fi
  for p in "${HPIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  collect
  rm -rf "$X"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Tells why the machinery failed, with the end of the guest's logs
broken() {
  local f
  for f in guest.log console.log qemu.log bluetoothd.log btvirt.log gimbal.log hostbus.log busmux-host.log busmux-guest.log; do
    [ -s "$X/$f" ] && { echo "----- $f" >&2; tail -n 30 "$X/$f" >&2; }
  done
  machinery "$*"
}
cp "$HERE/guest.sh" "$HERE/busmux.py" "$X/"
# bluetoothd's settings in the guest: Debian's (adapters powered on at start), with one ATT
# channel per link. The gimbal is served by this same bluetoothd, which would offer enhanced
# ATT where a gimbal's firmware speaks plain ATT; with both ends in one daemon, a link made
# again at once after a disconnect then stalled in its first MTU exchange (the peripheral's
# end sent its own request on an enhanced channel and never answered the central's).
printf '[Policy]\nAutoEnable=true\n\n[GATT]\nChannels=1\n' > "$X/main.conf"
BTD_ARGS+=" -f /run/bzvm/main.conf"

# The host bus: Debian's system-bus configuration (policy and system.d/ holes) with its own
# socket, no service activation and no privilege drop; the socket's folder is open to all users.
chmod 711 "$X"; mkdir -m 755 "$X/bus"
BUS_SOCK=$X/bus/system_bus_socket
ADDR=unix:path=$BUS_SOCK
sed -e '/<user>\|<fork\/>\|<standard_system_servicedirs\/>\|<servicehelper>\|<pidfile>\|<syslog\/>\|<listen>\|if_selinux_enabled/d' \
    -e 's|<includedir>system.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|' \
    -e "s|<auth>EXTERNAL</auth>|&\n  <listen>$ADDR</listen>|" /usr/share/dbus-1/system.conf > "$X/hostbus.conf"
[ "$(grep -c '<listen>' "$X/hostbus.conf")" = 1 ] || machinery "cannot derive a bus configuration from /usr/share/dbus-1/system.conf"
dbus-daemon --config-file="$X/hostbus.conf" --nofork --nopidfile > "$X/hostbus.log" 2>&1 &
HPIDS+=($!)
/usr/bin/python3 -u "$HERE/busmux.py" connect "$BUS_SOCK" "unix-listen:$X/vport.sock" > /dev/null 2> "$X/busmux-host.log" &
HPIDS+=($!) MUX_PID=$!
for _ in $(seq 200); do [ -S "$BUS_SOCK" ] && [ -S "$X/vport.sock" ] && break; sleep 0.05; done
[ -S "$BUS_SOCK" ] && [ -S "$X/vport.sock" ] || broken "the host bus or the bus bridge did not start"

printf 'GUEST_KMODS=%q\nGUEST_BTMON=1\nGUEST_BTD_ARGS=%q\nGUEST_BTVIRT_ARGS=%q\nGUEST_TIMEOUT=%q\n' \
  "$CACHE/kroot/lib/modules/$KVER" "$BTD_ARGS" "-l2 -L" "$((CMD_TIMEOUT + 60))" > "$X/config"

T0=$(date +%s.%N)
timeout -k 5 $((CMD_TIMEOUT + 420)) qemu-system-x86_64 \
  "${QACCEL[@]}" -m 512 -smp 1 \
  -nodefaults -no-user-config -display none -no-reboot -nic none \
  -serial "file:$X/console.log" -monitor none \
  -kernel "$KERNEL" -initrd "$INITRD" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4 mitigations=off cryptomgr.notests i8042.noaux i8042.nokbd tsc=reliable no_timer_check" \
  -fsdev "local,id=root,path=/,security_model=none,readonly=on,multidevs=remap" \
  -device virtio-9p-pci,fsdev=root,mount_tag=hostroot \
  -fsdev "local,id=xchg,path=$X,security_model=none,multidevs=remap" \
  -device virtio-9p-pci,fsdev=xchg,mount_tag=xchg \
  -device virtio-serial-pci -chardev "socket,id=bus,path=$X/vport.sock" \
  -device virtserialport,chardev=bus,name=bluez-vm.bus > "$X/qemu.log" 2>&1 &
QPID=$!
# The guest is ready once bluetoothd has both controllers powered (its own waits are bounded)
BOOT_START=$SECONDS deadline=$((SECONDS + 300))
while [ ! -e "$X/ready" ] && kill -0 "$QPID" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
[ -e "$X/ready" ] || broken "VM did not come up (no Bluetooth stack after $((SECONDS - BOOT_START)) s; accel $ACCEL)"
T_STACK=$(date +%s.%N)

export DBUS_SYSTEM_BUS_ADDRESS=$ADDR REAL_BLUEZ_GUEST=$X
if [ $GIMBAL = 1 ]; then
  # The gimbal is only a client of bluetoothd: it runs here, at this machine's speed.
  mkfifo -m 600 "$X/gimbal-control"
  # shellcheck disable=SC2086
  /usr/bin/python3 -u "$HERE/gimbal.py" --adapter hci1 --control "$X/gimbal-control" $GIMBAL_ARGS > "$X/gimbal.log" 2>&1 &
  HPIDS+=($!) GPID=$!
  for _ in $(seq 600); do grep -q ' READY$' "$X/gimbal.log" && break; kill -0 "$GPID" 2>/dev/null || break; sleep 0.05; done
  grep -q ' READY$' "$X/gimbal.log" || broken "the gimbal did not come up on hci1"
  export REAL_BLUEZ_GIMBAL_CONTROL=$X/gimbal-control REAL_BLUEZ_GIMBAL_LOG=$X/gimbal.log
fi
if [ $DISCOVER = 1 ]; then
  /usr/bin/python3 -u "$HERE/discover.py" --adapter hci0 > "$X/discover.log" 2>&1 &
  HPIDS+=($!) DPID=$!
  for _ in $(seq 200); do grep -q '^DISCOVERING' "$X/discover.log" && break; kill -0 "$DPID" 2>/dev/null || break; sleep 0.05; done
  grep -q '^DISCOVERING' "$X/discover.log" || broken "the filter-less discovery beside CMD did not start"
fi
T_READY=$(date +%s.%N)
timeout -k 5 "$CMD_TIMEOUT" "$@" < /dev/null && rc=0 || rc=$?
[ $rc = 124 ] && echo "harness: CMD ran out of its $CMD_TIMEOUT s" >&2
T_CMD=$(date +%s.%N)
# Machinery that died under CMD makes its result meaningless
if ! kill -0 "$QPID" 2>/dev/null; then echo "harness: the VM ended while CMD ran" >&2; rc=125
elif ! kill -0 "$MUX_PID" 2>/dev/null; then echo "harness: the bus bridge ended while CMD ran" >&2; rc=125
fi
touch "$X/stop"                 # the guest powers itself off; give it 20 s
for _ in $(seq 400); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.05; done
kill "$QPID" 2>/dev/null || true
wait "$QPID" 2>/dev/null || true
QPID=""
{
  awk -v s="$T_START" -v a="$T0" -v b="$T_STACK" -v r="$T_READY" -v c="$T_CMD" -v e="$(date +%s.%N)" \
    'BEGIN { printf "qemu_start_to_stack_s=%.2f\nstack_to_cmd_start_s=%.2f\ncmd_s=%.2f\nwhole_s=%.2f\n", b - a, r - b, c - r, e - s }'
  echo "accel=$ACCEL cmd_rc=$rc"
} > "$X/timing"
exit "$rc"
