% cholesky_loo: its residuals against n trainings of cholesky_fit, each with
% one pattern left out and its prediction by kernel_predict, on small
% problems of both tasks and a nearly singular one; alpha, bias and the
% figures as cholesky_fit's, bit for bit; KT_THREADS=4 giving the bits of
% one thread; its errors with their identifiers.
function test_cholesky_loo()
end

%!shared saved
%! saved = getenv('KT_THREADS');

%!test
%! if exist('cholesky_loo', 'file') == 3
%!   cases = {
%!     % n, d, kernel_scale, ridge, +1/-1 targets
%!     20, 2, 0.5, 0.01, false
%!     20, 3, 1.0, 0.1, true
%!     77, 2, 2.0, 1e-3, false
%!     77, 3, 0.25, 1e-5, true      % ill-conditioned (about 4e6): wide kernel, small ridge
%!   };
%!   for c = 1:rows(cases)
%!     [n, d, s, ridge, signs] = cases{c, :};
%!     j = 0:n-1;
%!     X = sin((1:d)' * (0.7 * j + 0.3)) .* (1 + 0.5 * cos(1.3 * j));
%!     y = sin(2 * X(1, :))' + 0.3 * X(end, :)';
%!     if signs
%!       y = 2 * (y > 0) - 1;
%!     end
%!     out = call_trainer('cholesky_loo', 7, X, y, s, ridge, 0, Inf);
%!     fit = call_trainer('cholesky_fit', 6, X, y, s, ridge, 0, Inf);
%!     for k = [1 2 4 5 6]
%!       assert(num2hex(out{k + (k > 2)}), num2hex(fit{k}), sprintf('case %d, output %d', c, k));
%!     end
%!     r = out{3};
%!     assert(size(r), [n, 1]);
%!     brute = zeros(n, 1);
%!     for i = 1:n
%!       keep = [1:i-1, i+1:n];
%!       left = call_trainer('cholesky_fit', 2, X(:, keep), y(keep), s, ridge, 0, Inf);
%!       brute(i) = y(i) - kernel_predict(X(:, keep), left{1}, left{2}, s, X(:, i));
%!     end
%!     assert(max(abs(r - brute)) <= 1e-9 * max(abs(brute)), ...
%!            sprintf('case %d: %g against %g', c, max(abs(r - brute)), max(abs(brute))));
%!   end
%! end

%!test
%! % Four threads on 300 patterns (three blocks and three panels): the bits
%! % of one thread.
%! if exist('cholesky_loo', 'file') == 3
%!   [X, y] = fixed_problem(300, 3);
%!   X = X + (0:299) / 512;   % distinct patterns
%!   unsetenv('KT_THREADS');
%!   reference = call_trainer('cholesky_loo', 7, X, y, 2, 0.05, 0, Inf);
%!   setenv('KT_THREADS', '4');
%!   out = call_trainer('cholesky_loo', 7, X, y, 2, 0.05, 0, Inf);
%!   setenv('KT_THREADS', saved);
%!   for k = [1 2 3 5 6 7]
%!     assert(num2hex(out{k}), num2hex(reference{k}), sprintf('output %d', k));
%!   end
%! end

%!test
%! % budgetTooSmall names leave-one-out's bytes; notPositiveDefinite the
%! % pivot (patterns 1 and 12 of the fixed problem coincide, ridge 0); one
%! % pattern is refused as an X of too few columns.
%! if exist('cholesky_loo', 'file') == 3
%!   [Xs, ys] = fixed_problem(13, 2);
%!   matrix = 8 * (13^2 + 6 * 13 + 2 * 128 * 96);
%!   cases = {
%!     {Xs, ys, 0.5, 0.25, 0, matrix},             'budgetTooSmall', 'and leave-one-out need for 13 patterns'
%!     {Xs, ys, 0.5, 0, 0, Inf},                   'notPositiveDefinite', 'pivot 12 of 13'
%!     {Xs(:, 1), ys(1), 0.5, 0.25, 0, Inf},        'badArgument', 'at least 2 columns'
%!     {Xs, ys, 0.5, 0.25, 0},                     'wrongInputCount', '6 inputs'
%!   };
%!   for c = 1:rows(cases)
%!     [args, reason, word] = cases{c, :};
%!     try
%!       evalc('[a, b, r] = cholesky_loo(args{:});');
%!       error('test:noError', 'case %d raised no error', c);
%!     catch err
%!       assert(err.identifier, ['cholesky_loo:' reason]);
%!       assert(! isempty(strfind(err.message, word)), err.message);
%!     end
%!   end
%!   try
%!     evalc('[o1, o2, o3, o4, o5, o6, o7, o8] = cholesky_loo(Xs, ys, 0.5, 0.25, 0, Inf);');
%!     error('test:noError', 'eight outputs raised no error');
%!   catch err
%!     assert(err.identifier, 'cholesky_loo:tooManyOutputs');
%!   end
%! end
