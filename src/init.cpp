// How R finds the quellix routines: one table, registered once at load.

#include <type_traits>

#include "quellix.h"

namespace {

// Every parameter of a .Call routine is an R object handle.
template <typename>
using Handle = SEXP;

template <typename Routine>
struct HandleCount;

template <typename... Parameters>
struct HandleCount<SEXP(Parameters...)> {
    static_assert(std::is_same<SEXP(Parameters...), SEXP(Handle<Parameters>...)>::value,
                  "a routine in callRoutines takes something other than R object handles");
    static constexpr int value = sizeof...(Parameters);
};

// The argument count in a table row, checked against the routine's own
// signature so that R never passes a routine more or fewer handles than it
// takes.
template <typename Routine, int N>
constexpr int argumentCount() noexcept {
    static_assert(HandleCount<Routine>::value == N,
                  "a routine's signature disagrees with its argument count in callRoutines");
    return N;
}

// R keeps every routine as a DL_FUNC and casts it back by its argument count
// before calling it. The hop through void (*)(void), the type that stands for
// any function, tells the compiler that the cast is meant. The cast is written
// out in the row rather than in a helper function so that the table stays
// constant data, laid out by the compiler, with no code run at load.
#define CALL_ROUTINE(name, n)                                             \
    {                                                                     \
        #name,                                                            \
        reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(name)), \
        argumentCount<decltype(name), n>()                                \
    }

const R_CallMethodDef callRoutines[] = {
    CALL_ROUTINE(gpuMatMult, 2),
    CALL_ROUTINE(gpuPmcc, 7),
    CALL_ROUTINE(gpuCorProduct, 3),
    CALL_ROUTINE(gpuCorPairs, 9),
    CALL_ROUTINE(gpuAssoc, 9),
    CALL_ROUTINE(gpuKmeans, 4),
    CALL_ROUTINE(gpuCorPerm, 5),
    CALL_ROUTINE(gpuRowTtest, 6),
    CALL_ROUTINE(gpuRank, 2),
    CALL_ROUTINE(gpuSetDevice, 1),
    CALL_ROUTINE(gpuGetDevice, 0),
    CALL_ROUTINE(gpuTtest, 3),
    CALL_ROUTINE(gpuKendall, 6),
    CALL_ROUTINE(gpuSpearman, 6),
    CALL_ROUTINE(gpuGranger, 5),
    CALL_ROUTINE(gpuGrangerXY, 7),
    CALL_ROUTINE(gpuDist, 6),
    CALL_ROUTINE(gpuHclust, 5),
    CALL_ROUTINE(gpuDistClust, 7),
    CALL_ROUTINE(gpuQrDecomp, 3),
    CALL_ROUTINE(gpuSolve, 3),
    CALL_ROUTINE(gpuSvd, 4),
    CALL_ROUTINE(gpuMutualInfo, 8),
    CALL_ROUTINE(gpuLSFit, 10),
    CALL_ROUTINE(quellixSetKernelDir, 1),
    CALL_ROUTINE(quellixUnloadKernels, 0),
    CALL_ROUTINE(quellixBuildInfo, 0),
    { nullptr, nullptr, 0 }
};

} // namespace

void R_init_quellix(DllInfo *dll) {
    R_registerRoutines(dll, nullptr, callRoutines, nullptr, nullptr);
    // R finds our routines through the table alone: a name outside it, or a
    // routine called through .C or .External, is refused by R instead of
    // being looked up among the module's symbols and called with the wrong
    // arguments.
    R_useDynamicSymbols(dll, FALSE);
}
