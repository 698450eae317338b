% kernel_predict as installed: the bits of the CMake build, the fit of a
% trainer at its training patterns, and no new pattern.

%!shared X, y
%! j = 0:12;
%! X = mod((0:1)' * 7 + j * 3, 11) / 8 - 0.5;
%! y = (mod(j * 5, 13) / 4 - 1.5)';

%!test
%! alpha = (mod(0:12, 5)' - 2) / 3;
%! f = kernel_predict(X, alpha, 0.375, 0.5, [X(:, [1 5]), [0.1; -0.3]]);
%! assert(cellstr(num2hex(f)), {'bfd5a700ed24e044'; 'bfd4afaf3ca68b80'; 'bfddc62d80e4cb54'});

%!test
%! % At the training patterns a trainer's fit is y - ridge * alpha to tol.
%! evalc('[alpha, bias] = pairfit_maxgain(X, y, 0.5, 0.25, 1e-9, 1e9);');
%! assert(kernel_predict(X, alpha, bias, 0.5, X), y - 0.25 * alpha, 1e-9 + 1e-12);

%!assert(size(kernel_predict(X, ones(13, 1), 0, 0.5, zeros(2, 0))), [0, 1])
