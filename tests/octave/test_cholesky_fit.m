% cholesky_fit beyond the calling form all trainers share: what it
% computes, set against Octave's own dense solve; its two errors with their
% identifiers; KT_THREADS=4 giving the bits of one thread.
function test_cholesky_fit()
end

%!shared X, y, saved
%! [X, y] = fixed_problem(700, 3);
%! saved = getenv('KT_THREADS');

%!test
%! % H = K + ridge*I, eta = H \ y, nu = H \ 1, bias = sum(eta) / sum(nu),
%! % alpha = eta - bias*nu: the same values to rounding as Octave's backslash.
%! if exist('cholesky_fit', 'file') == 3
%!   Xs = X(:, 1:60); ys = y(1:60); s = 0.5; ridge = 0.01;
%!   [out, printed] = call_trainer('cholesky_fit', 6, Xs, ys, s, ridge, 0, Inf);
%!   sq = sum(Xs .^ 2, 1);
%!   H = exp(-s * max(sq' + sq - 2 * (Xs' * Xs), 0)) + ridge * eye(60);
%!   eta = H \ ys; nu = H \ ones(60, 1);
%!   bias = sum(eta) / sum(nu);
%!   assert(out{1}, eta - bias * nu, 1e-9 * norm(eta, Inf));
%!   assert(out{2}, bias, 1e-9 * abs(bias));
%!   assert(abs(sum(out{1})) < 1e-9 * norm(out{1}, 1));
%!   assert(out{4}, 60 * 61 / 2);
%!   assert(printed, report_text(out{4}, out{6}, out{3}));
%! end

%!test
%! % budgetTooSmall names the bytes needed; notPositiveDefinite names the
%! % pivot (patterns 1 and 12 of the fixed problem coincide, ridge 0).
%! if exist('cholesky_fit', 'file') == 3
%!   [Xs, ys] = fixed_problem(13, 2);
%!   needed = 8 * (13^2 + 6 * 13 + 2 * 128 * 96);
%!   cases = {
%!     {Xs, ys, 0.5, 0.25, 1e-6, needed - 1}, 'budgetTooSmall', sprintf('%d bytes', needed)
%!     {Xs, ys, 0.5, 0.25, 1e-6, 0},          'budgetTooSmall', sprintf('%d bytes', needed)
%!     {Xs, ys, 0.5, 0, 1e-6, Inf},           'notPositiveDefinite', 'pivot 12 of 13'
%!   };
%!   for c = 1:rows(cases)
%!     [args, reason, word] = cases{c, :};
%!     try
%!       evalc('[a, b] = cholesky_fit(args{:});');
%!       error('test:noError', 'case %d raised no error', c);
%!     catch err
%!       assert(err.identifier, ['cholesky_fit:' reason]);
%!       assert(! isempty(strfind(err.message, word)), err.message);
%!     end
%!   end
%!   out = call_trainer('cholesky_fit', 2, Xs, ys, 0.5, 0.25, 1e-6, needed);
%!   assert(all(isfinite(out{1})));
%! end

%!test
%! % Four threads on 700 patterns (six blocks of columns): the bits of one.
%! if exist('cholesky_fit', 'file') == 3
%!   unsetenv('KT_THREADS');
%!   reference = call_trainer('cholesky_fit', 6, X, y, 0.5, 0.25, 1e-6, Inf);
%!   setenv('KT_THREADS', '4');
%!   out = call_trainer('cholesky_fit', 6, X, y, 0.5, 0.25, 1e-6, Inf);
%!   setenv('KT_THREADS', saved);
%!   for k = [1 2 4 5 6]
%!     assert(num2hex(out{k}), num2hex(reference{k}), sprintf('output %d', k));
%!   end
%! end
