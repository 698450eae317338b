% PCG_FIT  Train a least-squares kernel machine by preconditioned conjugate gradients.
%
%  [ALPHA, BIAS, ELAPSED_SECONDS, KERNEL_EVALUATIONS, PRIMAL_OBJECTIVE, ...
%   DUAL_OBJECTIVE] = pcg_fit(X, y, KERNEL_SCALE, RIDGE, TOL, CACHE_BUDGET)
%
%  Solves the same problem as cholesky_fit without ever storing the kernel
%  matrix: (K + RIDGE*I)*eta = y and (K + RIDGE*I)*nu = 1 together by
%  conjugate gradients, then BIAS = sum(eta)/sum(nu) and
%  ALPHA = eta - BIAS*nu.  The preconditioner is F*F' + mu*I, F of rank k
%  from randomly pivoted Cholesky with pivots drawn from a fixed seed, and
%  mu = RIDGE (for RIDGE 0, the mean residual diagonal of K - F*F').
%  Each iteration makes one product with the kernel matrix, for both
%  systems at once; each value serves both of its entries, so an iteration
%  computes about n^2/2 of them.  Its memory is about
%  8*n*(k + 14) + 8*k^2 bytes, and 16*n*ceil(n/B) bytes more for the
%  partial sums of the products (B = 256*ceil(n/65536); at most 4096*n).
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
%    TOL           stops when no entry of either system's residual
%                  exceeds TOL in absolute value; must not be below 0.
%    CACHE_BUDGET  bytes for F: its rank is
%                  k = min(n, max(2000, floor(20*sqrt(n))),
%                          floor(CACHE_BUDGET / (8*n))); 0 gives
%                  no preconditioner.  It changes the iterations a run
%                  takes, and so its last bits, but every run with the same
%                  inputs gives the same bits.
%
%  Outputs:
%    ALPHA               n by 1 coefficients, summing to 0.
%    BIAS                the bias: f(x) = sum_j ALPHA(j) K(x_j, x) + BIAS.
%    ELAPSED_SECONDS     wall-clock time of the training, whole milliseconds.
%    KERNEL_EVALUATIONS  the kernel values computed: n*(k + 1) for the
%                        preconditioner, and about n^2/2 per iteration
%                        and for the objectives.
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
%  The same inputs give the same bits on every run, processor and SIMD
%  instruction set.
%
%  Threads: by default a call runs on the calling thread alone.  To use
%  every CPU, set the environment variable KT_THREADS before the call:
%    setenv('KT_THREADS', 'all')    % or a count: setenv('KT_THREADS', '8')
%  The results are the same bits at every thread count; only
%  ELAPSED_SECONDS changes.
%
%  Ctrl-C: pressing Ctrl-C during a call, in Octave or MATLAB, stops
%  the training within a few milliseconds of work, also in the middle
%  of an iteration (whose partial results are dropped), frees its
%  memory and raises pcg_fit:interrupted, "Training interrupted
%  after N iterations.", N counting the iterations completed.  The
%  session, its workspace and later calls carry on as usual.
%
%  Errors (identifier, then when it is raised):
%    pcg_fit:wrongInputCount
%        not exactly six inputs.
%    pcg_fit:tooManyOutputs
%        more than six outputs requested.
%    pcg_fit:badArgument
%        X not a real, full, double matrix, or with no
%        columns; y not a real, full, double array or
%        with fewer than n values; a setting not a real
%        numeric scalar; KERNEL_SCALE NaN, negative or
%        infinite; RIDGE NaN, negative or not below 2^1022;
%        TOL NaN or below 0;
%        CACHE_BUDGET NaN or negative.  The message names
%        the argument.
%    pcg_fit:badThreadCount
%        KT_THREADS is set to something other than empty, a whole
%        number of at least 1, or all.
%    pcg_fit:outOfMemory
%        the scratch arrays cannot be allocated; lower
%        CACHE_BUDGET.
%    pcg_fit:interrupted
%        Ctrl-C was pressed during the training (see above).
%  Warning:
%    pcg_fit:iterationLimit
%        stopped after 1000*n iterations without reaching TOL.
%    pcg_fit:notPositiveDefinite
%        K + RIDGE*I is not positive definite along a search
%        direction (RIDGE 0 with repeated patterns, say, or
%        patterns that are not finite).  Either way the outputs
%        are those of the last iterate.
%
%  See also cholesky_fit, krylov_fit, kernel_predict.

% This file holds the help text only; the function is the MEX file of
% the same name in this folder, which Octave and MATLAB call in its place.
