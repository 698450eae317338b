% CHOLESKY_FIT  Train a least-squares kernel machine by a direct solve.
%
%  [ALPHA, BIAS, ELAPSED_SECONDS, KERNEL_EVALUATIONS, PRIMAL_OBJECTIVE, ...
%   DUAL_OBJECTIVE] = cholesky_fit(X, y, KERNEL_SCALE, RIDGE, TOL, CACHE_BUDGET)
%
%  Solves the same problem as pairfit_maxviol exactly, in a fixed number of
%  steps: it forms the whole matrix H = K + RIDGE*I, each kernel value
%  computed once (the lower triangle: n*(n+1)/2 values), factors it as
%  H = L*L' (Cholesky, a blocked factorisation of our own), solves the two
%  systems H*eta = y and H*nu = 1 by the factor, and sets
%    BIAS  = sum(eta) / sum(nu)
%    ALPHA = eta - BIAS*nu
%  so that H*ALPHA + BIAS = y and sum(ALPHA) = 0.
%
%  Inputs:
%    X             d by n real double matrix, one training pattern per
%                  column (d features, n patterns).
%    y             real double array of at least n targets; the first n
%                  are used.
%    KERNEL_SCALE  factor of the squared distance in the Gaussian kernel
%                  K(u, v) = exp(-KERNEL_SCALE * |u - v|^2); finite, not
%                  negative.
%    RIDGE         added to the diagonal of the kernel matrix; not below 0
%                  and below 2^1022 (0 is accepted).
%    TOL           only checked: must not be below 0 (0 is accepted).
%                  The solve is direct and takes no iterative refinement:
%                  on nearly singular problems, measured against a solve
%                  in long double, one or two steps of refinement in
%                  double never lowered the residual and sometimes raised
%                  it, since the factor's residual is already at the
%                  rounding floor of the product H*ALPHA.
%    CACHE_BUDGET  bytes the call may use; they must hold the matrix and
%                  the factor's packed panels:
%                    8 * (n^2 + 6*n + 2*128*96*ceil(n/96)) bytes,
%                  about 10 MB for n = 1000, 211 MB for n = 5000 and 821 MB
%                  for n = 10000.  Inf allows any size.  It changes
%                  nothing else.
%
%  Outputs:
%    ALPHA               n by 1 coefficients, summing to 0.
%    BIAS                the bias: f(x) = sum_j ALPHA(j) K(x_j, x) + BIAS.
%    ELAPSED_SECONDS     wall-clock time of the training, whole milliseconds.
%    KERNEL_EVALUATIONS  n*(n+1)/2, the kernel values computed.
%    PRIMAL_OBJECTIVE    primal objective of the result, as the pair
%                        trainers give it.
%    DUAL_OBJECTIVE      y'*ALPHA - ALPHA'*(K + RIDGE*I)*ALPHA/2.
%
%  Every call prints three lines (the spelling is part of the format):
%    Number of kernel evaluation is <KERNEL_EVALUATIONS>.
%    Objectve function is <DUAL_OBJECTIVE>
%    Elapsed time is <ELAPSED_SECONDS> seconds.
%
%  Any number of outputs from 0 to 6 may be requested; all six are computed.
%  The same inputs give the same bits on every run, on every processor
%  and SIMD target: every entry of the factor is one fixed sequence of
%  separate multiplications and subtractions, which no block size, vector
%  width or thread count changes.
%
%  Threads: by default a call runs on the calling thread alone.  To use
%  every CPU, set the environment variable KT_THREADS before the call:
%    setenv('KT_THREADS', 'all')    % or a count: setenv('KT_THREADS', '8')
%  The results are the same bits at every thread count; only
%  ELAPSED_SECONDS changes.
%
%  Ctrl-C: pressing Ctrl-C during a call, in Octave or MATLAB, stops the
%  training after the kernel matrix is formed or before the next block of
%  128 columns of the factor, frees its memory and raises
%  cholesky_fit:interrupted, "Training interrupted after N iterations.",
%  N counting the blocks factored.  The session, its workspace and later
%  calls carry on as usual.
%
%  Errors (identifier, then when it is raised):
%    cholesky_fit:wrongInputCount
%        not exactly six inputs.
%    cholesky_fit:tooManyOutputs
%        more than six outputs requested.
%    cholesky_fit:badArgument
%        X not a real, full, double matrix, or with no
%        columns; y not a real, full, double array or
%        with fewer than n values; a setting not a real
%        numeric scalar; KERNEL_SCALE NaN, negative or
%        infinite; RIDGE NaN, negative or not below 2^1022;
%        TOL NaN or below 0;
%        CACHE_BUDGET NaN or negative.  The message names
%        the argument.
%    cholesky_fit:badThreadCount
%        KT_THREADS is set to something other than empty, a whole
%        number of at least 1, or all.
%    cholesky_fit:budgetTooSmall
%        CACHE_BUDGET is below the bytes given above; the message
%        names the bytes needed.  Raised before anything is
%        allocated.
%    cholesky_fit:outOfMemory
%        the matrix cannot be allocated.
%    cholesky_fit:notPositiveDefinite
%        a pivot of the factor is not above 0: H is not positive
%        definite in floating point (RIDGE 0 with coincident
%        patterns, say).  The message names the pivot, counting
%        from 1; raise RIDGE.  No output is returned.
%    cholesky_fit:interrupted
%        Ctrl-C was pressed during the training (see above).
%
%  See also pairfit_maxviol, pairfit_maxgain, krylov_fit, pcg_fit, kernel_predict.

% This file holds the help text only; the function is the MEX file of
% the same name in this folder, which Octave and MATLAB call in its place.
