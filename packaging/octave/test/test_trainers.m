% The installed trainers on a small problem whose every input is an exact
% binary fraction: the bits of the CMake build, the same at every cache
% size, and the three-line report; cholesky_fit's budget must hold its
% matrix; cholesky_loo's residuals; pcg_fit's budget sets the rank of its
% preconditioner.

%!function [X, y] = fixed_problem(n, d)
%!  j = 0:n-1;
%!  k = (0:d-1)';
%!  X = mod(k * 7 + j * 3, 11) / 8 - 0.5;
%!  y = (mod(j * 5, 13) / 4 - 1.5)';
%!endfunction

%!function [values, report] = train(name, X, y, cache_budget)
%!  f = str2func(name);
%!  report = evalc('[a, b, ~, kev, p, d] = f(X, y, 0.5, 0.25, 1e-6, cache_budget);');
%!  values = [a; b; kev; p; d];
%!endfunction

%!shared X, y, expected
%! [X, y] = fixed_problem(13, 2);
%! % alpha (13 values), bias, kernel evaluations, primal and dual
%! % objectives, as the CMake build gives them.
%! expected = struct( ...
%!   'pairfit_maxviol', {{'c00d5c527164a7a9' '3fc26252607fc2da' '400220fc9d84cedc' ...
%!     'c013d09d3332a76f' '400898b76a832ada' '400c0d44b01f4546' 'c00b2ca9cd13cda5' ...
%!     '400111b8874a123c' 'c00aab879047da4c' 'c000e6407ce4f301' '400ef356f8c82b52' ...
%!     'bfe5714d48cc35d7' '40092624a5fc2635' '3fce8a0ff083e5ec' '409ecc0000000000' ...
%!     '40308bfc101a48ba' '40308bfc101a3866'}}, ...
%!   'pairfit_maxgain', {{'c00d5c539f53324c' '3fc2625056bffaae' '40022100580c99b5' ...
%!     'c013d09bab9e7a97' '400898b7b14cb801' '400c0d438e96d90a' 'c00b2cabf2f5c80c' ...
%!     '400111b71784a71e' 'c00aab880a115629' 'c000e641890b2195' '400ef355a40c302e' ...
%!     'bfe57146d2fa9ede' '40092624d8740d45' '3fce8a0bf2aa8956' '40980c0000000000' ...
%!     '40308bfc101a45ce' '40308bfc101a3f7b'}}, ...
%!   'krylov_fit', {{'c00d5c528293ad50' '3fc262512e2ed9ad' '400220ff39aa0825' ...
%!     'c013d09be9977bca' '400898b6dab9dc6b' '400c0d43bbf9e2f4' 'c00b2caa6402f32c' ...
%!     '400111b712e27704' 'c00aab88236fcacb' 'c000e6414b90ee1e' '400ef355a3a43257' ...
%!     'bfe5714a0e4e12b7' '400926251292772d' '3fce8a0a955405f8' '408f800000000000' ...
%!     '0000000000000000' '40308bfc101a4303'}}, ...
%!   'cholesky_fit', {{'c00d5c528318a5a8' '3fc262512a28bf38' '400220ff3947bf1d' ...
%!     'c013d09be866e6b8' '400898b6da92d366' '400c0d43bbd9cc08' 'c00b2caa6788dd62' ...
%!     '400111b71114151d' 'c00aab882302f561' 'c000e6414a3f631e' '400ef355a5bcc311' ...
%!     'bfe5714a0c62969a' '4009262512a28bf4' '3fce8a0a949de5ce' '4056c00000000000' ...
%!     '40308bfc101a4303' '40308bfc101a4304'}}, ...
%!   'pcg_fit', {{'c00d5c528318a5a8' '3fc262512a28bf1d' '400220ff3947bf22' ...
%!     'c013d09be866e6bc' '400898b6da92d369' '400c0d43bbd9cbff' 'c00b2caa6788dd5f' ...
%!     '400111b71114151b' 'c00aab882302f560' 'c000e6414a3f631f' '400ef355a5bcc316' ...
%!     'bfe5714a0c629690' '4009262512a28bf4' '3fce8a0a949de59f' '4086480000000000' ...
%!     '40308bfc101a4304' '40308bfc101a4304'}});

