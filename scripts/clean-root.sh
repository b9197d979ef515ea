#!/usr/bin/env bash
# Installs the Debian package as a new user would get it: on a minimal Debian 12 root made with
# debootstrap from the mirror apt already uses, with apt-get and no recommended packages. Then
# starts the program offscreen for a plain user until its window is up, checks that a font with
# Han glyphs came along, runs lintian, and purges the package, which must leave none of its
# files behind. Needs root (debootstrap, chroot, mount).
#   scripts/clean-root.sh PACKAGE.deb
# The bare root is kept as a tarball under $SKYLOOM_ROOT_CACHE (default
# /var/cache/skyloom-clean-root, root's only) and the packages apt fetched beside it, so later
# runs on this machine skip debootstrap and most downloads; each run unpacks a fresh copy.
set -euo pipefail
deb=$(realpath "$1")
fail() {
  echo "clean root: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mount)"

cache=${SKYLOOM_ROOT_CACHE:-/var/cache/skyloom-clean-root}
suite=bookworm
# The mirror and suites this machine's apt uses (the archive, its updates and security).
mapfile -t repos < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
  grep -E " $suite(-updates|-security)?$" | sort -u)
mirror=$(printf '%s\n' "${repos[@]}" | awk -v s="$suite" '$2 == s { print $1; exit }')
[ -n "$mirror" ] || fail "apt knows no mirror for $suite"

# A root made from another mirror is made again.
key=$(printf '%s %s\n' "$suite" "$mirror" | sha256sum | cut -c1-16)
base=$cache/$suite-minbase-$key.tar
archives=$cache/archives
mkdir -p "$archives"
chmod 700 "$cache"

work=$(mktemp -d /var/tmp/skyloom-clean-root.XXXXXX)
root=$work/root
pid=
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  # Nothing is removed while anything is still mounted inside the root.
  for m in "$root/proc" "$root/dev/pts"; do
    if mountpoint -q "$m" 2>/dev/null; then umount "$m" || umount -l "$m" || true; fi
  done
  if ! grep -q " $work/" /proc/self/mounts; then rm -rf --one-file-system "$work"; fi
}
trap cleanup EXIT

if [ ! -f "$base" ]; then
  echo "clean root: debootstrap --variant=minbase $suite from $mirror (once per machine)"
  debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
  tar -C "$root" --numeric-owner -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf --one-file-system "$root"
fi
mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$base"

printf 'deb %s main\n' "${repos[@]}" >"$root/etc/apt/sources.list"
mount -t proc proc "$root/proc"
cp "$archives"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
apt_in_root() { in_root DEBIAN_FRONTEND=noninteractive apt-get -qq -o Dpkg::Use-Pty=0 "$@"; }

apt_in_root update >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get update failed"; }
cp "$deb" "$root/tmp/skyloom.deb"
apt_in_root install -y --no-install-recommends /tmp/skyloom.deb >"$work/apt.log" 2>&1 ||
  { tail -30 "$work/apt.log" >&2; fail "apt-get install of the package failed"; }
# Only to ask fontconfig what the package brought; it stays out of the purge check.
apt_in_root install -y --no-install-recommends fontconfig >"$work/apt.log" 2>&1 ||
  { tail -30 "$work/apt.log" >&2; fail "apt-get install fontconfig failed"; }
cp -n "$root"/var/cache/apt/archives/*.deb "$archives/" 2>/dev/null || true
echo "clean root: installed"

# A plain user with a fresh home: the data folder is ~/.local/share/skyloom. A second start
# hands over to the first only once the first one's window is up.
in_root useradd --create-home --shell /bin/sh skyuser
uid=$(in_root id -u skyuser)
as_user=(chroot --userspec="$uid:$uid" "$root" env -i HOME=/home/skyuser PATH=/usr/bin:/bin
  LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen skyloom)
data=$root/home/skyuser/.local/share/skyloom
"${as_user[@]}" >"$work/first.log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  [ -e "$data/skyloom.lock" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/first.log" >&2; fail "the program ended at start"; }
  sleep 0.1
done
[ -e "$data/skyloom.lock" ] || fail "the program took no data folder in ~/.local/share"
timeout 60 "${as_user[@]}" >"$work/second.log" 2>&1 ||
  { cat "$work/first.log" "$work/second.log" >&2; fail "a second start did not reach the first window"; }
kill -0 "$pid" 2>/dev/null || fail "the window closed by itself"
[ "$(stat -c '%a %u' "$data")" = "700 $uid" ] || fail "the data folder is not the user's alone"
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "clean root: started for a plain user"

fonts=$(in_root fc-list :lang=zh family)
[ -n "$fonts" ] || fail "no font with Han glyphs"
echo "clean root: Han fonts: $(echo "$fonts" | head -3 | tr '\n' ';')"

lintian -I --pedantic --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"
echo "clean root: lintian clean"

mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|')
apt_in_root purge -y skyloom >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
left=()
for f in "${files[@]}" /usr/lib/*/skyloom /usr/share/doc/skyloom; do
  [ -e "$root$f" ] || [ -L "$root$f" ] && left+=("$f")
done
((${#left[@]} == 0)) || fail "purge left: ${left[*]}"
case "$(in_root dpkg-query -W -f='${Status}' skyloom 2>/dev/null || true)" in
  *"ok installed"* | *config-files*) fail "dpkg still knows the package" ;;
esac
# The user's data folder stays, as Debian packages leave what users made.
[ -d "$data" ] || fail "purge removed the user's data folder"
echo "clean root: installed, started, purged"
