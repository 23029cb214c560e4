# Step 6 stopped while a program that it asks answers: Ctrl-C in a
# terminal, while nvidia-smi or nvcc hangs on its first call, ends the run
# as at every other step ("Stopped"), with nothing built and nothing of the
# program left running.

test_that("Ctrl-C while nvidia-smi or nvcc answers stops step 6, with nothing built and nothing left running", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  cases <- list(
    list(what = "nvidia-smi hangs", nvcc = nvcc_of_release("12.4"), nvidia_smi = never_answers),
    list(what = "nvcc hangs", nvcc = never_answers, nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce RTX 3060, 8.6"))
  )
  for (case in cases) {
    folder <- route_folder()
    cran <- local_cran(folder, quellix_fixture(folder))
    library <- install_fixture(new_library(folder), cran)
    before <- contents(library)
    session <- terminal_step_6(folder, library, cran, nvcc = case$nvcc, nvidia_smi = case$nvidia_smi,
                               profile = sprintf(".libPaths(c(.libPaths(), %s))", deparse(error_library())))
    hanging <- function() any(grepl("sleep 600", own_processes(folder, where = "environment"), fixed = TRUE))
    expect_true(holds_within(hanging, 120), label = sprintf("%s: the hanging program, running", case$what))
    session$pane$interrupt()
    shown <- session$wait_for("Stopped")
    expect_says(shown, "Stopped: nothing was built[.]", sprintf("%s: step 6 says", case$what))
    expect_false(grepl("Building quellix|CUDA is on|fits", shown), label = sprintf("%s: a build, or a toolkit named, in\n%s", case$what, shown))
    expect_true(holds_within(Negate(hanging), 30), label = sprintf("%s: the hanging program, once stopped", case$what))
    expect_identical(contents(library), before, label = sprintf("%s: the library after step 6", case$what))
    session$pane$end()
    remove_route_folder(folder)
  }
})
