# Step 6 where other things happen at once: a run stopped by Ctrl-Z beside
# another; one process of a build killed, as the out-of-memory killer does;
# R's process id taken by another process once R is killed; one library by
# two paths; a swap that hangs; a full disk under the cache; and a lock that
# another account's run left. Each row checks how the run ended, what of
# the test's own processes runs on, what the library holds, and what the
# run said.

# The build folder of the run whose home is HOME, once it has made one.
build_folder <- function(home) {
  for (i in seq_len(120)) {
    found <- Sys.glob(file.path(home, ".cache", "R", "quellix", "build-*"))
    if (length(found) == 1) return(found)
    Sys.sleep(0.5)
  }
  stop("no build folder under ", home, " within a minute", call. = FALSE)
}
# The processes of the build in the build folder WORK: those whose
# environment names it (their TMPDIR), each as its pid and command line.
build_processes <- function(work) own_processes(file.path(work, "tmp"), where = "environment")

test_that("a run stopped by Ctrl-Z holds its lock: another run clears nothing of it and says how it goes on, and fg finishes it", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  session <- slow_build_in_terminal(folder, 20, shell = TRUE)
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  library <- session$library
  lock <- taken_lock(library)
  session$wait_for("This takes minutes")
  session$pane$suspend()
  state <- function() {
    table <- processes()
    table$state[table$pid == lock$holder[["pid"]]]
  }
  expect_true(holds_within(function() identical(state(), "T"), 30), label = "step 6's R, stopped by Ctrl-Z")
  output <- run_step_6(folder, library, session$cran, nvcc = nvcc_of_release("12.4"),
                       environment = c(R_USER_CACHE_DIR = file.path(session$home, ".cache")))
  expect_says(output, c(sprintf("R's lock on quellix in %s, %s, is held by a run of this step, in R process %s since .*: nothing was built here, and nothing of that run was cleared",
                                literal(library), literal(lock$path), lock$holder[["pid"]]),
                        "That run is stopped \\(by Ctrl-Z in its terminal, say\\).* the shell's jobs lists it, and fg lets it go on"),
              "a run beside the stopped one says")
  expect_identical(read.dcf(file.path(lock$path, "holder"))[1, ], lock$holder, label = "the stopped run's lock, after the other run")
  expect_identical(identical(state(), "T"), TRUE, label = "step 6's R, still stopped after the other run")
  session$pane$type("fg")
  shown <- session$wait_for("You are done")
  expect_says(shown, sprintf("CUDA is on: a new R session here loads quellix from %s", literal(library)), "the stopped run, once it goes on, says")
  expect_identical(plain_r_loads(library), "TRUE", label = "what a plain new R loads after fg")
  expect_false(dir.exists(lock$path), label = "the lock at the end")
})

test_that("one process of a build killed, as the out-of-memory killer does: the rest of its group is ended, and the verdict says so", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  cases <- list(
    list(what = "R CMD INSTALL's R", victim = function(table) table$program == "R",
         says = c("The build was killed by SIGKILL \\(its status, 137, says so\\), which the kernel sends where memory runs out",
                  "Processes of the build still ran as it ended, as where one of them is killed .*: this step ended them")),
    list(what = "configure's shell", victim = function(table) table$program != "sleep" & grepl("configure", table$command, fixed = TRUE),
         says = c("The build failed, and the quellix in", "Processes of the build still ran as it ended"), not = "was killed by"))
  for (case in cases) {
    folder <- route_folder()
    session <- slow_build_in_terminal(folder, 120)
    work <- build_folder(session$home)
    # Once configure sleeps, one process of the build's is killed, with SIGKILL, as the kernel kills one.
    sleeping <- function() any(grepl("sleep 120", build_processes(work), fixed = TRUE))
    expect_true(holds_within(sleeping, 120), label = sprintf("%s: configure, sleeping", case$what))
    table <- processes()
    table <- table[grepl(file.path(work, "tmp"), table$environment, fixed = TRUE), ]
    victims <- table$pid[case$victim(table)]
    expect_true(length(victims) > 0, label = sprintf("%s: found among\n%s", case$what, paste(table$command, collapse = "\n")))
    tools::pskill(as.integer(victims), tools::SIGKILL)
    shown <- session$wait_for("run this line again")
    expect_says(shown, case$says, sprintf("%s killed: step 6 says", case$what))
    if (!is.null(case$not)) expect_false(grepl(case$not, shown), label = sprintf("%s killed: %s in\n%s", case$what, case$not, shown))
    expect_identical(left_after(30, file.path(work, "tmp"), where = "environment"), character(),
                     label = sprintf("%s killed: the build's processes, after the verdict", case$what))
    expect_identical(contents(session$library), session$before, label = sprintf("%s killed: the library", case$what))
    session$pane$end()
    remove_route_folder(folder)
  }
})

