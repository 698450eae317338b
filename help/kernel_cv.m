% KERNEL_CV  K-fold cross-validation of a kernel machine trainer.
%
%  [FOLD_SCORES, MEAN_SCORES, FOLD_IDS] = kernel_cv(TRAINER, X, Y, ...
%      KERNEL_SCALE, RIDGE, TOL, CACHE_BUDGET, FOLDS)
%  [...] = kernel_cv(..., FOLDS, SEED)
%
%  Trains TRAINER on the patterns outside each fold and scores the model on
%  the patterns inside it, with kernel_predict.  Each fold's training part
%  and test part keep the patterns in their order in X, so every figure has
%  the bits that `pairfit cv` prints for the same data, settings and folds.
%  pairfit's --cache SIZE is CACHE_BUDGET = SIZE / 2 for pairfit_maxviol,
%  pairfit_maxgain and krylov_fit, and CACHE_BUDGET = SIZE for cholesky_fit
%  and pcg_fit (each trainer's own conversion of a memory size;
%  docs/memory.md).
%
%  Inputs:
%    TRAINER       the trainer's name ('pairfit_maxviol', 'pairfit_maxgain',
%                  'krylov_fit', 'cholesky_fit' or 'pcg_fit') or a function
%                  handle with the trainers' call form.
%    X             d by n real double matrix: the patterns, one per column
%                  (at least 2 columns).
%    Y             n real double targets.
%    KERNEL_SCALE, RIDGE, TOL, CACHE_BUDGET
%                  the trainer's four settings, passed to it unchanged.
%    FOLDS         either the number of folds K, a whole number from 2 to n,
%                  for a seeded shuffle; or n fold numbers from 1 to K, each
%                  fold used at least once, to give the folds yourself.
%    SEED          the shuffle's seed, a whole number from 0 to 2^53 (or a
%                  uint64); default 1.  Only with a number of folds.
%
%  The shuffle is pairfit's (cli/fold_assignment.h): splitmix64 from SEED,
%  Fisher-Yates with an unbiased bounded draw, and the shuffled patterns
%  dealt out to folds 1, 2, ..., K, 1, 2, ...  When every target is +1 or
%  -1 the folds are stratified: the +1 patterns are shuffled and dealt
%  first, then the -1 patterns, so each fold holds nearly the same share of
%  each class.  The same K and SEED give the folds of
%  `pairfit cv --folds K --seed SEED` on every machine.
%
%  Outputs:
%    FOLD_SCORES   K by 3: for each fold its number of test patterns, its
%                  RMSE sqrt(sum((f - y).^2) / m), the sum taken in pattern
%                  order, and its accuracy (the share of test patterns with
%                  sign(f) == y, f > 0 counting as +1), NaN unless every
%                  target is +1 or -1.
%    MEAN_SCORES   1 by 2: the RMSE and the accuracy summed over the folds
%                  in order and divided by K.
%    FOLD_IDS      n by 1: the fold of each pattern.
%
%  The trainer's report is not shown.  Folds run one after the other; each
%  training uses the threads that KT_THREADS gives the trainers, without
%  changing any result.  In Octave the shuffle takes about 0.3 ms per
%  pattern.
%
%  Errors (identifier, then when it is raised):
%    kernel_cv:wrongInputCount
%        not 8 or 9 inputs.
%    kernel_cv:badArgument
%        TRAINER neither a name nor a function handle; X not a real double
%        matrix with 2 or more columns; Y not n real doubles; FOLDS neither
%        a whole number from 2 to n nor n fold numbers that use every fold
%        from 1 to K, K >= 2; SEED not a whole number from 0 to 2^53, or
%        given with fold numbers.  The message names the argument.
%    An error of the trainer or of kernel_predict passes through as it is.
%
%  Example:
%    [scores, means] = kernel_cv('pairfit_maxgain', X, y, 1/13, 1, 1e-3, 2^25, 10);
%    fprintf('10-fold accuracy %.4f\n', means(2));
%
%  See also pairfit_maxviol, pairfit_maxgain, krylov_fit, cholesky_fit,
%  pcg_fit, kernel_predict.
function [fold_scores, mean_scores, fold_ids] = kernel_cv(trainer, X, y, kernel_scale, ridge, tol, ...
                                                          cache_budget, folds, varargin)
  if nargin ~= 8 && nargin ~= 9
    error('kernel_cv:wrongInputCount', 'kernel_cv: takes 8 or 9 inputs, not %d', nargin);
  end
  seed = 1;
  if nargin == 9
    seed = varargin{1};
  end
  if ischar(trainer)
    train = str2func(trainer);
  elseif isa(trainer, 'function_handle')
    train = trainer;
  else
    bad('TRAINER must be a trainer''s name or a function handle');
  end
  if ~isa(X, 'double') || ~isreal(X) || issparse(X) || ndims(X) ~= 2 || size(X, 2) < 2
    bad('X must be a real double matrix with at least 2 columns');
  end
  n = size(X, 2);
  if ~isa(y, 'double') || ~isreal(y) || issparse(y) || numel(y) ~= n
    bad(sprintf('Y must hold %d real doubles, one per column of X', n));
  end
  y = y(:);
  signs = all(y == 1 | y == -1);

  if isscalar(folds)
    if ~isnumeric(folds) || ~isreal(folds) || folds ~= fix(folds) || folds < 2 || folds > n
      bad(sprintf('FOLDS must be a whole number from 2 to %d, or %d fold numbers', n, n));
    end
    if ~isnumeric(seed) || ~isscalar(seed) || ~isreal(seed) || seed ~= fix(seed) || seed < 0 || ...
       (~isa(seed, 'uint64') && seed > 2^53)
      bad('SEED must be a whole number from 0 to 2^53');
    end
    k = double(folds);
    fold_ids = seeded_folds(y, k, uint64(seed), signs);
  else
    if nargin == 9
      bad('SEED goes with a number of folds, not with fold numbers');
    end
    fold_ids = double(folds(:));
    if ~isnumeric(folds) || ~isreal(folds) || numel(folds) ~= n || any(fold_ids ~= fix(fold_ids)) || ...
       any(fold_ids < 1)
      bad(sprintf('FOLDS as fold numbers must be %d whole numbers from 1 up', n));
    end
    k = max(fold_ids);
    if k < 2
      bad('FOLDS puts every pattern in fold 1; cross-validation needs at least 2 folds');
    end
    used = false(k, 1);
    used(fold_ids) = true;
    if ~all(used)
      bad(sprintf('FOLDS leaves fold %d empty (folds are numbered 1 to %d, each needs a pattern)', ...
                  find(~used, 1), k));
    end
  end

  fold_scores = zeros(k, 3);
  for f = 1:k
    inside = fold_ids == f;
    Xtr = X(:, ~inside);
    ytr = y(~inside);
    % The trainers print a report; it is not part of the scores.
    evalc('[alpha, bias] = train(Xtr, ytr, kernel_scale, ridge, tol, cache_budget);');
    yte = y(inside);
    p = kernel_predict(Xtr, alpha, bias, kernel_scale, X(:, inside));
    m = numel(yte);
    total = 0;
    right = 0;
    for i = 1:m
      e = p(i) - yte(i);
      total = total + e * e;
      right = right + ((p(i) > 0) * 2 - 1 == yte(i));
    end
    accuracy = NaN;
    if signs
      accuracy = right / m;
    end
    fold_scores(f, :) = [m, sqrt(total / m), accuracy];
  end
  mean_scores = [0, 0];
  for f = 1:k
    mean_scores = mean_scores + fold_scores(f, 2:3);
  end
  mean_scores = mean_scores / k;
