#!/bin/sh
# Installs every Debian package korvane builds, tests and runs with.
# Idempotent: apt skips what is already there.
set -eu

# The build; ca-certificates holds the web roots the HTTP fetch trusts. clang 16 with its
# sanitizer runtimes builds the sanitized unit tests (scripts/sanitize.sh), GCC everything else.
# gnutls and ngtcp2 carry QUIC, lwip is TUN mode's TCP/IP stack, libsodium has XChaCha20-Poly1305.
# Test partners: libmaxmind-db-writer-perl writes the GeoIP fixtures, knot-dnsutils gives kdig,
# openssl hashes the dante test's password and makes test CAs; trojan, v2ray and
# shadowsocks-libev are protocol peers, ngtcp2-client/-server the QUIC peers, iperf3 and iproute2
# the TUN tests' load and namespaces, python3-cryptography the python peers' ciphers, b3sum checks
# BLAKE3, chromium runs the web application test, strace stops manage mode between the steps of
# a save. gsettings (libglib2.0-bin) with GNOME's
# proxy schema (gsettings-desktop-schemas) is what set_system_proxy changes on Linux.
PACKAGES="
build-essential cmake ninja-build pkg-config
clang-16 libclang-rt-16-dev
libboost1.81-dev libboost-url1.81-dev
libssl-dev ca-certificates
libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
libsqlite3-dev
libmaxminddb-dev libmaxmind-db-writer-perl
libfmt-dev nlohmann-json3-dev
liblwip-dev libsodium-dev
libgtest-dev libgmock-dev
python3 curl
dnsmasq-base knot-dnsutils
microsocks dante-server openssl
trojan v2ray shadowsocks-libev ngtcp2-client ngtcp2-server
iperf3 iproute2 python3-cryptography b3sum chromium strace
libglib2.0-bin gsettings-desktop-schemas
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
