% mex_results(mexdir)  Adds mexdir to the path, and prints, one per line,
% where each deliverable was found, the version that kernel_trainers_version
% answers there, and every result of the trainers, cholesky_loo's residuals
% and kernel_predict on a small problem in hexadecimal, so that two folders' lines can be compared
% as text.
function mex_results(mexdir)
  addpath(mexdir);
  for name = {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'cholesky_fit', 'cholesky_loo', ...
              'pcg_fit', 'kernel_predict', 'kernel_cv', 'kernel_trainers_version'}
    printf('%s %s\n', name{1}, which(name{1}));
  end
  printf('version %s\n', kernel_trainers_version());
  j = 0:39;
  X = [mod(j * 3, 11) / 8 - 0.5; mod(j * 5 + 2, 7) / 4 - 0.75];
  y = (mod(j * 5, 13) / 4 - 1.5)';
  for trainer = {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'cholesky_fit', 'pcg_fit'}
    budget = 4096;
    if strcmp(trainer{1}, 'cholesky_fit')
      budget = Inf;  % its budget must hold the matrix
    end
    [alpha, bias] = feval(trainer{1}, X, y, 0.5, 0.1, 1e-6, budget);
    f = kernel_predict(X, alpha, bias, 0.5, X(:, 1:7));
    printf('%s alpha %s\n', trainer{1}, strjoin(cellstr(num2hex(alpha))', ' '));
    printf('%s bias %s predictions %s\n', trainer{1}, num2hex(bias), ...
           strjoin(cellstr(num2hex(f))', ' '));
  end
  [~, ~, residuals] = cholesky_loo(X, y, 0.5, 0.1, 1e-6, Inf);
  printf('cholesky_loo residuals %s\n', strjoin(cellstr(num2hex(residuals))', ' '));
end
