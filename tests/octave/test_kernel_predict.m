% kernel_predict in Octave: the kernel values it is built from, the order of
% its sums, the fits of the trainers and the bad calls it refuses.
function test_kernel_predict()
end

%!shared X, alpha, bias, s, K
%! [X, ~] = fixed_problem(13, 2);
%! alpha = (mod(0:12, 5)' - 2) / 3;
%! bias = 0.375;
%! s = 0.5;
%! % Column j of K holds K(j, i) for every i, read off the expansion with
%! % alpha the j-th unit vector: 0 + 1 * K(j, i) + 0 is K(j, i) exactly.
%! K = zeros(13);
%! for j = 1:13
%!   K(:, j) = kernel_predict(X, double(1:13 == j)', 0, s, X);
%! end

%!test
%! % The kernel is the Gaussian kernel, exactly symmetric, exactly 1 on the diagonal.
%! D2 = sum(X.^2)' + sum(X.^2) - 2 * (X' * X);
%! assert(K, exp(-s * D2), 4 * eps);
%! assert(num2hex(K), num2hex(K'));
%! assert(all(diag(K) == 1));

%!test
%! % The sum runs over j ascending from 0 and adds bias last, bit for bit.
%! f = kernel_predict(X, alpha, bias, s, X);
%! expected = zeros(13, 1);
%! for j = 1:13
%!   expected = expected + alpha(j) * K(:, j);
%! end
%! expected = expected + bias;
%! assert(size(f), [13, 1]);
%! assert(num2hex(f), num2hex(expected));

%!test
%! % A new pattern equal to a training pattern gets that pattern's value,
%! % wherever it stands in Z; no new pattern gives a 0 by 1 result.
%! f = kernel_predict(X, alpha, bias, s, X);
%! g = kernel_predict(X, alpha, bias, s, [[9; -4], X(:, 7), X(:, 2)]);
%! assert(num2hex(g(2:3)), num2hex(f([7; 2])));
%! assert(size(kernel_predict(X, alpha, bias, s, zeros(2, 0))), [0, 1]);

%!test
%! % At the training patterns every trainer's fit is y - ridge * alpha to tol.
%! [X, y] = fixed_problem(13, 2);
%! ridge = 0.25; tol = 1e-9;
%! for T = trainer_table()
%!   out = call_trainer(T.name, 2, X, y, s, ridge, tol, 1e9);
%!   [a, b] = out{:};
%!   assert(kernel_predict(X, a, b, s, X), y - ridge * a, tol + 1e-12);
%! end

%!test
%! % Bad calls raise kernel_predict:<reason> with a message naming the argument.
%! good = {X, alpha, bias, s, X(:, 1:3)};
%! with = @(k, value) [good(1:k-1), {value}, good(k+1:end)];
%! cases = {
%!   good(1:4),                1, 'wrongInputCount', '5 inputs'
%!   [good, {1}],              1, 'wrongInputCount', '5 inputs'
%!   good,                     2, 'tooManyOutputs',  '1 output'
%!   with(1, X + 1i),          1, 'badArgument', 'X'
%!   with(1, single(X)),       1, 'badArgument', 'X'
%!   with(1, sparse(X)),       1, 'badArgument', 'X'
%!   with(1, zeros(2, 0)),     1, 'badArgument', 'X'
%!   with(2, alpha(1:end-1)),  1, 'badArgument', 'alpha'
%!   with(2, int32(alpha)),    1, 'badArgument', 'alpha'
%!   with(3, [1 2]),           1, 'badArgument', 'bias'
%!   with(3, 'b'),             1, 'badArgument', 'bias'
%!   with(4, NaN),             1, 'badArgument', 'kernel_scale'
%!   with(4, -1),              1, 'badArgument', 'kernel_scale'
%!   with(4, Inf),             1, 'badArgument', 'kernel_scale'
%!   with(5, X(1, :)),         1, 'badArgument', 'Z'
%!   with(5, {X}),             1, 'badArgument', 'Z'
%! };
%! for c = 1:rows(cases)
%!   [args, nout, reason, word] = cases{c, :};
%!   out = cell(1, nout);
%!   try
%!     [out{:}] = kernel_predict(args{:});
%!     error('test:noError', 'case %d raised no error', c);
%!   catch err
%!     assert(err.identifier, ['kernel_predict:' reason], sprintf('case %d', c));
%!     assert(! isempty(strfind(err.message, word)), sprintf('case %d: %s', c, err.message));
%!     assert(strncmp(err.message, 'kernel_predict: ', 16), err.message);
%!     assert(isempty(strfind(err.message, 'kernel_predict: kernel_predict: ')), err.message);
%!   end
%! end

%!test
%! % The same bits whatever KT_THREADS says, on a problem large enough to
%! % be split over threads; a bad value raises badThreadCount.
%! Xl = mod((1:3)' * (1:700) * 0.37, 2) - 1;
%! Zl = mod((1:3)' * (1:1001) * 0.53, 2) - 1;
%! al = mod((1:700)', 7) / 3 - 1;
%! previous = getenv('KT_THREADS');
%! unwind_protect
%!   unsetenv('KT_THREADS');
%!   f1 = kernel_predict(Xl, al, 0.25, 0.6, Zl);
%!   for threads = {'1', '2', '3', '7', '16', 'all'}
%!     setenv('KT_THREADS', threads{1});
%!     assert(num2hex(kernel_predict(Xl, al, 0.25, 0.6, Zl)), num2hex(f1), ['KT_THREADS=' threads{1}]);
%!   end
%!   for threads = {'0', '-2', 'two', '1.5', 'ALL'}
%!     setenv('KT_THREADS', threads{1});
%!     try
%!       kernel_predict(Xl, al, 0.25, 0.6, Zl);
%!       error('test:noError', 'KT_THREADS=%s raised no error', threads{1});
%!     catch err
%!       assert(err.identifier, 'kernel_predict:badThreadCount', ['KT_THREADS=' threads{1}]);
%!       assert(! isempty(strfind(err.message, 'KT_THREADS')), err.message);
%!     end
%!   end
%! unwind_protect_cleanup
%!   if isempty(previous)
%!     unsetenv('KT_THREADS');
%!   else
%!     setenv('KT_THREADS', previous);
%!   end
%! end_unwind_protect
