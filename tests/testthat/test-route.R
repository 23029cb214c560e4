# The R code of the route, read from the installed help page and run as a
# user runs it. The README carries the same code, which the docs gate holds
# to the help page's.

installed_route <- function() route_blocks(tools::Rd_db("quellix")[["quellix-package.Rd"]])

# The one block that contains TEXT.
route_block <- function(text) {
  blocks <- installed_route()
  block <- blocks[grepl(text, blocks, fixed = TRUE)]
  if (length(block) != 1L) stop(sprintf("the help page has %d blocks with %s", length(block), text), call. = FALSE)
  block
}

test_that("every block of R code in the route parses", {
  for (block in installed_route()) {
    expect_error(parse(text = block, keep.source = FALSE), NA, label = block)
  }
})

test_that("the fallback computes the product on the CPU", {
  session <- new.env()
  eval(parse(text = route_block("product <- if")), session)
  expect_identical(session$product, session$a %*% session$b)
})

# The check of step 7, run in a new R session as a user pastes it. The session
# sees only the libraries given (the first is where install.packages() puts
# packages), in time zone TZ, through a profile that sets options a user may
# have set, with R's messages in French; CODE runs before the check.
run_step_7 <- function(libraries, tz = "UTC", code = character()) {
  work <- tempfile("step7-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  script <- file.path(work, "step7.R")
  writeLines(c(code, route_block("find.package")), script)
  profile <- file.path(work, "profile.R")
  writeLines('options(warn = 2, OutDec = ",", digits = 2, width = 30, repos = "https://example.invalid")', profile)
  none <- file.path(work, "none")
  env <- c(
    R_LIBS = paste(libraries, collapse = .Platform$path.sep),
    R_LIBS_USER = none, R_LIBS_SITE = none,
    TZ = tz, LANGUAGE = "fr", R_PROFILE_USER = profile, R_TESTS = ""
  )
  saved <- Sys.getenv(names(env), unset = NA, names = TRUE)
  on.exit({
    do.call(Sys.setenv, as.list(saved[!is.na(saved)]))
    Sys.unsetenv(names(saved)[is.na(saved)])
  }, add = TRUE)
  do.call(Sys.setenv, as.list(env))
  rscript <- file.path(R.home("bin"), if (.Platform$OS.type == "windows") "Rscript.exe" else "Rscript")
  output <- suppressWarnings(system2(rscript, c("--no-environ", shQuote(script)), stdout = TRUE, stderr = TRUE))
  paste(c(output, if (!is.null(attr(output, "status"))) sprintf("[exit status %d]", attr(output, "status"))),
        collapse = " ")
}

# A library with a copy of the installed quellix whose build R stamped AGE
# ago. R stamps the time of a build in UTC, as below.
library_with_build <- function(age) {
  library <- tempfile("library-")
  dir.create(library)
  file.copy(find.package("quellix"), library, recursive = TRUE)
  meta <- file.path(library, "quellix", "Meta", "package.rds")
  info <- readRDS(meta)
  fields <- strsplit(info$DESCRIPTION[["Built"]], "; ", fixed = TRUE)[[1]]
  fields[3] <- format(Sys.time() - age, tz = "UTC", usetz = TRUE)
  info$DESCRIPTION[["Built"]] <- paste(fields, collapse = "; ")
  saveRDS(info, meta)
  library
}

# A time zone where the calendar date now is not UTC's: the evening in the
# Americas or the morning in Oceania, where a date compared with the stamp's
# would call a fresh build old.
time_zone_of_another_day <- function() {
  zones <- c("Etc/GMT-14", "Etc/GMT+12") # UTC+14, UTC-12
  day <- function(tz) format(Sys.time(), "%Y-%m-%d", tz = tz)
  zones[vapply(zones, day, "") != day("UTC")][1]
}

test_that("step 7 says which case applies", {
  fresh <- library_with_build(as.difftime(3, units = "mins"))
  old <- library_with_build(as.difftime(3, units = "days"))
  empty <- tempfile("library-")
  dir.create(empty)
  on.exit(unlink(c(fresh, old, empty), recursive = TRUE), add = TRUE)
  elsewhere <- time_zone_of_another_day()
  expect_false(identical(format(Sys.time(), "%Y-%m-%d", tz = elsewhere), format(Sys.time(), "%Y-%m-%d", tz = "UTC")))

  cases <- list(
    list(what = "a build from source minutes ago, in a time zone on another day than UTC",
         libraries = fresh, tz = elsewhere,
         says = c("built from source [0-9]+ minutes ago", "toolkit was not found while it compiled", "nvcc --version")),
    list(what = "a build from source minutes ago, in UTC",
         libraries = fresh, tz = "UTC",
         says = c("built from source [0-9]+ minutes ago", "toolkit was not found while it compiled")),
    list(what = "a build three days old, in a time zone on another day than UTC",
         libraries = old, tz = elsewhere,
         says = c("was built 72 hours ago, not by step 6 just now", "had non-zero exit status", "prebuilt binary",
                  "Repeat step 6")),
    list(what = "a quellix in another library than the one install.packages() uses",
         libraries = c(empty, fresh),
         says = c("R loads quellix from", "which holds none\\.\\s+If step 6 failed, its output then ends with \"had non-zero exit status\"")),
    list(what = "no quellix installed",
         libraries = empty,
         says = "quellix is not installed: step 6 failed; its output then ends with \"had non-zero exit status\""),
    list(what = "quellix loaded before the check",
         libraries = fresh, code = 'invisible(loadNamespace("quellix"))',
         says = "start a new R session"),
    list(what = "an installation with CUDA",
         libraries = old, code = '.Call <- function(...) list(cuda = TRUE, message = "")',
         says = "CUDA is on")
  )
  for (case in cases) {
    output <- run_step_7(case$libraries, if (is.null(case$tz)) "UTC" else case$tz, case$code)
    for (text in case$says) {
      expect_true(grepl(text, output), label = sprintf("%s: the check says \"%s\" in\n%s", case$what, text, output))
    }
  }
})
