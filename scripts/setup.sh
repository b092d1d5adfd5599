#!/bin/sh
# Installs every Debian package korvane builds, tests and runs with.
# Idempotent: apt skips what is already there.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config git
libboost1.81-dev libboost-url1.81-dev
libssl-dev ca-certificates
libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
libsqlite3-dev
libmaxminddb-dev mmdb-bin libmaxmind-db-writer-perl
libspdlog-dev libfmt-dev nlohmann-json3-dev
libldns-dev
liblwip-dev
libgtest-dev libgmock-dev
python3 curl iproute2
dnsmasq-base knot-dnsutils
microsocks dante-server openssl
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
fi
