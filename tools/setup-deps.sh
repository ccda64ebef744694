#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Skips apt-get entirely when everything is already there.
set -euo pipefail

arch=$(dpkg --print-architecture)
packages=(
  cmake g++ make
  # the build's own architecture: a cross build may have another one installed
  "libiniparser-dev:$arch"
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-arm-linux-gnueabihf
  procps iproute2 util-linux python3 binutils
  # TFTP peers of the tests (server) and of the benchmark (server and client)
  tftpd-hpa tftp-hpa
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
