"""The cross-validating estimators: scikit-learn's checks, leave-one-out
against brute-force refits, K-fold against GridSearchCV, the choice and
the refit, failures and refusals."""

import numpy as np
import pytest
from sklearn.datasets import make_classification, make_regression
from sklearn.model_selection import GridSearchCV, KFold, StratifiedKFold
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import kernel_trainers as kt
from kernel_trainers import (
    KernelMachineClassifier,
    KernelMachineClassifierCV,
    KernelMachineRegressor,
    KernelMachineRegressorCV,
)


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


# Every check of Debian's scikit-learn (1.2), none skipped, for leave-one-out
# (the default) and for K-fold.
@parametrize_with_checks([KernelMachineRegressorCV(), KernelMachineClassifierCV(),
                          KernelMachineRegressorCV(cv=3), KernelMachineClassifierCV(cv=3)])
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def regression_data(n, d=3, seed=0):
    X, y = make_regression(n_samples=n, n_features=d, noise=10.0, random_state=seed)
    return StandardScaler().fit_transform(X), np.sin(y / np.std(y))


def classification_data(n, classes, seed=1):
    X, y = make_classification(n_samples=n, n_features=4, n_informative=3, n_redundant=0,
                               n_classes=classes, n_clusters_per_class=1, flip_y=0.1,
                               random_state=seed)
    return X, np.array(["a", "b", "c", "d"])[y]


SCALES = [0.1, 0.6]
RIDGES = [1e-5, 0.01, 1.0]  # 1e-5: a nearly singular H


def left_out_predictions(plain, X, y, method):
    """Pattern i's prediction by the plain estimator trained without it."""
    out = []
    for i in range(len(X)):
        keep = np.arange(len(X)) != i
        out.append(getattr(plain.fit(X[keep], y[keep]), method)(X[i:i + 1])[0])
    return np.array(out)


def test_leave_one_out_regression_equals_refits_without_each_pattern():
    X, y = regression_data(n=25)
    search = KernelMachineRegressorCV(kernel_scales=SCALES, ridges=RIDGES).fit(X, y)
    assert search.cv_results_["mean_test_score"].shape == (6,)
    for k, params in enumerate(search.cv_results_["params"]):
        plain = KernelMachineRegressor(trainer="cholesky", tol=0, **params)
        residuals = y - left_out_predictions(plain, X, y, "predict")
        scale = np.max(residuals**2)
        assert abs(search.cv_results_["mean_test_score"][k] + np.mean(residuals**2)) <= 1e-9 * scale
        assert abs(search.cv_results_["std_test_score"][k] - np.std(residuals**2)) <= 1e-9 * scale


@pytest.mark.parametrize("classes", [2, 3])
def test_leave_one_out_accuracy_equals_refits_without_each_pattern(classes):
    X, y = classification_data(n=30, classes=classes)
    search = KernelMachineClassifierCV(kernel_scales=SCALES, ridges=RIDGES).fit(X, y)
    assert search.classes_.tolist() == ["a", "b", "c"][:classes]
    for k, params in enumerate(search.cv_results_["params"]):
        plain = KernelMachineClassifier(trainer="cholesky", tol=0, **params)
        accuracy = np.mean(left_out_predictions(plain, X, y, "predict") == y)
        assert search.cv_results_["mean_test_score"][k] == pytest.approx(accuracy, abs=1e-15), params
    # Some settings misclassify: the comparison above counted errors.
    assert np.min(search.cv_results_["mean_test_score"]) < 1.0


def test_one_vs_rest_ties_and_nans_go_to_the_first_class():
    # Left-out decision values y - r: a tie and a NaN must give the earlier
    # class (the rule of the command line's cross-validation), as must a
    # decision value of 0 with two classes (it counts as -1).
    cv = KernelMachineClassifierCV()
    Y = np.array([[1.0, -1.0, -1.0], [-1.0, 1.0, -1.0], [-1.0, -1.0, 1.0], [-1.0, 1.0, -1.0]])
    decision = np.array([[0.5, 0.5, 0.1], [0.2, 0.2, 0.0], [np.nan, 0.0, 0.9], [0.3, np.nan, 0.1]])
    assert cv._loo_scores(Y, Y - decision).tolist() == [1.0, 0.0, 0.0, 0.0]
    y = np.array([1.0, -1.0, -1.0, 1.0])
    assert cv._loo_scores(y, y - np.array([0.0, 0.0, np.nan, 2.0])).tolist() == [0.0, 1.0, 1.0, 1.0]


