"""Least-squares kernel machines with a Gaussian kernel, with a bias term,
in bounded memory and with the same bits on every machine.

The functions are those of the MEX files, on the same C++ core:

    pairfit_maxviol(X, y, kernel_scale, ridge, tol, cache_budget, threads=1, verbose=False)
    pairfit_maxgain(...), krylov_fit(...), cholesky_fit(...), pcg_fit(...)
                                    the same arguments
    fit_cholesky_multi(X, Y, ...)   cholesky_fit on each column of Y, one factor
    fit_pcg_multi(X, Y, ...)        pcg_fit on each column of Y, one pass per product
    cholesky_loo(X, Y, kernel_scale, ridges, cache_budget, threads=1)
                                    leave-one-out residuals for many ridges
    cholesky_workspace_bytes(n)     the least cache_budget of cholesky_fit
    cholesky_loo_bytes(n, threads=1)  what leave-one-out needs beside it
    kernel_predict(X, alpha, bias, kernel_scale, Z, threads=1)

X and Z are arrays of shape (n_samples, n_features).  The estimators
KernelMachineRegressor and KernelMachineClassifier wrap them for
scikit-learn, and KernelMachineRegressorCV and KernelMachineClassifierCV
choose their kernel_scale and ridge by leave-one-out or K-fold
cross-validation.  __version__ is the release, the one that the C++ core was
built with.
"""

from kernel_trainers._core import (
    __version__,
    CholeskyLooResult,
    CholeskyMultiResult,
    TrainingResult,
    cholesky_fit,
    cholesky_loo,
    cholesky_loo_bytes,
    cholesky_workspace_bytes,
    fit_cholesky_multi,
    fit_pcg_multi,
    kernel_predict,
    krylov_fit,
    pairfit_maxgain,
    pairfit_maxviol,
    pcg_fit,
)

__all__ = [
    "CholeskyLooResult",
    "CholeskyMultiResult",
    "TrainingResult",
    "cholesky_fit",
    "cholesky_loo",
    "cholesky_loo_bytes",
    "cholesky_workspace_bytes",
    "fit_cholesky_multi",
    "fit_pcg_multi",
    "kernel_predict",
    "krylov_fit",
    "pairfit_maxgain",
    "pairfit_maxviol",
    "pcg_fit",
    "KernelMachineRegressor",
    "KernelMachineClassifier",
    "KernelMachineRegressorCV",
    "KernelMachineClassifierCV",
]

_ESTIMATORS = (
    "KernelMachineRegressor",
    "KernelMachineClassifier",
    "KernelMachineRegressorCV",
    "KernelMachineClassifierCV",
)


def __getattr__(name):
    # The estimators need scikit-learn; the functions above do not.
    if name in _ESTIMATORS:
        from kernel_trainers import estimators

        return getattr(estimators, name)
    raise AttributeError(f"module 'kernel_trainers' has no attribute {name!r}")
