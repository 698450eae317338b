"""The module and the Octave MEX files give the same bits: the same data
trained and predicted through both, and the leave-one-out residuals of
both, every output compared bit for bit.

Needs octave-cli and the built MEX files: KT_OCTAVE_CLI and
KT_OCTAVE_MEX_DIR, which the CMake build sets when it builds them."""

import os
import subprocess

import numpy as np
import pytest

import kernel_trainers as kt

OCTAVE = os.environ.get("KT_OCTAVE_CLI")
MEX_DIR = os.environ.get("KT_OCTAVE_MEX_DIR")
pytestmark = pytest.mark.skipif(
    not (OCTAVE and MEX_DIR and os.path.isdir(MEX_DIR)), reason="octave-cli or the Octave MEX files not given"
)

# trainer, kernel_scale, ridge, tol, cache_budget: full and partial caches,
# a budget below one column, krylov_fit with tol 0 and with stored rows,
# cholesky_fit (n = 150: two blocks of the factor), pcg_fit with a preconditioner
# of full rank, of rank 8 and of none.
CASES = [
    ("pairfit_maxviol", 0.5, 0.1, 1e-4, 1e9),
    ("pairfit_maxviol", 2.0, 1e-3, 1e-6, 5000.0),
    ("pairfit_maxgain", 0.5, 0.1, 1e-4, 1e9),
    ("pairfit_maxgain", 0.05, 1.0, 1e-8, 0.0),
    ("krylov_fit", 0.5, 0.1, 1e-10, 1e9),
    ("krylov_fit", 1.0, 1e-2, 0.0, 3000.0),
    ("cholesky_fit", 0.5, 0.1, 1e-3, 1e9),
    ("cholesky_fit", 2.0, 1e-6, 0.0, 1e9),  # the repeated pattern, nearly singular
    ("pcg_fit", 0.5, 0.1, 1e-10, 1e9),
    ("pcg_fit", 1.0, 1e-2, 1e-12, 8 * 150 * 8),
    ("pcg_fit", 0.5, 0.1, 1e-6, 0.0),
]

OCTAVE_SCRIPT = r"""
addpath(getenv('KT_OCTAVE_MEX_DIR'));
dir = getenv('KT_CASE_DIR');
shape = load(fullfile(dir, 'shape.txt'));
n = shape(1); d = shape(2); m = shape(3);
read = @(name, count) fread(fopen(fullfile(dir, name)), count, 'double');
X = reshape(read('X.bin', n * d), d, n);
y = read('y.bin', n);
Z = reshape(read('Z.bin', m * d), d, m);
cases = load(fullfile(dir, 'cases.txt'));
names = strsplit(fileread(fullfile(dir, 'names.txt')));
out = fopen(fullfile(dir, 'octave.bin'), 'w');
for k = 1:rows(cases)
  c = num2cell(cases(k, :));
  [alpha, bias, ~, evaluations, primal, dual] = feval(names{k}, X, y, c{:});
  f = kernel_predict(X, alpha, bias, c{1}, Z);
  fwrite(out, [alpha; bias; evaluations; primal; dual; f], 'double');
end
fclose(out);
loo = load(fullfile(dir, 'loo.txt'));
out = fopen(fullfile(dir, 'octave_loo.bin'), 'w');
for k = 1:rows(loo)
  [alpha, bias, residuals] = cholesky_loo(X, y, loo(k, 1), loo(k, 2), 0, 1e9);
  fwrite(out, [alpha; bias; residuals], 'double');
end
fclose(out);
"""

# kernel_scale, ridge of the leave-one-out cases: the module's cholesky_loo
# against the MEX file's, one ridge per call there, all in one call here.
LOO_CASES = [(0.5, 0.1), (2.0, 1e-6), (2.0, 0.3)]


def test_every_output_of_every_case_matches_the_mex_files(tmp_path):
    rng = np.random.default_rng(11)
    n, d, m = 150, 4, 40
    X = rng.normal(size=(n, d))
    X[7] = X[3]  # a repeated pattern
    y = np.sin(2 * X[:, 0]) * X[:, 1] + 0.1 * rng.normal(size=n)
    Z = np.vstack([X[:5], rng.normal(size=(m - 5, d))])
    X.tofile(tmp_path / "X.bin")
    y.tofile(tmp_path / "y.bin")
    Z.tofile(tmp_path / "Z.bin")
    (tmp_path / "shape.txt").write_text(f"{n} {d} {m}\n")
    (tmp_path / "cases.txt").write_text("".join(" ".join(repr(v) for v in c[1:]) + "\n" for c in CASES))
    (tmp_path / "names.txt").write_text(" ".join(c[0] for c in CASES))
    (tmp_path / "loo.txt").write_text("".join(f"{s!r} {r!r}\n" for s, r in LOO_CASES))
    env = dict(os.environ, KT_CASE_DIR=str(tmp_path))
    env.pop("KT_THREADS", None)
    subprocess.run(
        [OCTAVE, "--norc", "--no-history", "--no-gui", "--quiet", "--eval", OCTAVE_SCRIPT],
        env=env, check=True, capture_output=True, timeout=600,
    )
    octave = np.fromfile(tmp_path / "octave.bin", dtype=np.float64).view(np.uint64)
    per_case = n + 4 + m
    assert octave.size == per_case * len(CASES)

    for k, (name, kernel_scale, ridge, tol, cache_budget) in enumerate(CASES):
        expected = octave[k * per_case:(k + 1) * per_case]
        for threads in (1, "all"):
            r = getattr(kt, name)(X, y, kernel_scale, ridge, tol, cache_budget, threads=threads)
            f = kt.kernel_predict(X, r.alpha, r.bias, kernel_scale, Z, threads=threads)
            ours = np.concatenate(
                [r.alpha, [r.bias, r.kernel_evaluations, r.primal_objective, r.dual_objective], f]
            ).view(np.uint64)
            differing = np.flatnonzero(ours != expected)
            assert differing.size == 0, (CASES[k], threads, differing[:10])

    # Leave-one-out: one module call per kernel_scale with its ridges.
    octave_loo = np.fromfile(tmp_path / "octave_loo.bin", dtype=np.float64).view(np.uint64)
    per_loo = 2 * n + 1
    assert octave_loo.size == per_loo * len(LOO_CASES)
    for kernel_scale in sorted({s for s, _ in LOO_CASES}):
        cases = [k for k, (s, _) in enumerate(LOO_CASES) if s == kernel_scale]
        ridges = [LOO_CASES[k][1] for k in cases]
        for threads in (1, "all"):
            r = kt.cholesky_loo(X, y, kernel_scale, ridges, 1e9, threads=threads)
            for j, k in enumerate(cases):
                ours = np.concatenate([r.alpha[j], [r.bias[j]], r.residuals[j]]).view(np.uint64)
                differing = np.flatnonzero(ours != octave_loo[k * per_loo:(k + 1) * per_loo])
                assert differing.size == 0, (LOO_CASES[k], threads, differing[:10])
