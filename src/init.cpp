// How R finds the quellix routines: one table, registered once at load.

#include <type_traits>

#include "quellix.h"

namespace {

// The type of a .Call routine that takes N R object handles.
template <int N, typename... Handles>
struct CallRoutineType : CallRoutineType<N - 1, SEXP, Handles...> {};

template <typename... Handles>
struct CallRoutineType<0, Handles...> {
    typedef SEXP type(Handles...);
};

// The argument count in a table row, checked against the routine's own
// signature so that R never passes a routine more or fewer handles than it
// takes.
template <typename Routine, int N>
constexpr int argumentCount() {
    static_assert(std::is_same<Routine, typename CallRoutineType<N>::type>::value,
                  "a routine's signature disagrees with its argument count in callRoutines");
    return N;
}

// R stores every routine as DL_FUNC and casts it back by the count before
// calling. The hop through void (*)(void), the type that stands for any
// function, says that this cast is meant.
template <typename Routine>
DL_FUNC asDlFunc(Routine *routine) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(routine));
}

#define CALL_ROUTINE(name, n) \
    { #name, asDlFunc(name), argumentCount<decltype(name), n>() }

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
