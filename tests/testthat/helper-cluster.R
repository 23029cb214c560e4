# A cluster as a researcher meets one, on this machine: Lmod, whose module
# cuda/12.4 puts a stand-in nvcc 12.4 first on the PATH, and a one-node
# Slurm (slurmctld and slurmd, with munge for their authentication), all
# kept in FOLDER: configuration, keys, sockets, state and logs. Started now,
# and stopped by its function stop, which the test calls as it ends
# (on.exit): every job cancelled, then the daemons stopped (stopping Slurm
# leaves running jobs behind). Needs root, and Debian's lmod, slurmctld,
# slurmd, slurm-client and munge, which tools/gates/cluster.sh has. A list:
# the environment of a login node with that module system and Slurm (env);
# the module's bin folder (bin); the command that runs the command after it
# with the module loaded, as a job script's first lines do (module); the
# same in a job (job); a function that lists the cluster's jobs (jobs); and
# stop.
lmod_home <- "/usr/share/lmod/lmod"

local_cluster <- function(folder) {
  cluster <- file.path(folder, "cluster")
  dir.create(file.path(cluster, "state"), recursive = TRUE)
  dir.create(file.path(cluster, "spool"))
  Sys.chmod(cluster, "0700", use_umask = FALSE) # munged refuses a socket folder that others may write
  # Lmod, and its module of the CUDA toolkit.
  modules <- file.path(folder, "modulefiles")
  dir.create(file.path(modules, "cuda"), recursive = TRUE)
  bin <- nvcc_folder(folder, nvcc_of_release("12.4"))
  writeLines(c('whatis("CUDA 12.4")', sprintf('prepend_path("PATH", "%s")', bin)), file.path(modules, "cuda", "12.4.lua"))
  Sys.chmod(list.dirs(modules), "0755", use_umask = FALSE)
  # munge, with a key and a socket of its own; Slurm, and what stops them, however far they started.
  path <- function(name) file.path(cluster, name)
  socket <- path("munge.socket")
  conf <- path("slurm.conf")
  slurm <- function(program, ...) {
    suppressWarnings(system2("timeout", c("20", program, ...), stdout = TRUE, stderr = TRUE, env = paste0("SLURM_CONF=", conf)))
  }
  jobs <- function() grep("^[0-9]+$", trimws(slurm("squeue", "-h", "-o", "%i")), value = TRUE)
  pids <- path(c("slurmctld.pid", "slurmd.pid", "munged.pid")) # each daemon removes its own as it stops
  stop_cluster <- function() {
    deadline <- Sys.time() + 60
    while (length(running <- jobs()) && Sys.time() < deadline) {
      slurm("scancel", running)
      Sys.sleep(1)
    }
    slurm("scontrol", "shutdown")
    while (any(file.exists(pids[1:2])) && Sys.time() < deadline) Sys.sleep(1)
    system2("munged", c("--stop", paste0("--socket=", socket)), stdout = FALSE, stderr = FALSE)
    for (pid in pids[file.exists(pids)]) tools::pskill(as.integer(readLines(pid)), tools::SIGKILL)
  }
  started <- FALSE
  on.exit(if (!started) stop_cluster(), add = TRUE)
  key <- path("munge.key")
  writeBin(as.raw(sample(0:255, 1024, replace = TRUE)), key)
  Sys.chmod(key, "0600", use_umask = FALSE)
  daemon(system2("munged", c(paste0("--socket=", socket), paste0("--key-file=", key), paste0("--pid-file=", pids[3]),
                             paste0("--log-file=", path("munged.log")), paste0("--seed-file=", path("munged.seed")), "--force"),
                 stdout = TRUE, stderr = TRUE), "munged")
  # A daemon that was killed is a zombie until it is reaped: munge -n tells one that answers.
  answers <- function() suppressWarnings(system2("munge", c("-n", paste0("--socket=", socket)), stdout = FALSE, stderr = FALSE)) == 0L
  wait_until(answers, "munged answers")
  # Slurm: this host, as hostname -s names it, its one node; processes tracked by cgroup where this system lets a
  # cgroup be made, else by their parents.
  host <- system2("hostname", "-s", stdout = TRUE)
  probe <- "/sys/fs/cgroup/freezer/quellix-probe"
  cgroup <- dir.create(probe, showWarnings = FALSE) && unlink(probe, recursive = TRUE) == 0L && !dir.exists(probe)
  port <- sample(20000:29000, 1)
  writeLines(c(
    "ClusterName=quellix", paste0("SlurmctldHost=", host), "AuthType=auth/munge", paste0("AuthInfo=socket=", socket),
    "CredType=cred/munge", paste0("ProctrackType=proctrack/", if (cgroup) "cgroup" else "linuxproc"),
    "SlurmUser=root", "SlurmdUser=root", paste0("StateSaveLocation=", path("state")), paste0("SlurmdSpoolDir=", path("spool")),
    paste0("SlurmctldPidFile=", pids[1]), paste0("SlurmdPidFile=", pids[2]),
    paste0("SlurmctldPort=", port), paste0("SlurmdPort=", port + 1), "SchedulerType=sched/builtin",
    "SelectType=select/cons_tres", "SelectTypeParameters=CR_Core", "ReturnToService=2", "TaskPlugin=task/none",
    "JobAcctGatherType=jobacct_gather/none", "AccountingStorageType=accounting_storage/none", "MpiDefault=none",
    paste0("SlurmctldLogFile=", path("slurmctld.log")), paste0("SlurmdLogFile=", path("slurmd.log")),
    sprintf("NodeName=%s CPUs=%d State=UNKNOWN", host, parallel::detectCores()),
    "PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP"), conf)
  writeLines(c("CgroupPlugin=cgroup/v1", "IgnoreSystemd=yes"), path("cgroup.conf"))
  login <- c(SLURM_CONF = conf, LMOD_CMD = file.path(lmod_home, "libexec", "lmod"), MODULESHOME = lmod_home,
             MODULEPATH = modules)
  daemon(system2("slurmctld", c("-f", conf), stdout = TRUE, stderr = TRUE), "slurmctld")
  daemon(system2("slurmd", c("-f", conf), stdout = TRUE, stderr = TRUE), "slurmd")
  wait_until(function() identical(trimws(slurm("sinfo", "-h", "-o", "%T")), "idle"), "Slurm's node is idle")
  started <- TRUE
  module <- c("sh", "-c", shQuote(sprintf('. %s/init/sh && module load cuda/12.4 && exec "$@"', lmod_home)), "sh")
  list(env = login, bin = bin, module = module, job = c("timeout", "300", "srun", "--quiet", "-N1", module), jobs = jobs,
       stop = stop_cluster)
}

# Stops the test where a daemon's start, OUTPUT, has a status.
daemon <- function(output, name) {
  if (!is.null(attr(output, "status"))) stop(name, " did not start: ", paste(output, collapse = " "), call. = FALSE)
}
# Waits up to 20 seconds until READY() is TRUE; stops the test, naming WHAT, where it does not become so.
wait_until <- function(ready, what) {
  for (second in seq_len(20)) if (ready()) return(invisible()) else Sys.sleep(1)
  stop("not within 20 seconds: ", what, call. = FALSE)
}
