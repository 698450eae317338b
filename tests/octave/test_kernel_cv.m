% kernel_cv in Octave: its seeded folds against the stored fixture, its
% scores against `pairfit cv` bit for bit, its help text and its bad calls.
function test_kernel_cv()
end

%!function remove_folder(dir)
%! confirm_recursive_rmdir(false, 'local');
%! rmdir(dir, 's');
%!endfunction

%!function [scores, means, ids] = pairfit_cv(args, X, y)
%! % Runs `pairfit cv ARGS` on X and y written as CSV; returns the fold
%! % lines' figures (size, RMSE, accuracy or NaN), the mean line's and the
%! % folds it saved.
%! dir = tempname();
%! mkdir(dir);
%! cleanup = onCleanup(@() remove_folder(dir));
%! data = fullfile(dir, 'data.csv');
%! fid = fopen(data, 'w');
%! fprintf(fid, [repmat('%.17g,', 1, rows(X)) '%.17g\n'], [X; y']);
%! fclose(fid);
%! saved = fullfile(dir, 'folds.txt');
%! [status, out] = system(sprintf('"%s" cv %s --save-folds "%s" "%s" 2>&1', ...
%!                                getenv('KT_PAIRFIT'), args, saved, data));
%! assert(status, 0, out);
%! scores = [];
%! means = [NaN, NaN];
%! for line = strsplit(strtrim(out), "\n")
%!   f = sscanf(line{1}, 'fold %d: %d patterns, RMSE %f, accuracy %f');
%!   if numel(f) >= 3
%!     scores(end + 1, :) = [f(2), f(3), NaN];
%!     if numel(f) == 4
%!       scores(end, 3) = f(4);
%!     end
%!   end
%!   m = sscanf(line{1}, 'mean: RMSE %f, accuracy %f');
%!   means(1:numel(m)) = m;
%! end
%! ids = load(saved);
%!endfunction

%!test
%! % The folds of a seed are those of the fixture, which an independent
%! % implementation computed; the seed 2^64 - 1 needs a uint64.
%! fid = fopen(getenv('KT_FOLD_FIXTURE'));
%! lines = {};
%! while ischar(line = fgetl(fid))
%!   if ! isempty(line) && line(1) != '#'
%!     lines{end + 1} = line;
%!   end
%! end
%! fclose(fid);
%! assert(numel(lines), 12);
%! for c = 1:3:numel(lines)
%!   head = strsplit(lines{c});
%!   seed = uint64(0);
%!   for digit = head{1}
%!     seed = seed * 10 + (digit - '0');
%!   end
%!   y = str2num(lines{c + 1})';
%!   expected = str2num(lines{c + 2})';
%!   X = 1:numel(y);
%!   [~, ~, ids] = kernel_cv('pairfit_maxviol', X, y, 1, 1, 1e-3, 1e6, str2double(head{2}), seed);
%!   assert(ids, expected, ['seed ' head{1}]);
%! end

%!function budget = table_budget(trainer, memory)
%! % The cache_budget that the shared table of memory sizes
%! % (tests/support/memory_sizes.csv) gives `trainer` for `memory`.
%! budget = [];
%! for line = strsplit(fileread(getenv('KT_MEMORY_SIZES')), "\n")
%!   f = strsplit(strtrim(line{1}), ',');
%!   if numel(f) == 3 && strcmp(f{1}, trainer) && strcmp(f{2}, memory)
%!     budget = str2double(f{3});
%!   end
%! end
%! assert(! isempty(budget), [trainer ' ' memory]);
%!endfunction

%!test
%! % The same bits as pairfit cv: seeded folds, every trainer, +1/-1 and
%! % real targets; pairfit's --cache 1M is the cache_budget of the shared
%! % table (2^19 for the iterative trainers, 2^20 for cholesky_fit).
%! [X, y] = fixed_problem(29, 3);
%! signs = 2 * (y > 0) - 1;
%! for T = trainer_table()
%!   trainer = regexprep(T.name, '^pairfit_|_fit$', '');
%!   budget = table_budget(trainer, '1M');
%!   for targets = {y, signs}
%!     t = targets{1};
%!     [s, m, ids] = pairfit_cv(sprintf('--trainer %s --kernel-scale 0.75 --ridge 0.125 --tol 1e-6 --cache 1M --folds 4 --seed 11', trainer), X, t);
%!     [s2, m2, ids2] = kernel_cv(T.name, X, t, 0.75, 0.125, 1e-6, budget, 4, 11);
%!     assert(ids2, ids);
%!     assert(num2hex(s2(:, 1:2)), num2hex(s(:, 1:2)), T.name);
%!     assert(num2hex(m2(1)), num2hex(m(1)), T.name);
%!     if all(abs(t) == 1)
%!       assert(num2hex(s2(:, 3)), num2hex(s(:, 3)));
%!       assert(num2hex(m2(2)), num2hex(m(2)));
%!     else
%!       assert(all(isnan(s2(:, 3))) && isnan(m2(2)));
%!     end
%!   end
%! end

%!test
%! % Fold numbers given by hand, uneven and out of order, also match, and
%! % a function handle serves as well as a name.
%! [X, y] = fixed_problem(17, 2);
%! ids = mod((0:16)' * 5, 3) + 1;
%! dir = tempname();
%! mkdir(dir);
%! file = fullfile(dir, 'ids.txt');
%! fid = fopen(file, 'w');
%! fprintf(fid, '%d\n', ids);
%! fclose(fid);
%! [s, m] = pairfit_cv(sprintf('--trainer maxgain --kernel-scale 2 --ridge 0.5 --fold-ids "%s"', file), X, y);
%! remove_folder(dir);
%! [s2, m2, ids2] = kernel_cv(@pairfit_maxgain, X, y, 2, 0.5, 1e-3, 2^25, ids);
%! assert(ids2, ids);
%! assert(num2hex(s2(:, 1:2)), num2hex(s(:, 1:2)));
%! assert(num2hex(m2(1)), num2hex(m(1)));

%!test
%! text = evalc('help kernel_cv');
%! assert(! isempty(strfind(text, 'KERNEL_CV  ')));
%! assert(! isempty(strfind(text, 'kernel_cv:badArgument')));
%! assert(! isempty(strfind(text, 'See also')));

%!test
%! % Bad calls raise kernel_cv:<reason> with a message naming the argument.
%! [X, y] = fixed_problem(6, 2);
%! good = {'pairfit_maxviol', X, y, 1, 1, 1e-3, 1e6, 3};
%! with = @(k, value) [good(1:k-1), {value}, good(k+1:end)];
%! cases = {
%!   good(1:7),                       'wrongInputCount', '8 or 9'
%!   [good, {1}, {2}],                'wrongInputCount', '8 or 9'
%!   with(1, 3),                      'badArgument', 'TRAINER'
%!   with(2, X(:, 1)),                'badArgument', 'X'
%!   with(2, single(X)),              'badArgument', 'X'
%!   with(3, y(1:5)),                 'badArgument', 'Y'
%!   with(8, 1),                      'badArgument', 'FOLDS'
%!   with(8, 7),                      'badArgument', 'FOLDS'
%!   with(8, 2.5),                    'badArgument', 'FOLDS'
%!   with(8, [1 2 1 2 1]),            'badArgument', 'FOLDS'
%!   with(8, [1 3 1 3 1 3]),          'badArgument', 'fold 2 empty'
%!   with(8, [1 1 1 1 1 1]),          'badArgument', 'at least 2 folds'
%!   with(8, [1 2 0 2 1 2]),          'badArgument', 'FOLDS'
%!   [good, {-1}],                    'badArgument', 'SEED'
%!   [good, {0.5}],                   'badArgument', 'SEED'
%!   [with(8, [1 2 1 2 1 2]), {1}],   'badArgument', 'SEED'
%! };
%! for c = 1:rows(cases)
%!   [args, reason, word] = cases{c, :};
%!   try
%!     kernel_cv(args{:});
%!     error('test:noError', 'case %d raised no error', c);
%!   catch err
%!     assert(err.identifier, ['kernel_cv:' reason], sprintf('case %d: %s', c, err.message));
%!     assert(! isempty(strfind(err.message, word)), sprintf('case %d: %s', c, err.message));
%!     assert(strncmp(err.message, 'kernel_cv: ', 11), err.message);
%!   end
%! end
