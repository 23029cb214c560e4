#!/usr/bin/env bash
# The route's R file, inst/build-with-cuda.R, linted by lintr with the
# project's settings (.lintr): its defaults, the object-usage check among
# them, which names a variable or function that no code defines, in any
# branch, however rarely it runs. Passes only if lintr finds nothing.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo"
Rscript --vanilla -e '
  found <- lintr::lint("inst/build-with-cuda.R")
  print(found)
  cat("lint: ", length(found), " lint(s) in inst/build-with-cuda.R, lintr ", format(packageVersion("lintr")), "\n", sep = "")
  quit(status = length(found) > 0L)
'
