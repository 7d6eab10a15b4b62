#!/usr/bin/env bash
# System packages pip cannot provide: GoogleTest (C++ kernel tests), a C++20 compiler with OpenMP, and a
# headless browser that checks the saved HTML report renders offline.
set -euo pipefail
missing=()
[ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || [ -f /usr/lib/cmake/GTest/GTestConfig.cmake ] \
  || [ -f /usr/local/lib/cmake/GTest/GTestConfig.cmake ] || missing+=(libgtest-dev)
command -v g++ >/dev/null || missing+=(g++)
command -v chromium >/dev/null || command -v chromium-browser >/dev/null || missing+=(chromium)
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
echo "installing system packages: ${missing[*]}"
if command -v apt-get >/dev/null; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
else
  echo "please install: ${missing[*]}" >&2
  exit 1
fi