@pytest.mark.parametrize("scores, errors, chosen", [
    ([0.5, 0.9, 0.9, 0.7], [0.1, 0.4, 0.3, 0.0], 2),    # the tie goes to the lower error
    ([0.9, 0.9, 0.9], [0.3, 0.2, 0.2], 1),              # equal errors: the first in order
    ([0.9, np.nan, 0.9], [np.nan, 0.0, 0.5], 2),        # a NaN error or score is never preferred
    ([0.9, 0.9], [np.nan, np.nan], 0),                  # no error to compare: the first
    ([0.8, 0.9], [0.0, 0.5], 1),                        # the error never outranks the score
])
def test_the_choice_among_equal_scores(scores, errors, chosen):
    from kernel_trainers.estimators import _best_index
    assert _best_index(np.array(scores), np.array(errors)) == chosen
    assert _best_index(np.array(scores), None) == int(np.nanargmax(scores))


@pytest.mark.parametrize("cv", [None, 3])
def test_accuracy_ties_go_to_the_held_out_squared_error(cv):
    # Well separated classes: many settings classify every held-out
    # pattern right, and the one chosen among them is the one whose
    # decision values come nearest the -1/+1 targets.
    X, y = make_classification(n_samples=36, n_features=4, n_informative=3, n_redundant=0,
                               n_classes=3, n_clusters_per_class=1, flip_y=0.0, class_sep=3.0,
                               random_state=4)
    scales, ridges = [0.05, 0.2, 0.8], [1.0, 0.01, 1e-4]
    search = KernelMachineClassifierCV(kernel_scales=scales, ridges=ridges, cv=cv).fit(X, y)
    results = search.cv_results_
    scores, errors = results["mean_test_score"], results["mean_test_squared_error"]
    tied = np.flatnonzero(scores == scores.max())
    assert tied.size > 1 and tied[np.argmin(errors[tied])] != tied[0]
    assert search.best_index_ == tied[np.argmin(errors[tied])]
    # The error is that of the held-out decision values against the targets.
    targets = np.where(y[:, None] == np.arange(3), 1.0, -1.0)
    for k, params in enumerate(results["params"]):
        plain = KernelMachineClassifier(trainer="cholesky", tol=0, **params)
        if cv is None:
            decision = left_out_predictions(plain, X, y, "decision_function")
            expected = np.mean((targets - decision) ** 2)
        else:
            expected = np.mean([np.mean((targets[test] - plain.fit(X[train], y[train])
                                         .decision_function(X[test])) ** 2)
                                for train, test in StratifiedKFold(3).split(X, y)])
        assert errors[k] == pytest.approx(expected, rel=1e-9), params


def test_the_choice_is_the_argmax_and_the_refit_has_the_bits_of_the_loo_call():
    X, y = regression_data(n=60, seed=3)
    search = KernelMachineRegressorCV(kernel_scales=[0.05, 0.3, 2.0], ridges=[1e-3, 0.1, 10.0],
                                      threads=3).fit(X, y)
    results = search.cv_results_
    best = int(np.argmax(results["mean_test_score"]))
    assert search.best_index_ == best and results["rank_test_score"][best] == 1
    assert sorted(results["rank_test_score"]) == list(range(1, 10))
    assert search.best_score_ == results["mean_test_score"][best]
    assert search.best_params_ == results["params"][best]
    assert (search.kernel_scale_, search.ridge_) == (results["params"][best]["kernel_scale"],
                                                     results["params"][best]["ridge"])
    assert [p["kernel_scale"] for p in results["params"]] == [0.05] * 3 + [0.3] * 3 + [2.0] * 3
    assert list(results["param_ridge"]) == [1e-3, 0.1, 10.0] * 3
    refit = search.best_estimator_
    assert (refit.kernel_scale, refit.ridge, refit.trainer_) == (search.kernel_scale_,
                                                                 search.ridge_, "cholesky")
    loo = kt.cholesky_loo(X, y, search.kernel_scale_, [search.ridge_], 1e8)
    assert np.array_equal(bits(refit.alpha_), bits(loo.alpha[0]))
    assert bits(refit.bias_) == bits(loo.bias[0])
    Z = X[:5] + 0.1
    assert np.array_equal(bits(search.predict(Z)), bits(refit.predict(Z)))
    assert search.score(X, y) == refit.score(X, y)


