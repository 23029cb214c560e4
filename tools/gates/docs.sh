#!/usr/bin/env bash
# What users read, held together: the message that README.md quotes under
# "You got this error", which users compare with the error they got, and the
# routines that the help page lists, against the tests' statement of the
# contract (tests/testthat/helper-contract.R); and the R code of the route
# from the error to a working installation, which README.md and the help page
# both carry: the ```r blocks of the README's route (up to "What this
# repository is") and the preformatted blocks of the help page's section "You
# got the error" (read by tests/testthat/helper-route.R) must be the same,
# block by block; step 6 is one line of them, which runs the R file that the
# package installs (inst/build-with-cuda.R): that file must name the same
# line, and be in the installed package. The test suite runs the help page's
# copy (tests/testthat/test-route.R). Passes only if all agree exactly.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo"
# The package as installed, for the file that step 6 runs.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install_quellix "$work/library" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
QUELLIX_LIBRARY="$work/library" Rscript --vanilla -e '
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

  # The R code of the route in README.md: each ```r block from "You got
  # this error" to "What this repository is", less the indentation of its fence.
  route <- seq(heading[1], grep("^## What this repository is", readme)[1] - 1L)
  opening <- route[grepl("^ *```r *$", readme[route])]
  readme_blocks <- lapply(opening, function(first) {
    indent <- sub("```.*", "", readme[first])
    closing <- route[route > first & readme[route] == paste0(indent, "```")][1]
    lines <- readme[seq_len(closing - first - 1L) + first]
    sub(paste0("^", indent), "", lines)
  })
  # The same in the help page, read as the tests read it.
  source("tests/testthat/helper-route.R")
  rd_blocks <- lapply(route_blocks(tools::parse_Rd("man/quellix-package.Rd")), function(block) strsplit(block, "\n")[[1]])
  same <- length(readme_blocks) > 0L && identical(readme_blocks, rd_blocks)
  check(same, sprintf("README.md and the help page carry the same R code on the route (%d and %d blocks)",
                      length(readme_blocks), length(rd_blocks)))
  if (!same) {
    for (i in seq_len(max(length(readme_blocks), length(rd_blocks)))) {
      a <- if (i <= length(readme_blocks)) readme_blocks[[i]] else character()
      b <- if (i <= length(rd_blocks)) rd_blocks[[i]] else character()
      if (identical(a, b)) next
      n <- max(length(a), length(b))
      pad <- function(x) c(x, rep("(no line)", n - length(x)))
      line <- which(pad(a) != pad(b))[1]
      cat("block ", i, ", line ", line, ":\n  README.md:      ", pad(a)[line], "\n  the help page:  ", pad(b)[line], "\n", sep = "")
    }
  }
  # Step 6: one line, the same in both (held above with the other blocks),
  # that runs the R file which the package installs; the file names the
  # same line as the one to run again.
  step_6 <- Filter(function(block) any(grepl("system.file(", block, fixed = TRUE)), readme_blocks)
  line <- if (length(step_6) == 1L && length(step_6[[1]]) == 1L) step_6[[1]] else NA_character_
  check(!is.na(line), "README.md gives step 6 as one line of R")
  file <- step_6_file(line)
  env <- new.env()
  for (expr in if (file.exists(file.path("inst", file))) parse(file.path("inst", file))) {
    if (is.call(expr) && identical(expr[[1]], as.name("<-")) && identical(expr[[2]], quote(this_line))) eval(expr, env)
  }
  check(identical(env$this_line, line), sprintf("inst/%s names the line of step 6 as the one to run again", file))
  check(nzchar(system.file(file, package = "quellix", lib.loc = Sys.getenv("QUELLIX_LIBRARY"))),
        sprintf("the installed package holds %s, the file that step 6 runs", file))
  cat("docs: ", faults, " fault(s)\n", sep = "")
  quit(status = faults > 0L)
'
