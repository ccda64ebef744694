#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need,
# including the 32-bit ARM (armhf) cross build run under qemu-user and clang's
# libFuzzer. Skips apt-get entirely when everything is already there.
# atftpd conflicts with tftpd-hpa (both are in.tftpd): it and Debian's atftp
# client are unpacked, not installed, into .cache/tftp-peers, where the TFTP
# tests and the benchmark run them from.
set -euo pipefail

arch=$(dpkg --print-architecture)
packages=(
  cmake g++ make
  # the build's own architecture: a cross build may have another one installed
  "libiniparser-dev:$arch"
  googletest "libgtest-dev:$arch" "libgmock-dev:$arch" libbenchmark-dev
  procps iproute2 util-linux python3 binutils
  # 32-bit ARM: cross compiler, multiarch libraries, the ARM runtime the
  # programs run against, and qemu (with its binfmt_misc entries)
  g++-arm-linux-gnueabihf
  libiniparser-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf
  qemu-user qemu-user-binfmt
  # fuzzing: clang, whose runtime package carries libFuzzer and the sanitizers
  clang libclang-rt-14-dev
  # TFTP peers of the tests (server) and of the benchmark (server and client)
  tftpd-hpa tftp-hpa
  # libcrypto for the flasher's signature checks and libcurl (with OpenSSL)
  # for its HTTPS fetches, both architectures; the openssl command line makes
  # the tests' keys, signatures and certificates; the CA store libcurl reads
  # by default; curl, the HTTPS benchmark's reference client
  "libssl-dev:$arch" libssl-dev:armhf "libcurl4-openssl-dev:$arch" libcurl4-openssl-dev:armhf
  openssl ca-certificates curl
)

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi

foreign_added=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "setup: adding the armhf architecture"
  $sudo dpkg --add-architecture armhf
  foreign_added=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
unpacked=(atftpd atftp)
peers=$(cd "$(dirname "$0")/.." && pwd -P)/.cache/tftp-peers
unpack_peers() {
  [ -x "$peers/usr/sbin/atftpd" ] && [ -x "$peers/usr/bin/atftp" ] && return 0
  echo "setup: unpacking ${unpacked[*]} into $peers"
  local debs
  debs=$(mktemp -d)
  # apt-get download writes into the current folder, as the caller.
  # A machine whose packages are all there may have no package lists yet.
  if ! (cd "$debs" && chmod 0777 . && apt-get download -qq "${unpacked[@]}" 2>/dev/null); then
    $sudo apt-get update -qq
    (cd "$debs" && apt-get download -qq "${unpacked[@]}")
  fi
  mkdir -p "$peers"
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$peers"
  done
  rm -rf "$debs"
}

if [ ${#missing[@]} -eq 0 ] && [ $foreign_added -eq 0 ]; then
  unpack_peers
  exit 0
fi

echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
unpack_peers
