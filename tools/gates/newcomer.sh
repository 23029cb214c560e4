#!/usr/bin/env bash
# Run the README's two commands (install and demonstrate, install and test)
# as a newcomer would: each on a fresh clone, in a home with no personal R
# library, as an ordinary user (a throwaway account when this runs as root)
# and, when this runs as root, the first as root too (the second differs from
# it only by running the test suite, which .ci/run has run as root by the
# same command). Passes only if every run succeeds, installs quellix into
# that home's personal library, and leaves R's own libraries as they were.
#
# The clone holds the files that git would commit: the tracked ones and the
# untracked ones that are not ignored.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
work=$(mktemp -d)
chmod 755 "$work"
newcomer=""
cleanup() {
  [ -n "$newcomer" ] && userdel "$newcomer" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$(id -u)" -eq 0 ]; then
  command -v useradd >/dev/null && command -v runuser >/dev/null \
    || { echo "newcomer: useradd and runuser are needed (apt-get install passwd util-linux)" >&2; exit 1; }
  newcomer="qx-newcomer-$$"
  useradd --no-create-home --home-dir "$work/nobody" --shell /bin/bash "$newcomer"
  users=("$newcomer" root)
else
  users=("$(id -un)")
fi

# R's own libraries, which no run may change.
site_libraries=$(Rscript -e 'cat(.libPaths(), sep = "\n")' | grep -v "^$HOME/" || true)
snapshot() {
  local library
  for library in $site_libraries; do
    find "$library" -maxdepth 1 -mindepth 1 -printf '%p %T@\n' 2>/dev/null
  done | sort
}
before=$(snapshot)

path="$(dirname "$(command -v Rscript)"):/usr/local/bin:/usr/bin:/bin"
failed=0
run=0
for user in "${users[@]}"; do
  texts=("$readme_demo_text")
  [ "$user" = root ] || texts+=("$readme_tests_text")
  for text in "${texts[@]}"; do
    run=$((run + 1))
    command=$(readme_command "$text")
    [ -n "$command" ] || { echo "newcomer: README.md gives no command after \"$text\"" >&2; exit 1; }
    home="$work/home-$run"
    clone="$home/quellix"
    mkdir -p "$clone"
    (cd "$repo" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf -) | tar -xf - -C "$clone"
    chown -R "$user" "$home"
    echo "== as $user, in a fresh clone, with no personal library: $command"
    status=0
    runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" PATH="$path" LANG="${LANG:-C.UTF-8}" \
      bash -c "cd \"$clone\" && $command" >"$home.log" 2>&1 || status=$?
    installed=$(find "$home/R" -maxdepth 4 -name DESCRIPTION -path '*/quellix/DESCRIPTION' 2>/dev/null | head -n 1 || true)
    if [ "$status" -ne 0 ] || [ -z "$installed" ]; then
      echo "FAILED  (exit $status; quellix in the personal library: ${installed:-no})"
      tail -n 30 "$home.log"
      failed=1
    else
      echo "ok      installed into ${installed%/quellix/DESCRIPTION}; last line: $(grep -v '^[[:space:]]*$' "$home.log" | tail -n 1)"
    fi
  done
done

if [ "$before" != "$(snapshot)" ]; then
  echo "newcomer: R's own libraries changed:" >&2
  diff <(echo "$before") <(snapshot) >&2 || true
  failed=1
fi
exit "$failed"
