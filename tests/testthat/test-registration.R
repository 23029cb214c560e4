dll <- function() getLoadedDLLs()[["quellix"]]

test_that("the .Call table holds the 27 routines in order, with their argument counts", {
  registered <- getDLLRegisteredRoutines("quellix")
  calls <- registered$.Call
  expect_identical(names(calls), routines$name)
  expect_identical(unname(vapply(calls, function(r) r$numParameters, integer(1))), routines$args)
  expect_identical(unname(vapply(calls, function(r) r$name, character(1))), routines$name)
  for (interface in c(".C", ".Fortran", ".External")) {
    expect_length(registered[[interface]], 0)
  }
})

test_that("the package's R code holds one native symbol object per routine", {
  ns <- asNamespace("quellix")
  expect_setequal(grep("^C_", ls(ns, all.names = TRUE), value = TRUE), paste0("C_", routines$name))
  for (i in seq_len(nrow(routines))) {
    symbol <- native_symbol(routines$name[i])
    expect_s3_class(symbol, "CallRoutine")
    expect_identical(symbol$name, routines$name[i])
    expect_identical(symbol$numParameters, routines$args[i], label = sprintf("the count of %s", routines$name[i]))
  }
})

test_that("each routine is also found by its name with PACKAGE", {
  for (i in seq_len(nrow(routines))) {
    name <- routines$name[i]
    expect_true(is.loaded(name, PACKAGE = "quellix", type = "Call"), label = name)
    outcome <- tryCatch(
      do.call(.Call, c(list(name), vector("list", routines$args[i]), PACKAGE = "quellix")),
      error = conditionMessage
    )
    if (startsWith(name, "gpu")) {
      expect_identical(outcome, no_cuda_message, label = sprintf("%s called by name", name))
    } else {
      expect_false(identical(outcome, no_cuda_message), label = sprintf("%s called by name", name))
    }
  }
  expect_identical(.Call("quellixBuildInfo", PACKAGE = "quellix")$cuda, FALSE)
  expect_null(.Call("quellixSetKernelDir", "dir", PACKAGE = "quellix"))
})

test_that("dynamic lookup is off: names outside the table are not found", {
  expect_false(dll()[["dynamicLookup"]])
  outsiders <- c(
    "R_init_quellix", # exported, but not a routine
    "_init", "_fini", # the platform's start-up code
    "noCudaMessage", "callRoutines", # internal to the library
    "gpumatmult", "quellixVersion", "gpuCuda" # near misses
  )
  for (name in outsiders) {
    for (type in c("Call", "C", "Fortran", "External")) {
      expect_false(is.loaded(name, PACKAGE = "quellix", type = type), label = sprintf("%s for .%s", name, type))
    }
    expect_error(getNativeSymbolInfo(name, "quellix"), "no such symbol", label = name)
  }
  expect_identical(error_message(.Call("gpumatmult", 1, 2, PACKAGE = "quellix")), not_available("gpumatmult", "Call"))
})

test_that("the routines are not reachable through .C, .Fortran or .External", {
  for (name in routines$name) {
    for (type in c("C", "Fortran", "External")) {
      expect_false(is.loaded(name, PACKAGE = "quellix", type = type), label = sprintf("%s for .%s", name, type))
    }
  }
  expect_identical(error_message(.External("gpuMatMult", 1, 2, PACKAGE = "quellix")), not_available("gpuMatMult", "External"))
  expect_identical(error_message(.External("quellixBuildInfo", PACKAGE = "quellix")), not_available("quellixBuildInfo", "External"))
  expect_identical(error_message(.C("gpuGetDevice", PACKAGE = "quellix")), not_available("gpuGetDevice", "C"))
  expect_identical(error_message(.C("quellixUnloadKernels", PACKAGE = "quellix")), not_available("quellixUnloadKernels", "C"))
})

test_that("R refuses a wrong argument count before the routine runs", {
  for (i in seq_len(nrow(routines))) {
    name <- routines$name[i]
    n <- routines$args[i]
    for (count in setdiff(c(0L, n - 1L, n + 1L, 11L), c(n, -1L))) {
      expect_identical(
        error_message(call_routine(name, vector("list", count))),
        r_message("Incorrect number of arguments (%d), expecting %d for '%s'", count, n, name)
      )
    }
  }
})