def test_the_default_grid_is_eight_by_eight_about_scale():
    X, y = classification_data(n=40, classes=2)
    search = KernelMachineClassifierCV().fit(X, y)
    scale = 1.0 / (X.shape[1] * X.var())
    params = search.cv_results_["params"]
    assert len(params) == 64
    assert [p["kernel_scale"] for p in params[::8]] == [scale * 2.0**k for k in range(-4, 4)]
    assert [p["ridge"] for p in params[:8]] == [10.0**k for k in range(-5, 3)]
    assert search.decision_function(X).shape == (40,)


@pytest.mark.parametrize("classifier", [False, True])
def test_k_fold_is_grid_search_cv_of_the_plain_estimator(classifier):
    grid = {"kernel_scale": [0.1, 0.5], "ridge": [0.01, 0.3]}
    if classifier:
        X, y = classification_data(n=60, classes=3)
        cv, scoring = StratifiedKFold(4), "accuracy"
        plain, search_class = KernelMachineClassifier, KernelMachineClassifierCV
    else:
        X, y = regression_data(n=60)
        cv, scoring = KFold(4, shuffle=True, random_state=0), "neg_mean_squared_error"
        plain, search_class = KernelMachineRegressor, KernelMachineRegressorCV
    settings = dict(trainer="maxgain", tol=1e-4, cache_size="1M")
    manual = GridSearchCV(plain(**settings), grid, cv=cv, scoring=scoring).fit(X, y)
    # An int K is check_cv's KFold(K) (StratifiedKFold for the classifier) too.
    for folds in (cv, 4 if classifier else None):
        if folds is None:
            continue
        ours = search_class(kernel_scales=grid["kernel_scale"], ridges=grid["ridge"], cv=folds,
                            **settings).fit(X, y)
        assert ours.cv_results_["params"] == manual.cv_results_["params"]
        for key in ["mean_test_score", "std_test_score"] + [f"split{k}_test_score" for k in range(4)]:
            np.testing.assert_allclose(ours.cv_results_[key], manual.cv_results_[key], rtol=1e-13,
                                       atol=0, err_msg=key)
        assert ours.best_params_ == manual.best_params_
        assert ours.best_estimator_.trainer_ == "maxgain"
        assert np.array_equal(bits(ours.best_estimator_.alpha_),
                              bits(manual.best_estimator_.alpha_))


def test_leave_one_out_refuses_a_matrix_that_does_not_fit_and_points_to_k_fold():
    X, y = regression_data(n=200)
    small = kt.cholesky_workspace_bytes(200)  # without leave-one-out's scratch
    with pytest.raises(ValueError) as raised:
        KernelMachineRegressorCV(cache_size=small).fit(X, y)
    needed = kt.cholesky_workspace_bytes(200) + kt.cholesky_loo_bytes(200)
    assert str(raised.value) == (
        f"cholesky_loo: cache_budget is {small:.0f} bytes, below the {needed:.0f} bytes that the "
        f"kernel matrix, its factor and leave-one-out need for 200 patterns; raise cache_budget "
        f"to at least {needed:.0f}. Leave-one-out needs the whole kernel matrix and its factor in "
        f'memory; where they do not fit, use K-fold cross-validation with an iterative trainer '
        f'(cv=5, trainer="maxgain").'
    )
    # The way out it names works in the same memory; leave-one-out with
    # another trainer is refused rather than run as something else.
    search = KernelMachineRegressorCV(cache_size=small, cv=5, trainer="maxgain",
                                      kernel_scales=[0.3], ridges=[0.1]).fit(X, y)
    assert search.best_estimator_.trainer_ == "maxgain"
    with pytest.raises(ValueError, match='trainer must be "auto" or "cholesky", not \'maxgain\''):
        KernelMachineRegressorCV(trainer="maxgain").fit(X, y)


@pytest.mark.parametrize(
    "parameters, error, text",
    [
        (dict(ridges=[]), ValueError, "ridges must be a non-empty list"),
        (dict(ridges=[[0.1]]), ValueError, "ridges must be a non-empty list"),
        (dict(ridges=[-1.0]), ValueError, "ridges must hold finite numbers not below 0"),
        (dict(kernel_scales=[np.inf]), ValueError, "kernel_scales must hold finite numbers"),
        (dict(kernel_scales=["a"]), TypeError, "kernel_scales must be a list of numbers"),
        (dict(trainer="newton"), ValueError, "trainer must be one of"),
        (dict(cv=0), ValueError, "k-fold cross-validation requires at least one"),
    ],
)
def test_bad_grids_and_settings_are_refused_at_fit(parameters, error, text):
    X, y = regression_data(n=20)
    with pytest.raises(error, match=text):
        KernelMachineRegressorCV(**parameters).fit(X, y)


