# Step 6 on a cluster, as a researcher meets one: environment modules (a
# real Lmod) and Slurm jobs (a real one-node Slurm), a login node without a
# GPU, and a home shared by every node (local_cluster()). The fixture's GPU
# call gives the product only in a job, as on a GPU node. These tests start
# daemons as root: tools/gates/cluster.sh runs them, where Debian's lmod,
# Slurm and munge are installed; elsewhere they are skipped.

skip_without_cluster <- function() {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  if (!identical(Sys.getenv("QUELLIX_CLUSTER_GATE"), "true")) skip("runs in tools/gates/cluster.sh, as root, with Lmod and Slurm")
}

test_that("on a cluster, step 6 names the modules, builds in a job with the module's toolkit, and on a login node keeps the build back for the GPU nodes", {
  skip_without_cluster()
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cluster <- local_cluster(folder)
  on.exit(cluster$stop(), add = TRUE, after = FALSE)
  cran <- local_cran(folder, quellix_fixture(folder, gpu = "job"))
  without_cuda <- install_fixture(new_library(folder), cran)
  cache <- shared_cache(folder) # the home, shared by every node
  login <- c(cluster$env, cache)

  # A login node, without the module: the module system names the toolkit's module.
  library <- new_library(folder, from = without_cuda)
  output <- run_step_6(folder, library, cran, environment = login)
  expect_says(output, c("R runs under Lmod, a module system, as on a cluster", "It offers cuda/12[.]4"),
              "a login node without the module: step 6 says")
  expect_identical(setdiff(trimws(grep("^    ", attr(output, "lines"), value = TRUE)), step_6_line()),
                   c("module avail cuda", "module spider cuda", 'sinfo -o "%P %G"',
                     "srun --gres=gpu:1 nvidia-smi --query-gpu=name,compute_cap --format=csv", "module load cuda/12.4", "R",
                     sprintf('Sys.setenv(PATH = paste("%s", Sys.getenv("PATH"), sep = ":"))', cluster$bin)),
                   label = "the commands that step 6 gives without the module")

  # The module loaded, in a job: CUDA on, the module named, no line that pins the toolkit.
  output <- run_step_6(folder, library, cran, environment = login, runner = cluster$job)
  expect_says(output, c(sprintf("CUDA is on: a new R session here loads quellix from %s", literal(library)),
                        "The toolkit came from the module cuda/12[.]4: load it in your job scripts", "    module load cuda/12[.]4 "),
              "the module loaded, in a job: step 6 says")
  expect_false(grepl("Renviron:|    PATH=|    CUDA_HOME=", output), label = sprintf("a line for ~/.Renviron in\n%s", output))
  expect_identical(nvcc_found(library), file.path(cluster$bin, "nvcc"))

  # A login node, with the module, where the build's GPU call finds no device: as it was, a GPU job and the line for
  # the GPU nodes named.
  library <- new_library(folder, from = without_cuda)
  before <- contents(library)
  output <- run_step_6(folder, library, cran, environment = login, runner = cluster$module)
  expect_says(output, c("This machine has no GPU within R's reach: on this Slurm cluster, it is a login node, or a job given no GPU",
                        "    srun --gres=gpu:1 --pty R ", sprintf("So the quellix in %s is as it was", literal(library)),
                        "    options\\(quellix[.]gpu_elsewhere = TRUE\\) "), "a login node: step 6 says")
  expect_identical(contents(library), before, label = "the library after step 6 on a login node")

  # The printed line, on the login node: the kept build takes the place. Then, in a job, CUDA is on already.
  output <- run_step_6(folder, library, cran, environment = login, runner = cluster$module,
                       code = "options(quellix.gpu_elsewhere = TRUE)")
  expect_says(output, c("Reusing the build that an earlier run kept back",
                        sprintf("quellix in %s has CUDA: built with CUDA 12[.]4, it took the place of the quellix there", literal(library))),
              "the printed line on a login node: step 6 says")
  output <- run_step_6(folder, library, cran, environment = login, runner = cluster$job)
  expect_says(output, sprintf("CUDA is on already: a new R session here loads quellix from %s", literal(library)),
              "then, in a job: step 6 says")

  # A GPU node that does not reach CRAN: build on the login node, for the GPU nodes.
  output <- run_step_6(folder, new_library(folder, from = without_cuda), paste0("file://", folder, "/nowhere"),
                       environment = login, runner = cluster$job)
  expect_says(output, c("is out of reach from this R", "run this step instead on a machine of the cluster that reaches CRAN and shares this library \\(the login node\\)",
                        "    options\\(quellix[.]gpu_elsewhere = TRUE\\) "), "a GPU node without CRAN: step 6 says")
})

test_that("on a cluster, scancel during a build leaves nothing running, and the next run clears what it left", {
  skip_without_cluster()
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cluster <- local_cluster(folder)
  on.exit(cluster$stop(), add = TRUE, after = FALSE)
  # Step 6 typed into R started by srun --pty, in a terminal, building slowly.
  session <- slow_build_in_terminal(folder, 120, environment = cluster$env,
                                    runner = c(Sys.which("srun"), "--quiet", "-N1", "--pty"))
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  session$wait_for("This takes minutes")
  work <- Sys.glob(file.path(session$home, ".cache", "R", "quellix", "build-*"))
  expect_length(work, 1L)
  group <- readLines(file.path(work, "pid"))
  lock <- file.path(session$library, "00LOCK-quellix")
  expect_true(dir.exists(lock))
  suppressWarnings(system2("scancel", cluster$jobs(), env = paste0("SLURM_CONF=", cluster$env[["SLURM_CONF"]])))
  for (second in seq_len(30)) if (length(cluster$jobs())) Sys.sleep(1)
  expect_identical(cluster$jobs(), character(), label = "the cluster's jobs after scancel")
  expect_identical(left_after(30, folder, group), character(), label = "the processes of the build's group after scancel")

  # The next run, on the same node, clears the lock and the build's folder, and builds.
  output <- run_step_6(folder, session$library, session$cran, nvcc = nvcc_of_release("12.4"),
                       environment = c(cluster$env, R_USER_CACHE_DIR = file.path(session$home, ".cache")))
  expect_says(output, c(sprintf("Cleared %s, which a run of this step left", literal(lock)),
                        sprintf("Cleared %s, which a run", literal(work)),
                        sprintf("CUDA is on: a new R session here loads quellix from %s", literal(session$library))),
              "the next run says")
})