test_that("a build whose R was killed and its process id taken by another process ends, in a PID namespace of the test's own", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  namespace <- if_it_runs(c(require_tool("unshare"), "--pid", "--fork", "--mount-proc"))
  skip_if(is.null(namespace), "no PID namespace of the test's own here (it takes root, on Linux)")
  nsenter <- require_tool("nsenter")
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  # The namespace's first process, a shell, outlives R in it, so that the namespace, and its ids, go on.
  session <- slow_build_in_terminal(folder, 120, runner = c(namespace, "sh", "-c", '"$@"; sleep 600', "sh"))
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  lock <- taken_lock(session$library)
  work <- build_folder(session$home)
  session$wait_for("This takes minutes")
  # The ids of the namespace's processes, as seen here and in it.
  ids <- function() {
    table <- processes()
    table <- table[grepl(folder, table$environment, fixed = TRUE), ]
    inner <- vapply(table$pid, function(pid) {
      # A process that ended since it was listed has none.
      status <- suppressWarnings(tryCatch(readLines(file.path("/proc", pid, "status"), warn = FALSE), error = function(e) ""))
      ids <- unlist(strsplit(sub("^NSpid:\t", "", grep("^NSpid:", status, value = TRUE)), "\t"))
      c(utils::tail(ids, 1), "")[1]
    }, "", USE.NAMES = FALSE)
    data.frame(outer = table$pid, inner = inner, program = table$program, stringsAsFactors = FALSE)
  }
  found <- ids()
  r <- found$outer[found$inner == lock$holder[["pid"]] & found$program == "R"]
  first <- found$outer[found$inner == "1"]
  expect_length(r, 1L)
  expect_length(first, 1L)
  # The build's group held still while R is killed and its id taken, so that no watcher looks in between.
  group <- readLines(file.path(work, "pid"))
  outer_group <- found$outer[found$inner == group]
  system2("kill", c("-STOP", paste0("-", outer_group)))
  tools::pskill(as.integer(r), tools::SIGKILL)
  expect_true(holds_within(function() !is.element(r, processes()$pid), 30), label = "step 6's R, killed and reaped")
  taker <- file.path(folder, "taker")
  take <- sprintf('echo %d > /proc/sys/kernel/ns_last_pid; sleep 300 > /dev/null 2>&1 & echo $! > %s',
                  as.integer(lock$holder[["pid"]]) - 1L, shQuote(taker))
  took <- function() if (file.exists(taker)) readLines(taker, warn = FALSE) else character()
  for (attempt in seq_len(20)) {
    if (identical(took(), lock$holder[["pid"]])) break
    unlink(taker)
    system2(nsenter, c("--target", first, "--pid", "--mount", "--", "sh", "-c", shQuote(take)))
    holds_within(function() length(took()) > 0, 10)
  }
  expect_identical(took(), lock$holder[["pid"]], label = "the process that took R's id, in the namespace")
  system2("kill", c("-CONT", paste0("-", outer_group)))
  expect_identical(left_after(30, file.path(work, "tmp"), where = "environment"), character(),
                   label = "the killed run's build, once its R's id was taken")
  expect_identical(contents(file.path(session$library, "quellix")),
                   session$before[startsWith(names(session$before), file.path(session$library, "quellix/"))],
                   label = "the installed quellix, after the killed run")
})

