# What quellix's routines cost per call, and what loading the package costs,
# each beside an R baseline measured in the same run.
#
#   Rscript bench/calls.R
#
# Runs against the installed package. Prints figures; asserts nothing.

if (!requireNamespace("bench", quietly = TRUE)) install.packages("bench")

ns <- asNamespace("quellix")
C_quellixUnloadKernels <- ns$C_quellixUnloadKernels
C_quellixSetKernelDir <- ns$C_quellixSetKernelDir
C_quellixBuildInfo <- ns$C_quellixBuildInfo
C_gpuMatMult <- ns$C_gpuMatMult
message_text <- .Call(C_quellixBuildInfo)$message
dir <- tempdir()
a <- diag(2)
b <- diag(2)
ignore <- function(e) NULL
return_null <- function() NULL
return_null_1 <- function(dir) NULL

# R's own floor for each kind of call.
baselines <- list(
  unload = list("closure returning NULL", quote(return_null())),
  set = list("closure returning NULL", quote(return_null_1(dir))),
  info = list("literal list", quote(list(cuda = FALSE, message = message_text))),
  refusal = list("tryCatch(stop(<message>))", quote(tryCatch(stop(message_text), error = ignore)))
)

ours <- list(
  list("quellixUnloadKernels", "symbol", "unload", quote(.Call(C_quellixUnloadKernels))),
  list("quellixUnloadKernels", "name", "unload", quote(.Call("quellixUnloadKernels", PACKAGE = "quellix"))),
  list("quellixSetKernelDir", "symbol", "set", quote(.Call(C_quellixSetKernelDir, dir))),
  list("quellixSetKernelDir", "name", "set", quote(.Call("quellixSetKernelDir", dir, PACKAGE = "quellix"))),
  list("quellixBuildInfo", "symbol", "info", quote(.Call(C_quellixBuildInfo))),
  list("quellixBuildInfo", "name", "info", quote(.Call("quellixBuildInfo", PACKAGE = "quellix"))),
  list("gpuMatMult refusal, caught", "symbol", "refusal",
       quote(tryCatch(.Call(C_gpuMatMult, a, b), error = ignore))),
  list("gpuMatMult refusal, caught", "name", "refusal",
       quote(tryCatch(.Call("gpuMatMult", a, b, PACKAGE = "quellix"), error = ignore)))
)

exprs <- c(
  setNames(lapply(ours, `[[`, 4), vapply(ours, function(o) paste(o[[1]], o[[2]]), "")),
  setNames(lapply(baselines, `[[`, 2), paste("baseline", names(baselines)))
)

# Bytes allocated on R's heap per call, transient ones included. R's own
# allocation profiler (Rprofmem) does not see small vectors, so instead: run
# the call n times in an R whose heap is large enough that no collection
# happens meanwhile, and read the peak that the next collection records. An
# empty expression, run the same way, gives the loop's own share.
allocated_per_call <- function(expr, n = 10000) {
  start <- gc(reset = TRUE)
  for (i in seq_len(n)) eval(expr)
  end <- gc()
  sum((end[, "max used"] - start[, "used"]) * c(56, 8)) / n # bytes per cons cell, per vector cell
}
if (identical(commandArgs(trailingOnly = TRUE), "--allocations")) {
  invisible(allocated_per_call(NULL)) # the first run compiles the loop
  loop <- allocated_per_call(NULL)
  for (name in names(exprs)) cat(name, "\t", allocated_per_call(exprs[[name]]) - loop, "\n", sep = "")
  quit(save = "no")
}

# Timings on a shared machine drift: measure in rounds, each in a new order,
# and take the median of each expression's per-round medians.
rounds <- 9
round_medians <- vapply(seq_len(rounds), function(r) {
  order <- sample(length(exprs))
  marked <- bench::mark(exprs = exprs[order], check = FALSE, memory = FALSE, min_time = 0.25)
  as.numeric(marked$median)[order(order)]
}, numeric(length(exprs)))
ns_per_call <- setNames(apply(round_medians, 1, stats::median) * 1e9, names(exprs))

