#!/bin/bash
# Stage 2 of the guest (PID 1 on the overlay root): the bridge to the host's system bus,
# the Bluetooth modules, bluetoothd and two emulated LE controllers on one emulated radio
# (btvirt: hci0 for the code under test, hci1 for the peripheral). Programs run on the
# host; the guest serves until /run/bzvm/stop appears or its time is up, then powers off.
# Every wait is bounded; every failure powers off with its reason in guest.log.
X=/run/bzvm
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
log() { echo "guest: $*" >> $X/guest.log; }
up() { cut -d' ' -f1 /proc/uptime; }
finish() {
  [ -n "$1" ] && echo "$1" > $X/rc
  log "poweroff at $(up)"
  for p in $BTVIRT_PID $BTD_PID $BTMON_PID $MUX_PID; do kill "$p" 2>/dev/null; done
  for _ in 1 2 3 4 5 6 7 8 9 10; do [ -n "$BTMON_PID" ] && kill -0 "$BTMON_PID" 2>/dev/null && sleep 0.2; done
  for f in btmon.snoop btmon.txt; do [ -e /run/$f ] && cp /run/$f $X/; done
  sleep 0.3; sync
  echo o > /proc/sysrq-trigger
  sleep 10
}
log "stage 2 at $(up)"
mkdir -p /dev/pts /dev/shm /run/dbus /run/lock
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs -o mode=1777,nosuid,nodev shm /dev/shm
ln -sf /proc/self/fd /dev/fd 2>/dev/null
hostname bluez-vm
source $X/config   # GUEST_KMODS, GUEST_BTMON, GUEST_BTD_ARGS, GUEST_BTVIRT_ARGS, GUEST_TIMEOUT
# the guest kernel's modules (the host path of the unpacked package) where modprobe looks
mkdir -p /usr/lib/modules/$(uname -r) && mount --bind "$GUEST_KMODS" /usr/lib/modules/$(uname -r)

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local t=$1 what=$2; shift 2
  local end=$(( $(date +%s%N) + t * 1000000000 ))
  until "$@" >/dev/null 2>&1; do
    if (( $(date +%s%N) > end )); then log "timeout waiting for $what"; return 1; fi
    sleep 0.25   # each probe is a process start, dear under emulation
  done
  log "$what at $(up)"
}
# The system bus is the host's: busmux.py carries each guest connection (with its uid and
# groups) over the virtio-serial port "bluez-vm.bus"; the host connects to its bus for it.
[ -d /sys/module/virtio_console ] || modprobe virtio_console >> $X/guest.log 2>&1 || { log "modprobe virtio_console failed"; finish 125; }
busport() { local d; for d in /sys/class/virtio-ports/*; do [ "$(cat $d/name 2>/dev/null)" = bluez-vm.bus ] && [ -c /dev/${d##*/} ] && echo /dev/${d##*/} && return 0; done; return 1; }
wait_for 20 "virtio-serial port" busport || finish 125
/usr/bin/python3 -S -E -u $X/busmux.py listen /run/dbus/system_bus_socket "$(busport)" > /dev/null 2> $X/busmux-guest.log &
MUX_PID=$!
# cryptomgr.notests on the command line spares the self-tests of these
modprobe -a bluetooth hci_vhci ecdh_generic cmac ecb algif_hash algif_skcipher >> $X/guest.log 2>&1 || { log "modprobe failed"; finish 125; }
log "modules loaded at $(up)"
wait_for 20 "system bus" test -S /run/dbus/system_bus_socket || finish 125
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
start_btd() {
  /usr/libexec/bluetooth/bluetoothd -n $GUEST_BTD_ARGS >> $X/bluetoothd.log 2>&1 &
  BTD_PID=$!
  wait_for 120 "org.bluez on the bus" dbus-send --system --print-reply --dest=org.bluez / org.freedesktop.DBus.ObjectManager.GetManagedObjects
}
prop() { dbus-send --system --print-reply --dest=org.bluez /org/bluez/$1 org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 string:$2; }
powered() { prop $1 Powered | grep -q 'boolean true'; }
start_btd || finish 125
# The kernel gives a controller 2 s to answer its reset; a starved guest (a loaded host
# under emulation) can miss that, and the controller is never registered: start again.
for attempt in 1 2 3; do
  btvirt $GUEST_BTVIRT_ARGS >> $X/btvirt.log 2>&1 &
  BTVIRT_PID=$!
  wait_for 60 "hci0 present" prop hci0 Address && wait_for 60 "hci1 present" prop hci1 Address && break
  log "controllers missing (attempt $attempt): btvirt started again"
  kill $BTVIRT_PID; wait $BTVIRT_PID 2>/dev/null; BTVIRT_PID=
  [ $attempt = 3 ] && finish 125
done
for a in hci0 hci1; do
  powered $a || dbus-send --system --print-reply --dest=org.bluez /org/bluez/$a org.freedesktop.DBus.Properties.Set \
    string:org.bluez.Adapter1 string:Powered variant:boolean:true > /dev/null 2>&1
  wait_for 60 "$a powered" powered $a || finish 125
done
# The capture of the central's controller, started once it exists (written in the
# guest's tmpfs, copied out once btmon has ended), and its decoded text: btmon 5.66
# crashes reading its own capture back at the first ATT Read By Group Type Request,
# so `btmon -r` shows only the first second or so of a run; the live decoding does not.
[ "$GUEST_BTMON" = 1 ] && { btmon -T -i hci0 -w /run/btmon.snoop > /run/btmon.txt 2>&1 & BTMON_PID=$!; }
up > $X/ready
log "ready at $(up)"
# Poll without starting processes (each costs the emulated CPU dearly): read -t on a FIFO
mkfifo /run/idle && exec 9<> /run/idle
# Requests of the host: a line in $X/request (written elsewhere, then renamed);
# the answer "<status> <line>" in $X/reply, status 0 once done.
#   restart-bluetoothd   bluetoothd ended (SIGTERM, as a service manager stops it) and
#                        started again, both controllers powered
#   hci-down hciN        the controller switched off below bluetoothd (hciconfig)
#   hci-up hciN          and on again
# A restarted bluetoothd finds the controllers again; both are powered as at the start
power_all() {
  local a
  for a in hci0 hci1; do
    wait_for 60 "$a present" prop $a Address || return 1
    powered $a || dbus-send --system --print-reply --dest=org.bluez /org/bluez/$a org.freedesktop.DBus.Properties.Set \
      string:org.bluez.Adapter1 string:Powered variant:boolean:true > /dev/null 2>&1
    wait_for 60 "$a powered" powered $a || return 1
  done
}
restart_btd() {
  kill $BTD_PID 2>/dev/null
  local i
  for i in $(seq 40); do kill -0 $BTD_PID 2>/dev/null || break; read -r -t 0.25 -u 9 || true; done
  kill -0 $BTD_PID 2>/dev/null && { log "bluetoothd did not end: killed"; kill -9 $BTD_PID; }
  wait $BTD_PID 2>/dev/null
  echo "----- restarted at $(up)" >> $X/bluetoothd.log
  start_btd && power_all
}
serve() {
  local line rc
  read -r line < $X/request; rm -f $X/request
  log "request '$line' at $(up)"
  case "$line" in
    restart-bluetoothd) restart_btd; rc=$? ;;
    hci-down\ hci[0-9]) hciconfig "${line#hci-down }" down >> $X/guest.log 2>&1; rc=$? ;;
    hci-up\ hci[0-9]) hciconfig "${line#hci-up }" up >> $X/guest.log 2>&1; rc=$? ;;
    *) log "unknown request '$line'"; rc=2 ;;
  esac
  log "request '$line' done ($rc) at $(up)"
  echo "$rc $line" > $X/reply.new && mv $X/reply.new $X/reply
}
end=$(( SECONDS + GUEST_TIMEOUT ))
until [ -e $X/stop ] || (( SECONDS > end )); do
  [ -e $X/request ] && serve
  read -r -t 0.3 -u 9 || true
done
log "stop at $(up)"
finish 0
