% KERNEL_PREDICT  Evaluate a trained kernel machine on new patterns.
%
%  F = kernel_predict(X, ALPHA, BIAS, KERNEL_SCALE, Z)
%
%  Returns F(i) = sum_j ALPHA(j) * K(x_j, z_i) + BIAS for every column z_i of
%  Z, with the Gaussian kernel K(u, v) = exp(-KERNEL_SCALE * |u - v|^2)
%  computed exactly as the trainers compute it.  The sum runs over j in
%  ascending order from 0 and BIAS is added last, so at a training pattern
%  (Z = X) F(i) holds the bits of sum_j ALPHA(j) K(j, i) + BIAS as the
%  trainers define it, and the fit of a trainer at X matches
%  y - RIDGE * ALPHA to within its TOL.
%
%  Inputs:
%    X             d by n real double matrix: the training patterns, one
%                  per column, as given to the trainer (at least 1 column).
%    ALPHA         real double array of exactly n coefficients.
%    BIAS          real numeric scalar.
%    KERNEL_SCALE  real numeric scalar, finite, not negative: the value the
%                  model was trained with.
%    Z             d by m real double matrix: the new patterns, one per
%                  column (m may be 0).
%
%  Output:
%    F             m by 1 real double vector.
%
%  Nothing is printed.  The same inputs give the same bits on every run.
%
%  Threads: by default a call runs on the calling thread alone.  To use
%  every CPU, set the environment variable KT_THREADS before the call:
%    setenv('KT_THREADS', 'all')    % or a count: setenv('KT_THREADS', '8')
%  The threads share out the new patterns; F is the same bits at every
%  thread count.  Problems too small to gain run on one thread.
%
%  Ctrl-C: a long call looks for Ctrl-C, in Octave or MATLAB, after
%  each block of about 2^26 kernel values (a third of a second on one
%  thread); if pressed it frees its memory and raises
%  kernel_predict:interrupted, "Prediction interrupted after K of M
%  patterns." (M the columns of Z).  The blocks change no bit of F.
%
%  Errors (identifier, then when it is raised):
%    kernel_predict:wrongInputCount
%        not exactly five inputs.
%    kernel_predict:tooManyOutputs
%        more than one output requested.
%    kernel_predict:badArgument
%        X or Z not a real, full, double
%        matrix; X without columns; ALPHA not a
%        real, full, double array of n values;
%        BIAS or KERNEL_SCALE not a real
%        numeric scalar; KERNEL_SCALE NaN,
%        negative or infinite; Z with another
%        number of rows than X.  The message
%        names the argument.
%    kernel_predict:badThreadCount
%        KT_THREADS is set to something other than empty, a whole
%        number of at least 1, or all.
%    kernel_predict:outOfMemory
%        the squared norms cannot be allocated.
%    kernel_predict:interrupted
%        Ctrl-C was pressed during the call (see above).
%
%  Example:
%    [alpha, bias] = pairfit_maxgain(X, y, 2, 0.05, 1e-4, 4 * n^2);
%    f = kernel_predict(X, alpha, bias, 2, linspace(-3, 3, 200));
%
%  See also pairfit_maxviol, pairfit_maxgain, krylov_fit, cholesky_fit, pcg_fit.

% This file holds the help text only; the function is the MEX file of
% the same name in this folder, which Octave and MATLAB call in its place.
