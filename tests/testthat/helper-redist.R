# NVIDIA's CUDA redistributable folder, as step 6 downloads a toolkit from
# it: made here, laid out as NVIDIA lays out
# https://developer.download.nvidia.com/compute/cuda/redist/ (a manifest per
# release, an archive per component and platform, a plain HTML index), with
# stand-in components small enough to build in a test, and archives and
# manifests spoilt in the ways that step 6 must refuse.

# A redistributable folder made at FOLDER: for each release of RELEASES (its
# label, "12.4.1", names a list of components), the archive of each
# component and redistrib_<release>.json, which describes them as NVIDIA's
# manifests do, each released on DATE; and index.html, which links to every
# manifest and component folder. A component is a list of its name
# ("cuda_nvcc"), title ("CUDA NVCC"), version ("12.4.131"), tree (the folder
# whose contents its archive holds), and, where they are not Linux on x86-64
# and "CUDA Toolkit", its platform and license; a component named twice, for
# two platforms, is one entry of the manifest with both. Returns the folder's
# full path.
redist_folder <- function(folder, releases, date = "2024-04-11") {
  dir.create(folder, recursive = TRUE, showWarnings = FALSE)
  folder <- normalizePath(folder)
  for (release in names(releases)) {
    archives <- lapply(releases[[release]], redist_archive, folder = folder)
    writeLines(redist_manifest(release, archives, date), file.path(folder, sprintf("redistrib_%s.json", release)))
  }
  writeLines(redist_index(folder, date), file.path(folder, "index.html"))
  folder
}

# The text that stands for NVIDIA's license beside and inside each archive.
redist_license <- c("Stand-in for the CUDA Toolkit End User License Agreement:",
                    "https://docs.nvidia.com/cuda/eula/index.html")

# Packs the tree of COMPONENT (as redist_folder() takes it) into its archive
# in FOLDER, <name>/<platform>/<name>-<platform>-<version>-archive.tar.xz,
# every entry under the one top folder that NVIDIA's have, with a LICENSE
# in it as theirs have, and the component's LICENSE.txt beside the platforms'
# folders. Returns the component with its platform, license, the archive's
# path relative to FOLDER and its sums (redist_sums()).
redist_archive <- function(component, folder) {
  component <- modifyList(list(platform = "linux-x86_64", license = "CUDA Toolkit"), component)
  top <- sprintf("%s-%s-%s-archive", component$name, component$platform, component$version)
  relative <- file.path(component$name, component$platform, paste0(top, ".tar.xz"))
  dir.create(dirname(file.path(folder, relative)), recursive = TRUE, showWarnings = FALSE)
  writeLines(redist_license, file.path(folder, component$name, "LICENSE.txt"))
  extra <- tempfile("license-")
  dir.create(extra)
  on.exit(unlink(extra, recursive = TRUE))
  writeLines(redist_license, file.path(extra, "LICENSE"))
  tar_under(file.path(folder, relative), top, normalizePath(component$tree), extra)
  c(component, list(relative_path = relative), redist_sums(file.path(folder, relative)))
}

# Writes the xz archive ARCHIVE of the contents of the folder TREE and the
# file LICENSE of the folder EXTRA, every entry renamed to lie under the
# folder TOP (tar's --transform, which leaves symbolic links' targets
# alone), owned by root, dated alike, readable by all whatever the umask
# (the scripts still executable), in the order of their names, so that the
# same tree always gives the same entries.
tar_under <- function(archive, top, tree, extra) {
  output <- suppressWarnings(system2("tar", c(
    "-cJf", shQuote(archive), "--owner=0", "--group=0", "--numeric-owner", "--sort=name", "--mtime=2024-01-01",
    "--mode=u+rwX,go+rX,go-w",
    shQuote(sprintf("--transform=s,^[.],%s,S", top)), "-C", shQuote(tree), ".", "-C", shQuote(extra), "./LICENSE"
  ), stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(output, "status"))) {
    stop("tar could not pack ", tree, ": ", paste(output, collapse = " "), call. = FALSE)
  }
  archive
}