test_that("one library by two paths, a bind mount: of two runs at once after an ended run's lock, one clears it and builds", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  library <- new_library(folder, from = install_fixture(new_library(folder), local_cran(folder, quellix_fixture(folder))))
  other_path <- file.path(folder, "the same library")
  dir.create(other_path)
  bound <- if_it_runs(c(private_mounts(), "sh", "-c", shQuote('mount --bind "$1" "$2" && shift 2 && exec "$@"'), "sh",
                        shQuote(c(library, other_path))))
  skip_if(is.null(bound), "no mount namespace of the test's own here (it takes root, on Linux)")
  cran <- local_cran(folder, quellix_fixture(folder, slow = 10))
  code <- c(sprintf("options(quellix.cran = %s)", deparse(cran)), sprintf(".libPaths(c(.libPaths(), %s))", deparse(error_library())))
  step_6 <- step_6_functions()
  lock <- file.path(library, "00LOCK-quellix")
  dir.create(lock)
  step_6$write_record(replace(step_6$run_record(), c("pid", "start"), c("999999999", "1")), file.path(lock, "holder"))
  runs <- list(list(library = library, runner = character()), list(library = other_path, runner = bound))
  jobs <- lapply(runs, function(run) {
    parallel::mcparallel(run_route(folder, run$library, c(step_6_line(), ended_line), code = code, nvcc = nvcc_of_release("12.4"),
                                   runner = run$runner))
  })
  outputs <- unlist(parallel::mccollect(jobs))
  what <- sprintf("the two runs said\n%s", paste(outputs, collapse = "\n\n"))
  expect_identical(sum(grepl("00LOCK-quellix, which a run of this step left when its R session ended", outputs, fixed = TRUE)), 1L, label = what)
  expect_identical(sum(grepl("CUDA is on: a new R session here loads quellix", outputs, fixed = TRUE)), 1L, label = what)
  expect_identical(sum(grepl("Another run of this step is building quellix", outputs, fixed = TRUE)), 1L, label = what)
  expect_true(all(vapply(outputs, ended_without_r_error, NA)), label = what)
  expect_identical(plain_r_loads(library), "TRUE", label = "what a plain new R loads")
  expect_false(dir.exists(lock), label = "the lock at the end")
})

test_that("a swap that hangs: step 6 stops waiting at its bound, or at Ctrl-C, says what the files show, and its lock keeps other runs out until the swap ends", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  installed <- install_fixture(new_library(folder), cran)
  # mv, as the swap runs it: the rename of the new build into place hangs, as on a stalled file system, until the
  # file QX_RELEASE appears (deaf to the signals that the swap ignores, as a process that the kernel holds is).
  bin <- swap_mv(folder, 'case "$1" in */00LOCK-quellix/00new/quellix) touch "$QX_HANGING"; while [ ! -e "$QX_RELEASE" ]; do sleep 0.2; done;; esac')
  for (way in c("bound", "Ctrl-C")) {
    library <- new_library(folder, from = installed)
    lock <- file.path(library, "00LOCK-quellix")
    hanging <- file.path(folder, paste("hanging", way))
    release <- file.path(folder, paste("release", way))
    environment <- c(QX_HANGING = hanging, QX_RELEASE = release)
    files <- sprintf("As the files are now, the quellix that was installed is aside in %1$s, and the new build still in %1$s/00new: until the swap moves it, %2$s holds no quellix",
                     literal(lock), literal(library))
    if (way == "bound") {
      output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"), path_first = bin, environment = environment)
      expect_says(output, c(sprintf("The swap that puts the new build in place in %s has not finished after 60 s \\(its process, [0-9]+, still runs\\)", literal(library)),
                            files, "Once it has ended \\(ps -p [0-9]+ shows it\\), run this line again"), "past the bound, step 6 says")
    } else {
      session <- terminal_step_6(folder, library, cran, environment = c(environment, PATH = paste(bin, path_without_nvcc(c(R.home("bin"), file.path(folder, "bin"))), sep = ":")))
      expect_true(holds_within(function() file.exists(hanging), 240), label = "Ctrl-C: the swap, hanging")
      interrupted <- Sys.time()
      session$pane$interrupt()
      output <- session$wait_for("That run clears what is left of it")
      expect_within(interrupted, 15, "Ctrl-C while the swap hangs")
      expect_says(output, c("Stopped: the swap that puts the new build in place goes on by itself", files), "Ctrl-C: step 6 says")
      expect_false(grepl("Error in", output, fixed = TRUE), label = sprintf("an R error in the pane:\n%s", output))
      session$pane$end()
    }
    expect_true(file.exists(hanging) && !file.exists(release), label = sprintf("%s: the swap, hanging as step 6 ended", way))
    expect_true(file.exists(file.path(lock, "quellix", "DESCRIPTION")), label = sprintf("%s: the quellix that was installed, in the lock", way))
    # Another run while the swap hangs: the lock is live, and nothing of it is cleared.
    output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"))
    expect_says(output, sprintf("R's lock on quellix in %s, %s, is held by the swap of a run of this step \\(process [0-9]+\\), which puts a build in place and has not finished",
                                literal(library), literal(lock)), sprintf("%s: a run while the swap hangs says", way))
    expect_true(file.exists(file.path(lock, "00new", "quellix", "DESCRIPTION")), label = sprintf("%s: the new build, in the lock, after that run", way))
    # The file system answers again: the swap ends, the new build in place; the next run clears the lock.
    file.create(release)
    expect_identical(left_after(30, library, where = "command"), character(), label = sprintf("%s: the swap, once released", way))
    expect_identical(plain_r_loads(library), "TRUE", label = sprintf("%s: what a plain new R loads once the swap ended", way))
    output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"))
    expect_says(output, sprintf("Cleared %s, which a run of this step left", literal(lock)), sprintf("%s: the next run says", way))
    expect_false(dir.exists(lock), label = sprintf("%s: the lock at the end", way))
  }
})

