#!/bin/sh
# Installs every Debian package korvane builds, tests and runs with.
# Idempotent: apt skips what is already there.
set -eu

# The build; ca-certificates holds the web roots the HTTP fetch trusts.
# gnutls, ngtcp2 and lwip are the QUIC and TUN stacks of the features being built next.
# Test partners: libmaxmind-db-writer-perl writes the GeoIP fixtures, knot-dnsutils gives kdig,
# openssl hashes the dante test's password.
PACKAGES="
build-essential cmake ninja-build pkg-config
libboost1.81-dev libboost-url1.81-dev
libssl-dev ca-certificates
libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
libsqlite3-dev
libmaxminddb-dev libmaxmind-db-writer-perl
libfmt-dev nlohmann-json3-dev
liblwip-dev
libgtest-dev libgmock-dev
python3 curl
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
