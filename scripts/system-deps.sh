#!/usr/bin/env bash
# System packages pip cannot provide, by what needs them:
#   demo: a C++20 compiler with OpenMP (g++), which builds the native core;
#   test: also GoogleTest (C++ kernel tests), a headless browser (checks that the saved HTML report renders
#         offline) and a CJK font (so the report's screenshots show its Chinese labels, not empty boxes).
# Usage: scripts/system-deps.sh demo|test. Installs only what is missing (apt-get; root or sudo).
set -euo pipefail
what=${1:-test}
case "$what" in demo|test) ;; *) echo "usage: $0 demo|test" >&2; exit 2 ;; esac
missing=()
command -v g++ >/dev/null || missing+=(g++)
if [ "$what" = test ]; then
  [ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || [ -f /usr/lib/cmake/GTest/GTestConfig.cmake ] \
    || [ -f /usr/local/lib/cmake/GTest/GTestConfig.cmake ] || missing+=(libgtest-dev)
  command -v chromium >/dev/null || command -v chromium-browser >/dev/null || missing+=(chromium)
  { command -v fc-list >/dev/null && fc-list :lang=zh | grep -q .; } || missing+=(fonts-noto-cjk)
fi
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
echo "installing system packages for the ${what}: ${missing[*]}"
if command -v apt-get >/dev/null; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
else
  echo "please install: ${missing[*]}" >&2
  exit 1
fi
