# What an installation of quellix without CUDA support does.
#
# The package's R code reaches the native library through symbol objects
# named C_<routine>; this demonstration calls them the same way.

# 1. Ask the library how it was built.
info <- .Call(quellix:::C_quellixBuildInfo)
cat("Built with CUDA support:", info$cuda, "\n\n")
cat(strwrap(info$message), sep = "\n")
cat("\n")

# 2. Every GPU routine refuses at once with that same message. The refusal is
#    an ordinary R error, so code can catch it and fall back to the CPU.
a <- matrix(rnorm(6), 2, 3)
b <- matrix(rnorm(12), 3, 4)
product <- tryCatch(
  .Call(quellix:::C_gpuMatMult, a, b),
  error = function(e) {
    cat("gpuMatMult refused:", conditionMessage(e), "\n")
    cat("Falling back to the CPU.\n\n")
    a %*% b
  }
)
print(product)
cat("\nThe refusal is the build-information message:",
    identical(tryCatch(.Call(quellix:::C_gpuGetDevice), error = conditionMessage), info$message), "\n")

# 3. The kernel-management routines have nothing to manage and return NULL.
cat("quellixSetKernelDir returned:", format(.Call(quellix:::C_quellixSetKernelDir, tempdir())), "\n")
cat("quellixUnloadKernels returned:", format(.Call(quellix:::C_quellixUnloadKernels)), "\n")
