#!/usr/bin/env bash
# Installs the Debian package with apt-get into a throw-away copy of this machine's root (an
# overlay over / in a private mount namespace, all writes in a tmpfs that goes with it), checks
# what a launcher finds, starts the installed program under Xvfb and screenshots its window, then
# purges the package and checks that nothing of it is left. The machine itself is not changed.
#
# Usage: install.sh DEB [SCREENSHOT]   (as root; the screenshot goes to out/package-install.png)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
deb=$(realpath "$1")
shot=$(realpath -m "${2:-$here/../../out/package-install.png}")

if [[ ${KIVO_PACKAGE_NAMESPACE:-} != 1 ]]; then
  exec env KIVO_PACKAGE_NAMESPACE=1 unshare --mount --propagation private --fork -- \
    bash "${BASH_SOURCE[0]}" "$deb" "$shot"
fi

top=$(mktemp -d)
mount -t tmpfs -o mode=755 kivo-package-test "$top"
# The mounts go with the namespace; the empty mount point is the one trace on the machine.
trap 'umount -R -l "$top"; rmdir "$top"' EXIT
mkdir "$top/upper" "$top/work" "$top/root"
new="$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$new"
mount --rbind /dev "$new/dev"
mount -t proc proc "$new/proc"
mount --rbind /sys "$new/sys"
# Fresh /tmp and /run: no host sockets (the system bus, X displays) and no running init to
# start services through.
mount -t tmpfs tmpfs "$new/tmp"
mount -t tmpfs tmpfs "$new/run"
# What the copy changed, for in_root.sh to see: only this layer, not the machine's live root below.
mkdir "$new/run/changes"
mount --bind "$top/upper" "$new/run/changes"
# Whatever a maintainer script asks, no service starts.
printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
chmod 755 "$new/usr/sbin/policy-rc.d"

mkdir "$new/tmp/check"
cp "$deb" "$new/tmp/check/"
cp "$here/in_root.sh" "$here/window.sh" "$here/launcher.py" "$new/tmp/check/"
status=0
chroot "$new" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 HOME=/root bash /tmp/check/in_root.sh "/tmp/check/$(basename "$deb")" || status=$?

# Nothing of ours may outlive the check inside the copy.
for proc in /proc/[0-9]*; do
  if [[ $(readlink "$proc/root" 2>/dev/null) == "$new" ]]; then
    echo "left running in the copy: $(tr '\0' ' ' <"$proc/cmdline")" >&2
    kill -9 "${proc#/proc/}" 2>/dev/null || true
    status=1
  fi
done

if [[ -f $new/tmp/check/window.png ]]; then
  mkdir -p "$(dirname "$shot")"
  cp "$new/tmp/check/window.png" "$shot"
  echo "the installed program's window: $shot"
fi

# Every change the install and the purge made to the system is in the overlay's upper layer
# (the program's own data went to /tmp, the user's side). A failed check may not have purged.
leftovers=$(cd "$top/upper" && find . -path ./tmp -prune -o \( -iname '*vpn-kivo*' -o -iname '*rez.uvoriru.divuz*' \) -print)
if ((status == 0)) && [[ -n $leftovers ]]; then
  echo "left on the system after the purge:" >&2
  echo "$leftovers" >&2
  status=1
fi
exit "$status"
