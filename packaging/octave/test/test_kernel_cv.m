% kernel_cv as installed: each fold's scores are those of the installed
% trainer and kernel_predict on that fold.

%!test
%! j = 0:19;
%! X = mod((0:2)' * 5 + j * 3, 11) / 8 - 0.5;
%! y = sign(mod(j * 7, 9)' - 4.5);
%! folds = mod(j * 3, 4)' + 1;
%! [fold_scores, mean_scores, fold_ids] = kernel_cv('krylov_fit', X, y, 0.5, 0.25, 1e-9, 1e9, folds);
%! assert(fold_ids, folds);
%! assert(size(fold_scores), [4, 3]);
%! for k = 1:4
%!   test = folds == k;
%!   evalc('[alpha, bias] = krylov_fit(X(:, ! test), y(! test), 0.5, 0.25, 1e-9, 1e9);');
%!   f = kernel_predict(X(:, ! test), alpha, bias, 0.5, X(:, test));
%!   m = nnz(test);
%!   assert(fold_scores(k, 1), m);
%!   assert(num2hex(fold_scores(k, 2)), num2hex(sqrt(sum((f - y(test)).^2) / m)));
%!   assert(fold_scores(k, 3), nnz((2 * (f > 0) - 1) == y(test)) / m);
%! end
%! assert(mean_scores, [sum(fold_scores(:, 2)), sum(fold_scores(:, 3))] / 4, 1e-15);

%!error <kernel_cv: takes 8 or 9 inputs> kernel_cv('krylov_fit')
