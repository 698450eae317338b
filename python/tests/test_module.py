"""The extension module's functions: layouts, argument checks and their
messages, threads, the report, the GIL and Ctrl-C."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import numpy as np
import pytest

import kernel_trainers as kt

TRAINERS = [kt.pairfit_maxviol, kt.pairfit_maxgain, kt.krylov_fit, kt.pcg_fit]


def problem(n=60, d=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = np.sin(X[:, 0]) + 0.1 * rng.normal(size=n)
    return X, y


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def same_results(a, b):
    assert np.array_equal(bits(a.alpha), bits(b.alpha))
    for field in ("bias", "kernel_evaluations", "primal_objective", "dual_objective"):
        assert bits(getattr(a, field)) == bits(getattr(b, field)), field
    assert a.iterations == b.iterations


@pytest.mark.parametrize("train", TRAINERS)
def test_every_layout_and_dtype_gives_the_bits_of_c_contiguous_float64(train):
    X, y = problem()
    X[:, 1] = np.round(X[:, 1] * 8) / 8  # exact in float32 too
    X[:, 0] = np.round(X[:, 0] * 8) / 8
    X[:, 2] = np.round(X[:, 2] * 8) / 8
    reference = train(X, y, 0.5, 0.1, 1e-5, 1e6)
    assert reference.alpha.shape == (60,) and reference.alpha.dtype == np.float64
    for variant in (
        np.asfortranarray(X),
        X.astype(np.float32),
        X.astype(">f8"),
        X.tolist(),
        np.repeat(X, 2, axis=1)[:, ::2],  # strided
    ):
        same_results(train(variant, list(y), 0.5, 0.1, 1e-5, 1e6), reference)
    # cache_budget changes the time, never the result; pcg_fit's is the
    # rank of its preconditioner, which changes the iterates.
    if train is not kt.pcg_fit:
        same_results(train(X, y, 0.5, 0.1, 1e-5, 0), reference)


def test_c_contiguous_float64_patterns_are_not_copied():
    # numpy reports its allocations to tracemalloc: a copy of X or Z would
    # show as a peak of their size.  The scratch arrays are C++ vectors.
    X, y = problem(n=4000, d=25)
    size = X.nbytes
    for copied, patterns in ((False, X), (True, np.asfortranarray(X))):
        tracemalloc.start()
        result = kt.pairfit_maxgain(patterns, y, 0.1, 1.0, 1e-1, 0)
        kt.kernel_predict(patterns, result.alpha, result.bias, 0.1, patterns[:10])
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert (peak > size) == copied, (peak, size)


GOOD = dict(kernel_scale=0.5, ridge=0.1, tol=1e-3, cache_budget=1e6)


def training_refusals(min_patterns, tol_may_be_zero):
    X, y = problem(n=5, d=2)
    rows = "rows" if min_patterns > 1 else "row"
    cases = [
        (dict(X=X + 1j), TypeError, "X must be a real, full, double matrix, one pattern per row."),
        (dict(X=np.array([["a", "b"]])), TypeError, "X must be a real, full, double matrix, one pattern per row."),
        (dict(X={"a": 1}), TypeError, "X must be a real, full, double matrix, one pattern per row."),
        (dict(X=X[0]), ValueError, "X must be a real, full, double matrix, one pattern per row."),
        (dict(X=X[None]), ValueError, "X must be a real, full, double matrix, one pattern per row."),
        (dict(X=X[:min_patterns - 1]), ValueError,
         f"X must have at least {min_patterns} {rows} (one pattern per row)."),
        (dict(y=y + 1j), TypeError, "y must be a real, full, double array."),
        (dict(y="abc"), TypeError, "y must be a real, full, double array."),
        (dict(y=y[:4]), ValueError, "y must hold at least as many values as X has rows (5), not 4."),
        (dict(y=None), TypeError, "y must be a real, full, double array."),
        (dict(kernel_scale=np.nan), ValueError, "kernel_scale must be finite and not negative."),
        (dict(kernel_scale=-1), ValueError, "kernel_scale must be finite and not negative."),
        (dict(kernel_scale=np.inf), ValueError, "kernel_scale must be finite and not negative."),
        (dict(kernel_scale=[1, 2]), TypeError, "kernel_scale must be a real numeric scalar."),
        (dict(kernel_scale=[]), TypeError, "kernel_scale must be a real numeric scalar."),
        (dict(kernel_scale=1 + 2j), TypeError, "kernel_scale must be a real numeric scalar."),
        (dict(kernel_scale="a"), TypeError, "kernel_scale must be a real numeric scalar."),
        (dict(kernel_scale=True), TypeError, "kernel_scale must be a real numeric scalar."),
        (dict(ridge=-0.5), ValueError, "ridge must be a number not below 0 and below 2^1022."),
        (dict(ridge=2.0**1022), ValueError, "ridge must be a number not below 0 and below 2^1022."),
        (dict(ridge=None), TypeError, "ridge must be a real numeric scalar."),
        (dict(tol=-1e-3), ValueError,
         "tol must be a number not below 0." if tol_may_be_zero else "tol must be a number above 0."),
        (dict(cache_budget=-1), ValueError, "cache_budget must be a number not below 0."),
        (dict(cache_budget=np.float32("nan")), ValueError, "cache_budget must be a number not below 0."),
        (dict(threads=0), ValueError, 'threads must be a whole number of threads of at least 1, or "all".'),
        (dict(threads="none"), ValueError, 'threads must be a whole number of threads of at least 1, or "all".'),
        (dict(threads=1.5), TypeError, 'threads must be a whole number of threads of at least 1, or "all".'),
    ]
    if not tol_may_be_zero:
        cases.append((dict(tol=0), ValueError, "tol must be a number above 0."))
    return [(dict(X=X, y=y, **GOOD) | change, error, text) for change, error, text in cases]


@pytest.mark.parametrize(
    "train, min_patterns, tol_may_be_zero",
    [(kt.pairfit_maxviol, 1, False), (kt.pairfit_maxgain, 1, False), (kt.krylov_fit, 2, True),
     (kt.cholesky_fit, 1, True), (kt.pcg_fit, 1, True)],
)
def test_training_refusals_carry_the_gateways_messages(train, min_patterns, tol_may_be_zero):
    for arguments, error, text in training_refusals(min_patterns, tol_may_be_zero):
        with pytest.raises(error) as raised:
            train(**arguments)
        assert str(raised.value) == f"{train.__name__}: {text}", arguments


def test_accepted_scalars_and_edge_sizes():
    X, y = problem(n=5, d=2)
    # numpy scalars, one-element arrays, integers; tol 0 for krylov_fit;
    # one pattern for the pair trainers, two for krylov_fit; more targets than patterns.
    a = kt.pairfit_maxgain(X, y, np.float32(0.5), np.array([1]), 1e-3, np.int64(10**6))
    b = kt.pairfit_maxgain(X, np.append(y, 7.0), 0.5, 1.0, 1e-3, 1e6)
    same_results(a, b)
    assert kt.krylov_fit(X[:2], y[:2], 0.5, 1.0, 0, 0).alpha.shape == (2,)
    single = kt.pairfit_maxviol(X[:1], y[:1], 0.5, 1.0, 1e-3, 0)
    assert single.alpha.tolist() == [0.0] and single.bias == y[0]


def test_prediction_refusals_carry_the_gateways_messages():
    X, y = problem(n=5, d=2)
    alpha = np.zeros(5)
    good = dict(X=X, alpha=alpha, bias=0.5, kernel_scale=1.0, Z=X[:3])
    cases = [
        (dict(X=X[:0]), ValueError, "X must have at least 1 row (one pattern per row)."),
        (dict(X=X[0]), ValueError, "X must be a real, full, double matrix, one pattern per row."),
        (dict(alpha=alpha + 1j), TypeError, "alpha must be a real, full, double array."),
        (dict(alpha=alpha[:4]), ValueError, "alpha must hold one value per row of X (5), not 4."),
        (dict(bias="b"), TypeError, "bias must be a real numeric scalar."),
        (dict(kernel_scale=-1.0), ValueError, "kernel_scale must be finite and not negative."),
        (dict(Z=X[:, :1]), ValueError, "Z must have as many columns as X (2), not 1."),
        (dict(Z=X[0]), ValueError, "Z must be a real, full, double matrix, one pattern per row."),
        (dict(threads=-2), ValueError, 'threads must be a whole number of threads of at least 1, or "all".'),
    ]
    for change, error, text in cases:
        with pytest.raises(error) as raised:
            kt.kernel_predict(**(good | change))
        assert str(raised.value) == f"kernel_predict: {text}", change
    assert kt.kernel_predict(**(good | dict(Z=X[:0]))).shape == (0,)


def test_prediction_at_the_training_patterns_gives_the_fitted_values():
    # With ridge r the optimality conditions say f(x_i) = y_i - r alpha_i
    # (up to tol); prediction must use the trainers' kernel to do so.
    X, y = problem()
    r = kt.krylov_fit(X, y, 0.5, 0.1, 1e-12, 1e7)
    f = kt.kernel_predict(X, r.alpha, r.bias, 0.5, X)
    np.testing.assert_allclose(f, y - 0.1 * r.alpha, atol=1e-9)


@pytest.mark.parametrize("train", TRAINERS)
def test_every_thread_count_gives_the_same_bits(train):
    X, y = problem(n=300, d=4)
    reference = train(X, y, 0.5, 0.1, 1e-4, 1e5, threads=1)
    for threads in (2, 3, "all", "2", np.int32(4)):
        same_results(train(X, y, 0.5, 0.1, 1e-4, 1e5, threads=threads), reference)
    f = kt.kernel_predict(X, reference.alpha, reference.bias, 0.5, X[:50])
    assert np.array_equal(
        bits(f), bits(kt.kernel_predict(X, reference.alpha, reference.bias, 0.5, X[:50], threads="all"))
    )


def test_the_report_is_printed_only_when_asked(capsys):
    X, y = problem()
    kt.pairfit_maxviol(X, y, 0.5, 0.1, 1e-3, 1e6)
    assert capsys.readouterr().out == ""
    r = kt.pairfit_maxviol(X, y, 0.5, 0.1, 1e-3, 1e6, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        "Number of kernel evaluation is %.0f." % r.kernel_evaluations,
        "Objectve function is %f" % r.dual_objective,
        "Elapsed time is %f seconds." % r.elapsed_seconds,
    ]


def test_a_stop_before_tol_warns_with_the_gateways_text():
    # ridge 0 and a repeated pattern: the reduced system is singular.
    X = np.array([[0.0], [0.0], [1.0], [0.0]])
    y = np.array([1.0, -1.0, 0.5, 2.0])
    with pytest.warns(RuntimeWarning, match=r"^krylov_fit: direction'\*A\*direction = .* not positive definite"):
        kt.krylov_fit(X, y, 1.0, 0.0, 0.0, 0)


def cholesky_problem(n=300, d=4, k=3, seed=2):
    # 300 patterns: three blocks of the factor's 128 columns, the last partial.
    X, y = problem(n=n, d=d, seed=seed)
    labels = np.random.default_rng(seed).integers(0, k, size=n)
    Y = np.where(labels[:, None] == np.arange(k), 1.0, -1.0)
    Y[:, 0] = y  # one real-valued column beside the +-1 ones
    return X, Y


def test_cholesky_fit_multi_has_each_columns_bits_of_its_own_fit():
    X, Y = cholesky_problem()
    budget = kt.cholesky_workspace_bytes(len(X))
    lone = [kt.cholesky_fit(X, Y[:, c], 0.5, 1e-3, 0, budget) for c in range(Y.shape[1])]
    for threads in (1, 3, "all"):
        multi = kt.fit_cholesky_multi(X, Y, 0.5, 1e-3, 0, budget, threads=threads)
        assert multi.alpha.shape == Y.shape
        for c, r in enumerate(lone):
            assert np.array_equal(bits(multi.alpha[:, c]), bits(r.alpha)), (threads, c)
            for field in ("bias", "kernel_evaluations", "primal_objective", "dual_objective"):
                assert bits(getattr(multi, field)[c]) == bits(getattr(r, field)), (threads, field)
            assert multi.iterations[c] == r.iterations
    # Every thread count gives the lone fit the same bits too.
    for threads in (2, 7, "all"):
        same_results(kt.cholesky_fit(X, Y[:, 1], 0.5, 1e-3, 0, budget, threads=threads), lone[1])
    # The direct solve is exact: f(x_i) = y_i - ridge alpha_i, sum(alpha) = 0.
    f = kt.kernel_predict(X, lone[0].alpha, lone[0].bias, 0.5, X)
    np.testing.assert_allclose(f, Y[:, 0] - 1e-3 * lone[0].alpha, atol=1e-9)
    assert abs(lone[0].alpha.sum()) < 1e-9 * np.abs(lone[0].alpha).sum()


def test_cholesky_fit_errors_name_the_bytes_and_the_pivot():
    X, Y = cholesky_problem(n=130)
    needed = kt.cholesky_workspace_bytes(130)
    assert needed == 8 * (130 * 130 + 6 * 130 + 2 * 192 * 128)
    # ridge 0 and the first pattern repeated last: the third pivot is 0.
    singular = np.array([[0.0], [1.0], [0.0]])
    for fit, targets in ((kt.cholesky_fit, Y[:, 0]), (kt.fit_cholesky_multi, Y)):
        with pytest.raises(ValueError) as raised:
            fit(X, targets, 0.5, 1e-3, 0, needed - 1)
        assert str(raised.value) == (
            f"cholesky_fit: cache_budget is {needed - 1:.0f} bytes, below the {needed:.0f} bytes "
            f"that the kernel matrix and its factor need for 130 patterns; raise cache_budget to "
            f"at least {needed:.0f}."
        )
        fit(X, targets, 0.5, 1e-3, 0, needed)  # exactly enough
        with pytest.raises(ValueError, match=r"^cholesky_fit: K \+ ridge\*I is not positive "
                           r"definite in floating point: pivot 3 of 3 \(counting from 1\)"):
            fit(singular, targets[:3], 1.0, 0.0, 0, 1e6)
    for bad, error in ((Y[:, 0], ValueError), (Y + 1j, TypeError), ("Y", TypeError)):
        with pytest.raises(error, match=r"^cholesky_fit: Y must be a real, full, double array\.$"):
            kt.fit_cholesky_multi(X, bad, 0.5, 1e-3, 0, needed)
    with pytest.raises(ValueError, match="^cholesky_fit: y must hold"):
        kt.fit_cholesky_multi(X, Y[:-1], 0.5, 1e-3, 0, needed)
    # More rows than patterns: the first n of each column are its targets.
    longer = kt.fit_cholesky_multi(X, np.vstack([Y, Y[:4] + 5.0]), 0.5, 1e-3, 0, needed)
    exact = kt.fit_cholesky_multi(X, Y, 0.5, 1e-3, 0, needed)
    assert np.array_equal(bits(longer.alpha), bits(exact.alpha))


def test_cholesky_loo_has_each_ridge_and_targets_fit_and_its_residuals_at_every_thread_count():
    X, Y = cholesky_problem(n=200)
    ridges = [1e-3, 0.0, 0.5]
    X[100:] = X[:100]  # ridge 0 with repeated patterns: that ridge's factor fails
    reference = kt.cholesky_loo(X, Y, 0.5, ridges, 1e8)
    assert reference.alpha.shape == reference.residuals.shape == (3, 200, 3)
    assert reference.bias.shape == (3, 3)
    assert reference.errors[0] is None and reference.errors[2] is None
    assert reference.errors[1].startswith("cholesky_loo: K + ridge*I is not positive definite")
    for r in (0, 2):
        for c in range(3):
            lone = kt.cholesky_fit(X, Y[:, c], 0.5, ridges[r], 0, 1e8)
            assert np.array_equal(bits(reference.alpha[r, :, c]), bits(lone.alpha)), (r, c)
            assert bits(reference.bias[r, c]) == bits(lone.bias)
    # The residuals are the left-out errors (brute force: test_cv_estimators
    # and the C++ suite); here, one target alone is the same call's column.
    single = kt.cholesky_loo(X, Y[:, 2], 0.5, ridges, 1e8)
    assert single.alpha.shape == single.residuals.shape == (3, 200) and single.bias.shape == (3,)
    assert np.array_equal(bits(single.residuals), bits(reference.residuals[:, :, 2]))
    for threads in (2, 7, "all"):
        other = kt.cholesky_loo(X, Y, 0.5, ridges, 1e8, threads=threads)
        assert np.array_equal(bits(other.residuals), bits(reference.residuals)), threads
        assert np.array_equal(bits(other.alpha), bits(reference.alpha)), threads
        assert other.errors == reference.errors


def test_cholesky_loo_refusals():
    X, Y = cholesky_problem(n=130)
    needed = kt.cholesky_workspace_bytes(130) + kt.cholesky_loo_bytes(130, 3)
    assert kt.cholesky_loo_bytes(130, 3) > kt.cholesky_loo_bytes(130, 1) > 0
    good = dict(X=X, Y=Y, kernel_scale=0.5, ridges=[0.1], cache_budget=needed, threads=3)
    cases = [
        (dict(cache_budget=needed - 1), ValueError,
         f"cache_budget is {needed - 1:.0f} bytes, below the {needed:.0f} bytes that the kernel "
         f"matrix, its factor and leave-one-out need for 130 patterns; raise cache_budget to at "
         f"least {needed:.0f}. Leave-one-out needs the whole kernel matrix and its factor in "
         f'memory; where they do not fit, use K-fold cross-validation with an iterative trainer '
         f'(cv=5, trainer="maxgain").'),
        (dict(X=X[:1], Y=Y[:1]), ValueError, "X must have at least 2 rows (one pattern per row)."),
        (dict(Y=Y[:-1]), ValueError, "y must hold at least as many values as X has rows (130), not 129."),
        (dict(Y=Y[None]), ValueError, "Y must be a real, full, double array."),
        (dict(Y=Y + 1j), TypeError, "Y must be a real, full, double array."),
        (dict(Y=1.0), TypeError, "Y must be a real, full, double array."),
        (dict(ridges=[]), ValueError, "ridges must hold at least one value."),
        (dict(ridges=[[0.1]]), TypeError, "ridges must be a real, full, double array."),
        (dict(ridges=[0.1, -1.0]), ValueError, "ridge must be a number not below 0 and below 2^1022."),
        (dict(kernel_scale=-1.0), ValueError, "kernel_scale must be finite and not negative."),
        (dict(threads=0), ValueError, 'threads must be a whole number of threads of at least 1, or "all".'),
    ]
    for change, error, text in cases:
        with pytest.raises(error) as raised:
            kt.cholesky_loo(**(good | change))
        assert str(raised.value) == f"cholesky_loo: {text}", change
    kt.cholesky_loo(**good)  # exactly enough


def test_pcg_fit_multi_has_each_columns_bits_of_its_own_fit():
    X, Y = cholesky_problem()
    Y = np.column_stack([Y, np.zeros(len(X))])  # a column at tol before any iteration
    budget = 8.0 * len(X) * 20  # a preconditioner of rank 20
    lone = [kt.fit_pcg_multi(X, Y[:, [c]], 0.5, 1e-3, 1e-8, budget) for c in range(Y.shape[1])]
    for threads in (1, 3, "all"):
        multi = kt.fit_pcg_multi(X, Y, 0.5, 1e-3, 1e-8, budget, threads=threads)
        assert multi.alpha.shape == Y.shape
        for c, r in enumerate(lone):
            assert np.array_equal(bits(multi.alpha[:, c]), bits(r.alpha[:, 0])), (threads, c)
            for field in ("bias", "kernel_evaluations", "primal_objective", "dual_objective"):
                assert bits(getattr(multi, field)[c]) == bits(getattr(r, field)[0]), (threads, field)
            assert multi.iterations[c] == r.iterations[0]
    assert lone[-1].iterations[0] < lone[0].iterations[0]
    # The solve to tol: f(x_i) close to y_i - ridge alpha_i.
    f = kt.kernel_predict(X, multi.alpha[:, 0], multi.bias[0], 0.5, X)
    np.testing.assert_allclose(f, Y[:, 0] - 1e-3 * multi.alpha[:, 0], atol=1e-6)
    # A column whose curvature overflows stops before tol, with the warning.
    huge = np.column_stack([Y[:, 0], 1e300 * (Y[:, 1] + 2.0)])
    with pytest.warns(RuntimeWarning, match=r"^pcg_fit: direction'\*A\*direction = .* not positive"):
        stopped = kt.fit_pcg_multi(X, huge, 0.5, 1e-3, 1e-8, budget)
    assert stopped.iterations[1] == 1 and stopped.iterations[0] == lone[0].iterations[0]
    for bad, error in ((Y[:, 0], ValueError), (Y + 1j, TypeError)):
        with pytest.raises(error, match=r"^pcg_fit: Y must be a real, full, double array\.$"):
            kt.fit_pcg_multi(X, bad, 0.5, 1e-3, 1e-8, budget)
    with pytest.raises(ValueError, match="^pcg_fit: y must hold"):
        kt.fit_pcg_multi(X, Y[:-1], 0.5, 1e-3, 1e-8, budget)


def test_results_are_a_named_tuple_that_pickles():
    import pickle

    X, y = problem()
    r = kt.pairfit_maxgain(X, y, 0.5, 0.1, 1e-3, 1e6)
    assert r._fields[:6] == (
        "alpha", "bias", "elapsed_seconds", "kernel_evaluations", "primal_objective", "dual_objective"
    )
    same_results(pickle.loads(pickle.dumps(r)), r)


def test_the_gil_is_released_while_training():
    # While a long training runs on another thread, this thread keeps
    # running Python code; were the GIL held it would wait for the end.
    X, y = problem(n=3000, d=10)
    started = threading.Event()

    def train():
        started.set()
        kt.pairfit_maxgain(X, y, 0.05, 0.1, 1e-4, 0)  # about a second on one core

    worker = threading.Thread(target=train)
    worker.start()
    started.wait()
    rounds = 0
    while worker.is_alive():
        rounds += 1
        time.sleep(0.002)
    worker.join()
    assert rounds >= 20


INTERRUPTED_RUN = textwrap.dedent(
    """
    import os, signal, threading
    import numpy as np
    import kernel_trainers as kt
    rng = np.random.default_rng(1)
    n = int(os.environ["PATTERNS"])
    X = rng.normal(size=(n, 5))
    y = rng.normal(size=n)
    train = getattr(kt, os.environ["TRAINER"])
    targets = np.stack([y, -y], axis=1) if os.environ["TRAINER"] == "fit_cholesky_multi" else y
    budget = kt.cholesky_workspace_bytes(n) if "cholesky" in os.environ["TRAINER"] else 0
    if os.environ["TRAINER"] == "cholesky_loo":
        budget += kt.cholesky_loo_bytes(n)
        train = lambda X, y, scale, ridge, tol, budget: kt.cholesky_loo(X, y, scale, [ridge] * 3, budget)
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    try:
        train(X, targets, 1.0, 1e-8, 1e-14, budget)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    """
)


@pytest.mark.parametrize(
    "trainer, patterns",
    [("pairfit_maxviol", 20000), ("pairfit_maxgain", 20000), ("krylov_fit", 5000),
     ("cholesky_fit", 7000), ("fit_cholesky_multi", 7000), ("cholesky_loo", 7000),
     ("pcg_fit", 20000)],
)
def test_ctrl_c_stops_a_long_training_with_keyboard_interrupt(trainer, patterns):
    # Uninterrupted, each of these runs for many minutes (cholesky_fit's
    # factor for seconds on one thread, its matrix 392 MB); the timeout is
    # only there to end the test should the interrupt be missed.  (An
    # iteration of krylov_fit with no stored rows costs n^2 kernel values:
    # the run stops at the end of the current one; cholesky_fit stops
    # before its next block of 128 columns; pcg_fit, with no preconditioner
    # at budget 0, inside its product of n^2 / 2 kernel values.)
    env = dict(os.environ, TRAINER=trainer, PATTERNS=str(patterns))
    run = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_RUN], env=env, capture_output=True, text=True, timeout=120
    )
    assert run.stdout.strip() == "interrupted", run.stderr
