#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the master needs.
# Idempotent: packages already present are left alone.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config git lld
  libsqlite3-dev sqlite3
  libmosquitto-dev mosquitto mosquitto-clients
  libssl-dev openssl
  libcurl4-openssl-dev
  libmbedtls-dev
  libcjson-dev
  libhttp-parser-dev
  zlib1g-dev
  libreadline-dev libncurses-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-cryptography python3-paho-mqtt python3-botocore python3-crccheck
  socat lrzsz tftp-hpa atftp iproute2 iputils-ping util-linux procps psmisc tmux
  tshark python3-zigpy python3-jsonschema
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The broker package enables a system service; the tests and the run script start their own.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now mosquitto >/dev/null 2>&1 || true
fi
echo "install-deps: installed ${missing[*]}"
