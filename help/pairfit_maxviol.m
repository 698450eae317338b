% PAIRFIT_MAXVIOL  Train a least-squares kernel machine on maximally violating pairs.
%
%  [ALPHA, BIAS, ELAPSED_SECONDS, KERNEL_EVALUATIONS, PRIMAL_OBJECTIVE, ...
%   DUAL_OBJECTIVE] = pairfit_maxviol(X, y, KERNEL_SCALE, RIDGE, TOL, CACHE_BUDGET)
%
%  Solves  min ALPHA'*(K + RIDGE*I)*ALPHA/2 - y'*ALPHA  subject to
%  sum(ALPHA) = 0, with K(i, j) = exp(-KERNEL_SCALE * |x_i - x_j|^2), by
%  pairwise steps on the smallest and the largest entry of the gradient
%  (K + RIDGE*I)*ALPHA - y, keeping kernel columns in a cache.  Each
%  iteration makes 2n + 1 kernel evaluations.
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
%    TOL           stops when half the spread of the gradient is no longer
%                  above TOL; must be above 0.
%    CACHE_BUDGET  the cache keeps floor(CACHE_BUDGET / n / 4) columns (at
%                  least 1, at most n) of n doubles: about 2*CACHE_BUDGET
%                  bytes; 4*n^2 or more keeps every column.  It changes
%                  the time a run takes, never its result.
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
%  the training within 64 iterations, frees its memory and
%  raises pairfit_maxviol:interrupted, "Training interrupted after N
%  iterations."  The session, its workspace and later calls carry on
%  as usual.
%
%  Errors (identifier, then when it is raised):
%    pairfit_maxviol:wrongInputCount
%        not exactly six inputs.
%    pairfit_maxviol:tooManyOutputs
%        more than six outputs requested.
%    pairfit_maxviol:badArgument
%        X not a real, full, double matrix, or with fewer
%        than 1 column; y not a real, full, double array or
%        with fewer than n values; a setting not a real
%        numeric scalar; KERNEL_SCALE NaN, negative or
%        infinite; RIDGE NaN, negative or not below 2^1022;
%        TOL NaN or not above 0;
%        CACHE_BUDGET NaN or negative.  The message names
%        the argument.
%    pairfit_maxviol:badThreadCount
%        KT_THREADS is set to something other than empty, a whole
%        number of at least 1, or all.
%    pairfit_maxviol:outOfMemory
%        the scratch arrays cannot be allocated; lower
%        CACHE_BUDGET.
%    pairfit_maxviol:interrupted
%        Ctrl-C was pressed during the training (see above).
%  Warning:
%    pairfit_maxviol:iterationLimit
%        the run stopped after 2^30 - 1 iterations
%        without reaching TOL; the outputs are those of the
%        last iteration.
%
%  See also pairfit_maxgain, krylov_fit, kernel_predict.

% This file holds the help text only; the function is the MEX file of
% the same name in this folder, which Octave and MATLAB call in its place.
