# Argument values of assorted R types. None of them may change the outcome:
# a compute routine refuses before it looks at what it was given.
argument_values <- list(
  "NULL" = NULL,
  "logical NA" = NA,
  "double NA" = NA_real_,
  "character NA" = NA_character_,
  "integer" = 1L,
  "double matrix" = matrix(c(1, 2, 3, 4), 2),
  "character" = "x",
  "empty list" = list(),
  "data frame" = data.frame(x = 1:3),
  "factor" = factor(c("a", "b")),
  "complex" = 1i,
  "raw" = as.raw(255),
  "environment" = new.env(),
  "function" = function(x) stop("an argument was evaluated"),
  "builtin" = sum,
  "language" = quote(stop("an argument was evaluated")),
  "symbol" = as.name("an_unbound_variable"),
  "formula" = y ~ x,
  "external pointer" = getNativeSymbolInfo("gpuMatMult", "quellix")$address,
  "large vector" = numeric(1e6)
)

test_that("every compute routine refuses with the message, whatever its arguments", {
  for (i in seq_len(nrow(compute_routines))) {
    name <- compute_routines$name[i]
    n <- compute_routines$args[i]
    for (kind in names(argument_values)) {
      args <- rep(list(argument_values[[kind]]), n)
      expect_identical(
        error_message(call_routine(name, args)), no_cuda_message,
        label = sprintf("the error of %s with %d x %s", name, n, kind)
      )
    }
  }
})

test_that("a compute routine refuses whatever mix of arguments it gets", {
  for (i in seq_len(nrow(compute_routines))) {
    name <- compute_routines$name[i]
    n <- compute_routines$args[i]
    # Each argument position gets a different value, starting at a different
    # place in the list for each routine.
    picks <- (seq_len(n) + i - 2L) %% length(argument_values) + 1L
    expect_identical(
      error_message(call_routine(name, argument_values[picks])), no_cuda_message,
      label = sprintf("the error of %s with a mix of arguments", name)
    )
  }
})

test_that("the device routines neither select nor report a device", {
  for (device in list(0L, 1L, 7, -1L, NA_integer_, "cuda:0", NULL)) {
    expect_identical(
      error_message(.Call(quellix:::C_gpuSetDevice, device)), no_cuda_message,
      label = sprintf("the error of gpuSetDevice(%s)", deparse(device))
    )
  }
  expect_identical(error_message(.Call(quellix:::C_gpuGetDevice)), no_cuda_message)
})

test_that("a refusal is an ordinary R error that R code can catch and handle", {
  condition <- tryCatch(.Call(quellix:::C_gpuMatMult, 1, 2), error = identity)
  expect_s3_class(condition, "simpleError")
  expect_identical(conditionMessage(condition), no_cuda_message)

  handled <- tryCatch(.Call(quellix:::C_gpuSvd, 1, 2, 3, 4), error = function(e) "fallback")
  expect_identical(handled, "fallback")
})

test_that("repeated refusals are identical and print nothing", {
  for (name in compute_routines$name) {
    args <- rep(list(1), compute_routines$args[compute_routines$name == name])
    messages <- character()
    expect_silent(
      for (attempt in 1:3) messages <- c(messages, error_message(call_routine(name, args)))
    )
    expect_identical(messages, rep(no_cuda_message, 3), label = sprintf("the errors of %s", name))
  }
})