# The sums that a manifest gives of the file PATH: its sha256 (sha256sum,
# reading the file on its standard input, so that no file name changes what
# it prints), md5, and size in bytes, each a string.
redist_sums <- function(path) {
  sha256 <- system2("sha256sum", stdin = path, stdout = TRUE)
  list(sha256 = sub(" .*", "", sha256), md5 = unname(tools::md5sum(path)), size = sprintf("%.0f", file.size(path)))
}

# The lines of the manifest of RELEASE, released on DATE, for its ARCHIVES
# (as redist_archive() returns them): NVIDIA's fields in NVIDIA's order, one
# entry per component, in the order of their names, holding one object per
# platform.
redist_manifest <- function(release, archives, date) {
  manifest <- list(release_date = date, release_label = release, release_product = "cuda")
  names <- vapply(archives, `[[`, "", "name")
  for (name in sort(unique(names), method = "radix")) {
    platforms <- archives[names == name]
    first <- platforms[[1]]
    entry <- list(name = first$title, license = first$license, license_path = paste0(name, "/LICENSE.txt"),
                  version = first$version)
    for (archive in platforms) entry[[archive$platform]] <- archive[c("relative_path", "sha256", "md5", "size")]
    manifest[[name]] <- entry
  }
  json_lines(manifest)
}

# The lines of the JSON object VALUE, a named list of strings and of such
# lists, indented by four spaces a level as NVIDIA's manifests are; INDENT
# is where its closing brace stands.
json_lines <- function(value, indent = 0L) {
  pad <- strrep(" ", indent + 4L)
  members <- lapply(names(value), function(key) {
    lines <- if (is.list(value[[key]])) json_lines(value[[key]], indent + 4L) else json_string(value[[key]])
    lines[1] <- paste0(pad, json_string(key), ": ", lines[1])
    lines
  })
  for (i in seq_len(length(members) - 1L)) members[[i]][length(members[[i]])] <- paste0(tail(members[[i]], 1), ",")
  c("{", unlist(members), paste0(strrep(" ", indent), "}"))
}
# The string X as JSON writes it: quoted, its quotes and backslashes escaped.
json_string <- function(x) paste0('"', gsub('(["\\])', "\\\\\\1", x), '"')

# The lines of FOLDER's index.html, a plain index as NVIDIA's web server
# gives its listing: a link to the folder above, then one to each component
# folder, then one to each manifest, in the order of their names, each dated
# DATE, the manifests with their sizes.
redist_index <- function(folder, date) {
  folders <- sort(basename(list.dirs(folder, recursive = FALSE)), method = "radix")
  manifests <- sort(list.files(folder, "^redistrib_.*[.]json$"), method = "radix")
  day <- as.integer(strsplit(date, "-", fixed = TRUE)[[1]])
  stamp <- sprintf("%02d-%s-%d 00:00", day[3], month.abb[day[2]], day[1])
  row <- function(href, size) {
    sprintf('<a href="%s">%s</a>%s%s %19s', href, href, strrep(" ", pmax(1L, 51L - nchar(href))), stamp, size)
  }
  c("<html>", "<head><title>Index of /compute/cuda/redist/</title></head>", "<body>",
    '<h1>Index of /compute/cuda/redist/</h1><hr><pre><a href="../">../</a>',
    if (length(folders)) row(paste0(folders, "/"), "-"),
    if (length(manifests)) row(manifests, sprintf("%.0f", file.size(file.path(folder, manifests)))),
    "</pre><hr></body>", "</html>")
}

# Stand-ins for the components of the CUDA RELEASE ("12.4.1", "13.0.2")
# that a toolkit is made of, under NVIDIA's names for its major (13.x calls
# cuda_cccl cccl, and moves the CRT headers and nvvm out of cuda_nvcc into
# cuda_crt and libnvvm), each tree made in a folder of its own in FOLDER.
# Its nvcc builds for TARGETS (capabilities times ten, 50L for sm_50).
# Returns the components as redist_folder() takes them, for Linux on x86-64.
stand_in_components <- function(release, targets, folder) {
  major <- as.integer(sub("[.].*", "", release))
  toolkit <- sub("^([0-9]+[.][0-9]+).*$", "\\1", release)
  table <- stand_in_table(major)
  lapply(seq_len(nrow(table)), function(i) {
    component <- list(name = table$name[i], title = table$title[i], version = paste0(toolkit, ".", table$patch[i]))
    tree <- tempfile(paste0(component$name, "-"), tmpdir = folder)
    dir.create(tree, recursive = TRUE)
    stand_in_tree(component$name, tree, release, component$version, targets)
    c(component, list(tree = tree))
  })
}

