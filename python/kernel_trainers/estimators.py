"""scikit-learn estimators on the kernel trainers.

Both fit f(x) = sum_j alpha[j] * exp(-kernel_scale * |x_j - x|^2) + bias with
the coefficients summing to 0, by one of the four trainers:

    trainer="auto"      (the default) cholesky_fit where its kernel matrix and
                        factor (about 8 n^2 bytes) fit in cache_size,
                        pairfit_maxgain elsewhere
    trainer="cholesky"  cholesky_fit (the direct solve; its workspace must fit
                        in cache_size)
    trainer="maxgain"   pairfit_maxgain (second-order pair choice)
    trainer="maxviol"   pairfit_maxviol (maximal violating pair)
    trainer="krylov"    krylov_fit (conjugate gradients; needs 2 samples)

cache_size is the memory a training may take, as pairfit's --cache: each
trainer's own description turns it into that trainer's cache_budget (half
of it for the iterative trainers' cache, all of it for cholesky_fit's
matrix).  None, the default, is half the machine's physical memory.
"""

import numbers

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.preprocessing import LabelBinarizer
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from kernel_trainers import _core

# The trainers' short names and functions, from the C++ table by name.
_FUNCTION_OF = {short: getattr(_core, name) for short, name in _core.trainers()}
_TRAINER_NAMES = [short for short, _ in _core.trainers()] + ["auto"]


def _check_trainer(trainer):
    if not isinstance(trainer, str) or trainer not in _TRAINER_NAMES:
        raise ValueError(f"trainer must be one of {_TRAINER_NAMES}, not {trainer!r}")


def _chosen_trainer(trainer, n_samples, memory):
    """The trainer's short name, with "auto" resolved for n_samples patterns."""
    _check_trainer(trainer)
    if trainer != "auto":
        return trainer
    return _core.auto_trainer(n_samples, memory)


def _memory_bytes(cache_size):
    """The bytes of `cache_size`: a number of bytes, a text such as "256M",
    "512K" or "2G" (powers of 1024) as pairfit's --cache takes it, or None
    for the default allowance."""
    if cache_size is None:
        return _core.default_memory_allowance()
    if isinstance(cache_size, str):
        size = _core.parse_memory_size(cache_size)
        if size is None:
            raise ValueError(
                f"cache_size must be a size such as 256M, 512K or 2G, not {cache_size!r}"
            )
        return size
    if isinstance(cache_size, numbers.Real) and not isinstance(cache_size, bool):
        size = float(cache_size)
        if not size >= 0.0:
            raise ValueError(f"cache_size must not be negative, not {cache_size!r}")
        return size
    raise TypeError(
        f"cache_size must be a number of bytes, a text or None, not {cache_size!r}"
    )


def _kernel_scale(kernel_scale, X):
    """kernel_scale="scale": 1 / (n_features * X.var()), as SVC's gamma="scale"."""
    if isinstance(kernel_scale, str):
        if kernel_scale != "scale":
            raise ValueError(f'kernel_scale must be a number or "scale", not {kernel_scale!r}')
        variance = X.var()
        return 1.0 / (X.shape[1] * variance) if variance != 0 else 1.0
    return kernel_scale


class _KernelMachine(BaseEstimator):
    """What the regressor and the classifier share: the parameters, one
    training of an expansion, and its evaluation."""

    def __init__(
        self,
        trainer="auto",
        kernel_scale=1.0,
        ridge=1.0,
        tol=1e-3,
        cache_size=None,
        threads=1,
        verbose=False,
    ):
        self.trainer = trainer
        self.kernel_scale = kernel_scale
        self.ridge = ridge
        self.tol = tol
        self.cache_size = cache_size
        self.threads = threads
        self.verbose = verbose

    def _train(self, X, targets):
        """One expansion on C-contiguous float64 X and a target vector."""
        return _FUNCTION_OF[self.trainer_](
            X,
            targets,
            self.kernel_scale_,
            self.ridge,
            self.tol,
            self.cache_budget_,
            threads=self.threads,
            verbose=bool(self.verbose),
        )

    def _train_cholesky_multi(self, X, targets):
        """One expansion per column of targets (n_samples, k), on one factor."""
        return _core.fit_cholesky_multi(
            X,
            targets,
            self.kernel_scale_,
            self.ridge,
            self.tol,
            self.cache_budget_,
            threads=self.threads,
            verbose=bool(self.verbose),
        )

    def _train_pcg_multi(self, X, targets):
        """One expansion per column of targets (n_samples, k), one pass over
        the kernel per product for all of them."""
        return _core.fit_pcg_multi(
            X,
            targets,
            self.kernel_scale_,
            self.ridge,
            self.tol,
            self.cache_budget_,
            threads=self.threads,
            verbose=bool(self.verbose),
        )

    def _prepare_fit(self, X, y, **validation):
        _check_trainer(self.trainer)
        X, y = self._validate_data(X, y, dtype=np.float64, order="C", **validation)
        memory = _memory_bytes(self.cache_size)
        self.trainer_ = _chosen_trainer(self.trainer, X.shape[0], memory)
        self.cache_budget_ = _core.cache_budget_of_memory(self.trainer_, memory)
        self.kernel_scale_ = _kernel_scale(self.kernel_scale, X)
        self.X_fit_ = X
        return X, y

    def _evaluate(self, X, alpha, bias):
        return _core.kernel_predict(
            self.X_fit_, alpha, bias, self.kernel_scale_, X, threads=self.threads
        )

    def _checked_patterns(self, X):
        check_is_fitted(self)
        return self._validate_data(X, dtype=np.float64, order="C", reset=False)

    def _more_tags(self):
        return {"requires_y": True}


