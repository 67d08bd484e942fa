#!/usr/bin/env bash
# Installs every Debian package the build, the worker and the tests need.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the worker
  libfmt-dev libcurl4-openssl-dev libssl-dev libhowardhinnant-date-dev tzdata
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libpolkit-gobject-1-dev
  libdbusmenu-glib-dev libarchive-dev nlohmann-json3-dev libcpp-httplib-dev libx11-dev
  # test environment: fake engine, sealer, keyring, display (watched, typed on, composited), browser
  python3 python3-cryptography gnome-keyring dbus-bin dbus-daemon dbus-x11 xvfb xauth libxext-dev libxdamage-dev
  libxtst-dev xcompmgr
  # the accessibility bus, through which the real-program tests work the panel
  at-spi2-core libatspi2.0-dev
  chromium
  # desktop services: polkit reads the owner check's action
  polkitd
  # an independent signer for the updater's tests
  minisign
)

# The fuzz preset's compiler (opt in: OMBREL_SETUP_FUZZ=1): Debian's clang 14 cannot use libstdc++
# 12's <expected>; clang 19 can.
if [[ ${OMBREL_SETUP_FUZZ:-0} == 1 ]]; then packages+=(clang-19 libclang-rt-19-dev); fi

# Node.js (with its npm) builds the panel page; a machine may already carry its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

# One query for all of them; a package dpkg has never heard of is simply not listed.
declare -A installed=()
while read -r status name; do
  [[ $status == ii ]] && installed[$name]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The owner check's polkit action, where the desktop's polkit looks for it.
policy="$(dirname "$0")/../data/polkit/com.ombrel.worker.policy"
policy_target=/usr/share/polkit-1/actions/com.ombrel.worker.policy
if ! cmp -s "$policy" "$policy_target"; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO install -D -m 0644 "$policy" "$policy_target"
fi
