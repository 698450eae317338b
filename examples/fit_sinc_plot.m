% Trains every built trainer on the noisy sinc curve, evaluates each fit on a
% fine grid with kernel_predict and saves a PNG plot of the data and the fits.
%
% Run from Octave with the built MEX files on the path:
%   addpath('../build/mex/octave'); fit_sinc_plot
% The plot goes to fit_sinc_plot.png in the current folder, or to the file
% named by the variable png_file if it is set before the call.
if ~exist('png_file', 'var')
  png_file = fullfile(pwd, 'fit_sinc_plot.png');
end
n = 400;
[x, y, clean] = noisy_sinc(n);
kernel_scale = 2;
ridge = 0.05;
tol = 1e-4;
cache_budget = 2^23;    % 8 MiB: every kernel column, cholesky_fit's whole matrix,
                        % and pcg_fit's preconditioner of full rank
grid = linspace(-3.5, 3.5, 701);

trainers = {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'cholesky_fit', 'pcg_fit'};
% The five fits nearly coincide: widths and dashes keep each one visible.
styles = {'-', '--', ':', '-.', '-'};
widths = [7, 5, 3.5, 2, 1];
names = {};
fits = {};
for k = 1:numel(trainers)
  name = trainers{k};
  if exist(name, 'file') ~= 3
    continue;
  end
  f = str2func(name);
  evalc('[alpha, bias] = f(x, y, kernel_scale, ridge, tol, cache_budget);');
  fits{end + 1} = kernel_predict(x, alpha, bias, kernel_scale, grid);
  names{end + 1} = name;
end

% Headless rendering: gnuplot draws into the PNG, no window is opened.
warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
figure('visible', 'off');
plot(x, y, '.', 'color', [0.6 0.6 0.6], 'markersize', 6);
hold on;
truth = ones(size(grid));
truth(grid ~= 0) = sin(pi * grid(grid ~= 0)) ./ (pi * grid(grid ~= 0));
plot(grid, truth, 'k-', 'linewidth', 1);
for k = 1:numel(fits)
  plot(grid, fits{k}, styles{k}, 'linewidth', widths(k));
end
hold off;
legend([{'noisy data', 'sinc(x)'}, names], 'location', 'northeast', 'interpreter', 'none');
title(sprintf('Noisy sinc, %d patterns: kernel_scale %g, ridge %g', n, kernel_scale, ridge), 'interpreter', 'none');
xlabel('x');
ylabel('f(x)');
axis([-3.5 3.5 -0.5 1.2]);
print(png_file, '-dpng', '-r100');
close all;
printf('Plot of the data and %d fits saved to %s\n', numel(fits), png_file);
