#!/usr/bin/env bash
# Step 6 of the route against a real CUDA toolkit: the tests of
# tests/testthat/test-route-real-toolkit.R, in the Debian root "cuda" (trixie
# with its non-free nvidia-cuda-toolkit, CUDA 12.4, and R 4.5), which no
# other gate uses, so that the tests that expect no nvcc never meet it.
# Passes only if every one of those tests ran and passed.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
if [ -z "${QUELLIX_IN_ROOT:-}" ]; then
  # The tests make mount namespaces of their own (NVIDIA's layout of the toolkit).
  root_mounts=1 in_debian_root cuda bash tools/gates/real-toolkit.sh
  exit
fi
echo "real-toolkit: $(R --version | head -n 1), $(nvcc --version | grep release)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install_quellix "$work/library" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
R_LIBS="$work/library" run_every_test real-toolkit route-real-toolkit
