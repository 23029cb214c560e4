// What each quellix routine does in a build without CUDA.

#include "quellix.h"

const char noCudaMessage[] =
    "quellix was installed without CUDA (quellix has no CUDA support on Windows), "
    "so its GPU functions cannot run. On Windows, run R under WSL2 (the Windows "
    "Subsystem for Linux), which supports CUDA, and install quellix there with the "
    "CUDA toolkit (11.7 or later); see the package README.";

// Each compute routine refuses before touching its arguments: there is no GPU
// code behind it, so nothing about the arguments can change the answer. The
// message goes through "%s" so that its text is never read as a format.
SEXP gpuMatMult(SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuPmcc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuCorProduct(SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuCorPairs(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuAssoc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuKmeans(SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuCorPerm(SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuRowTtest(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuRank(SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuSetDevice(SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuGetDevice(void) { Rf_error("%s", noCudaMessage); }
SEXP gpuTtest(SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuKendall(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuSpearman(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuGranger(SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuGrangerXY(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuDist(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuHclust(SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuDistClust(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuQrDecomp(SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuSolve(SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuSvd(SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuMutualInfo(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }
SEXP gpuLSFit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("%s", noCudaMessage); }

// There are no kernels in this build: nothing to find, load or free.
SEXP quellixSetKernelDir(SEXP) { return R_NilValue; }
SEXP quellixUnloadKernels(void) { return R_NilValue; }

SEXP quellixBuildInfo(void) {
    const char *names[] = {"cuda", "message", ""};
    SEXP info = Rf_protect(Rf_mkNamed(VECSXP, names));
    // Each element goes into the protected list as soon as it is made, so
    // the list is the only object that needs protecting.
    SET_VECTOR_ELT(info, 0, Rf_ScalarLogical(FALSE));
    SET_VECTOR_ELT(info, 1, Rf_mkString(noCudaMessage));
    Rf_unprotect(1);
    return info;
}
