#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quiet and quick when all are present.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libboost1.81-dev libboost-json1.81-dev
    libsqlite3-dev libsodium-dev libargon2-dev libssl-dev libcli11-dev libpq-dev libnats-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    openssl
    qt6-base-dev qt6-websockets-dev libgl-dev qcoro-qt6-dev
    qt6-svg-dev fonts-material-design-icons-iconfont fonts-noto-color-emoji
    qtkeychain-qt6-dev gnome-keyring dbus-bin dbus-daemon
    g++-mingw-w64-x86-64
    # The cluster tests' real servers; prometheus for promtool, which checks a metrics page.
    nats-server haproxy prometheus postgresql-15
    # The cluster without a single point (scripts/ha_cluster.sh, bench/campaign/): PostgreSQL under
    # Patroni on etcd, and network namespaces with nftables for the fault campaign's partitions.
    patroni etcd-server etcd-client iproute2 nftables curl
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
