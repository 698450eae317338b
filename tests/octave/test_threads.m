% KT_THREADS: bad values refused before anything is allocated, and every
% thread count giving the bits of one thread.
function test_threads()
end

%!shared X, y, saved
%! [X, y] = fixed_problem(3000, 2);
%! saved = getenv('KT_THREADS');

%!test
%! % Refused values: the error names the variable; the session goes on.
%! for T = trainer_table()
%!   f = str2func(T.name);
%!   for value = {'0', '-2', 'two', '2.5', ' 2', 'ALL', '1e3'}
%!     setenv('KT_THREADS', value{1});
%!     try
%!       f(X(:, 1:20), y(1:20), 0.5, 0.25, 1e-3, 1e6);
%!       error('test:noError', '%s: KT_THREADS=%s raised no error', T.name, value{1});
%!     catch err
%!       assert(err.identifier, [T.name ':badThreadCount']);
%!       assert(! isempty(strfind(err.message, 'KT_THREADS')), err.message);
%!     end
%!   end
%! end
%! setenv('KT_THREADS', saved);

%!test
%! % Unset, empty, 1, a few, more than the CPUs and all: the same bits, on a
%! % problem large enough for the threads to share it, with a cache of a
%! % tenth of the columns.
%! for T = trainer_table()
%!   unsetenv('KT_THREADS');
%!   budget = max(4 * 3000 * 300, T.min_budget(3000));
%!   reference = call_trainer(T.name, 6, X, y, 0.5, 0.25, 1e-2, budget);
%!   for value = {'', '1', '2', '3', '7', '16', 'all'}
%!     setenv('KT_THREADS', value{1});
%!     out = call_trainer(T.name, 6, X, y, 0.5, 0.25, 1e-2, budget);
%!     for k = [1 2 4 5 6]
%!       assert(num2hex(out{k}), num2hex(reference{k}), sprintf('%s KT_THREADS=%s output %d', T.name, value{1}, k));
%!     end
%!   end
%! end
%! setenv('KT_THREADS', saved);
