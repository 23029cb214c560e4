# How a Windows DLL's tables are read from its headers, as `objdump -p`
# prints them, and which DLLs quellix.dll may import. The tests use these on
# Windows, and tools/gates/windows-dll.sh on the cross-built DLL.

# The names in the export table of a DLL, from its headers as `objdump -p`
# prints them. Each row ends with the name: "[   0] name", or
# "[   0] +base[   1]  0000 name" in binutils 2.43 and later.
objdump_exports <- function(lines) {
  start <- grep("[Ordinal/Name Pointer] Table", lines, fixed = TRUE)
  if (length(start) != 1) return(character())
  rows <- lines[-seq_len(start)]
  rows <- rows[seq_len(match(TRUE, !nzchar(trimws(rows)), nomatch = length(rows) + 1L) - 1L)]
  rows <- grep("^[[:space:]]+\\[ *[0-9]+\\]", rows, value = TRUE)
  sub(".*[[:space:]]", "", rows)
}

# The DLLs that a DLL imports, from the same headers.
objdump_imports <- function(lines) {
  sub("^[[:space:]]*DLL Name:[[:space:]]*", "", grep("DLL Name:", lines, value = TRUE))
}

# The DLLs that quellix.dll may import: R's, the kernel and the UCRT (its
# ucrtbase.dll and the api-ms-win-crt forwarders to it). A runtime library
# left dynamically linked (libstdc++, libgcc, winpthread) would not be found
# on a machine that has only R; msvcrt.dll, the old C runtime, would be a
# second C runtime beside R's UCRT.
foreign_dlls <- function(imports) {
  imports[!grepl("^(R|kernel32|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$", imports, ignore.case = TRUE)]
}
