#!/usr/bin/env bash
# Installs what building, running and testing need: Debian packages (only the
# missing ones) and the npm packages of each Node project (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libnotify-dev libx11-dev xdotool x11-utils dbus python3-gi gir1.2-gtk-3.0 python3-dbus
  libcurl4-openssl-dev libssl-dev libsodium-dev libsqlite3-dev nlohmann-json3-dev libbrotli-dev
  libgtest-dev googletest
  nodejs npm
  xvfb xauth webkit2gtk-driver minisign openssl imagemagick xclip
  # A real window manager for the end-to-end tests of minimize: a bare screen ignores it.
  openbox
  # Encodes the JPEG 2000 picture the PDF preview's end-to-end test makes.
  libopenjp2-tools
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  # The interface is Chinese by default: without a CJK font it shows boxes.
  fonts-noto-cjk
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A newer Node may already be installed outside Debian's packages; keep it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<< "${missing[*]}"
if ((${#missing[@]})); then
  echo "Installing system packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end's tools need Node.js 20.19 or newer (Debian 12's own package is older).
node_major=$(node -p 'process.versions.node.split(".").map(Number).reduce((a, b, i) => i < 2 ? a * 1000 + b : a)' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20019 ]; then
  echo "Node.js 20.19 or newer is needed on the PATH (found: $(node --version 2>/dev/null || echo none))." >&2
  exit 1
fi

for project in web devservice; do
  if [ -f "$project/package-lock.json" ]; then
    # Reinstall only when the lock file changed since the last install.
    stamp="$project/node_modules/.harbelle-lock"
    if [ ! -f "$stamp" ] || ! cmp -s "$project/package-lock.json" "$stamp"; then
      echo "Installing npm packages in $project/"
      (cd "$project" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$project/package-lock.json" "$stamp"
    fi
  fi
done
