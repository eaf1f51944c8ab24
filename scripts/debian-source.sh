#!/usr/bin/env bash
# Fetches the Debian source package of a library the Windows build links in
# (Debian ships these libraries built for Linux only) and unpacks it with its
# Debian patches applied: the same sources, at the same version, as the Linux
# package acq builds on.
#
#   bash scripts/debian-source.sh SOURCE-PACKAGE [BINARY-PACKAGE]
#
# The version is the one of BINARY-PACKAGE where it is installed (the Linux
# build's), else the newest the archive has. apt-get does the work with lists
# of its own under out/third_party/apt (no root, nothing added to the
# system's sources): it checks the archive's signatures with the system's
# keyring and every file's checksum, and dpkg-source applies the patches.
# Prints the unpacked folder, out/third_party/SOURCE-PACKAGE; a second call
# with the same version reuses it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 SOURCE-PACKAGE [BINARY-PACKAGE]" >&2; exit 2; }
source_package=$1
binary_package=${2:-}
top=$PWD/out/third_party
apt_dir=$top/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/work"

for tool in apt-get dpkg-source; do
    command -v "$tool" >/dev/null || { echo "debian-source: needs $tool (apt-get install dpkg-dev)" >&2; exit 1; }
done

# The archive the system installs from, as deb-src lines.
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    found=$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/debian.sources | grep -v security | head -1 || true)
    [ -n "$found" ] && mirror=$found
    found=$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/debian.sources | grep security | head -1 || true)
    [ -n "$found" ] && security=$found
fi
cat >"$apt_dir/sources.list" <<EOF
deb-src $mirror $suite main
deb-src $mirror $suite-updates main
deb-src $security $suite-security main
EOF
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
             -o Debug::NoLocking=1 -o "APT::Sandbox::User=$(id -un)" -qq)

version=
if [ -n "$binary_package" ]; then
    version=$(dpkg-query -W -f='${source:Version}' "$binary_package" 2>/dev/null || true)
fi
wanted=$source_package${version:+=$version}
target=$top/$source_package
if [ -n "$version" ] && [ -f "$target/.debian-version" ] && [ "$(cat "$target/.debian-version")" = "$version" ]; then
    echo "$target"
    exit 0
fi

# the lists are fetched again at most once a day
stamp=$apt_dir/lists/.fetched
if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +1440)" ]; then
    echo "debian-source: reading the archive's source lists ($mirror)" >&2
    apt-get "${apt_options[@]}" update >&2 || { echo "debian-source: cannot reach $mirror" >&2; exit 1; }
    touch "$stamp"
fi
rm -rf "$apt_dir/work" && mkdir -p "$apt_dir/work"
echo "debian-source: fetching $wanted" >&2
(cd "$apt_dir/work" && apt-get "${apt_options[@]}" source "$wanted" >&2) || {
    echo "debian-source: apt-get source $wanted failed" >&2
    exit 1
}
unpacked=$(find "$apt_dir/work" -mindepth 1 -maxdepth 1 -type d | head -1)
[ -n "$unpacked" ] || { echo "debian-source: nothing unpacked for $wanted" >&2; exit 1; }
got=$(sed -n 's/^Version: //p' "$apt_dir"/work/*.dsc | head -1)
rm -rf "$target"
mv "$unpacked" "$target"
echo "$got" >"$target/.debian-version"
echo "$target"
