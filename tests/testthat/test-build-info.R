test_that("build information says: no CUDA, and why", {
  info <- .Call(quellix:::C_quellixBuildInfo)
  expect_type(info, "list")
  expect_identical(attributes(info), list(names = c("cuda", "message")))
  expect_identical(info$cuda, FALSE)
  expect_identical(info$message, no_cuda_message)
})

test_that("the message in the build information is the text of every refusal", {
  info <- .Call(quellix:::C_quellixBuildInfo)
  for (i in seq_len(nrow(compute_routines))) {
    refusal <- error_message(call_routine(compute_routines$name[i], vector("list", compute_routines$args[i])))
    expect_identical(refusal, info$message, label = sprintf("the error of %s", compute_routines$name[i]))
  }
})

test_that("each call builds a new list, which the caller may change freely", {
  first <- .Call(quellix:::C_quellixBuildInfo)
  second <- .Call(quellix:::C_quellixBuildInfo)
  expect_identical(first, second)
  expect_false(identical(.Internal(address(first)), .Internal(address(second))))

  first$cuda <- TRUE
  first$message <- "changed"
  expect_identical(.Call(quellix:::C_quellixBuildInfo), list(cuda = FALSE, message = no_cuda_message))
  expect_identical(second, list(cuda = FALSE, message = no_cuda_message))
})

test_that("build information is given, not refused, and prints nothing", {
  # R reports a routine that leaves its protection stack unbalanced on the
  # error stream, not as a condition: capture that stream too.
  expect_silent(
    errors <- capture.output(info <- .Call("quellixBuildInfo", PACKAGE = "quellix"), type = "message")
  )
  expect_identical(errors, character())
  expect_identical(info, list(cuda = FALSE, message = no_cuda_message))
})
