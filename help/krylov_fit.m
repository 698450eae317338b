% KRYLOV_FIT  Train a least-squares kernel machine by conjugate gradients.
%
%  [ALPHA, BIAS, ELAPSED_SECONDS, KERNEL_EVALUATIONS, PRIMAL_OBJECTIVE, ...
%   DUAL_OBJECTIVE] = krylov_fit(X, y, KERNEL_SCALE, RIDGE, TOL, CACHE_BUDGET)
%
%  Solves the same problem as pairfit_maxviol by conjugate gradients on the
%  linear system of order n - 1 left after eliminating the last coefficient
%  through sum(ALPHA) = 0.  Each iteration makes (n - 1)^2 kernel
%  evaluations, less the rows stored ahead.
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
%    TOL           stops when no entry of the residual exceeds TOL in
%                  absolute value; must not be below 0.
%    CACHE_BUDGET  floor(CACHE_BUDGET / (n - 1) / 4) rows of the reduced
%                  matrix (at most n - 1) are stored ahead; the others are
%                  recomputed at every iteration.  0 stores none.  It
%                  changes the time a run takes, never its result.
%
%  Outputs:
%    ALPHA               n by 1 coefficients, summing to 0.
%    BIAS                the bias: f(x) = sum_j ALPHA(j) K(x_j, x) + BIAS.
%    ELAPSED_SECONDS     wall-clock time of the training, whole milliseconds.
%    KERNEL_EVALUATIONS  number of kernel evaluations (see above).
%    PRIMAL_OBJECTIVE    primal objective of the result (krylov_fit: 0).
%    DUAL_OBJECTIVE      y'*ALPHA - ALPHA'*(K + RIDGE*I)*ALPHA/2.
%
%  Every call prints three lines (the spelling is part of the format):
%    Number of kernel evaluation is <KERNEL_EVALUATIONS>.
%    Objectve function is <DUAL_OBJECTIVE>
%    Elapsed time is <ELAPSED_SECONDS> seconds.
%
%  Any number of outputs from 0 to 6 may be requested; all six are computed.
%  The same inputs give the same bits on every run and at every CACHE_BUDGET.
%
%  Threads: by default a call runs on the calling thread alone.  To use
%  every CPU, set the environment variable KT_THREADS before the call:
%    setenv('KT_THREADS', 'all')    % or a count: setenv('KT_THREADS', '8')
%  The results are the same bits at every thread count; only
%  ELAPSED_SECONDS changes.  Problems too small to gain run on one thread.
%
%  Ctrl-C: pressing Ctrl-C during a call, in Octave or MATLAB, stops
%  the training within a few milliseconds of work, also in the middle
%  of an iteration (whose partial results are dropped), frees its
%  memory and raises krylov_fit:interrupted, "Training interrupted
%  after N iterations.", N counting the iterations completed.  The
%  session, its workspace and later calls carry on as usual.
%
%  Errors (identifier, then when it is raised):
%    krylov_fit:wrongInputCount
%        not exactly six inputs.
%    krylov_fit:tooManyOutputs
%        more than six outputs requested.
%    krylov_fit:badArgument
%        X not a real, full, double matrix, or with fewer
%        than 2 columns; y not a real, full, double array or
%        with fewer than n values; a setting not a real
%        numeric scalar; KERNEL_SCALE NaN, negative or
%        infinite; RIDGE NaN, negative or not below 2^1022;
%        TOL NaN or below 0;
%        CACHE_BUDGET NaN or negative.  The message names
%        the argument.
%    krylov_fit:badThreadCount
%        KT_THREADS is set to something other than empty, a whole
%        number of at least 1, or all.
%    krylov_fit:outOfMemory
%        the scratch arrays cannot be allocated; lower
%        CACHE_BUDGET.
%    krylov_fit:interrupted
%        Ctrl-C was pressed during the training (see above).
%  Warning:
%    krylov_fit:iterationLimit
%        stopped after 1000*(n - 1) iterations without
%        reaching TOL.
%    krylov_fit:notPositiveDefinite
%        the reduced system is not positive
%        definite along a search direction (RIDGE 0 with
%        repeated patterns, say).  Either way the outputs are
%        those of the last iterate.
%
%  See also pairfit_maxviol, pairfit_maxgain, kernel_predict.

% This file holds the help text only; the function is the MEX file of
% the same name in this folder, which Octave and MATLAB call in its place.
