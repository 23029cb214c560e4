# Step 6's line run in a cell of a notebook: a real Jupyter kernel for R
# (IRkernel), driven by Jupyter's own client, which shows a cell's text only
# as the kernel sends it.

# The line of SHOWN (run_notebook()'s) in CELL whose text matches PATTERN:
# the first, as a one-row data frame; a failure names WHAT and all SHOWN.
shown_line <- function(output, cell, pattern, what) {
  shown <- attr(output, "shown")
  at <- which(shown$cell == cell & grepl(pattern, shown$text))
  expect_true(length(at) > 0L, label = sprintf("%s: \"%s\" in cell %d of\n%s", what, pattern, cell, output))
  if (length(at)) shown[at[1], ] else data.frame(cell = cell, seconds = NA_real_, text = NA_character_)
}
# The second at which CELL ended.
cell_ended <- function(output, cell) shown_line(output, cell, "^<idle>$", "the cell's end")$seconds
# What CELL showed, its lines joined, as a reader reads them.
cell_text <- function(output, cell) {
  shown <- attr(output, "shown")
  paste(shown$text[shown$cell == cell], collapse = " ")
}

test_that("in a notebook, step 6's lines and the build's progress arrive while it builds, and the next cell uses the build", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder, slow = 45))
  # An ordinary account whose library is not its own, and whose personal
  # library does not exist yet: R started this session without it.
  home <- file.path(folder, "home")
  dir.create(home, mode = "0777")
  Sys.chmod(home, "0777", use_umask = FALSE)
  personal <- file.path(home, "R", "library")
  next_cell <- 'cat("<next cell>", dirname(find.package("quellix")), .Call(quellix:::C_quellixBuildInfo)$cuda, "\\n")'
  output <- run_step_6(folder, as_installed_by_root(new_library(folder)), cran, nvcc = nvcc_of_release("12.4"),
                       environment = c(R_LIBS_USER = personal), runner = as_ordinary_account(),
                       notebook = list(cells = list(next_cell)))
  building <- shown_line(output, 2, "^Building quellix with", "the block's cell")
  progress <- shown_line(output, 2, "^Still building, 0 min 30 s", "the block's cell")
  expect_says(cell_text(output, 2),
              c(sprintf("Building quellix with [^ ]+ \\(CUDA 12[.]4\\) into %s \\(your personal library, made now\\)",
                        literal(personal)),
                "Still building, 0 min 30 s so far: checking how long a slow build takes[.][.][.] ",
                sprintf("This R session now searches %s too", literal(personal)),
                sprintf("CUDA is on: a new R session here loads quellix from %s", literal(personal))),
              "the block's cell says")
  ended <- cell_ended(output, 2)
  # The build sleeps 45 s: the line shown before it began, and its progress,
  # arrived that long before the cell ended.
  expect_gt(ended - building$seconds, 40, label = "seconds from \"Building quellix\" to the cell's end")
  expect_gt(ended - progress$seconds, 10, label = "seconds from \"Still building\" to the cell's end")
  shown_line(output, 3, sprintf("^<next cell> %s TRUE $", literal(personal)), "the next cell")
})

test_that("in a notebook, a failed build shows why, the stop button stops a build, and a kernel that loaded quellix is told to restart", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- new_library(folder, from = install_fixture(new_library(folder), cran))
  before <- contents(library)
  step_6 <- step_6_line()
  again <- function(repository) c(sprintf("options(quellix.cran = %s)", deparse(repository)), step_6, ended_line)
  # The build's process group, where it was stopped: what is left of it
  # (its processes, which name the kernel's home in FOLDER, half a minute
  # on), and of its temporary files, in its own folder.
  helpers <- vapply(c("processes", "own_processes", "holds_within", "left_after"), function(name) {
    paste(name, "<-", paste(deparse(get(name)), collapse = "\n"))
  }, "")
  left <- paste(paste(helpers, collapse = "\n"),
                '\npid <- utils::tail(sort(Sys.glob(file.path(tools::R_user_dir("quellix", "cache"),',
                '"build-*", "pid"))), 1);',
                sprintf('cat("<left of the build>", left_after(30, %s, readLines(pid)),', deparse(folder)),
                '"<temporary files>", file.exists(file.path(dirname(pid), "tmp")),',
                sprintf('"<library as it was>", identical(tools::md5sum(list.files(%s, recursive = TRUE, full.names = TRUE)), %s), "\\n")',
                        deparse(library), paste(deparse(before), collapse = "")))
  output <- run_step_6(folder, library, local_cran(folder, quellix_fixture(folder, failing = TRUE)),
                       nvcc = nvcc_of_release("12.4"), code = 'invisible(loadNamespace("quellix"))',
                       notebook = list(cells = list(again(local_cran(folder, quellix_fixture(folder, slow = 60))),
                                                    left, again(cran)),
                                       interrupt = "Still building"))
  expect_says(cell_text(output, 2),
              c(sprintf("The build failed, and the quellix in %s is as it was[.] From its log:", literal(library)),
                "configure: error: cuda_runtime.h, of the CUDA toolkit, is not where nvcc is",
                "Mend what these lines name, then run this line again"),
              "the block's cell, with a build that fails, says")
  expect_says(cell_text(output, 3),
              sprintf("<interrupted> The build was stopped, and the quellix in %s is as it was[.]", literal(library)),
              "the block's cell again, stopped while it builds, says")
  expect_says(cell_text(output, 4), "^<left of the build> +<temporary files> FALSE +<library as it was> TRUE +<idle>", "the cell after it says")
  expect_says(cell_text(output, 5),
              c(sprintf("CUDA is on: a new R session here loads quellix from %s", literal(library)),
                "restart R before you use quellix at all \\(.* in Jupyter, restart the kernel"),
              "the block's cell a third time, with a build that works, says")
  expect_false(identical(contents(library), before), label = "the library changed by the build that worked")
  for (cell in c(3, 5)) {
    expect_true(ended_without_r_error(cell_text(output, cell)), label = sprintf("cell %d ended without an R error", cell))
  }
})
