% T = trainer_table()  The trainers under test and the argument rules that
% set them apart: the least number of patterns, whether tol may be 0, and
% min_budget(n), the least cache_budget a call on n patterns accepts
% (cholesky_fit's matrix and factor; 0 for the iterative trainers), and
% budget_sets_rank: pcg_fit's budget is its preconditioner's rank, which
% changes the iterates (every budget of n columns or more gives rank n).
function T = trainer_table()
  none = @(n) 0;
  T = struct('name', {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'cholesky_fit', ...
                      'pcg_fit'}, ...
             'min_patterns', {1, 1, 2, 1, 1}, ...
             'tol_may_be_zero', {false, false, true, true, true}, ...
             'min_budget', {none, none, none, @cholesky_bytes, none}, ...
             'budget_sets_rank', {false, false, false, false, true});
  T = T(cellfun(@(name) exist(name, 'file') == 3, {T.name}));
end

% 8 * (n^2 + 6 n + 2 * 128 * 96 * ceil(n / 96)) bytes (help cholesky_fit).
function bytes = cholesky_bytes(n)
  bytes = 8 * (n^2 + 6 * n + 2 * 128 * 96 * ceil(n / 96));
end
