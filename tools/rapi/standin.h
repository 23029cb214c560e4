// A stand-in for R: the part of R's C API that the quellix library calls, and
// R's side of .Call, built as a library of its own (libR.so, or R.dll on
// Windows) that the library's module links against as it links against R.
//
// Its collector is the harshest R may have: every call that can allocate
// (Rf_mkNamed, Rf_mkString, Rf_ScalarLogical) first collects every object
// that is neither protected, nor reachable from a protected object, nor an
// argument of the running .Call. It reports, as a fault, any later use of a
// collected object, Rf_unprotect of more than is protected, a routine that
// returns with its protection unbalanced, and a result that was collected
// before R got it. R's own collector (gctorture) cannot show all of these: a
// collected object's memory stays readable there, so the routine goes on as if
// nothing had happened.
//
// Objects are never freed, so a stale use is only recorded; they keep the
// values they were made with, so a driver can read what a routine returned.

#ifndef QUELLIX_STANDIN_H
#define QUELLIX_STANDIN_H

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <string>
#include <utility>
#include <vector>

// R keeps SEXPREC opaque to packages; the stand-in, which never links libR,
// completes it with what the checks need.
struct SEXPREC {
    SEXPREC(SEXPTYPE type_, std::string origin_) : type(type_), origin(std::move(origin_)) {}
    SEXPTYPE type;
    std::string origin;               // which call made it, for the reports
    std::vector<SEXP> elements;       // of a list (VECSXP)
    std::vector<std::string> strings; // of a character vector (STRSXP)
    std::vector<int> logicals;        // of a logical vector (LGLSXP)
    SEXP names = nullptr;             // the names attribute
    bool collected = false;
    std::string collectedBy;          // the call whose collection took it
};

// What R_init_quellix told R.
struct StandinRegistration {
    std::vector<std::string> calls; // the registration calls, in order
    const R_CMethodDef *cRoutines = nullptr;
    const R_CallMethodDef *callRoutines = nullptr;
    const R_FortranMethodDef *fortranRoutines = nullptr;
    const R_ExternalMethodDef *externalRoutines = nullptr;
    int dynamicSymbols = -1; // the argument of R_useDynamicSymbols
};

// How one .Call ended.
struct StandinCall {
    bool raisedError = false;
    std::string errorFormat;  // the format that Rf_error was given
    std::string errorMessage; // and the message it made of it
    SEXP result = nullptr;    // when it returned
};

// The stand-in's side of the driver: what R sees of the module.
extern "C" {
const StandinRegistration *standinRegistration();
// R's .Call of a registered row, with fresh arguments of its count: the
// routine runs under R's error context, and what it returns is checked as R
// then holds it.
void standinDotCall(const R_CallMethodDef *row, StandinCall *outcome);
SEXP standinNilValue();
// The protection faults seen so far; each is also printed when first seen.
int standinFaults();
int standinCollections();
}

#endif
