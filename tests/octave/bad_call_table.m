% cases = bad_call_table(T, good)  Calls that trainer T must refuse: each row
% holds the arguments, the number of outputs, the identifier's reason and a
% word the message must contain.  `good` is a valid argument list.
function cases = bad_call_table(T, good)
  X = good{1};
  y = good{2};
  with = @(k, value) [good(1:k-1), {value}, good(k+1:end)];
  too_few = X(:, 1:T.min_patterns - 1);
  cases = {
    good(1:5),                  1, 'wrongInputCount', '6 inputs'
    [good, {1}],                1, 'wrongInputCount', '6 inputs'
    {},                         1, 'wrongInputCount', '6 inputs'
    good,                       7, 'tooManyOutputs',  '6 outputs'
    with(1, X + 1i),            1, 'badArgument', 'X'
    with(1, sparse(X)),         1, 'badArgument', 'X'
    with(1, single(X)),         1, 'badArgument', 'X'
    with(1, int32(X)),          1, 'badArgument', 'X'
    with(1, cat(3, X, X)),      1, 'badArgument', 'X'
    with(1, 'abc'),             1, 'badArgument', 'X'
    with(1, {X}),               1, 'badArgument', 'X'
    with(1, too_few),           1, 'badArgument', 'X'
    with(1, zeros(3, 0)),       1, 'badArgument', 'X'
    with(2, y + 1i),            1, 'badArgument', 'y'
    with(2, sparse(y)),         1, 'badArgument', 'y'
    with(2, single(y)),         1, 'badArgument', 'y'
    with(2, y(1:end-1)),        1, 'badArgument', 'y'
    with(2, []),                1, 'badArgument', 'y'
    with(2, {y}),               1, 'badArgument', 'y'
    with(3, NaN),               1, 'badArgument', 'kernel_scale'
    with(3, -1),                1, 'badArgument', 'kernel_scale'
    with(3, Inf),               1, 'badArgument', 'kernel_scale'
    with(3, [1 2]),             1, 'badArgument', 'kernel_scale'
    with(3, []),                1, 'badArgument', 'kernel_scale'
    with(3, 1 + 2i),            1, 'badArgument', 'kernel_scale'
    with(3, 'a'),               1, 'badArgument', 'kernel_scale'
    with(3, true),              1, 'badArgument', 'kernel_scale'
    with(3, sparse(1)),         1, 'badArgument', 'kernel_scale'
    with(4, NaN),               1, 'badArgument', 'ridge'
    with(4, -0.5),              1, 'badArgument', 'ridge'
    with(4, -Inf),              1, 'badArgument', 'ridge'
    with(4, realmax),           1, 'badArgument', 'ridge'
    with(4, 2^1022),            1, 'badArgument', 'ridge'
    with(5, NaN),               1, 'badArgument', 'tol'
    with(5, -1e-3),             1, 'badArgument', 'tol'
    with(5, {1}),               1, 'badArgument', 'tol'
    with(6, NaN),               1, 'badArgument', 'cache_budget'
    with(6, -1),                1, 'badArgument', 'cache_budget'
    with(6, -Inf),              1, 'badArgument', 'cache_budget'
  };
  if ~T.tol_may_be_zero
    cases(end+1, :) = {with(5, 0), 1, 'badArgument', 'tol'};
  end
end