test_that("a missing tool skips the test, but fails it on a CI runner", {
  old <- Sys.getenv("CI", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("CI") else Sys.setenv(CI = old), add = TRUE)
  outcome <- function(ci) {
    if (is.na(ci)) Sys.unsetenv("CI") else Sys.setenv(CI = ci)
    tryCatch(
      {
        require_tool("quellix-no-such-tool")
        "went on"
      },
      skip = function(condition) "skipped",
      error = function(condition) "failed"
    )
  }
  cases <- c("true" = "failed", "TRUE" = "failed", "false" = "skipped", "FALSE" = "skipped", "0" = "skipped", "unset" = "skipped")
  for (ci in names(cases)) {
    expect_identical(outcome(if (ci == "unset") NA else ci), cases[[ci]], label = sprintf("CI=%s", ci))
  }
})

# The names that the module's dynamic symbol table defines, read with the
# platform's own tool. Each platform's linker adds a few names of its own,
# listed here.
exported_symbols <- function(path) {
  system <- Sys.info()[["sysname"]]
  if (system == "Linux") {
    lines <- system2(require_tool("nm"), c("-D", "--defined-only", shQuote(path)), stdout = TRUE)
    names <- sub(".*[[:space:]]", "", trimws(lines))
    setdiff(names, c("_init", "_fini", "_edata", "_end", "__bss_start"))
  } else if (system == "Darwin") {
    # Mach-O prefixes every C name with an underscore; the names that the
    # linker makes itself (such as __mh_dylib_header) are not C identifiers
    # once that underscore is gone.
    lines <- system2(require_tool("nm"), c("-g", "-U", shQuote(path)), stdout = TRUE)
    names <- sub("^_", "", sub(".*[[:space:]]", "", trimws(lines)))
    grep("^[A-Za-z][A-Za-z0-9_]*$", names, value = TRUE)
  } else if (system == "Windows") {
    objdump_exports(system2(require_tool("objdump"), c("-p", shQuote(path)), stdout = TRUE))
  } else {
    skip(sprintf("no tool here reads the symbol table of a module on %s", system))
  }
}

test_that("a Windows DLL's tables are read from objdump, old and new", {
  # Abridged from `objdump -p` of DLLs built by mingw-w64: binutils 2.40 and
  # 2.44 (Rtools 4.5's) print the export table's rows differently.
  export_rows <- list(
    "2.40" = c("\t[   0] R_init_quellix", "\t[   1] gpuMatMult"),
    "2.44" = c("\t[   0] +base[   1]  0000 R_init_quellix", "\t[   1] +base[   2]  0001 gpuMatMult")
  )
  for (binutils in names(export_rows)) {
    lines <- c(
      "The Import Tables (interpreted .idata section contents)",
      "\tDLL Name: R.dll",
      "\tDLL Name: KERNEL32.dll",
      "\tDLL Name: api-ms-win-crt-heap-l1-1-0.dll",
      "",
      "[Ordinal/Name Pointer] Table -- Ordinal Base 1",
      "\t          Ordinal   Hint Name",
      export_rows[[binutils]],
      "",
      "The Function Table (interpreted .pdata section contents)"
    )
    expect_identical(objdump_exports(lines), c("R_init_quellix", "gpuMatMult"), label = binutils)
    expect_identical(objdump_imports(lines), c("R.dll", "KERNEL32.dll", "api-ms-win-crt-heap-l1-1-0.dll"))
  }
  expect_identical(
    foreign_dlls(c("R.dll", "kernel32.dll", "ucrtbase.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
                   "msvcrt.dll", "libstdc++-6.dll", "libwinpthread-1.dll", "api-ms-win-core-synch-l1-2-0.dll")),
    c("msvcrt.dll", "libstdc++-6.dll", "libwinpthread-1.dll", "api-ms-win-core-synch-l1-2-0.dll")
  )
})

test_that("the module exports the init routine and the 27 routines, nothing else", {
  exported <- exported_symbols(dll()[["path"]])
  expect_setequal(exported, c("R_init_quellix", routines$name))
})

test_that("the Windows DLL needs only R.dll, kernel32 and the UCRT", {
  skip_if_not(.Platform$OS.type == "windows", "a Windows DLL's imports")
  # R puts Rtools' toolchain, which holds objdump, first on its PATH.
  imports <- objdump_imports(system2(require_tool("objdump"), c("-p", shQuote(dll()[["path"]])), stdout = TRUE))
  expect_true("R.dll" %in% imports)
  expect_identical(foreign_dlls(imports), character())
})
