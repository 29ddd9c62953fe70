#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian 12: builds a minbase
# bookworm root with debootstrap, copies the repository's tracked files into
# it, and runs inside it `scripts/run.sh` (until the daemon listens, then stops
# it) and `scripts/test.sh`. Apt, the build, the keyring and the tests are all
# real. One step is stood in for: moto comes from this machine's Python,
# copied into the root's dist-packages, for machines that reach Debian's
# archive but not the Python package index.
#
#   scripts/fresh-root.sh [ROOT]    ROOT defaults to build/fresh-root; it is
#                                   made anew and kept afterwards for a look.
#
# Runs as root (debootstrap, mount, chroot); installs debootstrap when it is
# missing. The root is made from the Debian archive this machine's apt uses.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
root=$(realpath -m "${1:-$repo/build/fresh-root}")
say() { printf '\n== fresh-root: %s\n' "$*"; }
die() { printf 'fresh-root: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run as root (debootstrap, mount and chroot need it)"
case "$root" in /|/usr|/usr/*|/etc|/etc/*|/home|/root) die "refusing root folder $root" ;; esac

# --- This machine's tools and archive --------------------------------------
if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap on this machine"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
fi

# The Debian archive and suites that this machine's apt reads (sources.list
# and sources.list.d alike), e.g. "http://deb.debian.org/debian/ bookworm main".
mapfile -t archive < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Identifier: Packages' 'Origin: Debian' | sort -u | grep -E '^[^ ]+ bookworm(-[a-z]+)? ')
mirror=$(printf '%s\n' "${archive[@]}" | awk '$2 == "bookworm" { print $1; exit }')
[ -n "$mirror" ] || die "this machine's apt configuration names no Debian bookworm archive"

# A Python of this machine that has moto: the project's environment first.
host_python=""
for py in "$repo/build/venv/bin/python" python3 /usr/bin/python3; do
  if "$py" -c 'import moto.server' 2>/dev/null; then host_python=$py; break; fi
done
[ -n "$host_python" ] || die "no Python on this machine has moto to take into the root"

# --- Mounts, cleaned up however the script ends ----------------------------
mounts_under() { findmnt -rn -o TARGET | awk -v r="$root" 'index($0, r "/") == 1' | sort -r; }
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  # Whatever still runs inside the root (a daemon the tests left behind)
  # would keep its mounts busy.
  local p m
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  for m in $(mounts_under); do umount -R "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The root ----------------------------------------------------------------
if [ -e "$root" ]; then
  cleanup
  [ -z "$(mounts_under)" ] || die "$root still has mounts; not removing it"
  rm -rf --one-file-system "$root"
fi
mkdir -p "$root"
say "debootstrap --variant=minbase bookworm $root $mirror"
started=$SECONDS
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -20 "$root.debootstrap.log"; die "debootstrap failed (log: $root.debootstrap.log)"; }
say "root built in $((SECONDS - started)) s"

# The same suites as this machine (updates and security included), read the
# way this machine reads them (for example without Valid-Until checks on a
# snapshot archive).
printf 'deb %s\n' "${archive[@]}" >"$root/etc/apt/sources.list"
apt-config dump --format '%f "%v";%n' |
  grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' >"$root/etc/apt/apt.conf.d/99this-machine" || true
cp /etc/resolv.conf "$root/etc/resolv.conf"
[ -s "$root/etc/hosts" ] || printf '127.0.0.1 localhost\n::1 localhost\n' >"$root/etc/hosts"

mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"

# The repository's tracked files as they are in this worktree.
src=/root/tolvenar
mkdir -p "$root$src"
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$root$src"

chroot_cmd=(chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c)
in_root() { "${chroot_cmd[@]}" "cd $src && $1"; }

# --- The run command ---------------------------------------------------------
say "scripts/run.sh (stopped once the daemon listens)"
run_log=$root/tmp/run.log
started=$SECONDS
"${chroot_cmd[@]}" "cd $src && exec scripts/run.sh" > >(tee "$run_log") 2>&1 &
daemon_pid=$!
until grep -q 'listening socket=' "$run_log" 2>/dev/null; do
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    wait "$daemon_pid" && rc=0 || rc=$?
    daemon_pid=""
    die "scripts/run.sh ended (exit $rc) before the daemon listened"
  fi
  [ $((SECONDS - started)) -lt 3600 ] || die "the daemon did not listen within an hour"
  sleep 1
done
# chroot, env, bash and run.sh all exec: the process is the daemon itself.
kill -TERM "$daemon_pid"
wait "$daemon_pid" && rc=0 || rc=$?
daemon_pid=""
[ "$rc" -eq 0 ] || die "the daemon exited $rc on SIGTERM"
say "scripts/run.sh: the daemon listened and stopped cleanly ($((SECONDS - started)) s)"

# --- moto, the one step taken from this machine -------------------------------
site=$(in_root "python3 -c 'import site; print(site.getsitepackages()[0])'")
have=$(in_root "python3 -c 'import importlib.metadata as m; print(\"\\n\".join(d.metadata[\"Name\"] for d in m.distributions()))'")
say "STAND-IN: taking moto[server] and what it needs from this machine's Python ($host_python) into the root's $site, because the Python package index is out of reach; everything else is real"
"$host_python" - "$root$site" "$have" <<'EOF'
# Copies moto[server] and the distributions it requires (transitively) that
# the root does not have, file by file from their installation records, the
# compiled modules included (as pip leaves them), with their times kept.
import importlib.metadata as md, os, re, shutil, sys
try:
    from packaging.requirements import Requirement
except ImportError:
    from pip._vendor.packaging.requirements import Requirement

dest, have = sys.argv[1], sys.argv[2].split("\n")
norm = lambda n: re.sub(r"[-_.]+", "-", n).lower()
skip = {norm(n) for n in have if n}
todo, seen = [("moto", {"server"})], set()
while todo:
    name, extras = todo.pop()
    key = norm(name)
    if (key, frozenset(extras)) in seen or key in skip:
        continue
    seen.add((key, frozenset(extras)))
    dist = md.distribution(name)
    for text in dist.requires or []:
        req = Requirement(text)
        if req.marker is None or any(req.marker.evaluate({"extra": e}) for e in extras | {""}):
            todo.append((req.name, set(req.extras)))
copied = sorted({k for k, _ in seen})
for key in copied:
    dist = md.distribution(key)
    base = os.path.realpath(dist.locate_file(""))
    for f in dist.files or []:
        path = os.path.realpath(dist.locate_file(f))
        rel = os.path.relpath(path, base)
        if rel.startswith("..") or not os.path.isfile(path):
            continue
        os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
        shutil.copy2(path, os.path.join(dest, rel))
print(f"copied {len(copied)} distributions: {' '.join(copied)}")
EOF

# --- The test command --------------------------------------------------------
say "scripts/test.sh"
started=$SECONDS
in_root 'scripts/test.sh' 2>&1 | tee "$root/tmp/test.log" && rc=0 || rc=$?
[ "$rc" -eq 0 ] || die "scripts/test.sh failed (exit $rc) after $((SECONDS - started)) s"
say "scripts/test.sh passed in $((SECONDS - started)) s"
say "both README commands work in a fresh Debian 12 root (moto taken from this machine)"