%!test
%! % Every column cached, then the smallest cache: the same bits.
%! for name = fieldnames(expected)'
%!   want = expected.(name{1})';
%!   budgets = [4 * 13 * 13, 0];
%!   if strcmp(name{1}, 'cholesky_fit')
%!     budgets = [8 * (13^2 + 6 * 13 + 2 * 128 * 96), Inf];
%!   elseif strcmp(name{1}, 'pcg_fit')
%!     % The budget sets its preconditioner's rank: both give the full 13
%!     % (the first one leaves nothing for stored tiles of H).
%!     budgets = [8 * 13 * 13, Inf];
%!   end
%!   for cache_budget = budgets
%!     values = train(name{1}, X, y, cache_budget);
%!     got = cellstr(num2hex(values));
%!     if strcmp(name{1}, 'pcg_fit') && cache_budget == Inf
%!       % What is left after F keeps tiles of H, which later products read
%!       % instead of computing: fewer kernel evaluations, the same values.
%!       got(15) = want(15);
%!     end
%!     assert(got, want, sprintf('%s, cache_budget %d', name{1}, cache_budget));
%!   end
%! end

%!test
%! % The report: kernel evaluations, dual objective, whole seconds, with
%! % the spelling that is part of the format.
%! for name = fieldnames(expected)'
%!   [values, report] = train(name{1}, X, y, 1e9);
%!   lines = strsplit(report, "\n");
%!   assert(numel(lines), 4, name{1});
%!   assert(lines{1}, sprintf('Number of kernel evaluation is %d.', values(15)));
%!   assert(lines{2}, 'Objectve function is 16.546815');
%!   assert(! isempty(regexp(lines{3}, '^Elapsed time is \d+\.\d{6} seconds\.$', 'once')), lines{3});
%!   assert(lines{4}, '');
%! end

%!test
%! % The functions that run are the MEX files, with fewer outputs too.
%! for name = fieldnames(expected)'
%!   assert(exist(name{1}, 'file'), 3, name{1});
%!   f = str2func(name{1});
%!   evalc('alpha = f(X, y, 0.5, 0.25, 1e-6, 1e9);');
%!   assert(num2hex(alpha), num2hex(hex2num(expected.(name{1})(1:13)')));
%! end

%!test
%! % cholesky_fit refuses a budget below its matrix, naming the bytes.
%! try
%!   evalc('cholesky_fit(X, y, 0.5, 0.25, 1e-6, 4 * 13 * 13);');
%!   error('test:noError', 'no error');
%! catch err
%!   assert(err.identifier, 'cholesky_fit:budgetTooSmall');
%!   assert(! isempty(strfind(err.message, '198584 bytes')), err.message);
%! end

%!test
%! % cholesky_loo: cholesky_fit's bits, and the leave-one-out residuals
%! % third, n by 1, as the CMake build gives them.
%! residuals = {'bff3de8ac851a13c' '3fa8e1d6acbb4ed6' '3fe64acf74b67e15' 'bffa39995aecde37' ...
%!   '3fedeba09f515b3e' '3ff6db6a3f071df4' 'bff06d6389c140d4' '3febd108d84bbf4a' ...
%!   'bff038ab749679bd' 'bfe65dcca5fd5f70' '3ff30778accef97e' 'bfcd059087c1714b' ...
%!   '3ff104e76cbf4d88'}';
%! evalc('[a, b, r, ~, kev, p, d] = cholesky_loo(X, y, 0.5, 0.25, 1e-6, Inf);');
%! assert(cellstr(num2hex([a; b; kev; p; d])), expected.cholesky_fit');
%! assert(size(r), [13, 1]);
%! assert(cellstr(num2hex(r)), residuals);
