# A tool that a test needs (nm or objdump to read a module's tables, setpriv
# to run R as an ordinary account): where it is missing, the test that needs
# it is skipped, except on a CI runner, where a check that passed without
# looking would be a false assurance: there the test fails. A CI runner is
# told as testthat tells it: the environment variable CI reads as TRUE
# (hosted runners set CI=true; CI=false or no CI is not a runner).
on_ci <- function() isTRUE(as.logical(Sys.getenv("CI", "false")))
require_tool <- function(tool) {
  require_that(nzchar(Sys.which(tool)), sprintf("%s on the PATH", tool))
  invisible(tool)
}
# The same for anything else that a test NEEDS, which is there where FOUND.
require_that <- function(found, needs) {
  if (found) return(invisible())
  if (on_ci()) stop(sprintf("the test needs %s, and CI is set: it must run here", needs), call. = FALSE)
  skip(paste("needs", needs))
}