# The components of a toolkit of CUDA's MAJOR, as NVIDIA names and titles
# them, with the ends of their versions after the release's major.minor.
stand_in_table <- function(major) {
  if (major == 12L) {
    return(data.frame(name = c("cuda_nvcc", "cuda_cudart", "cuda_cccl", "libcublas"),
                      title = c("CUDA NVCC", "CUDA Runtime (cudart)", "CXX Core Compute Libraries", "CUDA cuBLAS"),
                      patch = c("131", "127", "127", "5.8"), stringsAsFactors = FALSE))
  }
  if (major == 13L) {
    return(data.frame(name = c("cuda_nvcc", "cuda_cudart", "cccl", "cuda_crt", "libnvvm", "libcublas"),
                      title = c("CUDA NVCC", "CUDA Runtime (cudart)", "CXX Core Compute Libraries", "CUDA CRT",
                                "CUDA NVVM", "CUDA cuBLAS"),
                      patch = c("88", "96", "85", "88", "88", "2.14"), stringsAsFactors = FALSE))
  }
  stop("no stand-in components for CUDA ", major, call. = FALSE)
}

# Fills TREE with the stand-in for the component NAME of the CUDA RELEASE, at
# the component's VERSION; nvcc builds for TARGETS. The runtime and cuBLAS
# hold real shared libraries, which a build links to and a new R loads,
# and static ones that are only files of that name: step 6 has no use for
# them, and must not unpack them.
stand_in_tree <- function(name, tree, release, version, targets) {
  major <- sub("[.].*", "", release)
  header <- function(path, what) tree_file(tree, path, c(sprintf("/* Stand-in for %s. */", what), "#pragma once"))
  script <- function(path) tree_file(tree, path, c("#!/bin/sh", "exit 0"), mode = "0755")
  libraries <- function(library) {
    tiny_library(file.path(tree, "lib"), sprintf("%s.so.%s", library, major))
    tree_file(tree, sprintf("lib/%s_static.a", library), "!<arch>")
  }
  switch(name,
    cuda_nvcc = {
      tree_file(tree, "bin/nvcc", stand_in_nvcc(release, version, targets), mode = "0755")
      script("bin/ptxas")
      if (major == "12") {
        script("nvvm/bin/cicc")
        header("include/crt/host_config.h", "CUDA's host compiler configuration")
      }
    },
    cuda_cudart = {
      tree_file(tree, "include/cuda_runtime.h", c("/* Stand-in for CUDA's runtime header. */", "#pragma once",
                                                  sprintf("#define CUDART_VERSION %s", cudart_version(release))))
      libraries("libcudart")
    },
    cuda_cccl = ,
    cccl = {
      header("include/cub/cub.cuh", "CUB")
      header("include/thrust/version.h", "Thrust's version header")
    },
    libcublas = {
      header("include/cublas_v2.h", "cuBLAS's header")
      libraries("libcublas")
    },
    cuda_crt = header("include/crt/host_config.h", "CUDA's host compiler configuration"),
    libnvvm = script("nvvm/bin/cicc"),
    stop("no stand-in for the component ", name, call. = FALSE)
  )
  tree
}