end

function bad(message)
  error('kernel_cv:badArgument', 'kernel_cv: %s', message);
end

% pairfit's folds: see the help text above and cli/fold_assignment.h.
function fold_ids = seeded_folds(y, k, state, signs)
  n = numel(y);
  if signs
    [positives, state] = shuffled(find(y == 1)', state);
    [negatives, state] = shuffled(find(y == -1)', state);
    order = [positives, negatives];
  else
    order = shuffled(1:n, state);
  end
  fold_ids = zeros(n, 1);
  fold_ids(order) = mod(0:n - 1, k)' + 1;
end

% Fisher-Yates from the top: for i = m down to 2, swap items i and j + 1,
% j the unbiased draw below i.
function [items, state] = shuffled(items, state)
  for i = numel(items):-1:2
    bits = 0;
    v = i - 1;
    while v > 0
      v = floor(v / 2);
      bits = bits + 1;
    end
    j = i;
    while j >= i
      [z, state] = splitmix64(state);
      j = double(bitshift(z, bits - 64));
    end
    t = items(i);
    items(i) = items(j + 1);
    items(j + 1) = t;
  end
end

% One step of splitmix64 in uint64 arithmetic, which saturates: sums and
% products modulo 2^64 are built from 32-bit halves.
function [z, state] = splitmix64(state)
  state = add64(state, word(2654435769, 2135587861));
  z = mul64(bitxor(state, bitshift(state, -30)), word(3210233709, 484763065));
  z = mul64(bitxor(z, bitshift(z, -27)), word(2496678331, 321982955));
  z = bitxor(z, bitshift(z, -31));
end

function w = word(high, low)
  w = bitshift(uint64(high), 32) + uint64(low);
end

function c = add64(a, b)
  low32 = uint64(4294967295);
  low = bitand(a, low32) + bitand(b, low32);
  high = bitshift(a, -32) + bitshift(b, -32) + bitshift(low, -32);
  c = bitshift(bitand(high, low32), 32) + bitand(low, low32);
end

function c = mul64(a, b)
  low32 = uint64(4294967295);
  al = bitand(a, low32);
  ah = bitshift(a, -32);
  bl = bitand(b, low32);
  bh = bitshift(b, -32);
  cross = bitand(bitand(ah * bl, low32) + bitand(al * bh, low32), low32);
  c = add64(al * bl, bitshift(cross, 32));
end
