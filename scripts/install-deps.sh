#!/usr/bin/env bash
# Installs the Debian 12 packages the build, tests and tools need (only the missing ones).
# Usage: scripts/install-deps.sh
set -euo pipefail
usage() {
  cat <<'USAGE'
usage: bash scripts/install-deps.sh
Installs the Debian 12 packages the build, tests and tools need (only the missing ones; through
sudo when not run as root). It takes no arguments.
USAGE
}
case ${1-} in
  "") [ $# -eq 0 ] || { usage >&2; exit 2; } ;;
  -h | --help) usage; exit 2 ;;
  *) echo "install-deps.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
esac
pkgs=(
  cmake ninja-build g++ clang libclang-rt-14-dev lld python3 pkg-config
  libssl-dev openssl libcurl4-openssl-dev libleveldb-dev libsnappy-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libconcurrentqueue-dev libzip-dev zip unzip libsystemd-dev systemd
  libgtest-dev libgmock-dev libbenchmark-dev
  asn1c erlang-base erlang-asn1
  python3-jwt python3-cryptography
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