# A real shared library, as small as one can be, at FOLDER/SONAME, whose
# soname is SONAME, built with the system's cc, with the link that the linker
# looks for (libx.so to libx.so.12): the library's path.
tiny_library <- function(folder, soname) {
  dir.create(folder, recursive = TRUE, showWarnings = FALSE)
  source <- tempfile("tiny-", fileext = ".c")
  on.exit(unlink(source))
  writeLines(sprintf("int %s_stand_in(void) { return 0; }", gsub("[^a-z]", "_", sub("[.].*", "", soname))), source)
  library <- file.path(folder, soname)
  output <- suppressWarnings(system2("cc", c("-shared", "-fPIC", paste0("-Wl,-soname,", soname), "-o", shQuote(library),
                                             shQuote(source)), stdout = TRUE, stderr = TRUE))
  if (!file.exists(library)) stop("cc could not build ", soname, ": ", paste(output, collapse = " "), call. = FALSE)
  file.symlink(soname, file.path(folder, sub("[.]so[.0-9]*$", ".so", soname)))
  library
}

# CUDA's number for RELEASE, as cuda_runtime.h defines it: 12040 for 12.4.
cudart_version <- function(release) {
  parts <- as.integer(strsplit(release, ".", fixed = TRUE)[[1]])
  sprintf("%d", parts[1] * 1000L + parts[2] * 10L)
}

# Writes LINES to the file PATH of TREE, making its folders, with MODE.
tree_file <- function(tree, path, lines, mode = "0644") {
  file <- file.path(tree, path)
  dir.create(dirname(file), recursive = TRUE, showWarnings = FALSE)
  writeLines(lines, file)
  Sys.chmod(file, mode, use_umask = FALSE)
  file
}

# The script of a stand-in for the nvcc of the CUDA RELEASE, whose own
# version is VERSION (NVIDIA's nvcc names it after the V, not the release),
# which builds for TARGETS: it answers --version as NVIDIA's does, lists
# TARGETS for --list-gpu-code (sm_XY) and --list-gpu-arch (compute_XY), and
# for any other call that names an output file (-o FILE) makes that file and
# succeeds, as a compile would; without one it fails as nvcc does with no
# input.
stand_in_nvcc <- function(release, version, targets) {
  toolkit <- sub("^([0-9]+[.][0-9]+).*$", "\\1", release)
  listed <- function(prefix) {
    if (!length(targets)) return(":")
    paste("printf '%s\\n'", paste0(prefix, targets, collapse = " "))
  }
  c("#!/bin/sh",
    'for arg in "$@"; do',
    '  case "$arg" in',
    "    --version)",
    "      echo 'nvcc: NVIDIA (R) Cuda compiler driver'",
    sprintf("      echo 'Cuda compilation tools, release %s, V%s'", toolkit, version),
    "      exit 0 ;;",
    "    --list-gpu-code)",
    paste0("      ", listed("sm_")),
    "      exit 0 ;;",
    "    --list-gpu-arch)",
    paste0("      ", listed("compute_")),
    "      exit 0 ;;",
    "  esac",
    "done",
    'while [ "$#" -gt 0 ]; do',
    '  if [ "$1" = -o ] && [ "$#" -gt 1 ]; then touch "$2" && exit 0; fi',
    "  shift",
    "done",
    "echo 'nvcc fatal   : No input files specified; use option --help for more information' >&2",
    "exit 1")
}

# Archives and manifests spoilt, each in one way, in a folder that
# redist_folder() made.

# The archive of the component NAME for PLATFORM that the manifest of
# RELEASE in the redistributable folder FOLDER names (a component folder may
# hold the archives of several releases): its path relative to FOLDER.
redist_archive_of <- function(folder, release, name, platform = "linux-x86_64") {
  lines <- trimws(readLines(file.path(folder, sprintf("redistrib_%s.json", release))))
  found <- grep(sprintf('^"relative_path": "%s/%s/[^"]*",$', name, platform), lines, value = TRUE)
  if (length(found) != 1L) stop(sprintf("the manifest of %s names %d archives of %s for %s", release, length(found),
                                        name, platform), call. = FALSE)
  sub('^"relative_path": "([^"]*)",$', "\\1", found)
}

