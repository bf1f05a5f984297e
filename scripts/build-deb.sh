#!/usr/bin/env bash
# Builds the Debian package kestresourcemon_VERSION_ARCH.deb (and its
# -dbgsym package) with Debian's tools, then checks it with lintian.
#
#   build-deb.sh [--out DIR] [--work DIR] [--jobs N] [--no-lintian]
#
# VERSION is the project's (CMakeLists.txt); packaging/debian/changelog must
# name the same. The build happens in a copy of the source tree under the
# work directory (default build-deb/, removed and made anew), with
# packaging/debian as its debian/, so that debhelper's obj-* directories
# and debian/ build products never land in the working tree. The packages
# are copied to the output directory (default dist/), whose path is printed
# last. Needs the build dependencies (install-deps.sh) and the packaging
# tools (install-deps.sh --deb).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
out=$here/dist
work=$here/build-deb
jobs=$(nproc)
lintian=yes
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --no-lintian) lintian=no; shift ;;
    *) echo "usage: $0 [--out DIR] [--work DIR] [--jobs N] [--no-lintian]" >&2; exit 2 ;;
  esac
done
die() { echo "build-deb: $*" >&2; exit 1; }
case $jobs in '' | *[!0-9]*) die "--jobs needs a number: $jobs" ;; esac
for tool in dpkg-buildpackage dh dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || die "$tool not found: run scripts/install-deps.sh --deb"
done

version=$(sed -n 's/^project(kestresourcemon VERSION \([0-9][0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || die "no project version in CMakeLists.txt"
changelog_version=$(dpkg-parsechangelog -l "$here/packaging/debian/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  die "packaging/debian/changelog is at $changelog_version, CMakeLists.txt at $version: add a changelog entry"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

# The work directory is ours alone: made anew, never a directory that
# holds the source.
work=$(realpath -m -- "$work")
case $here/ in "$work"/*) die "the work directory $work holds the source tree" ;; esac
rm -rf -- "$work"
src=$work/kestresourcemon-$version
mkdir -p -- "$src"

# The sources as git sees them (tracked, and new files not ignored: no
# build directories), or the tree without build products outside git.
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$here" &&
    git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done |
    tar --null --no-recursion -T - -cf -) | tar -xf - -C "$src"
else
  (cd "$here" && tar --exclude=./.git --exclude='./build*' --exclude=./dist \
    --exclude=__pycache__ -cf - .) | tar -xf - -C "$src"
fi
cp -a -- "$src/packaging/debian" "$src/debian"

echo "Building kestresourcemon $version for $arch in $work"
# A make above this one (make deb, or a test run by make) must not hand
# its job server down.
(cd "$src" &&
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
    DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log" >&2; die "dpkg-buildpackage failed; the whole log is $work/build.log"; }

deb=kestresourcemon_${version}_${arch}.deb
dbgsym=kestresourcemon-dbgsym_${version}_${arch}.deb
changes=kestresourcemon_${version}_${arch}.changes
[ -f "$work/$deb" ] || die "no $deb in $work"

if [ "$lintian" = yes ]; then
  command -v lintian >/dev/null || die "lintian not found: run scripts/install-deps.sh --deb"
  # Errors and warnings fail the build (overrides, each explained, are in
  # packaging/debian/*lintian-overrides).
  lintian --fail-on error,warning "$work/$changes" ||
    die "lintian found errors or warnings in $work/$changes"
fi

mkdir -p -- "$out"
cp -- "$work/$deb" "$out/"
[ -f "$work/$dbgsym" ] && cp -- "$work/$dbgsym" "$out/"
realpath -- "$out/$deb"
