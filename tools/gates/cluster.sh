#!/usr/bin/env bash
# Step 6 of the route on a cluster: the tests of
# tests/testthat/test-route-cluster.R, with a real Lmod and a one-node Slurm
# (slurmctld, slurmd and munge, Debian's, from tools/install-deps.sh), which
# the tests start and stop, keeping their files in their own folder. The
# daemons run as root, so this gate needs root. Passes only if every one of
# those tests ran and passed, and left none of those daemons running.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "cluster: the tests start Slurm's and munge's daemons, which needs root" >&2; exit 1; }
for tool in munged munge slurmctld slurmd srun squeue scancel scontrol sinfo /usr/share/lmod/lmod/libexec/lmod; do
  command -v "$tool" >/dev/null || { echo "cluster: $tool is missing (bash tools/install-deps.sh)" >&2; exit 1; }
done
echo "cluster: $(R --version | head -n 1), $(slurmd -V), Lmod $(/usr/share/lmod/lmod/libexec/lmod --version 2>&1 | grep -o '[0-9][0-9.]*' | head -n 1)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install_quellix "$work/library" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
QUELLIX_CLUSTER_GATE=true R_LIBS="$work/library" run_every_test cluster route-cluster
# Each test stops the daemons that it started: none may be left running.
left=$(pgrep -a -f '(munged|slurmctld|slurmd) .*quellix-route-[^/]*/cluster/' || true)
[ -z "$left" ] || { echo "cluster: the tests left these running:"; echo "$left"; exit 1; }