# Gives, in each manifest of FOLDER that names the archive RELATIVE, its sums
# as they now are, so that a manifest vouches for an archive rewritten after
# it.
restate_sums <- function(folder, relative) {
  sums <- redist_sums(file.path(folder, relative))
  for (manifest in list.files(folder, "^redistrib_.*[.]json$", full.names = TRUE)) {
    lines <- readLines(manifest)
    # redist_manifest() writes the sums on the three lines after the path.
    for (at in which(trimws(lines) == sprintf('"relative_path": %s,', json_string(relative)))) {
      lines[at + 1:3] <- paste0(sub('".*', "", lines[at + 1:3]), json_string(names(sums)), ": ",
                                json_string(unlist(sums)), c(",", ",", ""))
    }
    writeLines(lines, manifest)
  }
}

# Rewrites the archive of the component NAME for PLATFORM that the manifest
# of RELEASE in FOLDER names (redist_archive_of()) with everything it held
# and, after that, an entry that lands outside the folder that it unpacks
# into, and restates its sums in every manifest that names it, so that only
# the archive's contents are at fault. KIND "parent" adds a file named ENTRY
# ("../outside": GNU tar will not write such a name, so Python's tarfile
# does); "symlink" adds, under the archive's top folder, a symbolic link
# "escape" to the folder TARGET and then a file written through it. Returns
# the archive's path relative to FOLDER, the entries added, and, for
# "symlink", the file that unpacking would write in TARGET.
hostile_archive <- function(folder, release, name, kind = c("parent", "symlink"), platform = "linux-x86_64",
                            entry = "../outside", target = "/tmp") {
  kind <- match.arg(kind)
  relative <- redist_archive_of(folder, release, name, platform)
  archive <- file.path(folder, relative)
  top <- sub("[.]tar[.]xz$", "", basename(archive))
  through <- basename(tempfile("quellix-through-"))
  added <- if (kind == "parent") entry else paste0(top, c("/escape", paste0("/escape/", through)))
  rewritten <- paste0(archive, ".new")
  program <- tempfile("hostile-", fileext = ".py")
  on.exit(unlink(program))
  writeLines(hostile_program, program)
  arguments <- shQuote(c(program, archive, rewritten, kind, added[1], target, through))
  output <- suppressWarnings(system2("python3", arguments, stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(output, "status"))) {
    stop("python3 could not rewrite ", archive, ": ", paste(output, collapse = " "), call. = FALSE)
  }
  file.rename(rewritten, archive)
  restate_sums(folder, relative)
  list(archive = relative, entries = added, through = if (kind == "symlink") file.path(target, through))
}

# The Python that rewrites an archive for hostile_archive(): its arguments
# are the archive, the one to write, the kind, the entry added (the link, for
# "symlink"), the link's target and the name of the file written through it.
hostile_program <- c(
  "import io, sys, tarfile",
  "source, result, kind, entry, target, through = sys.argv[1:7]",
  "def add_file(archive, name):",
  "    info = tarfile.TarInfo(name)",
  "    data = b'written outside\\n'",
  "    info.size, info.mode = len(data), 0o644",
  "    archive.addfile(info, io.BytesIO(data))",
  "with tarfile.open(source, 'r:xz') as old, tarfile.open(result, 'w:xz', format=tarfile.GNU_FORMAT) as new:",
  "    for member in old.getmembers():",
  "        new.addfile(member, old.extractfile(member) if member.isfile() else None)",
  "    if kind == 'parent':",
  "        add_file(new, entry)",
  "    else:",
  "        link = tarfile.TarInfo(entry)",
  "        link.type, link.linkname, link.mode = tarfile.SYMTYPE, target, 0o777",
  "        new.addfile(link)",
  "        add_file(new, entry + '/' + through)"
)

# Spoils the bytes in the middle of the archive of the component NAME for
# PLATFORM that the manifest of RELEASE in FOLDER names, keeping its size,
# and leaves the manifests as they were: its sha256 no longer matches.
# Returns its path relative to FOLDER.
corrupt_archive <- function(folder, release, name, platform = "linux-x86_64") {
  relative <- redist_archive_of(folder, release, name, platform)
  archive <- file.path(folder, relative)
  bytes <- readBin(archive, "raw", file.size(archive))
  middle <- length(bytes) %/% 2L + 0:15
  bytes[middle] <- xor(bytes[middle], as.raw(0xff))
  writeBin(bytes, archive)
  relative
}

