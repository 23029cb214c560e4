#!/usr/bin/env bash
# The contract where users read it, against the tests' statement of it
# (tests/testthat/helper-contract.R): the message that README.md quotes under
# "You got this error", which users compare with the error they got, and the
# routines that the help page lists. Passes only if both agree exactly.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo"
Rscript --vanilla -e '
  source("tests/testthat/helper-contract.R")
  faults <- 0L
  check <- function(ok, what) {
    cat(if (ok) "ok      " else "FAULT   ", what, "\n", sep = "")
    if (!ok) faults <<- faults + 1L
  }

  readme <- readLines("README.md", encoding = "UTF-8")
  heading <- grep("^## You got this error", readme)
  fences <- grep("^```", readme)
  fences <- fences[fences > heading[1]][1:2]
  quoted <- readme[seq(fences[1] + 1L, fences[2] - 1L)]
  check(length(heading) == 1L && identical(quoted, no_cuda_message),
        "README.md quotes the message exactly, on one line, under \"You got this error\"")

  # The routines that the help page names in \code{}, in the order they first
  # appear: the compute routines in the order of the table, then the others.
  rd <- paste(readLines("man/quellix-package.Rd", encoding = "UTF-8"), collapse = "\n")
  named <- unique(regmatches(rd, gregexpr("(?<=\\\\code\\{)(gpu|quellix)[A-Z][A-Za-z]*(?=\\})", rd, perl = TRUE))[[1]])
  check(identical(named[startsWith(named, "gpu")], compute_routines$name),
        "the help page lists the 24 compute routines in the order of the table")
  check(setequal(named, routines$name), "the help page names every routine, and no other")
  if (faults > 0L) {
    cat("README.md quotes:\n", paste(quoted, collapse = "\n"), "\nthe help page names:\n", paste(named, collapse = " "), "\n", sep = "")
  }
  cat("docs: ", faults, " fault(s)\n", sep = "")
  quit(status = faults > 0L)
'