test_that("a full disk under quellix's cache is named as such, with what is free, and nothing is built", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- install_fixture(new_library(folder), cran)
  before <- contents(library)
  cache <- file.path(folder, "cache")
  dir.create(cache)
  # The cache on a small tmpfs, in a mount namespace of its own: filled, or with 40 kB left.
  for (case in list(list(what = "full", fill = ""), list(what = "40 kB free", fill = "count=54"))) {
    full <- if_it_runs(c(private_mounts(), "sh", "-c", shQuote(sprintf(paste(
      'mount -t tmpfs -o size=256k tmpfs "$1" && { dd if=/dev/zero of="$1/filler" bs=4k %s 2> /dev/null; true; }',
      '&& shift && exec "$@"'), case$fill)), "sh", shQuote(cache)))
    skip_if(is.null(full), "no mount namespace of the test's own here (it takes root, on Linux)")
    output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"), runner = full,
                         environment = c(R_USER_CACHE_DIR = cache))
    expect_says(output, c(sprintf("quellix's cache folder, %s/R/quellix, where its builds run, is on a disk that is full, or your quota there is: [0-9]+ kB free", literal(cache)),
                          "nothing was built[.] Make room there, or start R with R_USER_CACHE_DIR"), sprintf("a cache %s: step 6 says", case$what))
    expect_false(grepl("noexec|the log holds nothing", output), label = sprintf("a cache %s: a claim of another cause in\n%s", case$what, output))
    expect_identical(contents(library), before, label = sprintf("a cache %s: the library after step 6", case$what))
  }
})

test_that("a lock that another account's run left, which this account may not clear, is named with that account and a way that works", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  account <- as_ordinary_account()
  skip_if(!length(account), "no other account here (it takes root)")
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  # A library that both accounts write, in which this account's run is killed as it builds.
  session <- slow_build_in_terminal(folder, 120)
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  library <- session$library
  Sys.chmod(library, "0777", use_umask = FALSE)
  lock <- taken_lock(library)
  session$wait_for("This takes minutes")
  work <- build_folder(session$home)
  tools::pskill(as.integer(lock$holder[["pid"]]), tools::SIGKILL)
  expect_identical(left_after(30, file.path(work, "tmp"), where = "environment"), character(), label = "the killed run's build")
  owner <- Sys.info()[["effective_user"]]
  output <- run_step_6(folder, library, session$cran, nvcc = nvcc_of_release("12.4"), runner = account)
  expect_says(output, c(sprintf("R's lock on quellix in %s, %s, was left by a run of this step that ended, in R process %s since .*, of the account %s, and this account may not remove it: nothing was built here",
                                literal(library), literal(lock$path), lock$holder[["pid"]], owner),
                        sprintf("The account %s, or your administrators, can remove it from the shell, with: +rm -rf '%s'", owner, literal(lock$path))),
              "the other account's run says")
  expect_false(grepl("by an install of quellix", output, fixed = TRUE), label = sprintf("a claim of an install in\n%s", output))
  expect_true(file.exists(file.path(lock$path, "holder")), label = "the lock, after the other account's run")
  # The way that it gives works, for the account that it names.
  expect_identical(system2("sh", c("-c", shQuote(sprintf("rm -rf '%s'", lock$path)))), 0L)
  expect_false(dir.exists(lock$path), label = "the lock, once its account ran the command given")
})
