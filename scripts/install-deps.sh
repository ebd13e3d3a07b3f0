#!/usr/bin/env bash
# Installs every Debian and npm package the project needs. Fast when all is
# present: apt-get runs only when a package is missing.
set -euo pipefail

DEB_PACKAGES=(
  build-essential cmake pkg-config ccache
  libcli11-dev nlohmann-json3-dev libcurl4-openssl-dev libboost-dev libfmt-dev
  libssl-dev libutf8proc-dev libcmark-gfm-dev libcmark-gfm-extensions-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  hyperfine espeak-ng lame
  chromium firefox-esr pulseaudio pulseaudio-utils
  dpkg-dev file lintian bash-completion zsh fish
  curl ca-certificates bc python3 nodejs iproute2 util-linux
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser tests drive Debian's Chromium through playwright-core (no browser
# download) and check the pages with axe-core.
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$root/tests/browser/package.json" ] &&
   { [ ! -d "$root/tests/browser/node_modules/playwright-core" ] || [ ! -d "$root/tests/browser/node_modules/axe-core" ]; }; then
  echo "install-deps: npm install in tests/browser"
  (cd "$root/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