rscript <- file.path(R.home("bin"), "Rscript")
this_script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
allocations <- system2(rscript, c("--vanilla", shQuote(this_script), "--allocations"),
                       env = c("R_NSIZE=20M", "R_VSIZE=2G"), stdout = TRUE)
allocations <- do.call(rbind, strsplit(allocations, "\t"))
bytes_per_call <- setNames(as.numeric(allocations[, 2]), allocations[, 1])

rows <- lapply(ours, function(o) {
  key <- paste(o[[1]], o[[2]])
  base <- paste("baseline", o[[3]])
  data.frame(
    routine = o[[1]], through = o[[2]],
    ns = round(ns_per_call[[key]]), bytes = round(bytes_per_call[[key]]),
    baseline = baselines[[o[[3]]]][[1]],
    baseline_ns = round(ns_per_call[[base]]), baseline_bytes = round(bytes_per_call[[base]]),
    ratio = round(ns_per_call[[key]] / ns_per_call[[base]], 2),
    stringsAsFactors = FALSE
  )
})
options(width = 200)
cat("Per call. ns: median over", rounds, "rounds of each round's median time; bytes: allocated on",
    "R's heap; ratio: ns against the baseline's ns.\n\n")
print(do.call(rbind, rows), row.names = FALSE)

# Loading: the quellix namespace beside a package with no native library,
# each loaded in fresh R processes, alternately.
baseline_lib <- file.path(tempdir(), "lib")
baseline_src <- file.path(tempdir(), "nonative")
dir.create(baseline_lib, showWarnings = FALSE)
dir.create(baseline_src, showWarnings = FALSE)
writeLines(c("Package: nonative", "Version: 0.0.1", "Title: No Native Library",
             "Description: A package with nothing in it.", "License: GPL (>= 2)",
             "Authors@R: person(\"quellix authors\", role = c(\"aut\", \"cre\"), email = \"a@example.org\")"),
           file.path(baseline_src, "DESCRIPTION"))
writeLines("", file.path(baseline_src, "NAMESPACE"))
system2(file.path(R.home("bin"), "R"),
        c("CMD", "INSTALL", "--no-test-load", paste0("--library=", shQuote(baseline_lib)), shQuote(baseline_src)),
        stdout = FALSE, stderr = FALSE)

load_once <- function(package) {
  script <- sprintf('
    .libPaths(%s)
    heap <- function() sum(gc(full = TRUE)[, "used"] * c(56, 8))
    rss <- function() as.numeric(bench::bench_process_memory()[["current"]])
    invisible(rss()); invisible(bench::hires_time()) # load bench before measuring
    heap0 <- heap(); rss0 <- rss(); t0 <- bench::hires_time()
    loadNamespace("%s")
    t1 <- bench::hires_time(); rss1 <- rss(); heap1 <- heap()
    cat((t1 - t0) * 1e6, heap1 - heap0, rss1 - rss0, "\\n")',
    paste(deparse(c(baseline_lib, .libPaths())), collapse = ""), package)
  out <- system2(rscript, c("--vanilla", "-e", shQuote(script)), stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " ")[[1]])
}
runs <- 15
loads <- list(quellix = matrix(NA_real_, runs, 3), nonative = matrix(NA_real_, runs, 3))
for (i in seq_len(runs)) for (package in names(loads)) loads[[package]][i, ] <- load_once(package)
medians <- lapply(loads, function(m) apply(m, 2, stats::median))
load_table <- data.frame(
  package = c("quellix", "nonative (baseline)"),
  us = round(c(medians$quellix[1], medians$nonative[1])),
  heap_bytes = c(medians$quellix[2], medians$nonative[2]),
  rss_kib = round(c(medians$quellix[3], medians$nonative[3]) / 1024),
  ratio = c(round(medians$quellix[1] / medians$nonative[1], 2), 1)
)
cat("\nLoading the namespace (median of", runs, "fresh R processes each; heap_bytes: R's heap in use",
    "after against before; rss_kib: the process's resident memory, likewise):\n\n")
print(load_table, row.names = FALSE)
cat("\nR", paste(R.version$major, R.version$minor, sep = "."), "on", R.version$platform, "\n")
