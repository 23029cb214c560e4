# A tool that a test needs (nm or objdump to read a module's tables, setpriv
# to run R as an ordinary account): where it is missing, the test that needs
# it is skipped, except on a CI runner, where a check that passed without
# looking would be a false assurance: there the test fails. A CI runner is
# told as testthat tells it: the environment variable CI reads as TRUE
# (hosted runners set CI=true; CI=false or no CI is not a runner).
on_ci <- function() isTRUE(as.logical(Sys.getenv("CI", "false")))
require_tool <- function(tool) {
  if (nzchar(Sys.which(tool))) return(invisible(tool))
  if (on_ci()) {
    stop(sprintf("%s is not on the PATH, and CI is set: the test that needs it must run here", tool), call. = FALSE)
  }
  skip(sprintf("needs %s on the PATH", tool))
}
