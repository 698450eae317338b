% [X, y] = fixed_problem(n, d)  A small problem whose every value is an exact
% binary fraction, so that the C++ tests build the very same inputs.
function [X, y] = fixed_problem(n, d)
  j = 0:n-1;
  k = (0:d-1)';
  X = mod(k * 7 + j * 3, 11) / 8 - 0.5;
  y = (mod(j * 5, 13) / 4 - 1.5)';
end
