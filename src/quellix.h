// What R can call in the quellix native library, built without CUDA.
//
// Every routine takes and returns R object handles only. The compute
// routines (prefix gpu) refuse with noCudaMessage; the package-service
// routines (prefix quellix) report the build and manage the (absent) kernels.

#ifndef QUELLIX_H
#define QUELLIX_H

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

// Why the GPU functions cannot run here, and what to install instead.
extern const char noCudaMessage[];

extern "C" {

attribute_visible void R_init_quellix(DllInfo *dll);

// Compute routines: each stops with noCudaMessage.
attribute_visible SEXP gpuMatMult(SEXP, SEXP);
attribute_visible SEXP gpuPmcc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuCorProduct(SEXP, SEXP, SEXP);
attribute_visible SEXP gpuCorPairs(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuAssoc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuKmeans(SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuCorPerm(SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuRowTtest(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuRank(SEXP, SEXP);
attribute_visible SEXP gpuSetDevice(SEXP);
attribute_visible SEXP gpuGetDevice(void);
attribute_visible SEXP gpuTtest(SEXP, SEXP, SEXP);
attribute_visible SEXP gpuKendall(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuSpearman(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuGranger(SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuGrangerXY(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuDist(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuHclust(SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuDistClust(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuQrDecomp(SEXP, SEXP, SEXP);
attribute_visible SEXP gpuSolve(SEXP, SEXP, SEXP);
attribute_visible SEXP gpuSvd(SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuMutualInfo(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_visible SEXP gpuLSFit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

// Package-service routines: they never raise an error.
attribute_visible SEXP quellixSetKernelDir(SEXP);
attribute_visible SEXP quellixUnloadKernels(void);
attribute_visible SEXP quellixBuildInfo(void);

}

#endif
