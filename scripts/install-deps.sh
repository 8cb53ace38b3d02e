#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need. Idempotent:
# nothing happens when everything is there.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev libboost-dev libssl-dev libsodium-dev
  libcurl4-openssl-dev libmsgpack-cxx-dev zlib1g-dev libcups2-dev libidn2-dev libhidapi-dev librtmidi-dev libasound2-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth x11-utils imagemagick dbus dbus-bin nodejs
  cups-daemon cups-client cups-ipp-utils openbox libxtst6 libx11-dev bubblewrap xdg-dbus-proxy python3 zip
  # the website double and its per-run CA; the credential store's tests
  openssl gnome-keyring libsecret-tools iproute2
  # update packages signed for the update tests
  minisign
  # live-session tests: constant-time check and the independent joiner peer
  valgrind python3-spake2 python3-cryptography python3-msgpack
  python3-websockets  # the relay stand-in and the joiners over WebSockets
  # device sockets and the PLC listener and client: Modbus, MQTT peers and tools
  python3-pymodbus python3-serial python3-serial-asyncio mosquitto mosquitto-clients mbpoll
  libmodbus-dev  # a Modbus device that frames requests by function code, as many devices do
  socat  # a serial gateway in the tests: a TCP and a UDP port onto one pseudo-terminal line
  util-linux  # setpriv: the engine runner tests run once as an unprivileged user
  # local-network requests: the stand-ins' XML
  libpugixml-dev
  # mDNS: Avahi's client library; the tests' private daemons and the outside peer
  libavahi-client-dev avahi-daemon python3-zeroconf
  # the add-on rule's tests run each refused declaration through the real program
  ruby php-cli gawk libimage-exiftool-perl original-awk lua5.4 luajit erlang-base emacs-nox
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm installs the MCP test peers (tests/ai/peers) and the fixture pages' packages (tests). A
# Node.js from elsewhere brings its own npm, which Debian's package would conflict with, so the
# package is wanted only when no npm exists.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
