kernel_dirs <- list(
  "an existing directory" = tempdir(),
  "a path that does not exist" = file.path(tempdir(), "no-such-kernel-dir"),
  "a number" = 42,
  "NULL" = NULL,
  "NA" = NA_character_,
  "two paths" = c(tempdir(), "elsewhere"),
  "an empty character vector" = character(),
  "a list" = list(path = tempdir())
)

test_that("setting the kernel directory returns NULL and touches nothing", {
  for (kind in names(kernel_dirs)) {
    expect_null(.Call(quellix:::C_quellixSetKernelDir, kernel_dirs[[kind]]),
                label = sprintf("quellixSetKernelDir(<%s>)", kind))
  }
  expect_false(file.exists(kernel_dirs[["a path that does not exist"]]))
})

test_that("unloading the kernels returns NULL, every time", {
  for (attempt in 1:3) expect_null(.Call(quellix:::C_quellixUnloadKernels))
})

test_that("the kernel routines return NULL in any order, in a fresh session", {
  # A fresh R process, so that unloading also runs before any directory has
  # ever been set. The script goes in a file: a command line cannot carry a
  # multi-line script the same way through every platform's shell.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    'ns <- asNamespace("quellix")',
    "unload <- function() .Call(ns$C_quellixUnloadKernels)",
    "set <- function(dir) .Call(ns$C_quellixSetKernelDir, dir)",
    "results <- list(unload(), unload(), set(tempdir()), unload(), set(NULL),",
    '                set(3), set(file.path(tempdir(), "no-such-dir")), unload(), unload())',
    'cat(vapply(results, is.null, logical(1)), sep = "\\n")'
  ), script)
  rscript <- file.path(R.home("bin"), if (.Platform$OS.type == "windows") "Rscript.exe" else "Rscript")
  output <- system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE, stderr = TRUE)
  expect_identical(output, rep("TRUE", 9))
})
