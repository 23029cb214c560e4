library(testthat)
library(quellix)

test_check("quellix")
