% The calling form of every trainer in Octave: outputs, report, bad calls.
function test_trainer_calls()
end

%!shared X, y, args
%! [X, y] = fixed_problem(13, 2);
%! args = {X, y, 0.5, 0.25, 1e-6, 4 * 13 * 13};

%!test
%! % Any number of outputs from 0 to 6 gives the same values and report.
%! for T = trainer_table()
%!   args{6} = max(4 * 13 * 13, T.min_budget(13));
%!   [full, printed] = call_trainer(T.name, 6, args{:});
%!   assert(size(full{1}), [13, 1]);
%!   assert(printed, report_text(full{4}, full{6}, full{3}));
%!   for nout = 0:5
%!     [part, printed] = call_trainer(T.name, nout, args{:});
%!     assert(numel(part), nout);
%!     assert(strncmp(printed, 'Number of kernel evaluation is ', 31));
%!     for k = setdiff(1:nout, 3)
%!       assert(num2hex(part{k}), num2hex(full{k}));
%!     end
%!   end
%! end

%!test
%! % Bad calls raise errors that name the argument; the session goes on and
%! % a valid call afterwards gives the same bits as before.
%! for T = trainer_table()
%!   args{6} = max(4 * 13 * 13, T.min_budget(13));
%!   before = call_trainer(T.name, 6, args{:});
%!   cases = bad_call_table(T, args);
%!   f = str2func(T.name);
%!   for c = 1:rows(cases)
%!     [bad, nout, reason, word] = cases{c, :};
%!     out = cell(1, nout);
%!     try
%!       [out{:}] = f(bad{:});
%!       error('test:noError', '%s: case %d raised no error', T.name, c);
%!     catch err
%!       assert(err.identifier, [T.name ':' reason], sprintf('case %d', c));
%!       assert(! isempty(strfind(err.message, word)), sprintf('case %d: %s', c, err.message));
%!       prefix = [T.name ': '];
%!       assert(strncmp(err.message, prefix, numel(prefix)), err.message);
%!       assert(isempty(strfind(err.message, [prefix prefix])), err.message);
%!     end
%!   end
%!   after = call_trainer(T.name, 6, args{:});
%!   for k = [1 2 4 5 6]
%!     assert(num2hex(after{k}), num2hex(before{k}));
%!   end
%! end

%!test
%! % Accepted at the edges: an infinite budget, a tiny one, a longer or row
%! % target vector, patterns without features, settings of other numeric
%! % classes, inputs left unchanged.
%! for T = trainer_table()
%!   f = str2func(T.name);
%!   X0 = X; y0 = y;
%!   args{6} = max(4 * 13 * 13, T.min_budget(13));
%!   budgets = {Inf, 1e300, 0, int32(4 * 13)};
%!   if T.budget_sets_rank
%!     args{6} = Inf;
%!     budgets = {Inf, 1e300, int32(8 * 13 * 13)};
%!   end
%!   reference = call_trainer(T.name, 6, args{:});
%!   budgets = budgets(cellfun(@(b) double(b) >= T.min_budget(13), budgets));
%!   for b = 1:numel(budgets)
%!     out = call_trainer(T.name, 6, X, y, 0.5, 0.25, 1e-6, budgets{b});
%!     assert(num2hex(out{1}), num2hex(reference{1}));
%!   end
%!   out = call_trainer(T.name, 6, X, [y; 7; 8]', single(0.5), 0.25, 1e-6, 1e9);
%!   assert(num2hex(out{1}), num2hex(reference{1}));
%!   out = call_trainer(T.name, 2, zeros(0, 4), [1; 2; 3; 4], 0.5, 0.25, 1e-6, 1e9);
%!   assert(all(isfinite(out{1})));
%!   assert(isequal(X, X0) && isequal(y, y0));
%! end

%!test
%! % ridge = 0 is accepted and runs; the first eleven patterns are distinct
%! % and far apart at this scale, so the kernel matrix alone is well conditioned.
%! for T = trainer_table()
%!   out = call_trainer(T.name, 6, X(:, 1:11), y(1:11), 8, 0, 1e-2, 1e9);
%!   assert(size(out{1}), [11, 1]);
%!   assert(all(isfinite(out{1})));
%! end
