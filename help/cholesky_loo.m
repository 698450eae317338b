% CHOLESKY_LOO  Train by a direct solve, with the leave-one-out residuals.
%
%  [ALPHA, BIAS, RESIDUALS, ELAPSED_SECONDS, KERNEL_EVALUATIONS, ...
%   PRIMAL_OBJECTIVE, DUAL_OBJECTIVE] = ...
%      cholesky_loo(X, y, KERNEL_SCALE, RIDGE, TOL, CACHE_BUDGET)
%
%  Trains as cholesky_fit does (ALPHA, BIAS and the figures are its bits)
%  and gives beside them the residuals of exact leave-one-out
%  cross-validation: RESIDUALS(i) = y(i) - f_i(X(:, i)), where f_i is the
%  model trained on every pattern but i, bias included.  No training more
%  is needed: with C = [H 1; 1' 0] the bordered matrix of the training,
%    RESIDUALS(i) = ALPHA(i) / Cinv(i, i),
%    Cinv(i, i) = Hinv(i, i) - nu(i)^2 / sum(nu),   nu = H \ ones(n, 1)
%  (Allen's PRESS; for this system Cawley and Talbot), and diag(inv(H))
%  comes from the factor H = L*L' in about one factorisation's arithmetic
%  more, so that a call costs about two trainings, against n of them.
%
%  Scores from the residuals:
%    regression      mean(RESIDUALS.^2), the leave-one-out mean squared
%                    error (its square root the RMSE);
%    +1/-1 targets   the left-out prediction is y(:) - RESIDUALS, its
%                    class +1 where it is above 0 and -1 elsewhere: the
%                    errors are sum(2*((y(:) - RESIDUALS) > 0) - 1 ~= y(:));
%    one-vs-rest     one call per class (+1 for the class, -1 for the
%                    others); pattern i goes to the class whose
%                    y(i) - RESIDUALS(i) is largest.
%
%  Inputs:
%    X             d by n real double matrix, one training pattern per
%                  column (d features, n patterns); n at least 2.
%    y             real double array of at least n targets; the first n
%                  are used.
%    KERNEL_SCALE  factor of the squared distance in the Gaussian kernel
%                  K(u, v) = exp(-KERNEL_SCALE * |u - v|^2); finite, not
%                  negative.
%    RIDGE         added to the diagonal of the kernel matrix; not below 0
%                  and below 2^1022 (0 is accepted).
%    TOL           only checked: must not be below 0 (0 is accepted).
%    CACHE_BUDGET  bytes the call may use; they must hold cholesky_fit's
%                  matrix and the factor's packed panels,
%                    8 * (n^2 + 6*n + 2*128*96*ceil(n/96)) bytes,
%                  and leave-one-out's scratch, about 1 MB per 1000
%                  patterns on one thread and more on many (at n = 10000:
%                  10 MB on one thread and 134 MB on 15, beside the
%                  matrix's 821 MB).  The message of budgetTooSmall names
%                  the bytes needed.  Inf allows any size.  It changes
%                  nothing else.
%
%  Outputs:
%    ALPHA               n by 1 coefficients, summing to 0.
%    BIAS                the bias: f(x) = sum_j ALPHA(j) K(x_j, x) + BIAS.
%    RESIDUALS           n by 1 leave-one-out residuals (above).
%    ELAPSED_SECONDS     wall-clock time of the training and the residuals,
%                        whole milliseconds.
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
%  Any number of outputs from 0 to 7 may be requested; all seven are
%  computed.  The same inputs give the same bits on every run, on every
%  processor and SIMD target: every entry of inv(L) is one fixed sequence
%  of separate multiplications and subtractions, as every entry of the
%  factor is, which no block size, vector width or thread count changes.
%
%  Threads: by default a call runs on the calling thread alone.  To use
%  every CPU, set the environment variable KT_THREADS before the call:
%    setenv('KT_THREADS', 'all')    % or a count: setenv('KT_THREADS', '8')
%  The results are the same bits at every thread count; only
%  ELAPSED_SECONDS changes, and leave-one-out's scratch grows with the
%  threads.  A call uses at most one thread per 512 patterns: on a smaller
%  matrix the threads would wait for each other more than they gain.
%
%  Ctrl-C: pressing Ctrl-C during a call, in Octave or MATLAB, stops it
%  after the kernel matrix is formed, before the next block of 128 columns
%  of the factor or before the next panel of columns of inv(L), frees its
%  memory and raises cholesky_loo:interrupted, "Training interrupted after
%  N iterations.", N counting the blocks factored, or the panels of inv(L)
%  done once the factor is complete.  The session, its workspace and later
%  calls carry on as usual.
%
%  Errors (identifier, then when it is raised):
%    cholesky_loo:wrongInputCount
%        not exactly six inputs.
%    cholesky_loo:tooManyOutputs
%        more than seven outputs requested.
%    cholesky_loo:badArgument
%        X not a real, full, double matrix, or with fewer
%        than 2 columns; y not a real, full, double array or
%        with fewer than n values; a setting not a real
%        numeric scalar; KERNEL_SCALE NaN, negative or
%        infinite; RIDGE NaN, negative or not below 2^1022;
%        TOL NaN or below 0;
%        CACHE_BUDGET NaN or negative.  The message names
%        the argument.
%    cholesky_loo:badThreadCount
%        KT_THREADS is set to something other than empty, a whole
%        number of at least 1, or all.
%    cholesky_loo:budgetTooSmall
%        CACHE_BUDGET is below the bytes given above at the call's
%        threads; the message names the bytes needed.  Raised before
%        anything is allocated.
%    cholesky_loo:outOfMemory
%        the matrix or the scratch cannot be allocated.
%    cholesky_loo:notPositiveDefinite
%        a pivot of the factor is not above 0: H is not positive
%        definite in floating point (RIDGE 0 with coincident
%        patterns, say).  The message names the pivot, counting
%        from 1; raise RIDGE.  No output is returned.
%    cholesky_loo:interrupted
%        Ctrl-C was pressed during the call (see above).
%
%  See also cholesky_fit, kernel_cv, kernel_predict.

% This file holds the help text only; the function is the MEX file of
% the same name in this folder, which Octave and MATLAB call in its place.
