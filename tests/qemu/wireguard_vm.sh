#!/usr/bin/env bash
# Opt-in, not part of CI: a WireGuard session end to end on a kernel that has WireGuard.
#
# This machine's kernel has no WireGuard, so NetworkManager fails every activation at once. Here
# Debian 12's own kernel (linux-image-amd64) boots under qemu with software emulation, in a small
# Debian 12 root file system made with debootstrap, with systemd, NetworkManager, the session
# worker's Python modules and wireguard-tools. In it, tests/qemu/guest.py runs the real session
# worker against a WireGuard peer in a network namespace of the guest and proves traffic through
# the tunnel. Needs root and Debian's package archive. The root file system is kept in
# build/qemu/ (KIVO_VM_DIR) for the next run; remove that directory to start afresh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=${KIVO_VM_DIR:-$root/build/qemu}
mirror=${KIVO_VM_MIRROR:-http://deb.debian.org/debian}
limit=${KIVO_VM_TIME_LIMIT:-1200}
packages=systemd-sysv,udev,kmod,dbus,dbus-user-session,linux-image-amd64,initramfs-tools
packages+=,network-manager,python3,python3-gi,gir1.2-nm-1.0,python3-cryptography,curl,iproute2
packages+=,wireguard-tools,procps

missing=()
for tool in qemu-system-x86_64:qemu-system-x86 debootstrap:debootstrap mkfs.ext4:e2fsprogs; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool##*:}")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$work"
rootfs=$work/rootfs
if [[ ! -e $work/rootfs.done ]]; then
  if [[ ! -e $work/base.done ]]; then
    rm -rf "$rootfs"
    echo "debootstrap: a minimal Debian 12 (a few minutes)"
    debootstrap --variant=minbase bookworm "$rootfs" "$mirror" >"$work/debootstrap.log" 2>&1 ||
      { tail -20 "$work/debootstrap.log"; exit 1; }
    touch "$work/base.done"
  fi
  # apt rather than debootstrap's --include: only apt resolves virtual packages (the cffi
  # backend's API versions that python3-cryptography needs). Nothing is started in the chroot.
  echo "apt in the root file system: $packages"
  cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
  printf '#!/bin/sh\nexit 101\n' >"$rootfs/usr/sbin/policy-rc.d"
  chmod +x "$rootfs/usr/sbin/policy-rc.d"
  mount -t proc proc "$rootfs/proc"
  trap 'umount "$rootfs/proc" 2>/dev/null || true' EXIT
  chroot "$rootfs" /usr/bin/env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends ${packages//,/ }" \
    >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }
  umount "$rootfs/proc"
  trap - EXIT
  rm "$rootfs/usr/sbin/policy-rc.d"
  touch "$work/rootfs.done"
fi

# The guest's own files, laid anew for every run.
install -d "$rootfs/opt/kivo" "$rootfs/etc/NetworkManager/conf.d"
probe_urls='["http://198.18.0.2:8080/", "http://10.66.0.1:8080/", "http://[fd00:66::1]:8080/"]'
sed "s|@KIVO_PROBE_URLS_PY@|$probe_urls|" "$root/src/worker/vpn-session.py" \
  >"$rootfs/opt/kivo/vpn-session.py"
install -m 0644 "$root/tests/qemu/guest.py" "$rootfs/opt/kivo/guest.py"
cat >"$rootfs/etc/NetworkManager/conf.d/kivo.conf" <<'CONF'
[main]
no-auto-default=*
dns=none
[keyfile]
unmanaged-devices=interface-name:kv-*
CONF
cat >"$rootfs/etc/systemd/system/kivo-wireguard-test.service" <<'UNIT'
[Unit]
Description=VPN Kivo WireGuard session test
Wants=NetworkManager.service
After=NetworkManager.service

[Service]
Type=oneshot
ExecStart=/usr/bin/python3 /opt/kivo/guest.py
ExecStopPost=/usr/bin/systemctl --no-block poweroff
StandardOutput=journal+console
UNIT
ln -sf /etc/systemd/system/kivo-wireguard-test.service \
  "$rootfs/etc/systemd/system/multi-user.target.wants/kivo-wireguard-test.service"
echo kivo-vm >"$rootfs/etc/hostname"
printf '/dev/vda / ext4 rw 0 1\n' >"$rootfs/etc/fstab"

kernel=$(ls "$rootfs"/boot/vmlinuz-* | sort -V | tail -1)
initrd=$(ls "$rootfs"/boot/initrd.img-* | sort -V | tail -1)
image=$work/disk.img
rm -f "$image"
mkfs.ext4 -q -F -L kivo-root -d "$rootfs" "$image" 3G

log=$work/console.log
echo "booting $(basename "$kernel") under qemu (software emulation)"
started=$(date +%s)
timeout "$limit" qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 1536 \
  -kernel "$kernel" -initrd "$initrd" \
  -append "root=/dev/vda rw console=ttyS0 panic=-1 systemd.show_status=0" \
  -drive "file=$image,format=raw,if=virtio" -nic none \
  -display none -serial "file:$log" -monitor none -no-reboot || true
elapsed=$(($(date +%s) - started))

result=$(grep -a -o 'KIVO-WIREGUARD-RESULT .*' "$log" | tail -1 | tr -d '\r' || true)
echo "guest ran for ${elapsed}s; console: $log"
if [[ -z $result ]]; then
  echo "no result from the guest"
  exit 1
fi
echo "${result#KIVO-WIREGUARD-RESULT }"
[[ $result == *'"passed": true'* ]]