# Cuts the archive of the component NAME for PLATFORM that the manifest of
# RELEASE in FOLDER names to its first half, as a download that broke off
# leaves it, and leaves the manifests as they were: its size no longer
# matches. Returns its path relative to FOLDER.
truncate_archive <- function(folder, release, name, platform = "linux-x86_64") {
  relative <- redist_archive_of(folder, release, name, platform)
  archive <- file.path(folder, relative)
  bytes <- readBin(archive, "raw", file.size(archive))
  writeBin(bytes[seq_len(length(bytes) %/% 2L)], archive)
  relative
}

# Rewrites the manifest of RELEASE in FOLDER so that the component NAME's
# archive for PLATFORM is at RELATIVE_PATH, which starts with "../" as in
# NVIDIA's early-access manifests: by default the same archive, reached
# through the folder above, so that only the path is at fault. Returns the
# path that the manifest now gives. (The archive stays where it was.)
escape_manifest <- function(folder, release, name, platform = "linux-x86_64", relative_path = NULL) {
  relative <- redist_archive_of(folder, release, name, platform)
  if (is.null(relative_path)) relative_path <- file.path("..", basename(folder), relative)
  manifest <- file.path(folder, sprintf("redistrib_%s.json", release))
  lines <- readLines(manifest)
  at <- which(trimws(lines) == sprintf('"relative_path": %s,', json_string(relative)))
  lines[at] <- sub(json_string(relative), json_string(relative_path), lines[at], fixed = TRUE)
  writeLines(lines, manifest)
  relative_path
}

# Debian's own CUDA 12.4, as its nvidia-cuda-toolkit spreads it over the
# system, repacked in NVIDIA's layout of the archives of 12.x: the real nvcc,
# runtime and cuBLAS, not stand-ins.

# Where Debian puts the toolkit's pieces: nvcc and cicc in a folder of its
# own, the other programs in /usr/bin, the headers in /usr/include, the
# libraries in the multiarch folder.
debian_cuda <- list(own = "/usr/lib/nvidia-cuda-toolkit", bin = "/usr/bin", include = "/usr/include",
                    lib = "/usr/lib/x86_64-linux-gnu")

# The headers that NVIDIA's archive of the runtime (cuda_cudart) holds, of
# those in Debian's /usr/include: a pattern of their names, and the one
# folder.
cudart_headers <- paste0("^(builtin_types|channel_descriptor|common_functions|cooperative_groups|cuComplex|cuda|",
                         "cudaEGL|cudaEGLTypedefs|cudaGL|cudaGLTypedefs|cudaProfilerTypedefs|cudaTypedefs|",
                         "cudaVDPAU|cudaVDPAUTypedefs|cuda_[a-z0-9_]+|cudart_platform|device_[a-z_]+|",
                         "driver_[a-z]+|host_[a-z]+|library_types|math_[a-z]+|mma|sm_[0-9]+_[a-z_]+|",
                         "surface_[a-z_]+|texture_[a-z_]+|vector_[a-z]+)[.]hp?p?$")
cudart_folders <- "cooperative_groups"

# The nvcc.profile of NVIDIA's archive of nvcc, with the paths of a folder
# that these archives merge into (include and lib at its top, no targets
# folder): nvcc finds cicc, libdevice, its own programs, the headers and the
# libraries in its own toolkit, and nowhere else. NVIDIA's gives the headers
# with -I; this one gives them as system headers, as Debian's toolkit has
# them in /usr/include. CUDA 12.4's crt/math_functions.h declares cospi and
# sinpi (and their float forms) without the noexcept of glibc 2.41's, which
# nvcc's front end lets pass only in system headers: with -I, 12.4 compiles
# nothing against trixie's glibc.
repacked_profile <- c(
  "TOP                = $(_HERE_)/..",
  "NVVMIR_LIBRARY_DIR = $(TOP)/nvvm/libdevice",
  "LD_LIBRARY_PATH   += $(TOP)/lib:",
  "PATH              += $(TOP)/nvvm/bin:$(_HERE_):",
  "INCLUDES          += -isystem \"$(TOP)/include\" $(_SPACE_)",
  "LIBRARIES          =+ $(_SPACE_) \"-L$(TOP)/lib/stubs\" \"-L$(TOP)/lib\"",
  "CUDAFE_FLAGS      +=",
  "PTXAS_FLAGS       +="
)