def test_tiny_inputs():
    X, y = regression_data(n=2)
    with pytest.raises(ValueError, match="leave-one-out needs at least 2 samples; got n_samples = 1"):
        KernelMachineRegressorCV().fit(X[:1], y[:1])
    # Two patterns: each left-out model is one pattern, which predicts its
    # own target; so the regression residuals are y_i - y_other.
    search = KernelMachineRegressorCV(kernel_scales=[0.5], ridges=[0.1]).fit(X, y)
    assert search.best_score_ == pytest.approx(-((y[0] - y[1]) ** 2), rel=1e-12)
    # One of each class: the left-out model only knows the other class.
    assert KernelMachineClassifierCV(kernel_scales=[0.5], ridges=[0.1]).fit(X, ["u", "v"]).best_score_ == 0.0
    with pytest.raises(ValueError, match="n_samples=2"):
        KernelMachineRegressorCV(cv=3).fit(X, y)


def test_a_setting_that_cannot_be_trained_scores_nan_and_ranks_last():
    # ridge 0 with a repeated pattern: H is singular, that ridge's factor fails.
    X, y = regression_data(n=30)
    X[7] = X[3]
    for cv in (None, 3):
        with pytest.warns(RuntimeWarning, match=r"2 of 4 settings could not be trained .* "
                                                r"ridge=0\.0: cholesky_\w+: K \+ ridge\*I is not "
                                                r"positive definite"):
            search = KernelMachineRegressorCV(kernel_scales=[0.2, 1.0], ridges=[0.0, 0.1],
                                              trainer="cholesky", cv=cv).fit(X, y)
        scores = search.cv_results_["mean_test_score"]
        assert np.isnan(scores[[0, 2]]).all() and np.isfinite(scores[[1, 3]]).all()
        assert sorted(search.cv_results_["rank_test_score"][[0, 2]]) == [3, 3]
        assert search.ridge_ == 0.1
        with pytest.raises(ValueError, match="no setting of the grid could be trained"):
            KernelMachineRegressorCV(kernel_scales=[0.2, 1.0], ridges=[0.0], trainer="cholesky",
                                     cv=cv).fit(X, y)


def test_kernel_scales_side_by_side_give_the_same_search():
    # At 60 patterns a call puts one worker to use, so threads=3 runs three
    # kernel_scales at once; a budget of one call's memory runs them in turn.
    X, y = regression_data(n=60, seed=5)
    grid = dict(kernel_scales=[0.05, 0.3, 2.0, 5.0], ridges=[1e-3, 0.1])
    one_call = kt.cholesky_workspace_bytes(60) + kt.cholesky_loo_bytes(60, 3)
    searches = [KernelMachineRegressorCV(threads=threads, cache_size=size, **grid).fit(X, y)
                for threads, size in [(1, None), (3, None), ("all", None), (3, one_call)]]
    first = searches[0].cv_results_
    for search in searches[1:]:
        for key in ("mean_test_score", "std_test_score", "rank_test_score"):
            assert np.array_equal(bits(search.cv_results_[key]), bits(first[key])), key
        assert np.array_equal(bits(search.best_estimator_.alpha_),
                              bits(searches[0].best_estimator_.alpha_))


@pytest.mark.parametrize("n, threads, scales, expected", [
    (60, 1, 8, (1, 1)),        # one thread: one call at a time
    (60, 8, 8, (8, 1)),        # one worker a call: eight side by side
    (60, 8, 3, (3, 2)),        # fewer scales than threads: the rest to each call
    (2048, 8, 8, (2, 4)),      # four workers a call
    (8192, 8, 8, (1, 8)),      # one call takes every thread
])
def test_how_many_loo_calls_run_at_once(n, threads, scales, expected):
    from kernel_trainers.estimators import _loo_concurrency
    assert _loo_concurrency(n, threads, scales, 1e12) == expected


def test_loo_calls_side_by_side_stay_within_the_memory():
    from kernel_trainers.estimators import _loo_concurrency

    def need(calls):
        each = max(1, 8 // calls)
        return calls * (kt.cholesky_workspace_bytes(60) + kt.cholesky_loo_bytes(60, each))

    for budget in [need(1), need(2), need(3) - 1, need(5), need(8)]:
        calls, each = _loo_concurrency(60, 8, 8, budget)
        assert calls == 1 or need(calls) <= budget
        assert calls == 8 or need(calls + 1) > budget
        assert each == (8 if calls == 1 else 8 // calls)
