"""The scikit-learn estimators: scikit-learn's own checks, agreement with
the module's functions bit for bit, the classifier's targets, pickling and
use in scikit-learn's tools."""

import csv
import pickle
from pathlib import Path

import numpy as np
import pytest
from sklearn.datasets import make_classification, make_regression
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import kernel_trainers as kt
from kernel_trainers import estimators
from kernel_trainers import KernelMachineClassifier, KernelMachineRegressor

TRAINERS = ["maxgain", "maxviol", "krylov", "pcg"]


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


# Every check of Debian's scikit-learn (1.2), none skipped.
@parametrize_with_checks([KernelMachineRegressor(), KernelMachineClassifier(),
                          KernelMachineRegressor(trainer="maxgain"),
                          KernelMachineClassifier(trainer="maxgain")])
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def regression_data(n=120, d=4):
    X, y = make_regression(n_samples=n, n_features=d, noise=5.0, random_state=0)
    return StandardScaler().fit_transform(X), y / np.std(y)


@pytest.mark.parametrize("trainer", TRAINERS)
def test_the_regressor_is_the_module_call(trainer):
    X, y = regression_data()
    model = KernelMachineRegressor(trainer=trainer, kernel_scale=0.2, ridge=0.5, tol=1e-6,
                                   cache_size="64K").fit(X, y)
    train = {"maxgain": kt.pairfit_maxgain, "maxviol": kt.pairfit_maxviol, "krylov": kt.krylov_fit,
             "pcg": kt.pcg_fit}
    # 64K bytes of cache are a cache_budget of 32K, as pairfit's --cache 64K;
    # pcg_fit's budget is the whole size, its preconditioner's bytes.
    direct = train[trainer](X, y, 0.2, 0.5, 1e-6, 64 * 1024 if trainer == "pcg" else 32 * 1024)
    assert np.array_equal(bits(model.alpha_), bits(direct.alpha))
    assert bits(model.bias_) == bits(direct.bias)
    assert model.n_iter_ == direct.iterations
    assert model.kernel_evaluations_ == direct.kernel_evaluations
    assert bits(model.dual_objective_) == bits(direct.dual_objective)
    Z = X[:7] + 0.25
    assert np.array_equal(
        bits(model.predict(Z)), bits(kt.kernel_predict(X, direct.alpha, direct.bias, 0.2, Z))
    )


def test_kernel_scale_scale_is_one_over_features_times_variance():
    X, y = regression_data()
    X = X * 3.0
    model = KernelMachineRegressor(kernel_scale="scale").fit(X, y)
    assert model.kernel_scale_ == 1.0 / (X.shape[1] * X.var())
    flat = KernelMachineRegressor(kernel_scale="scale").fit(np.ones((5, 2)), np.arange(5.0))
    assert flat.kernel_scale_ == 1.0


@pytest.mark.parametrize(
    "parameters, error",
    [
        (dict(trainer="newton"), ValueError),
        (dict(cache_size="lots"), ValueError),
        (dict(cache_size=-1), ValueError),
        (dict(cache_size=[1]), TypeError),
        (dict(kernel_scale="auto"), ValueError),
        (dict(ridge=-1.0), ValueError),
        (dict(threads=0), ValueError),
        (dict(trainer="cholesky", cache_size="1K"), ValueError),  # below its matrix
        (dict(trainer="cholesky", ridge=0.0, kernel_scale=0.0), ValueError),  # K all ones
    ],
)
def test_bad_parameters_are_refused_at_fit(parameters, error):
    X, y = regression_data(n=20)
    with pytest.raises(error):
        KernelMachineRegressor(**parameters).fit(X, y)


def test_binary_classes_are_trained_on_plus_and_minus_one():
    X, y01 = make_classification(n_samples=80, n_features=4, random_state=1)
    labels = np.array(["no", "yes"])[y01]
    model = KernelMachineClassifier(trainer="maxgain", kernel_scale=0.3, ridge=0.5, tol=1e-6,
                                    cache_size="256M").fit(X, labels)
    assert model.classes_.tolist() == ["no", "yes"]
    assert model.alpha_.shape == (1, 80)
    direct = kt.pairfit_maxgain(X, np.where(y01 == 1, 1.0, -1.0), 0.3, 0.5, 1e-6, 128 * 1024**2)
    assert np.array_equal(bits(model.alpha_[0]), bits(direct.alpha))
    scores = model.decision_function(X)
    assert scores.shape == (80,)
    assert np.array_equal(model.predict(X), np.where(scores > 0, "yes", "no"))
    assert model.score(X, labels) > 0.9