# The components of CUDA 12.4.1 that step 6 fetches (cuda_nvcc, cuda_cudart,
# cuda_cccl, libcublas), made of Debian's toolkit as installed here, each a
# tree in NVIDIA's layout in a folder of its own in FOLDER: nvcc with the
# programs it runs (bin), cicc, libdevice and libnvvm (nvvm) and the CRT
# headers; the runtime's headers and libraries, its static ones too, which
# step 6 must leave out, and the driver's stub; CUB, Thrust and libcu++;
# cuBLAS's headers and libraries. Returns them as redist_folder() takes them,
# for Linux on x86-64, each with its element "from": the paths of Debian's
# files and folders that it was made of.
repacked_toolkit <- function(folder) {
  table <- stand_in_table(12L)
  cuda <- debian_cuda
  lib <- function(pattern) list.files(cuda$lib, pattern, full.names = TRUE)
  include <- function(names) file.path(cuda$include, names)
  # Each component's pieces, by the folder of its tree that they go into.
  pieces <- list(
    cuda_nvcc = list(
      bin = c(file.path(cuda$own, "bin", c("nvcc", "crt")),
              file.path(cuda$bin, c("ptxas", "fatbinary", "nvlink", "cudafe++", "bin2c", "__nvcc_device_query"))),
      "nvvm/bin" = file.path(cuda$own, "bin", "cicc"),
      nvvm = file.path(cuda$own, "libdevice"),
      "nvvm/include" = include("nvvm.h"),
      "nvvm/lib64" = lib("^libnvvm[.]so"),
      include = include(c("crt", "fatbinary_section.h", "nvPTXCompiler.h"))
    ),
    cuda_cudart = list(
      include = include(c(list.files(cuda$include, cudart_headers), cudart_folders)),
      lib = lib("^(libcudart[.]so|libcudart_static[.]a$|libculibos[.]a$)"),
      "lib/stubs" = file.path(cuda$lib, "stubs", "libcuda.so")
    ),
    cuda_cccl = list(include = include(c("cub", "thrust", "cuda", "nv"))),
    libcublas = list(
      include = include(c("cublas.h", "cublasLt.h", "cublasXt.h", "cublas_api.h", "cublas_v2.h", "nvblas.h")),
      lib = lib("^lib(cublas|cublasLt|nvblas)[.]so"),
      "lib/stubs" = file.path(cuda$lib, "stubs", c("libcublas.so", "libcublasLt.so"))
    )
  )
  lapply(seq_len(nrow(table)), function(i) {
    name <- table$name[i]
    tree <- tempfile(paste0(name, "-"), tmpdir = folder)
    for (to in names(pieces[[name]])) copy_pieces(pieces[[name]][[to]], file.path(tree, to))
    if (name == "cuda_nvcc") tree_file(tree, "bin/nvcc.profile", repacked_profile)
    list(name = name, title = table$title[i], version = paste0("12.4.", table$patch[i]), tree = tree,
         from = unname(unlist(pieces[[name]])))
  })
}

# Copies the files and folders PIECES into the folder TO, making it, their
# links kept as links (Debian's libraries link to their versions beside
# them), folders whole. Fails, naming it, where a piece is missing: a
# toolkit made without it would not be Debian's. Returns TO.
copy_pieces <- function(pieces, to) {
  missing <- pieces[!file.exists(pieces)]
  if (length(missing)) stop("Debian's CUDA toolkit here lacks ", paste(missing, collapse = ", "), call. = FALSE)
  dir.create(to, recursive = TRUE, showWarnings = FALSE)
  output <- suppressWarnings(system2("cp", c("-R", "-P", "--preserve=mode,timestamps", shQuote(pieces), shQuote(to)),
                                     stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(output, "status"))) stop("cp could not copy into ", to, ": ", paste(output, collapse = " "),
                                             call. = FALSE)
  to
}
