#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the system needs.
# Idempotent: packages already present are left alone; apt-get update runs once per day at most.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  libxml2-dev libgmime-3.0-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev
  libsdbus-c++-dev uuid-dev libical-dev
  # sd-bus itself: byte arrays go on and off the bus in one call (sdbus-c++ 1.2 takes them
  # one byte at a time)
  libsystemd-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus openssl python3 python3-aiosmtpd procps iproute2
  # eu-stack: the threads of a program that hangs in a test, in the failure it reports
  elfutils
  # python-icalendar: an independent reader of the meeting requests that are sent
  python3-icalendar
  cyrus-imapd cyrus-clients sasl2-bin libsasl2-modules
  isync
  # independent readers of the TNEF streams the codec writes
  ytnef-tools tnef
  # xmllint: an independent check of the Kolab XML documents the converter writes
  libxml2-utils
  # /etc/mime.types: the media types the mail client's set-up gives file extensions
  media-types
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  stamp=/var/lib/apt/periodic/arvolin-update-stamp
  if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +1440 2>/dev/null)" ]; then
    $SUDO apt-get update -qq
    $SUDO mkdir -p "$(dirname "$stamp")" && $SUDO touch "$stamp"
  fi
  # Installing cyrus-imapd tries to start the system's own instance; keep it from doing so.
  export DEBIAN_FRONTEND=noninteractive
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "bootstrap: all packages present"