@pytest.mark.parametrize("trainer", ["krylov", "pcg"])
def test_more_classes_go_one_vs_rest(trainer):
    X, y = make_classification(n_samples=90, n_features=5, n_informative=4, n_redundant=0, n_classes=3,
                               random_state=2)
    model = KernelMachineClassifier(trainer=trainer, kernel_scale=0.2, ridge=0.3,
                                    tol=1e-8).fit(X, y + 10)
    assert model.classes_.tolist() == [10, 11, 12]
    scores = model.decision_function(X)
    assert scores.shape == (90, 3)
    for k in range(3):
        one = KernelMachineRegressor(trainer=trainer, kernel_scale=0.2, ridge=0.3,
                                     tol=1e-8).fit(X, np.where(y == k, 1.0, -1.0))
        assert np.array_equal(bits(scores[:, k]), bits(one.predict(X)))
    assert np.array_equal(model.predict(X), 10 + np.argmax(scores, axis=1))


def test_the_cholesky_classifier_has_each_classes_bits_of_its_own_fit():
    # One factor for all classes (fit_cholesky_multi); each row of alpha_
    # must still be the lone cholesky_fit on that class's +-1 targets.
    for classes in (2, 4):
        X, y = make_classification(n_samples=150, n_features=5, n_informative=4, n_redundant=0,
                                   n_classes=classes, random_state=4)
        model = KernelMachineClassifier(trainer="cholesky", kernel_scale=0.2, ridge=1e-3,
                                        tol=0, threads=3).fit(X, y)
        assert model.trainer_ == "cholesky"
        columns = [y == 1] if classes == 2 else [y == k for k in range(classes)]
        assert model.alpha_.shape == (len(columns), 150) and model.alpha_.flags.c_contiguous
        for k, positive in enumerate(columns):
            lone = kt.cholesky_fit(X, np.where(positive, 1.0, -1.0), 0.2, 1e-3, 0, 128 * 1024**2)
            assert np.array_equal(bits(model.alpha_[k]), bits(lone.alpha)), (classes, k)
            assert bits(model.bias_[k]) == bits(lone.bias)
            assert model.n_iter_[k] == lone.iterations
            assert bits(model.dual_objective_[k]) == bits(lone.dual_objective)
        assert model.score(X, y) > 0.95


@pytest.mark.skipif("pcg" not in estimators._TRAINER_NAMES, reason="pcg_fit is not in the table")
def test_the_pcg_classifier_has_each_classes_bits_of_its_own_fit():
    # One pass over the kernel per product for all classes (fit_pcg_multi);
    # each row of alpha_ must still be the lone pcg_fit on that class's
    # +-1 targets.
    X, y = make_classification(n_samples=150, n_features=5, n_informative=4, n_redundant=0,
                               n_classes=4, random_state=4)
    model = KernelMachineClassifier(trainer="pcg", kernel_scale=0.2, ridge=1e-3, tol=1e-8,
                                    cache_size="1M", threads=3).fit(X, y)
    assert model.trainer_ == "pcg" and model.alpha_.shape == (4, 150)
    for k in range(4):
        lone = kt.fit_pcg_multi(X, np.where(y == k, 1.0, -1.0)[:, None], 0.2, 1e-3, 1e-8,
                                model.cache_budget_)
        assert np.array_equal(bits(model.alpha_[k]), bits(lone.alpha[:, 0])), k
        assert bits(model.bias_[k]) == bits(lone.bias[0])
        assert model.n_iter_[k] == lone.iterations[0]
        assert bits(model.dual_objective_[k]) == bits(lone.dual_objective[0])
    assert model.score(X, y) > 0.95


