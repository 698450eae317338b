% Trains the kernel machine on a noisy sinc curve and reports the fit.
%
% Run from Octave or MATLAB with the built MEX files on the path:
%   addpath('../build/mex/octave'); demo_sinc
n = 400;
[x, y, clean] = noisy_sinc(n);
X = x;                  % one feature, one pattern per column
kernel_scale = 2;       % K(i, j) = exp(-kernel_scale * |x_i - x_j|^2)
ridge = 0.05;
tol = 1e-4;
cache_budget = 2^23;    % 8 MiB: every kernel column, cholesky_fit's whole matrix,
                        % and pcg_fit's preconditioner of full rank

% The trainers' fitted values at the training patterns.
D2 = (X' - X).^2;
K = exp(-kernel_scale * D2);
fitted = @(alpha, bias) K * alpha + bias;

printf('Noisy sinc curve: %d patterns, kernel_scale %g, ridge %g, tol %g\n\n', ...
       n, kernel_scale, ridge, tol);
trainers = {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'cholesky_fit', 'pcg_fit'};
for k = 1:numel(trainers)
  name = trainers{k};
  if exist(name, 'file') ~= 3
    continue;
  end
  printf('%s\n', name);
  f = str2func(name);
  [alpha, bias, seconds, evaluations, primal, dual] = f(X, y, kernel_scale, ridge, tol, cache_budget);
  fit = fitted(alpha, bias);
  printf('  training RMSE %.6f (against the noise-free curve %.6f), sum(alpha) %.3g\n\n', ...
         sqrt(mean((fit - y).^2)), sqrt(mean((fit - clean).^2)), sum(alpha));
end
