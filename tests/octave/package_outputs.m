% package_outputs(file, folder)  Writes to `file` the bits of every output of
% the trainers, kernel_predict and kernel_cv on a few problems, one hex
% word per value, for comparing two builds of the same functions.  Each
% function must resolve to a file under `folder` (the Octave package or the
% CMake build), so that the comparison is between the builds meant.
function package_outputs(file, folder)
  names = {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'cholesky_loo', 'pcg_fit', ...
           'kernel_predict', 'kernel_cv'};
  for k = 1:numel(names)
    where = which(names{k});
    if ! strncmp(where, folder, numel(folder))
      error('package_outputs:wrongFolder', '%s is %s, not under %s', names{k}, where, folder);
    end
  end
  fid = fopen(file, 'w');
  unwind_protect
    % The small exact problem at its full and smallest cache; a larger one
    % at a tenth of the cache, on one thread and on every CPU.
    [X, y] = fixed_problem(13, 2);
    write_trainers(fid, X, y, 0.5, 0.25, 1e-6, [4 * 13^2, 0], {''});
    write_leave_one_out(fid, X, y, 0.5, 0.25, {''});
    [X, y] = larger_problem(1500, 4);
    write_trainers(fid, X, y, 0.3, 0.01, 1e-4, 4 * 1500^2 / 10, {'', 'all'});
    write_leave_one_out(fid, X, y, 0.3, 0.01, {'', 'all'});
    [a, b] = krylov_fit_quiet(X, y);
    Z = X(:, 1:7:end) + 1/64;
    write_words(fid, 'kernel_predict', kernel_predict(X, a, b, 0.3, Z));
    [fold_scores, mean_scores, fold_ids] = kernel_cv('pairfit_maxgain', X, sign(y), 0.3, 0.01, 1e-3, 1e6, 5, 7);
    write_words(fid, 'kernel_cv', [fold_scores(:); mean_scores(:); fold_ids]);
  unwind_protect_cleanup
    fclose(fid);
    unsetenv('KT_THREADS');
  end_unwind_protect
end

function write_trainers(fid, X, y, kernel_scale, ridge, tol, budgets, thread_settings)
  for name = {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'pcg_fit'}
    f = str2func(name{1});
    for budget = budgets
      for threads = thread_settings
        setenv('KT_THREADS', threads{1});
        evalc('[a, b, ~, kev, p, d] = f(X, y, kernel_scale, ridge, tol, budget);');
        write_words(fid, sprintf('%s n=%d budget=%g threads=%s', name{1}, columns(X), budget, threads{1}), ...
                    [a; b; kev; p; d]);
      end
    end
  end
  unsetenv('KT_THREADS');
end

% cholesky_loo's seven outputs but the time: cholesky_fit's and the
% leave-one-out residuals.
function write_leave_one_out(fid, X, y, kernel_scale, ridge, thread_settings)
  for threads = thread_settings
    setenv('KT_THREADS', threads{1});
    evalc('[a, b, r, ~, kev, p, d] = cholesky_loo(X, y, kernel_scale, ridge, 0, Inf);');
    write_words(fid, sprintf('cholesky_loo n=%d threads=%s', columns(X), threads{1}), [a; b; r; kev; p; d]);
  end
  unsetenv('KT_THREADS');
end

function [a, b] = krylov_fit_quiet(X, y)
  evalc('[a, b] = krylov_fit(X, y, 0.3, 0.01, 1e-6, 1e9);');
end

% A problem of n patterns whose values come from integer arithmetic alone,
% so that both processes build the same bits.
function [X, y] = larger_problem(n, d)
  j = 0:n-1;
  k = (0:d-1)';
  X = mod(k * 37 + j * 101 + mod(j .* j, 97), 257) / 128 - 1;
  y = (mod(j * 13 + mod(j .* j, 29), 31) / 8 - 2)';
end

function write_words(fid, label, values)
  fprintf(fid, '%s:', label);
  fprintf(fid, ' %s', cellstr(num2hex(values(:))){:});
  fprintf(fid, '\n');
end
