% The installed MEX files refuse bad calls with NAME:<reason> and a message
% that names the argument.

%!function check_refused(f, name, args, nout, reason, word)
%!  out = cell(1, nout);
%!  try
%!    evalc('[out{:}] = f(args{:});');
%!  catch err
%!    assert(err.identifier, [name ':' reason], sprintf('%s: %s', name, err.message));
%!    assert(! isempty(strfind(err.message, word)), err.message);
%!    return;
%!  end
%!  error('test:noError', '%s accepted a call that it must refuse (%s)', name, reason);
%!endfunction

%!test
%! X = [0 1 2; 1 0 1] / 2;
%! y = [1; -1; 1];
%! good = {X, y, 0.5, 0.25, 1e-3, 1e6};
%! with = @(k, value) [good(1:k-1), {value}, good(k+1:end)];
%! cases = {
%!   good(1:5),           1, 'wrongInputCount', '6 inputs'
%!   good,                7, 'tooManyOutputs',  '6 outputs'
%!   with(1, single(X)),  1, 'badArgument', 'X'
%!   with(1, X + 1i),     1, 'badArgument', 'X'
%!   with(2, y(1:2)),     1, 'badArgument', 'y'
%!   with(3, -1),         1, 'badArgument', 'kernel_scale'
%!   with(4, NaN),        1, 'badArgument', 'ridge'
%!   with(5, -1e-3),      1, 'badArgument', 'tol'
%!   with(6, -1),         1, 'badArgument', 'cache_budget'
%! };
%! for name = {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'cholesky_fit', 'pcg_fit'}
%!   for c = 1:rows(cases)
%!     check_refused(str2func(name{1}), name{1}, cases{c, :});
%!   end
%! end

%!test
%! X = [0 1 2; 1 0 1] / 2;
%! good = {X, [1; -1; 0], 0.5, 0.5, X};
%! with = @(k, value) [good(1:k-1), {value}, good(k+1:end)];
%! cases = {
%!   good(1:4),          1, 'wrongInputCount', '5 inputs'
%!   good,               2, 'tooManyOutputs',  '1 output'
%!   with(2, [1; -1]),   1, 'badArgument', 'alpha'
%!   with(4, Inf),       1, 'badArgument', 'kernel_scale'
%!   with(5, X(1, :)),   1, 'badArgument', 'Z'
%! };
%! for c = 1:rows(cases)
%!   check_refused(@kernel_predict, 'kernel_predict', cases{c, :});
%! end

%!test
%! % KT_THREADS is read at each call: a bad value is refused.
%! previous = getenv('KT_THREADS');
%! unwind_protect
%!   setenv('KT_THREADS', 'two');
%!   for name = {'pairfit_maxviol', 'pairfit_maxgain', 'krylov_fit', 'cholesky_fit', 'pcg_fit'}
%!     check_refused(str2func(name{1}), name{1}, {[0 1], [1; -1], 1, 1, 1e-3, 1e6}, 1, ...
%!                   'badThreadCount', 'KT_THREADS');
%!   end
%! unwind_protect_cleanup
%!   if isempty(previous)
%!     unsetenv('KT_THREADS');
%!   else
%!     setenv('KT_THREADS', previous);
%!   end
%! end_unwind_protect
