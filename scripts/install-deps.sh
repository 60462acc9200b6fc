#!/usr/bin/env bash
# Installs what building, testing, fuzzing and the demo need on Debian 12 (as root).
set -euo pipefail

packages=(g++ cmake make pkg-config libjson-c-dev libsodium-dev libgtest-dev libgmock-dev
          libbenchmark-dev rsync fdisk dosfstools xz-utils e2fsprogs util-linux mount coreutils tar
          man-db groff-base postgresql tmux
          fuse3 libfuse3-dev  # the power-cut simulator's disk recorder
          ansible-core openssh-server openssh-client socat iproute2  # the rollout collection and the sandbox fleet
          chromium  # headless, for the tests of the rollout report's page
          python3-ansible-runner  # the rollout as ansible-runner jobs, as AWX's execution nodes run it
          minisign python3-nacl  # signed patches: Debian's minisign as the independent implementation, the controller's check
          libssl-dev  # mkpatch's SHA-256: OpenSSL's libcrypto
          lintian dpkg-dev file binutils  # the package: its checker, dpkg-shlibdeps, file, objcopy and readelf (debug symbols); mkpatch's strip
          pylint pycodestyle yamllint python3-voluptuous python3-yaml shellcheck python3-venv  # ansible-test sanity
          clang libclang-rt-dev llvm)  # the fuzz targets: clang, libFuzzer, llvm-symbolizer

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