@pytest.mark.parametrize(
    "n, cache_size, chosen",
    [
        (60, "256M", "cholesky"),
        (60, None, "cholesky"),  # half the physical memory
        (60, kt.cholesky_workspace_bytes(60), "cholesky"),
        (60, kt.cholesky_workspace_bytes(60) - 1, "maxgain"),
        (60, 40000, "maxgain"),
        (1000, kt.cholesky_workspace_bytes(1000) - 1, "pcg"),  # from 1000 patterns on
    ],
)
def test_auto_is_the_default_and_takes_cholesky_where_its_matrix_fits(n, cache_size, chosen):
    X, y = regression_data(n=n)
    model = KernelMachineRegressor(kernel_scale=0.2, ridge=0.5, tol=1e-6,
                                   cache_size=cache_size).fit(X, y)
    assert model.trainer == "auto"
    assert model.trainer_ == chosen
    same = KernelMachineRegressor(trainer=chosen, kernel_scale=0.2, ridge=0.5, tol=1e-6,
                                  cache_size=cache_size).fit(X, y)
    assert same.cache_budget_ == model.cache_budget_
    assert np.array_equal(bits(model.alpha_), bits(same.alpha_))


def memory_sizes():
    """The shared table of memory sizes (tests/support/memory_sizes.csv),
    beside this file in an installed copy of the tests."""
    here = Path(__file__).resolve()
    for path in (here.with_name("memory_sizes.csv"),
                 here.parents[2] / "tests" / "support" / "memory_sizes.csv"):
        if path.exists():
            lines = [line for line in path.read_text().splitlines()
                     if line and not line.startswith("#")]
            rows = list(csv.DictReader(lines))
            return [(r["trainer"], r["memory"], float(r["cache_budget"])) for r in rows]
    raise FileNotFoundError("memory_sizes.csv")


@pytest.mark.parametrize("trainer, memory, cache_budget", memory_sizes())
def test_a_cache_size_gives_each_trainer_the_budget_of_the_shared_table(trainer, memory,
                                                                        cache_budget):
    X, y = regression_data(n=24)
    for size in (memory, kt._core.parse_memory_size(memory)):
        model = KernelMachineRegressor(trainer=trainer, cache_size=size).fit(X, y)
        assert model.cache_budget_ == cache_budget
    assert kt._core.cache_budget_of_memory(trainer, kt._core.parse_memory_size(memory)) == cache_budget


@pytest.mark.parametrize("trainer", TRAINERS + ["cholesky", "auto"])
def test_pickling_round_trips_give_the_same_predictions_bit_for_bit(trainer):
    X, y = regression_data()
    Z = X[::3] * 0.9
    regressor = KernelMachineRegressor(trainer=trainer, kernel_scale="scale").fit(X, y)
    Xc, yc = make_classification(n_samples=90, n_features=4, n_informative=3, n_redundant=0, n_classes=3,
                                 random_state=3)
    classifier = KernelMachineClassifier(trainer=trainer, kernel_scale=0.3).fit(Xc, yc)
    for model, method, patterns in (
        (regressor, "predict", Z),
        (classifier, "decision_function", Xc[::2] + 0.1),
        (classifier, "predict", Xc),
    ):
        loaded = pickle.loads(pickle.dumps(model))
        before = getattr(model, method)(patterns)
        after = getattr(loaded, method)(patterns)
        if method == "predict" and model is classifier:
            assert np.array_equal(before, after)
        else:
            assert np.array_equal(bits(before), bits(after))
        assert loaded.get_params() == model.get_params()


def test_pipeline_grid_search_and_cross_validation():
    X, y = regression_data(n=100)
    pipeline = make_pipeline(StandardScaler(), KernelMachineRegressor(tol=1e-4))
    search = GridSearchCV(
        pipeline,
        {"kernelmachineregressor__kernel_scale": [0.05, 0.5],
         "kernelmachineregressor__ridge": [0.1, 1.0]},
        cv=3,
    ).fit(X, y)
    assert search.best_score_ > 0.5
    assert set(search.best_params_) == {"kernelmachineregressor__kernel_scale",
                                        "kernelmachineregressor__ridge"}
    scores = cross_val_score(KernelMachineRegressor(kernel_scale=0.1, ridge=0.1), X, y, cv=4)
    assert scores.shape == (4,) and np.all(scores > 0.5)
