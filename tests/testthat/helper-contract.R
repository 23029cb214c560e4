# The contract between quellix's R code and its native library, written out
# here independently of the sources so that the tests check one against the
# other.

routines <- data.frame(
  name = c(
    "gpuMatMult", "gpuPmcc", "gpuCorProduct", "gpuCorPairs", "gpuAssoc",
    "gpuKmeans", "gpuCorPerm", "gpuRowTtest", "gpuRank", "gpuSetDevice",
    "gpuGetDevice", "gpuTtest", "gpuKendall", "gpuSpearman", "gpuGranger",
    "gpuGrangerXY", "gpuDist", "gpuHclust", "gpuDistClust", "gpuQrDecomp",
    "gpuSolve", "gpuSvd", "gpuMutualInfo", "gpuLSFit",
    "quellixSetKernelDir", "quellixUnloadKernels", "quellixBuildInfo"
  ),
  args = c(
    2L, 7L, 3L, 9L, 9L,
    4L, 5L, 6L, 2L, 1L,
    0L, 3L, 6L, 6L, 5L,
    7L, 6L, 5L, 7L, 3L,
    3L, 4L, 8L, 10L,
    1L, 0L, 0L
  ),
  stringsAsFactors = FALSE
)

compute_routines <- routines[startsWith(routines$name, "gpu"), ]

no_cuda_message <- paste0(
  "quellix was installed without CUDA (quellix has no CUDA support on Windows), ",
  "so its GPU functions cannot run. On Windows, run R under WSL2 (the Windows ",
  "Subsystem for Linux), which supports CUDA, and install quellix there with the ",
  "CUDA toolkit (11.7 or later); see the package README."
)

# The native symbol object through which the package's R code calls a routine.
native_symbol <- function(name) {
  get(paste0("C_", name), envir = asNamespace("quellix"), inherits = FALSE)
}

# .Call a routine with the given arguments, passed as values: language
# objects and symbols reach the routine unevaluated.
call_routine <- function(name, args = list()) {
  do.call(.Call, c(list(native_symbol(name)), args), quote = TRUE)
}

# The message of the error that an expression raises, or NA if it raises none.
error_message <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
}

# One of R's own error messages, as R words it in the session's language.
r_message <- function(template, ...) gettextf(template, ..., domain = "R")

# R's error for a name that the module does not register for an interface.
not_available <- function(name, interface) {
  r_message("\"%s\" not available for .%s() for package \"%s\"", name, interface, "quellix")
}
