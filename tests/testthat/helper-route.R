# The R code that the help page gives a user on the way from the error to a
# working installation: the preformatted blocks of its section "You got the
# error", one string each, as R renders them (escapes resolved), or of
# another TAG (its \code, say). RD is the
# page parsed, from its source (tools::parse_Rd) or as installed
# (tools::Rd_db). The tests run this code; tools/gates/docs.sh holds the
# README's copy of it to the help page's.
route_blocks <- function(rd, tag = "\\preformatted") {
  blocks <- character()
  collect <- function(node) {
    if (identical(attr(node, "Rd_tag"), tag)) {
      blocks <<- c(blocks, paste(unlist(node), collapse = ""))
    } else if (is.list(node)) {
      for (child in node) collect(child)
    }
  }
  for (section in rd[vapply(rd, attr, "", "Rd_tag") == "\\section"]) {
    if (grepl("You got the error", paste(unlist(section[[1]]), collapse = ""), fixed = TRUE)) collect(section[[2]])
  }
  blocks
}

# The R file that step 6's LINE runs, as the line names it.
step_6_file <- function(line) sub('^source[(]system[.]file[(]"([^"]+)".*', "\\1", line)
