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
#    an ordinary R error, which R code can catch.
a <- matrix(rnorm(6), 2, 3)
b <- matrix(rnorm(12), 3, 4)
refusal <- tryCatch(.Call(quellix:::C_gpuMatMult, a, b), error = conditionMessage)
cat("gpuMatMult refused:", refusal, "\n")
cat("The refusal is the build-information message:", identical(refusal, info$message), "\n\n")

# 3. To keep working, let the build information choose the CPU. Catching every
#    error of the GPU call instead would turn a real error of an installation
#    with CUDA (arguments that do not conform, a device out of memory) into a
#    CPU result that nobody asked for.
product <- if (info$cuda) .Call(quellix:::C_gpuMatMult, a, b) else a %*% b
cat("The product, computed on the", if (info$cuda) "GPU:\n" else "CPU:\n")
print(product)
cat("\n")

# 4. The kernel-management routines have nothing to manage and return NULL.
cat("quellixSetKernelDir returned:", format(.Call(quellix:::C_quellixSetKernelDir, tempdir())), "\n")
cat("quellixUnloadKernels returned:", format(.Call(quellix:::C_quellixUnloadKernels)), "\n")
