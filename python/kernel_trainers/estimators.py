"""scikit-learn estimators on the kernel trainers.

Both fit f(x) = sum_j alpha[j] * exp(-kernel_scale * |x_j - x|^2) + bias with
the coefficients summing to 0, by one of the five trainers:

    trainer="auto"      (the default) cholesky_fit below 20000 samples where
                        its kernel matrix and factor (about 8 n^2 bytes) fit
                        in cache_size, pcg_fit from 20000 samples on and
                        elsewhere from 1000 samples on, pairfit_maxgain below
    trainer="cholesky"  cholesky_fit (the direct solve; its workspace must fit
                        in cache_size)
    trainer="maxgain"   pairfit_maxgain (second-order pair choice)
    trainer="maxviol"   pairfit_maxviol (maximal violating pair)
    trainer="krylov"    krylov_fit (conjugate gradients; needs 2 samples)
    trainer="pcg"       pcg_fit (preconditioned conjugate gradients on the
                        whole system, which it never stores)

cache_size is the memory a training may take, as pairfit's --cache: each
trainer's own description turns it into that trainer's cache_budget (half
of it for the iterative trainers' cache, all of it for cholesky_fit's
matrix and for pcg_fit's preconditioner, of n * k doubles).  None, the default, is half the machine's physical memory.
"""

import concurrent.futures
import numbers
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, is_classifier
from sklearn.model_selection import check_cv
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
    trainer : {"auto", "cholesky", "maxgain", "maxviol", "krylov", "pcg"}
        "auto" (the default): "cholesky" below 20000 samples where its
        kernel matrix and factor fit in cache_size; "pcg" from 20000 samples
        on, and elsewhere from 1000 samples on; "maxgain" below.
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


# The default grids of the cross-validating estimators: kernel_scale about
# "scale" (1 / (n_features * X.var())) in steps of 2, and ridge in steps of
# 10; eight values each, an 8 x 8 grid.
_DEFAULT_SCALE_STEPS = 2.0 ** np.arange(-4, 4)
_DEFAULT_RIDGES = np.array([1e-5, 1e-4, 1e-3, 1e-2, 0.1, 1.0, 10.0, 100.0])