class KernelMachineRegressor(RegressorMixin, _KernelMachine):
    """Least-squares kernel machine regression with a Gaussian kernel and a bias.

    Parameters
    ----------
    trainer : {"auto", "cholesky", "maxgain", "maxviol", "krylov"}
        "auto" (the default): "cholesky" where its kernel matrix and factor
        fit in cache_size, "maxgain" elsewhere.
    kernel_scale : float or "scale"
        K(u, v) = exp(-kernel_scale * |u - v|^2); "scale" gives
        1 / (n_features * X.var()).
    ridge : float
        Added to the kernel matrix's diagonal; 0 <= ridge < 2^1022.
    tol : float
        The trainer's stopping tolerance.
    cache_size : str, float or None
        The memory a training may take: bytes, or "256M", "512K", "2G", as
        pairfit's --cache; None (the default) is half the physical memory.
    threads : int or "all"
        Threads a trainer may use; the results do not depend on it.
    verbose : bool
        Print the trainer's three report lines.

    Attributes
    ----------
    alpha_ : ndarray of shape (n_samples,)
    bias_ : float
    X_fit_ : ndarray of shape (n_samples, n_features)
    kernel_scale_ : float, the kernel_scale used
    trainer_ : str, the trainer used ("auto" resolved)
    cache_budget_ : float, the trainer's cache_budget that cache_size gave
    n_iter_ : int
    kernel_evaluations_ : float
    dual_objective_ : float
    """

    def fit(self, X, y):
        X, y = self._prepare_fit(X, y, y_numeric=True)
        result = self._train(X, np.ascontiguousarray(y, dtype=np.float64))
        self.alpha_ = result.alpha
        self.bias_ = result.bias
        self.n_iter_ = result.iterations
        self.kernel_evaluations_ = result.kernel_evaluations
        self.dual_objective_ = result.dual_objective
        return self

    def predict(self, X):
        X = self._checked_patterns(X)
        return self._evaluate(X, self.alpha_, self.bias_)


class KernelMachineClassifier(ClassifierMixin, _KernelMachine):
    """Least-squares kernel machine classification with a Gaussian kernel.

    Two classes are trained on targets -1 (classes_[0]) and +1
    (classes_[1]); more classes one-vs-rest, one expansion per class on +1
    for the class and -1 for the others.  With trainer="cholesky" the
    kernel matrix is formed and factored once for every expansion, and with
    trainer="pcg" every product of the conjugate gradients is one pass over
    the kernel for all expansions; each expansion has the bits of its own
    training.  The parameters are those of KernelMachineRegressor.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    alpha_ : ndarray of shape (n_expansions, n_samples), one row per
        expansion: 1 for two classes, n_classes otherwise
    bias_ : ndarray of shape (n_expansions,)
    X_fit_, kernel_scale_, trainer_, cache_budget_ : as KernelMachineRegressor
    n_iter_, kernel_evaluations_, dual_objective_ : ndarray of shape (n_expansions,)
    """

    def fit(self, X, y):
        X, y = self._prepare_fit(X, y)
        check_classification_targets(y)
        binarizer = LabelBinarizer(neg_label=-1, pos_label=1)
        targets = binarizer.fit_transform(y)
        self.classes_ = binarizer.classes_
        if len(self.classes_) < 2:
            raise ValueError("Classifier can't train when only one class is present.")
        if self.trainer_ in ("cholesky", "pcg"):
            train_multi = (
                self._train_cholesky_multi if self.trainer_ == "cholesky" else self._train_pcg_multi
            )
            multi = train_multi(X, targets.astype(np.float64))
            self.alpha_ = np.ascontiguousarray(multi.alpha.T)
            self.bias_ = multi.bias
            self.n_iter_ = multi.iterations
            self.kernel_evaluations_ = multi.kernel_evaluations
            self.dual_objective_ = multi.dual_objective
            return self
        results = [
            self._train(X, np.ascontiguousarray(targets[:, k], dtype=np.float64))
            for k in range(targets.shape[1])
        ]
        self.alpha_ = np.stack([r.alpha for r in results])
        self.bias_ = np.array([r.bias for r in results])
        self.n_iter_ = np.array([r.iterations for r in results])
        self.kernel_evaluations_ = np.array([r.kernel_evaluations for r in results])
        self.dual_objective_ = np.array([r.dual_objective for r in results])
        return self

    def decision_function(self, X):
        """Shape (n_samples,) for two classes (positive: classes_[1]),
        (n_samples, n_classes) otherwise."""
        X = self._checked_patterns(X)
        scores = [self._evaluate(X, a, b) for a, b in zip(self.alpha_, self.bias_)]
        return scores[0] if len(scores) == 1 else np.column_stack(scores)

    def predict(self, X):
        scores = self.decision_function(X)
        if scores.ndim == 1:
            return self.classes_[(scores > 0).astype(int)]
        return self.classes_[np.argmax(scores, axis=1)]
