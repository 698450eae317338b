% The Octave build gives the very bits that the C++ build gives through our
% own host, on the problem both sides build from exact binary fractions.
function test_host_bits()
end

%!test
%! file = getenv('KT_HOST_RESULTS');
%! assert(! isempty(file), 'KT_HOST_RESULTS names the C++ results');
%! lines = strsplit(strtrim(fileread(file)), "\n");
%! [X, y] = fixed_problem(13, 2);
%! compared = 0;
%! for k = 1:numel(lines)
%!   words = strsplit(strtrim(lines{k}), ' ');
%!   name = words{1};
%!   if exist(name, 'file') ~= 3
%!     continue;
%!   end
%!   if strcmp(name, 'cholesky_loo')  % the residuals third, after bias
%!     out = call_trainer(name, 7, X, y, 0.5, 0.25, 1e-6, Inf);
%!     values = [out{1}; out{2}; out{3}; out{5}; out{6}; out{7}];
%!   else
%!     T = trainer_table()(strcmp({trainer_table().name}, name));
%!     out = call_trainer(name, 6, X, y, 0.5, 0.25, 1e-6, max(4 * 13 * 13, T.min_budget(13)));
%!     values = [out{1}; out{2}; out{4}; out{5}; out{6}];
%!   end
%!   assert(numel(words) - 1, numel(values), name);
%!   assert(cellstr(num2hex(values)), words(2:end)', name);
%!   compared += 1;
%! end
%! assert(compared, numel(trainer_table()) + (exist('cholesky_loo', 'file') == 3));
