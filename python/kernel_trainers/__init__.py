"""Least-squares kernel machines with a Gaussian kernel, with a bias term,
in bounded memory and with the same bits on every machine.

The functions are those of the MEX files, on the same C++ core:

    pairfit_maxviol(X, y, kernel_scale, ridge, tol, cache_budget, threads=1, verbose=False)
    pairfit_maxgain(...), krylov_fit(...), cholesky_fit(...)    the same arguments
    fit_cholesky_multi(X, Y, ...)   cholesky_fit on each column of Y, one factor
    fit_pcg_multi(X, Y, ...)        pcg_fit on each column of Y, one pass per product
    cholesky_workspace_bytes(n)     the least cache_budget of cholesky_fit
    kernel_predict(X, alpha, bias, kernel_scale, Z, threads=1)

X and Z are arrays of shape (n_samples, n_features).  The estimators
KernelMachineRegressor and KernelMachineClassifier wrap them for
scikit-learn.  __version__ is the release, the one that the C++ core was
built with.
"""

from kernel_trainers._core import (
    __version__,
    CholeskyMultiResult,
    TrainingResult,
    cholesky_fit,
    cholesky_workspace_bytes,
    fit_cholesky_multi,
    fit_pcg_multi,
    kernel_predict,
    krylov_fit,
    pairfit_maxgain,
    pairfit_maxviol,
)

__all__ = [
    "CholeskyMultiResult",
    "TrainingResult",
    "cholesky_fit",
    "cholesky_workspace_bytes",
    "fit_cholesky_multi",
    "fit_pcg_multi",
    "kernel_predict",
    "krylov_fit",
    "pairfit_maxgain",
    "pairfit_maxviol",
    "KernelMachineRegressor",
    "KernelMachineClassifier",
]


def __getattr__(name):
    # The estimators need scikit-learn; the functions above do not.
    if name in ("KernelMachineRegressor", "KernelMachineClassifier"):
        from kernel_trainers import estimators

        return getattr(estimators, name)
    raise AttributeError(f"module 'kernel_trainers' has no attribute {name!r}")
