#!/usr/bin/env bash
# setup-open62541.sh [ARCH]: builds open62541 1.4 from Debian's source package and installs it into the
# prefix printed by open62541-prefix.sh [ARCH]. Does nothing when it is already there. Without ARCH it is
# built for this machine; with one (armhf), by the cross toolchain of cmake/ARCH.cmake.
# The system's apt configuration is not touched: a private one is used.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
arch="${1:-}"
prefix="$("$here/open62541-prefix.sh" $arch)"
cache="$(dirname "$prefix")"
stamp="$prefix/.installed-version"
cross=()
if [ -n "$arch" ]; then
  toolchain="$here/../cmake/$arch.cmake"
  [ -f "$toolchain" ] || { echo "setup-open62541: no toolchain file for $arch" >&2; exit 1; }
  cross=(-DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "$toolchain")" && pwd)/$arch.cmake")
fi
mirror="${BRISA_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
suites=(trixie sid)
jobs="${BRISA_SETUP_JOBS:-2}"
# Bumped whenever the build options below change, so that older builds are replaced.
recipe=2

installed() {
  [ -f "$stamp" ] && [[ "$(head -n1 "$stamp")" == 1.4.* ]] &&
    [ "$(sed -n 2p "$stamp")" = "recipe $recipe" ] &&
    [ -f "$prefix/lib/cmake/open62541/open62541Config.cmake" ]
}

if installed; then
  echo "open62541 $(head -n1 "$stamp") already installed in $prefix"
  exit 0
fi

for tool in dpkg-source cmake make cc python3; do
  command -v "$tool" >/dev/null || { echo "setup-open62541: $tool is missing (install dpkg-dev, cmake, build-essential, python3)" >&2; exit 1; }
done

mkdir -p "$cache"
exec 9>"$prefix.lock"
if ! flock -n 9; then
  echo "setup-open62541: waiting for another set-up run"
  flock 9
fi
# Another run may have finished while this one waited.
if installed; then
  echo "open62541 $(head -n1 "$stamp") already installed in $prefix"
  exit 0
fi

work="$(mktemp -d "$cache/open62541-build.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Private apt configuration: own sources, state and cache; the system's parts are not read.
apt_dir="$work/apt"
mkdir -p "$apt_dir/etc/apt.conf.d" "$apt_dir/etc/preferences.d" "$apt_dir/etc/sources.list.d" \
         "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
: > "$apt_dir/status"
for s in "${suites[@]}"; do
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $s main"
done > "$apt_dir/etc/sources.list"
cat > "$apt_dir/apt.conf" <<EOF
Dir::Etc "$apt_dir/etc";
Dir::Etc::main "/dev/null";
Dir::Etc::Parts "$apt_dir/etc/apt.conf.d";
Dir::Etc::PreferencesParts "$apt_dir/etc/preferences.d";
Dir::Etc::SourceList "$apt_dir/etc/sources.list";
Dir::Etc::SourceParts "$apt_dir/etc/sources.list.d";
Dir::State "$apt_dir/state";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "root";
Acquire::Languages "none";
# Signatures are checked; the expiry date is not (machine clocks and mirrors drift).
Acquire::Check-Valid-Until "false";
EOF
export APT_CONFIG="$apt_dir/apt.conf"

echo "setup-open62541: reading the source indexes of ${suites[*]}"
apt-get -qq update || echo "setup-open62541: some source indexes could not be read" >&2

mapfile -t versions < <(apt-cache showsrc open62541 2>/dev/null | sed -n 's/^Version: //p' |
                        grep -E '^([0-9]+:)?1\.4\.' | sort -u | sort -rV)
if ((${#versions[@]} == 0)); then
  echo "setup-open62541: no open62541 1.4.x source package found" >&2
  exit 1
fi

src=""
for v in "${versions[@]}"; do
  echo "setup-open62541: fetching open62541 $v"
  rm -rf "$work/src" && mkdir -p "$work/src"
  if (cd "$work/src" && apt-get -qq source "open62541=$v" >/dev/null); then
    src="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'open62541-*' | head -n1)"
    [ -n "$src" ] && { version="${v#*:}"; break; }
  fi
  echo "setup-open62541: open62541 $v could not be fetched" >&2
done
[ -n "$src" ] || { echo "setup-open62541: no 1.4.x source package could be fetched" >&2; exit 1; }
upstream="${version%%-*}"
upstream="${upstream%%+*}"
upstream="${upstream%%~*}"

echo "setup-open62541: building open62541 $upstream${arch:+ for $arch}"
cmake -S "$src" -B "$work/build" "${cross[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=ON \
  -DOPEN62541_VERSION="v$upstream" \
  -DUA_ENABLE_SUBSCRIPTIONS=ON \
  -DUA_NAMESPACE_ZERO=REDUCED \
  -DUA_LOGLEVEL=300 \
  -DUA_BUILD_EXAMPLES=OFF \
  -DUA_BUILD_UNIT_TESTS=OFF \
  -DUA_BUILD_TOOLS=OFF \
  -DUA_ENABLE_AMALGAMATION=OFF \
  -DUA_FORCE_WERROR=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DPYTHON_EXECUTABLE=/usr/bin/python3 > "$work/configure.log" 2>&1 ||
  { tail -n 60 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j"$jobs" > "$work/build.log" 2>&1 || { tail -n 60 "$work/build.log" >&2; exit 1; }

# Installed into a staging tree first, then moved in place in one step.
DESTDIR="$work/stage" cmake --install "$work/build" > "$work/install.log" 2>&1 ||
  { tail -n 30 "$work/install.log" >&2; exit 1; }
printf '%s\nrecipe %s\n' "$upstream" "$recipe" > "$work/stage$prefix/.installed-version"
if [ -e "$prefix" ]; then mv "$prefix" "$work/old"; fi
mv "$work/stage$prefix" "$prefix"
echo "open62541 $upstream installed in $prefix"
