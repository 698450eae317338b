% pcg_fit beyond the calling form all trainers share: the solve of
% cholesky_fit to tol at any rank of its preconditioner, and the warning
% after the report when tol cannot be reached.
function test_pcg_fit()
end

%!function [X, y] = sinc_problem(n, d)
%!  % Distinct patterns in [-2, 2]^d from integer arithmetic alone, a
%!  % smooth target with a little structure in every feature.
%!  j = 0:n-1;
%!  k = (0:d-1)';
%!  X = mod(k * 37 + j * 101 + mod(j .* j, 97), 257) / 64 - 2;
%!  y = (sin(pi * X(1, :)) ./ (pi * X(1, :) + (X(1, :) == 0)) + 0.1 * sum(X(2:end, :), 1))';
%!endfunction

%!test
%! % Against cholesky_fit: no rank, a partial rank and the full rank of the
%! % preconditioner all end with the KKT residual within tol (up to the
%! % bias's scale), alpha within the bound that H^-1 (norm at most
%! % 1/ridge) puts on it, the same objective to its printed digits, and no
%! % warning.
%! if exist('pcg_fit', 'file') == 3 && exist('cholesky_fit', 'file') == 3
%!   n = 200;
%!   [X, y] = sinc_problem(n, 3);
%!   s = 0.5;
%!   ridge = 1e-2;
%!   tol = 1e-8;
%!   direct = call_trainer('cholesky_fit', 6, X, y, s, ridge, 0, Inf);
%!   sq = sum(X .^ 2, 1);
%!   H = exp(-s * max(sq' + sq - 2 * (X' * X), 0)) + ridge * eye(n);
%!   for columns = [0, 20, n]
%!     lastwarn('');
%!     [out, printed] = call_trainer('pcg_fit', 6, X, y, s, ridge, tol, 8 * n * columns);
%!     assert(lastwarn(), '', sprintf('rank %d', columns));
%!     assert(printed, report_text(out{4}, out{6}, out{3}));
%!     scale = 1 + abs(direct{2});
%!     assert(max(abs(y - H * out{1} - out{2})), 0, 4 * tol * scale + 1e-10);
%!     assert(abs(sum(out{1})), 0, 1e-9 * sum(abs(out{1})));
%!     bound = 4 * sqrt(n) * tol * scale / ridge;
%!     assert(out{1}, direct{1}, bound);
%!     assert(out{2}, direct{2}, bound * n);
%!     assert(out{6}, direct{6}, 1e-6 * abs(direct{6}));
%!   end
%! end

%!test
%! % ridge 0 and the same pattern twice, tol 0: tol cannot be reached.  The
%! % call warns after its report, with krylov_fit's identifiers.
%! if exist('pcg_fit', 'file') == 3
%!   lastwarn('');
%!   [out, printed] = call_trainer('pcg_fit', 6, [0 1 1 2], [1; -1; 1; 0.5], 1, 0, 0, 0);
%!   [msg, id] = lastwarn();
%!   assert(any(strcmp(id, {'pcg_fit:iterationLimit', 'pcg_fit:notPositiveDefinite'})), id);
%!   assert(! isempty(msg));
%!   report = report_text(out{4}, out{6}, out{3});
%!   assert(strncmp(printed, report, numel(report)));
%! end