def _loo_concurrency(n, threads, scales, budget):
    """How many cholesky_loo calls of the kernel_scales run at once, and the
    threads of each: a call on n patterns puts at most one worker per 512
    patterns to use (cholesky_loo_workers), so the threads left over take
    other kernel_scales side by side, as many as the memory allows (each
    call's workspace and scratch within `budget` all together).  The calls
    are independent and each one's results do not depend on its threads,
    so the scores are the same at every setting."""
    per_call = _core.cholesky_loo_workers(n, threads)
    calls = min(scales, max(1, threads // per_call))
    while calls > 1:
        each = max(1, threads // calls)
        need = _core.cholesky_workspace_bytes(n) + _core.cholesky_loo_bytes(n, each)
        if calls * need <= budget:
            break
        calls -= 1
    return calls, (threads if calls == 1 else max(1, threads // calls))


def _grid(values, name):
    """A non-empty 1-D grid of finite numbers not below 0, as float64."""
    try:
        grid = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a list of numbers, not {values!r}") from None
    if grid.ndim != 1 or grid.size == 0:
        raise ValueError(f"{name} must be a non-empty list of numbers, not {values!r}")
    if not np.all(np.isfinite(grid)) or np.any(grid < 0):
        raise ValueError(f"{name} must hold finite numbers not below 0, not {values!r}")
    return grid


def _best_index(scores, squared_errors):
    """The chosen setting: the best score; among equal scores the lowest
    squared error where there is one (the classifier's), then the first in
    the grid's order.  Settings without a score (NaN) are never chosen."""
    tied = np.flatnonzero(scores == np.nanmax(scores))
    if squared_errors is None:
        return int(tied[0])
    errors = np.where(np.isnan(squared_errors[tied]), np.inf, squared_errors[tied])
    return int(tied[np.argmin(errors)])


def _ranks(scores):
    """GridSearchCV's ranks: 1 for the best, ties sharing the lowest rank,
    settings without a score (NaN) after all the others."""
    order = np.where(np.isnan(scores), -np.inf, scores)
    return np.array([1 + np.sum(order > s) for s in order], dtype=np.int32)


class _KernelMachineCV(BaseEstimator):
    """What the two cross-validating estimators share: the grid, the two
    ways of scoring it, the choice and the refit."""

    def __init__(
        self,
        kernel_scales=None,
        ridges=None,
        cv=None,
        trainer="auto",
        tol=1e-3,
        cache_size=None,
        threads=1,
        verbose=False,
    ):
        self.kernel_scales = kernel_scales
        self.ridges = ridges
        self.cv = cv
        self.trainer = trainer
        self.tol = tol
        self.cache_size = cache_size
        self.threads = threads
        self.verbose = verbose

    # The plain estimator, its targets and its score; set by each class.
    _plain = None
    # Whether equal scores are told apart by the squared error of the
    # held-out decision values against the targets (the classifier's
    # accuracy ties often; the regressor's score is that error already).
    _ties_by_squared_error = False

    def _loo_scores(self, targets, residuals):
        """Per pattern, the score of its left-out prediction."""
        raise NotImplementedError

    def _fold_score(self, model, X, y):
        raise NotImplementedError

    def _fold_squared_error(self, model, X, targets):
        """The mean squared error of model's decision values on X against
        targets (the rows of the trainer's targets for X)."""
        raise NotImplementedError

    def _kernel_scale_grid(self, X):
        if self.kernel_scales is None:
            return _kernel_scale("scale", X) * _DEFAULT_SCALE_STEPS
        return _grid(self.kernel_scales, "kernel_scales")

    def _ridge_grid(self):
        return _DEFAULT_RIDGES.copy() if self.ridges is None else _grid(self.ridges, "ridges")

    def _plain_estimator(self, trainer, kernel_scale, ridge):
        return self._plain(
            trainer=trainer,
            kernel_scale=kernel_scale,
            ridge=ridge,
            tol=self.tol,
            cache_size=self.cache_size,
            threads=self.threads,
            verbose=self.verbose,
        )

    def _search(self, X, y, targets):
        """Scores every setting of the grid, chooses the best and refits it;
        targets are y as the trainer sees it (a vector, or (n, k) for
        one-vs-rest)."""
        _check_trainer(self.trainer)
        scales = self._kernel_scale_grid(X)
        ridges = self._ridge_grid()
        if self.cv is None:
            scores, deviations, splits, squared, failures = self._leave_one_out(
                X, targets, scales, ridges
            )
            trainer = "cholesky"
        else:
            scores, deviations, splits, squared, failures = self._k_fold(
                X, y, targets, scales, ridges
            )
            trainer = self.trainer
        if np.all(np.isnan(scores)):
            raise ValueError(
                f"{type(self).__name__}: no setting of the grid could be trained: {failures[0]}"
            )
        if failures:
            warnings.warn(
                f"{type(self).__name__}: {np.count_nonzero(np.isnan(scores))} of {scores.size} "
                f"settings could not be trained and score NaN; the first: {failures[0]}",
                RuntimeWarning,
                stacklevel=3,
            )
        params = [{"kernel_scale": float(s), "ridge": float(r)} for s in scales for r in ridges]
        self.cv_results_ = {
            "params": params,
            "param_kernel_scale": np.ma.MaskedArray([p["kernel_scale"] for p in params],
                                                    dtype=object),
            "param_ridge": np.ma.MaskedArray([p["ridge"] for p in params], dtype=object),
        }
        for k, split in enumerate(splits):
            self.cv_results_[f"split{k}_test_score"] = split
        self.cv_results_["mean_test_score"] = scores
        self.cv_results_["std_test_score"] = deviations
        self.cv_results_["rank_test_score"] = _ranks(scores)
        if self._ties_by_squared_error:
            self.cv_results_["mean_test_squared_error"] = squared
        self.best_index_ = _best_index(scores, squared if self._ties_by_squared_error else None)
        self.best_params_ = dict(params[self.best_index_])
        self.best_score_ = float(scores[self.best_index_])
        self.kernel_scale_ = self.best_params_["kernel_scale"]
        self.ridge_ = self.best_params_["ridge"]
        self.best_estimator_ = self._plain_estimator(trainer, self.kernel_scale_, self.ridge_)
        self.best_estimator_.fit(X, y)
        return self

    def _leave_one_out(self, X, targets, scales, ridges):
        """Scores by leave-one-out: one call of cholesky_loo per kernel_scale,
        every ridge in it."""
        if self.trainer not in ("auto", "cholesky"):
            raise ValueError(
                f'{type(self).__name__}: leave-one-out (cv=None) comes from the direct trainer\'s '
                f'factor: trainer must be "auto" or "cholesky", not {self.trainer!r}; give cv=K '
                f"for K-fold cross-validation with {self.trainer!r}"
            )
        if X.shape[0] < 2:
            raise ValueError(
                f"{type(self).__name__}: leave-one-out needs at least 2 samples; got "
                f"n_samples = {X.shape[0]}"
            )
        budget = _core.cache_budget_of_memory("cholesky", _memory_bytes(self.cache_size))
        calls, threads = _loo_concurrency(X.shape[0], _core.thread_count(self.threads),
                                          scales.size, budget)
        scores = np.empty((scales.size, ridges.size))
        deviations = np.empty_like(scores)
        squared = np.empty_like(scores)
        failures = []

        def loo_of(scale):
            return _core.cholesky_loo(X, targets, scale, ridges, budget, threads=threads)

        if calls > 1:
            with concurrent.futures.ThreadPoolExecutor(max_workers=calls) as pool:
                results = list(pool.map(loo_of, scales))
        else:
            results = [loo_of(scale) for scale in scales]
        for i, (scale, loo) in enumerate(zip(scales, results)):
            for j, error in enumerate(loo.errors):
                if error is None:
                    per_pattern = self._loo_scores(targets, loo.residuals[j])
                    scores[i, j] = np.mean(per_pattern)
                    deviations[i, j] = np.std(per_pattern)
                    # The left-out decision value is y_i - r_i, its error r_i.
                    squared[i, j] = np.mean(loo.residuals[j] * loo.residuals[j])
                else:
                    scores[i, j] = deviations[i, j] = squared[i, j] = np.nan
                    failures.append(f"kernel_scale={scale!r}, ridge={ridges[j]!r}: {error}")
        return scores.ravel(), deviations.ravel(), [], squared.ravel(), failures

    def _k_fold(self, X, y, targets, scales, ridges):
        """Scores by K-fold cross-validation: one training of the plain
        estimator per fold and setting, as GridSearchCV would do them."""
        folds = list(check_cv(self.cv, y, classifier=is_classifier(self)).split(X, y))
        splits = np.empty((len(folds), scales.size * ridges.size))
        squared = np.full_like(splits, np.nan)
        failures = []
        for k, (train, test) in enumerate(folds):
            for s, (scale, ridge) in enumerate((s, r) for s in scales for r in ridges):
                model = self._plain_estimator(self.trainer, scale, ridge)
                try:
                    model.fit(X[train], y[train])
                except ValueError as error:  # the trainer's refusal or failed run
                    splits[k, s] = np.nan
                    failures.append(f"kernel_scale={scale!r}, ridge={ridge!r}: {error}")
                    continue
                splits[k, s] = self._fold_score(model, X[test], y[test])
                if self._ties_by_squared_error:
                    squared[k, s] = self._fold_squared_error(model, X[test], targets[test])
        return splits.mean(axis=0), splits.std(axis=0), list(splits), squared.mean(axis=0), failures

    def _checked_patterns(self, X):
        check_is_fitted(self)
        return self._validate_data(X, dtype=np.float64, order="C", reset=False)

    def predict(self, X):
        """The refit model's predictions."""
        X = self._checked_patterns(X)
        return self.best_estimator_.predict(X)

    def _more_tags(self):
        return {"requires_y": True}


_CV_PARAMETERS = """
    Parameters
    ----------
    kernel_scales : array-like of float or None
        The grid of kernel_scale, K(u, v) = exp(-kernel_scale * |u - v|^2).
        None (the default): s * 2^k for k = -4 .. 3, s = 1 / (n_features *
        X.var()) (kernel_scale="scale"; 1 when the variance is 0).
    ridges : array-like of float or None
        The grid of ridge, each 0 <= ridge < 2^1022.  None (the default):
        10^k for k = -5 .. 2.
    cv : None, int, cross-validation generator or iterable
        None (the default): exact leave-one-out from the direct trainer's
        factor, with no training more; it needs the kernel matrix and its
        factor in cache_size (cholesky_workspace_bytes(n) +
        cholesky_loo_bytes(n, threads)) and at least 2 samples, and a
        matrix that does not fit raises ValueError (use cv=5 with
        trainer="maxgain" there).  Otherwise the folds of
        sklearn.model_selection.check_cv (an int K: KFold, or
        StratifiedKFold for the classifier), one training of `trainer` per
        fold and setting.
    trainer : {"auto", "cholesky", "maxgain", "maxviol", "krylov", "pcg"}
        The trainer of the K-fold trainings and of the refit (see
        KernelMachineRegressor).  With cv=None only "auto" (the default)
        and "cholesky" are accepted, and both mean the direct trainer.
    tol, cache_size, threads, verbose
        As KernelMachineRegressor's, for every training of the search and
        for the refit.  threads never changes a result.  With cv=None the
        threads that one leave-one-out call cannot use (it puts at most one
        worker per 512 samples to use) run other kernel_scales' calls side
        by side, as many as cache_size holds.
"""

_CV_ATTRIBUTES = """
    Attributes
    ----------
    kernel_scale_ : float, the chosen kernel_scale
    ridge_ : float, the chosen ridge
    best_score_ : float, the chosen setting's mean_test_score
    best_index_ : int, its index in cv_results_
    best_params_ : dict, {"kernel_scale": kernel_scale_, "ridge": ridge_}
    best_estimator_ : the plain estimator with the chosen setting, fitted
        on all of X and y (for cv=None with the direct trainer: its alpha_
        and bias_ have the bits of the leave-one-out call's)
    cv_results_ : dict of arrays, one entry per setting, kernel_scale
        outer and ridge inner (GridSearchCV's order for these two
        parameters): "params", "param_kernel_scale", "param_ridge",
        "mean_test_score", "std_test_score" (over the patterns for
        leave-one-out, over the folds for K-fold), "rank_test_score" (1 the
        best; a setting that could not be trained scores NaN, ranks last
        and is named in a RuntimeWarning), and for K-fold
        "split<k>_test_score"
    n_features_in_ : int
"""


class KernelMachineRegressorCV(RegressorMixin, _KernelMachineCV):
    __doc__ = (
        """KernelMachineRegressor with kernel_scale and ridge chosen by
    cross-validation, in the manner of RidgeCV.

    Every (kernel_scale, ridge) of the grid is scored by the negative mean
    squared error of its held-out predictions (RidgeCV's and
    "neg_mean_squared_error"'s convention: higher is better), the best one
    (the first in cv_results_ order among equals) is refit on all the data,
    and predict and score are the refit model's.

    By default (cv=None) the score is exact leave-one-out: with alpha and
    the bias from the bordered system C = [H 1; 1' 0], H = K + ridge I,
    pattern i's residual when it is left out is r_i = alpha_i / (C^-1)_ii,
    so one kernel matrix per kernel_scale and one factor and diag(C^-1) per
    ridge give all n held-out predictions (kernel_trainers.cholesky_loo).
    The score is -mean(r_i^2).
"""
        + _CV_PARAMETERS
        + _CV_ATTRIBUTES
    )

    _plain = KernelMachineRegressor

    def fit(self, X, y):
        X, y = self._validate_data(X, y, dtype=np.float64, order="C", y_numeric=True)
        y = np.ascontiguousarray(y, dtype=np.float64)
        return self._search(X, y, y)

    def _loo_scores(self, targets, residuals):
        return -(residuals * residuals)

    def _fold_score(self, model, X, y):
        error = y - model.predict(X)
        return -np.mean(error * error)


class KernelMachineClassifierCV(ClassifierMixin, _KernelMachineCV):
    __doc__ = (
        """KernelMachineClassifier with kernel_scale and ridge chosen by
    cross-validation, in the manner of RidgeClassifierCV.

    Every (kernel_scale, ridge) of the grid is scored by the accuracy of
    its held-out predictions, and the best one is refit on all the data;
    predict, decision_function and score are the refit model's.  The
    targets are those of KernelMachineClassifier: -1 and +1 for two
    classes, one-vs-rest otherwise.

    Accuracy moves in steps of one pattern, and on an easy task many
    settings share the best.  Among those, the one whose held-out decision
    values are closest to the -1/+1 targets is chosen: the lowest
    mean_test_squared_error, the mean over the held-out patterns (and the
    classes) of (target - decision value)^2, which is how
    RidgeClassifierCV scores its leave-one-out by default; then the first
    in cv_results_ order.  Unlike the count of errors, it sees how near
    each pattern came to the other side.

    By default (cv=None) the score is exact leave-one-out from one factor
    for all the classes: each class's residuals r_i = alpha_i / (C^-1)_ii
    (see KernelMachineRegressorCV) give pattern i's left-out decision value
    f_i = y_i - r_i.  Two classes: classes_[1] where f_i > 0, classes_[0]
    otherwise (f_i = 0 or NaN too); more: the class of the largest f_i,
    the first among equals.
"""
        + _CV_PARAMETERS
        + _CV_ATTRIBUTES
        + """    classes_ : ndarray of shape (n_classes,)
    cv_results_["mean_test_squared_error"] : the tie-break above, per
        setting (for K-fold the mean over the folds; NaN for a setting that
        could not be trained or a fold whose training part lacks a class)
"""
    )

    _plain = KernelMachineClassifier
    _ties_by_squared_error = True

    def fit(self, X, y):
        X, y = self._validate_data(X, y, dtype=np.float64, order="C")
        check_classification_targets(y)
        binarizer = LabelBinarizer(neg_label=-1, pos_label=1)
        targets = binarizer.fit_transform(y).astype(np.float64)
        self.classes_ = binarizer.classes_
        if len(self.classes_) < 2:
            raise ValueError("Classifier can't train when only one class is present.")
        # Two classes: one target vector, as KernelMachineClassifier trains them.
        if targets.shape[1] == 1:
            targets = targets[:, 0]
        return self._search(X, y, np.ascontiguousarray(targets))

    def _loo_scores(self, targets, residuals):
        decision = targets - residuals
        if targets.ndim == 1:
            return (np.where(decision > 0, 1.0, -1.0) == targets).astype(np.float64)
        # The first largest wins; a NaN never displaces a class before it.
        best = decision[:, 0].copy()
        chosen = np.zeros(len(decision), dtype=np.intp)
        for k in range(1, decision.shape[1]):
            larger = decision[:, k] > best
            best[larger] = decision[larger, k]
            chosen[larger] = k
        return (targets[np.arange(len(targets)), chosen] == 1).astype(np.float64)

    def _fold_score(self, model, X, y):
        return model.score(X, y)

    def _fold_squared_error(self, model, X, targets):
        # A fold whose training part lacks a class gives decision values of
        # another shape: no error to compare (NaN, never preferred).
        if len(model.classes_) != len(self.classes_):
            return np.nan
        error = targets - model.decision_function(X)
        return np.mean(error * error)

    def decision_function(self, X):
        """The refit model's decision_function."""
        X = self._checked_patterns(X)
        return self.best_estimator_.decision_function(X)
